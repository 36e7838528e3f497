// The overview's "Jetzt sichern" forms: start a backup of one account, optionally only of the
// messages received before a chosen day; the job display shows the rest.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  for (const form of document.querySelectorAll("form[data-backup-form]")) {
    const button = form.querySelector("[data-backup-start]");
    const message = form.querySelector("[data-backup-message]");
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (document.body.dataset.jobRunning !== undefined) {
        message.textContent = "Es läuft bereits eine Sicherung. Bitte warten Sie, bis sie fertig ist.";
        message.hidden = false;
        return;
      }
      button.disabled = true;
      message.hidden = true;
      const reply = await window.BriefhortJob.start("/api/sichern", {
        account_id: Number(form.dataset.accountId),
        cutoff_date: form.querySelector("[data-cutoff-date]").value,
      }, "imap", form.dataset.accountLabel);
      button.disabled = false;
      if (!reply.ok) {
        message.textContent = reply.message;
        message.hidden = false;
      } else {
        document.querySelector("[data-job-panel]")?.scrollIntoView({ behavior: "smooth", block: "start" });
      }
    });
  }
});
