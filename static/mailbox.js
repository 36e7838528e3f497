// The overview's "Postfach auf dem Server" of each mailbox: how full it is on the server, and
// its trash, junk and drafts folders, each with a button that empties it after a confirmation
// naming the folder and the number of messages. The server is asked only when the user opens
// the panel.
"use strict";

(() => {
  const numbers = new Intl.NumberFormat("de-DE");
  const sizes = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 1 });

  function kilobytes(kb) {
    const units = ["KB", "MB", "GB", "TB"];
    let value = kb;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${sizes.format(value)} ${units[unit]}`;
  }

  function messages(count) {
    return count === 1 ? "1 Nachricht" : `${numbers.format(count)} Nachrichten`;
  }

  function show(element, text) {
    element.textContent = text;
    element.hidden = text === "";
  }

  function usageText(reply) {
    if (reply.used_kb === null) return "Der Server nennt keine Angaben zum belegten Speicherplatz.";
    if (!reply.total_kb) return `${kilobytes(reply.used_kb)} belegt; der Server nennt keine Speichergrenze.`;
    const percent = (reply.used_kb / reply.total_kb) * 100;
    const share = percent > 0 && percent < 1 ? "unter 1" : numbers.format(Math.round(percent));
    return `${kilobytes(reply.used_kb)} von ${kilobytes(reply.total_kb)} belegt (${share}\u00a0%)`;
  }

  async function loadUsage(panel) {
    const text = panel.querySelector("[data-usage-text]");
    const bar = panel.querySelector("[data-usage-bar]");
    const count = panel.querySelector("[data-usage-count]");
    show(text, "Die Postfachgröße wird abgefragt …");
    const reply = await window.Briefhort.getJson(`/api/sichern/quota?account_id=${panel.dataset.accountId}`);
    bar.hidden = true;
    if (!reply.ok) {
      show(text, reply.message);
      show(count, "");
      return;
    }
    show(text, usageText(reply));
    if (reply.used_kb !== null && reply.total_kb) {
      const percent = Math.min(100, (reply.used_kb / reply.total_kb) * 100);
      bar.firstElementChild.style.width = `${percent}%`;
      bar.classList.toggle("nearly-full", percent >= 90);
      bar.hidden = false;
    }
    const folders = reply.folder_count === 1 ? "1 Ordner" : `${numbers.format(reply.folder_count)} Ordnern`;
    show(count, `${messages(reply.total_messages)} in ${folders}, die gesichert werden`);
  }

  function folderItem(folder, onEmpty) {
    const item = document.createElement("li");
    item.dataset.folder = folder.folder;
    const label = document.createElement("span");
    label.className = "cleanup-label";
    label.textContent = folder.label;
    const name = document.createElement("span");
    name.className = "cleanup-name";
    name.textContent = `„${folder.display_name}“`;
    const count = document.createElement("span");
    count.className = "cleanup-count";
    count.textContent = messages(folder.count);
    const button = document.createElement("button");
    button.type = "button";
    button.className = "secondary";
    button.dataset.cleanupEmpty = "";
    button.textContent = "Leeren";
    button.addEventListener("click", () => onEmpty(folder));
    item.append(label, name, count, button);
    return item;
  }

  function setUp(panel) {
    const status = panel.querySelector("[data-cleanup-status]");
    const list = panel.querySelector("[data-cleanup-list]");
    const confirm = panel.querySelector("[data-cleanup-confirm]");
    const question = panel.querySelector("[data-cleanup-question]");
    const yes = panel.querySelector("[data-cleanup-yes]");
    const result = panel.querySelector("[data-cleanup-result]");
    let chosen = null;

    function ask(folder) {
      chosen = folder;
      const verb = folder.count === 1 ? "wird" : "werden";
      question.textContent =
        `Ordner „${folder.display_name}“ (${folder.label}) leeren? Dabei ${verb} ${messages(folder.count)} ` +
        "auf dem Server endgültig gelöscht. Das lässt sich nicht rückgängig machen.";
      confirm.hidden = false;
      show(result, "");
      yes.focus();
    }

    function closeQuestion() {
      chosen = null;
      confirm.hidden = true;
    }

    async function loadFolders() {
      closeQuestion();
      list.replaceChildren();
      show(status, "Die Ordner werden geladen …");
      const reply = await window.Briefhort.getJson(`/api/cleanup/info?account_id=${panel.dataset.accountId}`);
      if (!reply.ok) {
        show(status, reply.message);
        return;
      }
      if (reply.folders.length === 0) {
        show(status, "Papierkorb, Spam und Entwürfe sind leer. Hier gibt es nichts aufzuräumen.");
        return;
      }
      show(status, "");
      list.replaceChildren(...reply.folders.map((folder) => folderItem(folder, ask)));
    }

    async function emptyChosen() {
      const folder = chosen;
      if (!folder) return;
      closeQuestion();
      for (const button of list.querySelectorAll("button")) button.disabled = true;
      show(status, `„${folder.display_name}“ wird geleert …`);
      const reply = await window.Briefhort.postJson("/api/cleanup/empty", {
        account_id: Number(panel.dataset.accountId),
        folder: folder.folder,
      });
      result.classList.toggle("ok", reply.ok === true);
      show(result, reply.ok
        ? `„${folder.display_name}“ wurde geleert: ${messages(reply.deleted)} gelöscht.`
        : reply.message);
      await Promise.all([loadFolders(), loadUsage(panel)]);
    }

    yes.addEventListener("click", emptyChosen);
    panel.querySelector("[data-cleanup-no]").addEventListener("click", closeQuestion);
    panel.addEventListener("toggle", () => {
      if (!panel.open) return;
      show(result, "");
      loadUsage(panel);
      loadFolders();
    });
  }

  document.addEventListener("DOMContentLoaded", () => {
    for (const panel of document.querySelectorAll("details[data-mailbox-tools]")) setUp(panel);
  });
})();
