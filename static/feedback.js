// The feedback dialog of every page: sends the form to /api/feedback and says plainly whether
// the message went out. The text stays in the form (and in this tab's session storage, so a
// page change does not lose it) until it has been sent. Where no relay is set up, the dialog
// has no form: it says so at once and offers the address to write to.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const dialog = document.querySelector("[data-feedback-dialog]");
  const opener = document.querySelector("[data-feedback-open]");
  if (!dialog || !opener) return;
  dialog.querySelector("[data-feedback-close]").addEventListener("click", () => dialog.close());
  const form = dialog.querySelector("[data-feedback-form]");
  if (!form) {
    opener.addEventListener("click", () => dialog.showModal());
    return;
  }
  const status = dialog.querySelector("[data-feedback-status]");
  const send = dialog.querySelector("[data-feedback-send]");
  const FIELDS = ["subject", "message", "name", "email"];
  const DRAFT_KEY = "briefhort-feedback-draft";

  // The server answers in English; the page speaks German.
  const REFUSALS = {
    "Please enter a subject.": ["Bitte geben Sie einen Betreff ein.", "subject"],
    "Please enter a message.": ["Bitte schreiben Sie Ihre Nachricht.", "message"],
    "Please enter a valid email address.": ["Bitte prüfen Sie die E-Mail-Adresse.", "email"],
  };
  const NOT_CONFIGURED =
    "Das Feedback ist in dieser Installation noch nicht eingerichtet. Ihre Nachricht wurde nicht gesendet.";
  const FAILED =
    "Ihre Nachricht konnte gerade nicht gesendet werden. Ihr Text bleibt hier stehen – bitte versuchen Sie es später noch einmal.";
  const SENT = "Vielen Dank! Ihre Nachricht wurde gesendet.";

  const show = (text, kind) => {
    status.textContent = text;
    status.dataset.kind = kind;
    status.hidden = false;
  };

  const saveDraft = () => {
    const draft = Object.fromEntries(FIELDS.map((name) => [name, form.elements[name].value]));
    try {
      sessionStorage.setItem(DRAFT_KEY, JSON.stringify(draft));
    } catch {
      // Without storage the text still stays in the form.
    }
  };
  const restoreDraft = () => {
    let draft = null;
    try {
      draft = JSON.parse(sessionStorage.getItem(DRAFT_KEY) || "null");
    } catch {
      return;
    }
    if (!draft) return;
    for (const name of FIELDS) {
      if (typeof draft[name] === "string") form.elements[name].value = draft[name];
    }
  };

  restoreDraft();
  form.addEventListener("input", saveDraft);

  opener.addEventListener("click", () => {
    status.hidden = true;
    dialog.showModal();
    form.elements.subject.focus();
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const request = Object.fromEntries(FIELDS.map((name) => [name, form.elements[name].value]));
    send.disabled = true;
    show("Wird gesendet …", "progress");
    try {
      const response = await fetch("/api/feedback", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(request),
      });
      const reply = await response.json().catch(() => ({}));
      if (response.ok && reply.ok) {
        form.reset();
        sessionStorage.removeItem(DRAFT_KEY);
        show(SENT, "ok");
      } else if (response.status === 400 && REFUSALS[reply.message]) {
        const [text, field] = REFUSALS[reply.message];
        show(text, "error");
        form.elements[field].focus();
      } else if (response.status === 503) {
        show(NOT_CONFIGURED, "error");
      } else {
        show(FAILED, "error");
      }
    } catch {
      show(FAILED, "error");
    } finally {
      send.disabled = false;
    }
  });
});
