// The live display of the program's one background job – a mailbox backup, a PST import or an
// import of mail files (mbox, .eml).
// It follows /api/sichern/status, shows the work in words with a progress bar and counters,
// offers a stop button, and shows the outcome at the end. It picks up a running job after a
// page reload, and a job that ended while no page was watching.
//
// A page includes the panel (templates/main/_job_panel.html), pages.js and this script, and
// starts a job with BriefhortJob.start(url, body, kind, label). When a job that the page watched
// ends, the page reloads to show the new figures and then shows the outcome. A job started far
// down the page, and its outcome, bring the panel into view.
"use strict";

window.BriefhortJob = (() => {
  const STATUS_URL = "/api/sichern/status";
  const STOP_URL = "/api/sichern/stop";
  const POLL_MS = 1000;
  // A job this browser started or saw running, whose outcome it has not shown yet.
  const WATCH_KEY = "briefhort.job";
  // The outcome of a job that ended, kept across the reload that brings the new figures.
  const OUTCOME_KEY = "briefhort.jobOutcome";

  const WORDS = {
    imap: {
      running: "Sicherung läuft",
      starting: "Verbindung zum Postfach wird aufgebaut …",
      done: "Die Sicherung ist abgeschlossen.",
      cancelled: "Die Sicherung wurde angehalten.",
      failed: "Die Sicherung konnte nicht abgeschlossen werden.",
      stopping: "Die Sicherung wird angehalten …",
      stop: "Sicherung anhalten",
      resume: "Was bis hierher gesichert wurde, bleibt im Archiv. Beim nächsten „Jetzt sichern“ geht es weiter; schon gesicherte E-Mails werden übersprungen.",
      fixLink: { href: "/konten", text: "Zugangsdaten unter „Konten“ prüfen" },
    },
    pst: {
      running: "PST-Import läuft",
      starting: "Die PST-Datei wird geöffnet …",
      done: "Der PST-Import ist abgeschlossen.",
      cancelled: "Der PST-Import wurde angehalten.",
      failed: "Der PST-Import konnte nicht abgeschlossen werden.",
      stopping: "Der Import wird angehalten …",
      stop: "Import anhalten",
      resume: "Was bis hierher übernommen wurde, bleibt im Archiv. Ein neuer Import derselben Datei überspringt schon übernommene E-Mails.",
    },
    mbox: {
      running: "Import läuft",
      starting: "Die E-Mail-Dateien werden gesucht …",
      done: "Der Import ist abgeschlossen.",
      cancelled: "Der Import wurde angehalten.",
      failed: "Der Import konnte nicht abgeschlossen werden.",
      stopping: "Der Import wird angehalten …",
      stop: "Import anhalten",
      resume: "Was bis hierher übernommen wurde, bleibt im Archiv. Ein neuer Import derselben Dateien überspringt schon übernommene E-Mails.",
    },
  };
  // A Maildir comes through the mail files' field and reads like it.
  WORDS.maildir = WORDS.mbox;
  // Jobs whose progress events name their kind in current.source_type.
  const FILE_KINDS = ["pst", "mbox", "maildir"];

  const PHASES = {
    account_started: "Verbunden – die Ordner des Postfachs werden gelesen",
    folder_selected: "Ordner wird geöffnet",
    folder_scanned: "E-Mails im Ordner werden gezählt",
    fetching_messages: "E-Mails werden gesichert",
    pst_preparing: "Die PST-Datei wird vorbereitet",
    pst_scanned: "Die Ordner der PST-Datei wurden gelesen",
    pst_importing: "E-Mails werden übernommen",
    mbox_preparing: "Die E-Mail-Dateien werden gesucht",
    mbox_scanned: "Die E-Mail-Dateien wurden gefunden",
    mbox_importing: "E-Mails werden übernommen",
  };

  const number = new Intl.NumberFormat("de-DE");
  const count = (n) => number.format(Number(n) || 0);

  let panel = null;
  let timer = null;
  let sawRunning = false;
  let stopping = false;

  const part = (name) => panel.querySelector(`[data-job-${name}]`);

  function readWatch() {
    try {
      return JSON.parse(localStorage.getItem(WATCH_KEY)) || null;
    } catch {
      return null;
    }
  }
  function writeWatch(watch) {
    localStorage.setItem(WATCH_KEY, JSON.stringify(watch));
  }

  // IMAP folder names come in modified UTF-7 ("Entw&APw-rfe"); people read "Entwürfe".
  function folderName(name) {
    if (typeof name !== "string") return "";
    return name.replace(/&([^-]*)-/g, (_, encoded) => {
      if (encoded === "") return "&";
      try {
        const bytes = atob(encoded.replace(/,/g, "/"));
        let text = "";
        for (let i = 0; i + 1 < bytes.length; i += 2) {
          text += String.fromCharCode((bytes.charCodeAt(i) << 8) | bytes.charCodeAt(i + 1));
        }
        return text;
      } catch {
        return `&${encoded}-`;
      }
    });
  }

  function durationText(milliseconds) {
    const seconds = Math.max(0, Math.floor(milliseconds / 1000));
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = String(seconds % 60).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s} Std.` : `${m}:${s} Min.`;
  }

  function kindOf(current, watch) {
    if (current && FILE_KINDS.includes(current.source_type)) return current.source_type;
    return (watch && watch.kind) || "imap";
  }

  function showCounts(stats) {
    for (const element of panel.querySelectorAll("[data-job-count]")) {
      element.textContent = count(stats && stats[element.dataset.jobCount]);
    }
  }

  function showBar(percent) {
    const bar = part("bar");
    const fill = bar.firstElementChild;
    if (percent === null) {
      bar.classList.add("indeterminate");
      fill.style.width = "";
      bar.removeAttribute("aria-valuenow");
      return;
    }
    bar.classList.remove("indeterminate");
    fill.style.width = `${percent}%`;
    bar.setAttribute("aria-valuenow", String(percent));
  }

  // Mail files: a single file by the bytes read of it (its message count is unknown up front),
  // a folder by the files done of the files found.
  function showFileProgress(current) {
    const { formatBytes } = window.Briefhort;
    const files = Number(current.file_count) || 0;
    const index = Number(current.file_index) || 0;
    const bytesTotal = Number(current.file_bytes_total) || 0;
    const bytesDone = Math.min(Number(current.file_bytes_done) || 0, bytesTotal);
    const parts = [];
    if (files > 1 && index > 0) parts.push(`Datei ${count(index)} von ${count(files)}`);
    else if (files > 1) parts.push(`${count(files)} Dateien gefunden`);
    if (current.folder) parts.push(`Ordner „${current.folder}“`);
    let text = parts.join(" · ");
    if (files === 1 && bytesTotal > 0) text += ` – ${formatBytes(bytesDone)} von ${formatBytes(bytesTotal)} gelesen`;
    part("folder").textContent = text;
    if (files > 1 && index > 0) {
      const inFile = bytesTotal > 0 ? bytesDone / bytesTotal : 0;
      showBar(Math.min(100, Math.round(((index - 1 + inFile) / files) * 100)));
    } else if (files === 1 && bytesTotal > 0) {
      showBar(Math.min(100, Math.round((bytesDone / bytesTotal) * 100)));
    } else {
      showBar(null);
    }
  }

  function showProgress(current) {
    if (current.source_type === "mbox") {
      showFileProgress(current);
      return;
    }
    const total = Number(current.folder_total);
    const done = Number(current.folder_done) || 0;
    const folderParts = [];
    if (current.folder) {
      folderParts.push(`Ordner „${folderName(current.folder)}“`);
      if (current.folder_count) folderParts.push(`${count(current.folder_index)} von ${count(current.folder_count)}`);
    } else if (current.folder_count) {
      folderParts.push(`${count(current.folder_count)} Ordner gefunden`);
    }
    let folderText = folderParts.join(" · ");
    if (total > 0) {
      folderText += ` – ${count(done)} von ${count(total)} E-Mails`;
      // Messages an earlier backup archived are done at once; only the new ones are fetched.
      if (current.folder_new !== undefined) folderText += ` (${count(current.folder_new)} neu)`;
      showBar(Math.min(100, Math.round((done / total) * 100)));
    } else {
      showBar(null);
    }
    part("folder").textContent = folderText;
  }

  function showRunning(status, watch) {
    const current = status.current || {};
    const words = WORDS[kindOf(current, watch)];
    panel.hidden = false;
    panel.dataset.state = "running";
    delete panel.dataset.outcome;
    part("title").textContent = words.running;
    part("source").textContent = current.account_label || current.source_label || current.source_path || (watch && watch.label) || "";
    part("phase").textContent = stopping ? words.stopping : PHASES[current.phase] || words.starting;
    part("bar").hidden = false;
    showProgress(current);
    showCounts(status.stats);
    part("elapsed").textContent = watch && watch.startedAt ? durationText(Date.now() - watch.startedAt) : "";
    part("result").textContent = "";
    const stop = part("stop");
    stop.hidden = false;
    stop.disabled = stopping;
    stop.textContent = words.stop;
    part("close").hidden = true;
    document.body.dataset.jobRunning = "";
  }

  function outcomeText(status) {
    const stats = status.stats || {};
    const parts = [`${count(stats.imported)} E-Mails neu archiviert`, `${count(stats.skipped)} waren schon im Archiv`];
    if (Number(stats.errors) > 0) parts.push(`${count(stats.errors)} konnten nicht gelesen werden`);
    return parts.join(", ") + ".";
  }

  function paragraph(text, className = "") {
    const p = document.createElement("p");
    p.textContent = text;
    if (className) p.className = className;
    return p;
  }

  function showOutcome(status, watch) {
    const words = WORDS[(watch && watch.kind) || "imap"];
    const failed = status.state === "error" || Boolean(status.error);
    panel.hidden = false;
    panel.dataset.state = status.state;
    panel.dataset.outcome = failed ? "failed" : status.state;
    part("title").textContent = failed ? words.failed : status.state === "cancelled" ? words.cancelled : words.done;
    part("source").textContent = (watch && watch.label) || "";
    part("phase").textContent = "";
    part("bar").hidden = true;
    part("folder").textContent = "";
    showCounts(status.stats);
    part("elapsed").textContent = watch && watch.startedAt && watch.endedAt ? `Dauer ${durationText(watch.endedAt - watch.startedAt)}` : "";
    const result = part("result");
    result.replaceChildren(paragraph(outcomeText(status)));
    if (status.state === "cancelled") {
      result.append(paragraph(words.resume, "muted small"));
    }
    if (status.error) {
      const error = document.createElement("div");
      error.className = "alert alert-error";
      error.append(paragraph(status.error));
      if (status.sign_in_url) {
        // The provider revoked the sign-in: only a new one helps.
        error.append(window.Briefhort.signInAgainLink(status.sign_in_url));
      } else if (words.fixLink) {
        const link = document.createElement("a");
        link.href = words.fixLink.href;
        link.textContent = words.fixLink.text;
        error.append(link);
      }
      result.append(error);
    }
    part("stop").hidden = true;
    part("close").hidden = false;
    delete document.body.dataset.jobRunning;
  }

  async function poll() {
    clearTimeout(timer);
    const status = await window.Briefhort.getJson(STATUS_URL);
    let watch = readWatch();
    if (status.state === "running") {
      if (!watch) {
        watch = { startedAt: Date.now() };
      }
      if (status.current && FILE_KINDS.includes(status.current.source_type)) watch.kind = status.current.source_type;
      watch.label = status.current?.account_label || status.current?.source_label || watch.label || "";
      writeWatch(watch);
      sawRunning = true;
      showRunning(status, watch);
      timer = setTimeout(poll, POLL_MS);
      return;
    }
    if (status.state === undefined) {
      // The program did not answer; keep trying while a job may be running.
      if (sawRunning) timer = setTimeout(poll, POLL_MS * 3);
      return;
    }
    stopping = false;
    if (!watch) return;  // nothing of ours to report
    localStorage.removeItem(WATCH_KEY);
    // The duration is known only when this page saw the end.
    const outcome = { status, watch: { ...watch, endedAt: sawRunning ? Date.now() : undefined } };
    if (sawRunning) {
      sessionStorage.setItem(OUTCOME_KEY, JSON.stringify(outcome));
      // The outcome shows in the panel; the browser would scroll back to where the user was.
      history.scrollRestoration = "manual";
      location.reload();
      return;
    }
    showOutcome(outcome.status, outcome.watch);
  }

  // The panel's top within the window: a form far down the page (or on a phone) would otherwise
  // start a job whose progress shows nowhere the user is looking.
  function bringIntoView() {
    const top = panel.getBoundingClientRect().top;
    if (top >= 0 && top < window.innerHeight * 0.8) return;
    const smooth = !window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    panel.scrollIntoView({ behavior: smooth ? "smooth" : "auto", block: "start" });
  }

  function showStoredOutcome() {
    const stored = sessionStorage.getItem(OUTCOME_KEY);
    if (!stored) return;
    sessionStorage.removeItem(OUTCOME_KEY);
    // The reload kept the browser from restoring the old position (see poll); from here on it
    // may again.
    history.scrollRestoration = "auto";
    try {
      const outcome = JSON.parse(stored);
      showOutcome(outcome.status, outcome.watch);
      bringIntoView();
    } catch {
      // an unreadable note is dropped
    }
  }

  // Starts a job; the reply of the start endpoint, for the page to show a refusal. The panel
  // shows at once, in view, before the first status arrives.
  async function start(url, body, kind = "imap", label = "") {
    const reply = await window.Briefhort.postJson(url, body);
    if (reply.ok) {
      stopping = false;
      const watch = { kind, label, startedAt: Date.now() };
      writeWatch(watch);
      // This page started the job: its end reloads the page for the new figures, however soon
      // it comes.
      sawRunning = true;
      showRunning({ state: "running" }, watch);
      bringIntoView();
      poll();
    }
    return reply;
  }

  async function stop() {
    stopping = true;
    part("stop").disabled = true;
    part("phase").textContent = WORDS[kindOf(null, readWatch())].stopping;
    await window.Briefhort.postJson(STOP_URL);
    poll();
  }

  document.addEventListener("DOMContentLoaded", () => {
    panel = document.querySelector("[data-job-panel]");
    if (!panel) return;
    part("stop").addEventListener("click", stop);
    part("close").addEventListener("click", () => {
      panel.hidden = true;
    });
    showStoredOutcome();
    poll();
  });

  return { start };
})();
