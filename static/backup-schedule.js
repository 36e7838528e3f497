// The automatic backup's choice on the mailbox forms: shows the weekday and time only where
// they count, and writes the choice into the one field the form posts ("off", "hourly",
// "daily@HH:MM", "weekly@D@HH:MM").
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  for (const box of document.querySelectorAll("[data-backup-schedule]")) {
    const field = (name) => box.querySelector(`[data-${name}]`);
    const value = field("schedule-value");
    const every = field("schedule-every");
    const weekday = field("schedule-weekday");
    const time = field("schedule-time");

    function update() {
      const kind = every.value;
      field("schedule-weekday-field").hidden = kind !== "weekly";
      field("schedule-time-field").hidden = kind !== "daily" && kind !== "weekly";
      const at = time.value || "02:00";
      if (kind === "daily") value.value = `daily@${at}`;
      else if (kind === "weekly") value.value = `weekly@${weekday.value}@${at}`;
      else value.value = kind;
    }
    for (const control of [every, weekday, time]) {
      control.addEventListener("change", update);
      control.addEventListener("input", update);
    }
    update();
  }
});
