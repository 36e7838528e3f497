// The overview's import forms (an Outlook data file; mbox files, .eml files and folders of
// them): each starts its import by the path in its field; the job display shows the progress,
// the stop button and the outcome. A form names its endpoint, the request key of the path and
// the kind of job in data-import-url, data-import-key and data-import-kind.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  for (const form of document.querySelectorAll("form[data-file-import]")) {
    const field = form.querySelector("[data-import-path]");
    const button = form.querySelector("[data-import-start]");
    const message = form.querySelector("[data-import-message]");
    const { importUrl, importKey, importKind } = form.dataset;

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
      const label = path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() || path;
      const reply = await window.BriefhortJob.start(importUrl, { [importKey]: path }, importKind, label);
      button.disabled = false;
      if (!reply.ok) {
        show(reply.message);
        field.focus();
      }
    });
  }
});
