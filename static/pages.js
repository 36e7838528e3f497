// Shared helpers of the pages: JSON calls to the program's API, local times, password fields
// that can be shown, buttons that open a folder or file dialog on this computer, and one that
// shows the archive folder in the file manager.
"use strict";

window.Briefhort = (() => {
  // Posts a JSON object and returns the reply object; a failure of the connection or a reply
  // that is no JSON becomes { ok: false, message }.
  async function postJson(url, body = {}) {
    return callJson(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  }

  async function getJson(url) {
    return callJson(url, { headers: { Accept: "application/json" }, cache: "no-store" });
  }

  async function callJson(url, options) {
    let response;
    try {
      response = await fetch(url, { credentials: "same-origin", ...options });
    } catch {
      return { ok: false, offline: true, message: "Briefhort antwortet gerade nicht. Läuft das Programm noch?" };
    }
    try {
      const reply = await response.json();
      if (response.ok || typeof reply.message === "string") return reply;
    } catch {
      // falls through to the generic message
    }
    return { ok: false, status: response.status, message: "Das hat gerade nicht geklappt. Bitte versuchen Sie es noch einmal." };
  }

  // "1,5 MB": units of 1024 and a decimal comma, as the pages of the program write sizes.
  const UNITS = ["B", "KB", "MB", "GB", "TB"];
  function formatBytes(value) {
    let size = Number(value) || 0;
    let unit = 0;
    while (size >= 1024 && unit + 1 < UNITS.length) {
      size /= 1024;
      unit += 1;
    }
    if (unit === 0) return `${size} B`;
    return `${(size >= 100 ? size.toFixed(0) : size.toFixed(1)).replace(".", ",")} ${UNITS[unit]}`;
  }

  // The "Neu anmelden" link of a reply whose account must sign in anew with its provider.
  function signInAgainLink(url, className = "button") {
    const link = document.createElement("a");
    link.className = className;
    link.href = url;
    link.dataset.signInAgain = "";
    link.textContent = "Neu anmelden";
    return link;
  }

  return { postJson, getJson, formatBytes, signInAgainLink };
})();

document.addEventListener("DOMContentLoaded", () => {
  // Times are stored in UTC; people read them in their own time zone.
  const format = new Intl.DateTimeFormat("de-DE", { dateStyle: "medium", timeStyle: "short" });
  for (const element of document.querySelectorAll("time[data-utc-time]")) {
    const date = new Date(element.getAttribute("datetime").replace(" ", "T"));
    if (!Number.isNaN(date.getTime())) element.textContent = format.format(date) + " Uhr";
  }

  for (const button of document.querySelectorAll("[data-toggle-password]")) {
    const input = document.getElementById(button.dataset.togglePassword);
    if (!input) continue;
    button.addEventListener("click", () => {
      const show = input.type === "password";
      input.type = show ? "text" : "password";
      button.textContent = show ? "Verbergen" : "Anzeigen";
      button.setAttribute("aria-pressed", String(show));
    });
  }

  // "Durchsuchen …": the program opens the system's own folder or file dialog on this computer
  // (it may appear behind the browser window), and the chosen path fills the field.
  for (const button of document.querySelectorAll("[data-pick-folder], [data-pick-file]")) {
    const input = document.getElementById(button.dataset.target);
    const message = button.closest(".field, form")?.querySelector("[data-pick-message]");
    const show = (text) => {
      if (!message) return;
      message.textContent = text;
      message.hidden = text === "";
    };
    button.addEventListener("click", async () => {
      button.disabled = true;
      show("Das Auswahlfenster ist geöffnet …");
      const reply = await window.Briefhort.postJson(button.dataset.pickFolder ?? button.dataset.pickFile);
      button.disabled = false;
      if (reply.ok && input) {
        input.value = reply.path;
        input.dispatchEvent(new Event("input", { bubbles: true }));
        show("");
      } else {
        show(reply.cancelled ? "" : reply.message);
      }
    });
  }

  for (const button of document.querySelectorAll("[data-open-folder]")) {
    const message = button.parentElement.querySelector("[data-open-folder-message]");
    button.addEventListener("click", async () => {
      const reply = await window.Briefhort.postJson("/api/backup/open-folder");
      if (message) {
        message.textContent = reply.ok ? "" : reply.message;
        message.hidden = reply.ok;
      }
    });
  }
});
