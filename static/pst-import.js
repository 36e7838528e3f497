// The overview's "PST-Datei importieren" form: starts the import of an Outlook data file by its
// path; the job display shows the progress, the stop button and the outcome.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const form = document.querySelector("form[data-pst-import-form]");
  if (!form) return;
  const field = form.querySelector("[data-pst-path]");
  const button = form.querySelector("[data-pst-import-start]");
  const message = form.querySelector("[data-pst-import-message]");

  const show = (text) => {
    message.textContent = text;
    message.hidden = false;
  };

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (document.body.dataset.jobRunning !== undefined) {
      show("Es läuft bereits eine Sicherung oder ein Import. Bitte warten Sie kurz.");
      return;
    }
    button.disabled = true;
    message.hidden = true;
    const path = field.value.trim();
    const label = path.split(/[\\/]/).pop() || path;
    const reply = await window.BriefhortJob.start("/api/pst/import", { pst_path: path }, "pst", label);
    button.disabled = false;
    if (!reply.ok) {
      show(reply.message);
      field.focus();
    } else {
      document.querySelector("[data-job-panel]")?.scrollIntoView({ behavior: "smooth", block: "start" });
    }
  });
});
