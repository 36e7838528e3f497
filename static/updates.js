// "Nach Updates suchen": asks the server for a fresh check and says in words what it found.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const button = document.querySelector("[data-update-check]");
  const result = document.querySelector("[data-update-result]");
  if (!button || !result) return;

  const show = (...nodes) => {
    result.replaceChildren(...nodes);
    result.hidden = false;
  };

  const link = (href, text) => {
    const a = document.createElement("a");
    a.href = href;
    a.textContent = text;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    return a;
  };

  // The page's own words for the replies that name a reason.
  const REASONS = {
    "updates.disabled": "Die Suche nach Updates ist in dieser Installation ausgeschaltet.",
    "updates.not_configured": "Für diese Installation ist keine Adresse für Update-Hinweise hinterlegt.",
  };

  const describeUpdate = (update) => {
    const title = document.createElement("strong");
    title.textContent = update.title;
    const parts = [title, ` ${update.summary}`];
    if (update.url) parts.push(" ", link(update.url, "Herunterladen"));
    if (update.notes_url) parts.push(" ", link(update.notes_url, "Was ist neu?"));
    return parts;
  };

  button.addEventListener("click", async () => {
    button.disabled = true;
    show("Suche nach Updates …");
    try {
      const response = await fetch("/api/update/check", { method: "POST" });
      const reply = await response.json();
      if (!reply.ok) {
        show(REASONS[reply.message_key] ?? reply.message);
      } else if (reply.update) {
        show(...describeUpdate(reply.update));
      } else {
        show(`Keine neuere Version gefunden. Sie verwenden Version ${reply.current_version}.`);
      }
    } catch {
      show("Die Suche nach Updates ist gerade nicht möglich. Bitte versuchen Sie es später noch einmal.");
    } finally {
      button.disabled = false;
    }
  });
});
