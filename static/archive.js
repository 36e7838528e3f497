// The archive page: the health report in plain words, the care operations, and backup copies,
// moves and restores. One operation runs at a time: while it runs, every operation button is
// disabled (a double click starts nothing twice) and a line shows how long it has been working.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const page = document.querySelector('body[data-page="archive"]');
  if (!page) return;
  const { getJson, postJson, formatBytes } = window.Briefhort;
  const $ = (selector) => document.querySelector(selector);

  const formatCount = (n) => new Intl.NumberFormat("de-DE").format(n);

  // Shows `lines` (texts) in an alert box of the given kind ("ok", "warn", "error").
  function showAlert(box, kind, title, lines = []) {
    box.className = `alert alert-${kind}`;
    box.replaceChildren();
    const head = document.createElement("strong");
    head.textContent = title;
    box.append(head);
    if (lines.length) {
      const list = document.createElement("ul");
      for (const line of lines) {
        const item = document.createElement("li");
        item.textContent = line;
        list.append(item);
      }
      box.append(list);
    }
    box.hidden = false;
  }

  // --- one operation at a time, with its elapsed time ------------------------------------
  const busyLine = $("[data-care-busy]");
  const operationButtons = () =>
    document.querySelectorAll("[data-care], [data-archive-form] button[type=submit]");
  let busy = false;

  async function runExclusive(label, task) {
    if (busy) return;
    busy = true;
    for (const button of operationButtons()) button.disabled = true;
    page.dataset.careBusy = "";
    const started = Date.now();
    const tick = () => {
      const seconds = Math.floor((Date.now() - started) / 1000);
      busyLine.textContent = `${label} läuft … ${seconds} s`;
    };
    tick();
    busyLine.hidden = false;
    const timer = setInterval(tick, 1000);
    try {
      await task();
    } finally {
      clearInterval(timer);
      busyLine.hidden = true;
      delete page.dataset.careBusy;
      for (const button of operationButtons()) button.disabled = false;
      busy = false;
    }
  }

  // --- restart ----------------------------------------------------------------------------
  // The program starts anew on the same address; the page asks until the new run answers with
  // the folder chosen for it (while the address is free, another program may take it), then
  // loads itself again.
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const RESTART_PATIENCE_MS = 60000;

  async function restartNow(box) {
    const reply = await postJson("/api/restart");
    if (!reply.ok) return showAlert(box, "error", reply.message);
    showAlert(box, "info", "Orvalo Briefhort startet neu. Die Seite lädt gleich von selbst neu …");
    const started = Date.now();
    let warned = false;
    for (;;) {
      await sleep(500);
      const info = await getJson("/api/backup/info");
      if (info.ok && info.custom_data_dir && info.data_dir === info.custom_data_dir) {
        window.location.reload();
        return new Promise(() => {});  // stays busy until the page goes
      }
      if (!warned && Date.now() - started > RESTART_PATIENCE_MS) {
        warned = true;
        showAlert(box, "warn", "Orvalo Briefhort meldet sich nach dem Neustart noch nicht. Falls das so bleibt, starten Sie das Programm bitte von Hand.");
      }
    }
  }

  // "Jetzt neu starten", reporting into `box`.
  function restartButton(box) {
    const actions = document.createElement("p");
    actions.className = "care-actions";
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.care = "restart";
    button.textContent = "Jetzt neu starten";
    button.addEventListener("click", () => runExclusive("Der Neustart", () => restartNow(box)));
    actions.append(button);
    return actions;
  }

  // --- health ---------------------------------------------------------------------------
  const summary = $("[data-health-summary]");
  const fact = (name) => $(`[data-fact="${name}"]`);

  // A folder chosen for the next start: with a restart button, or, where BRIEFHORT_DATA_DIR
  // keeps the folder in use, with a plain word that it does.
  function showNextStart(info) {
    const next = $("[data-next-start]");
    next.hidden = !info.custom_data_dir || info.custom_data_dir === info.data_dir;
    if (next.hidden) return;
    const text = document.createElement("p");
    if ("environment" in next.dataset) {
      text.textContent = `Vorgemerkt ist der Ordner „${info.custom_data_dir}“. Die Umgebungsvariable BRIEFHORT_DATA_DIR legt aber den Archivordner fest: Solange sie gesetzt ist, bleibt Orvalo Briefhort auch nach einem Neustart beim aktuellen Ordner.`;
      next.replaceChildren(text);
    } else {
      text.textContent = `Beim nächsten Start verwendet Orvalo Briefhort den Ordner „${info.custom_data_dir}“.`;
      next.replaceChildren(text, restartButton(next));
    }
  }

  async function loadInfo() {
    const info = await getJson("/api/backup/info");
    if (!info.ok) return;
    fact("db_size_bytes").textContent = formatBytes(info.db_size_bytes);
    fact("data_dir").textContent = info.data_dir;
    showNextStart(info);
  }

  async function loadHealth() {
    const [reply] = await Promise.all([getJson("/api/maintenance/health"), loadInfo()]);
    if (!reply.ok || !reply.health) {
      showAlert(summary, "error", reply.message || "Der Zustand konnte nicht geprüft werden.");
      return;
    }
    const health = reply.health;
    fact("email_count").textContent = formatCount(health.email_count);
    fact("attachment_count").textContent = formatCount(health.attachment_count);
    fact("free_bytes").textContent = formatBytes(health.free_bytes);
    page.dataset.health = health.ok ? "ok" : "warnings";
    if (health.ok) {
      showAlert(summary, "ok", "Alles in Ordnung: Datenbank, Anhänge und Suchindex sind vollständig.");
    } else {
      showAlert(summary, "warn", "Beim Prüfen ist Folgendes aufgefallen:", health.warnings);
    }
  }

  // --- care operations --------------------------------------------------------------------
  const result = $("[data-care-result]");
  const orphans = $("[data-orphans]");
  const failed = (reply) => showAlert(result, "error", reply.message);

  const operations = {
    check: ["Die Prüfung", async () => {
      result.hidden = true;
      await loadHealth();
    }],
    repair: ["Die Reparatur", async () => {
      const reply = await postJson("/api/maintenance/repair");
      if (!reply.ok) return failed(reply);
      showAlert(result, "ok", "Die Reparatur ist abgeschlossen.", reply.actions);
      await loadHealth();
    }],
    reindex: ["Der Neuaufbau des Suchindex", async () => {
      const reply = await postJson("/api/maintenance/reindex");
      if (!reply.ok) return failed(reply);
      showAlert(result, "ok", `Der Suchindex wurde für ${formatCount(reply.indexed_emails)} E-Mails neu aufgebaut.`);
      await loadHealth();
    }],
    optimize: ["Die Optimierung", async () => {
      const reply = await postJson("/api/maintenance/optimize");
      if (reply.ok) {
        showAlert(result, "ok", "Die Datenbank wurde optimiert und ist in Ordnung.");
      } else if (reply.integrity_after) {
        showAlert(result, "warn", `Die Datenbank wurde optimiert, die Prüfung meldet aber: ${reply.integrity_after}`);
      } else {
        failed(reply);
      }
      await loadHealth();
    }],
    orphans: ["Die Suche nach verwaisten Dateien", async () => {
      const reply = await getJson("/api/maintenance/orphan-blobs");
      if (!reply.ok) return failed(reply);
      result.hidden = true;
      orphans.hidden = false;
      const sample = $("[data-orphans-sample]");
      sample.replaceChildren(...reply.sample.map((path) => {
        const item = document.createElement("li");
        item.textContent = path;
        return item;
      }));
      const more = reply.count - reply.sample.length;
      $("[data-orphans-summary]").textContent = reply.count === 0
        ? "Es gibt keine verwaisten Dateien."
        : `${formatCount(reply.count)} verwaiste Dateien gefunden${more > 0 ? `, davon ${formatCount(more)} hier nicht aufgeführt` : ""}. Zu ihnen gehört keine E-Mail im Archiv. Sollen sie gelöscht werden?`;
      $("[data-orphans-confirm]").hidden = reply.count === 0;
    }],
    "orphans-cleanup": ["Das Löschen der verwaisten Dateien", async () => {
      const reply = await postJson("/api/maintenance/orphan-blobs/cleanup");
      orphans.hidden = true;
      if (!reply.ok) return failed(reply);
      showAlert(result, "ok", `${formatCount(reply.removed_files)} verwaiste Dateien gelöscht.`);
      await loadHealth();
    }],
    "clear-logs": ["Das Leeren der Protokolle", async () => {
      const reply = await postJson("/api/maintenance/clear-logs");
      if (!reply.ok) return failed(reply);
      showAlert(result, "ok", `${formatCount(reply.removed_files)} Protokolldateien gelöscht.`);
    }],
  };

  for (const button of document.querySelectorAll("[data-care]")) {
    const [label, task] = operations[button.dataset.care];
    button.addEventListener("click", () => runExclusive(label, task));
  }
  $("[data-orphans-cancel]").addEventListener("click", () => {
    orphans.hidden = true;
  });

  // --- copy, move, restore ----------------------------------------------------------------
  const FORM_LABELS = {
    "/api/backup/copy": ["Die Sicherungskopie", "Die Sicherungskopie wurde angelegt."],
    "/api/archive/move": ["Das Verschieben", "Das Archiv wurde kopiert."],
    "/api/archive/restore": ["Die Prüfung der Kopie", "Die Kopie wurde geprüft."],
  };
  for (const form of document.querySelectorAll("[data-archive-form]")) {
    const url = form.dataset.archiveForm;
    const [label, done] = FORM_LABELS[url];
    const input = form.querySelector("input[type=text]");
    const box = form.querySelector("[data-form-result]");
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      runExclusive(label, async () => {
        box.hidden = true;
        const reply = await postJson(url, { [form.dataset.fieldName]: input.value.trim() });
        if (!reply.ok) {
          showAlert(box, "error", reply.message);
          input.focus();
          return;
        }
        const lines = [`Ordner: ${reply.path}`];
        showAlert(box, reply.restart_needed === false ? "warn" : "ok", reply.message || done, lines);
        if (reply.restart_needed) box.append(restartButton(box));
        await loadInfo();
      });
    });
  }

  runExclusive("Die Prüfung", loadHealth);
});
