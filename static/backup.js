// The overview's "Jetzt sichern" forms: start a backup of one account, optionally only of the
// messages received before a chosen day; "Vollständig prüfen" reads every message again instead
// of only the new ones. The job display shows the rest.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  for (const form of document.querySelectorAll("form[data-backup-form]")) {
    const buttons = form.querySelectorAll("button[type=submit]");
    const message = form.querySelector("[data-backup-message]");
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (document.body.dataset.jobRunning !== undefined) {
        message.textContent = "Es läuft bereits eine Sicherung. Bitte warten Sie, bis sie fertig ist.";
        message.hidden = false;
        return;
      }
      for (const button of buttons) button.disabled = true;
      message.hidden = true;
      const reply = await window.BriefhortJob.start("/api/sichern", {
        account_id: Number(form.dataset.accountId),
        cutoff_date: form.querySelector("[data-cutoff-date]").value,
        full_check: Boolean(event.submitter && event.submitter.hasAttribute("data-backup-full")),
      }, "imap", form.dataset.accountLabel);
      for (const button of buttons) button.disabled = false;
      if (!reply.ok) {
        message.textContent = reply.message;
        message.hidden = false;
      }
    });
  }
});
