import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

// Real messages of the shared test data, written into one Takeout-style mbox file.
const MAIL_DIR = path.resolve(import.meta.dirname, "../../../shared/testdata/mail/spamassassin-sample");

// Copies of the real messages in the mbox file.
const COPIES = 8;

let program;
let browser;
let folder;

// mboxrd: every line that starts with ">" characters and "From " gets one more ">".
function mboxOf(messages) {
  return messages
    .map((message, i) => {
      const label = i % 3 === 0 ? "Sent,Opened" : "Inbox,Important";
      const body = message.replace(/\r\n/g, "\n").replace(/^(>*From )/gm, ">$1");
      return `From 1${i}@xxx Mon Jan 01 00:00:00 +0000 2024\nX-Gmail-Labels: ${label}\n${body}${body.endsWith("\n") ? "" : "\n"}\n`;
    })
    .join("");
}

before(async () => {
  folder = mkdtempSync(path.join(tmpdir(), "bh-mbox-"));
  const files = readdirSync(MAIL_DIR).filter((name) => name.endsWith(".eml")).sort();
  const messages = files.map((name) => readFileSync(path.join(MAIL_DIR, name), "latin1"));
  // Several copies, each with a Message-ID of its own in front (the first one counts), so that
  // the import runs long enough for the page to show it running on a fast machine too.
  const copies = [];
  for (let copy = 0; copy < COPIES; ++copy) {
    messages.forEach((message, i) => copies.push(`Message-ID: <copy${copy}-${i}@example.org>\n${message}`));
  }
  writeFileSync(path.join(folder, "Alle Nachrichten.mbox"), mboxOf(copies), "latin1");
  writeFileSync(path.join(folder, "Notizen.txt"), "Einkaufsliste\n");
  program = await startProgram();
  browser = await launchBrowser();
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna', 'imap.example.org', 993, 'anna', 'imap');"
  );
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(folder, { recursive: true, force: true });
});

test("an mbox file is imported from the overview with its progress, and removed on the Konten page", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/");
  const form = page.locator("form[data-mbox-import-form]");
  await screenshot(page, "mbox-import-form");

  await form.locator("[data-import-path]").fill(path.join(folder, "Notizen.txt"));
  await form.locator("[data-import-start]").click();
  const message = form.locator("[data-import-message]");
  await message.waitFor({ state: "visible" });
  assert.match(await message.textContent(), /weder eine mbox-Datei noch eine \.eml-Datei/);

  await form.locator("[data-import-path]").fill(path.join(folder, "Alle Nachrichten.mbox"));
  await form.locator("[data-import-start]").click();
  const panel = page.locator("[data-job-panel]");
  // While it runs, the bar follows the bytes read of the file.
  await page.waitForFunction(
    () => /gelesen/.test(document.querySelector("[data-job-folder]")?.textContent || ""),
    null,
    { timeout: 60000 }
  );
  assert.equal(await panel.locator("[data-job-title]").textContent(), "Import läuft");
  assert.match(await panel.locator("[data-job-folder]").textContent(), /Ordner „(Posteingang|Gesendet)“ – .* von .* gelesen/);
  await screenshot(page, "mbox-import-running");

  await page.locator('[data-job-panel][data-outcome="done"]').waitFor({ timeout: 180000 });
  assert.equal(await panel.locator("[data-job-title]").textContent(), "Der Import ist abgeschlossen.");
  const imported = await panel.locator('[data-job-count="imported"]').textContent();
  // The panel writes thousands with a dot, the overview's card without.
  const count = String(COPIES * 300);
  assert.equal(imported.replace(/\./g, ""), count);
  const card = page.locator(".card", { hasText: "Alle Nachrichten" });
  assert.match((await card.textContent()).replace(/\./g, ""), new RegExp(`(^|\\D)${count}(\\D|$)`));
  await screenshot(page, "mbox-import-done");

  await page.goto(program.url + "/konten");
  const source = page.locator(".source", { hasText: "Alle Nachrichten" });
  assert.match(await source.innerText(), /E-Mail-Dateien/);
  assert.match(await source.innerText(), /Importiert/);
  assert.doesNotMatch(await source.innerText(), /gesichert/);
  await screenshot(page, "mbox-source-on-konten");
  await source.locator(".delete-box > summary").click();
  await source.locator('input[name="delete_emails"]').check();
  await source.locator("button.danger").click();
  await page.waitForURL(program.url + "/konten");
  assert.equal(await page.locator(".source", { hasText: "Alle Nachrichten" }).count(), 0);
  await page.goto(program.url + "/");
  assert.match(await page.locator(".summary").textContent(), /\b0\s+E-Mails archiviert/);
});

// A message of our own: the words of its subject are in its body too.
function messageAbout(subject, n) {
  return `From: Lea Kurz <lea@example.org>\nTo: anna@example.org\nSubject: ${subject}\n` +
    `Date: Wed, 03 Jan 2024 09:0${n}:00 +0100\nMessage-ID: <profil${n}@example.org>\n\n${subject}.\n`;
}

function mboxOfOwn(messages) {
  return messages.map((message) => `From lea@example.org Wed Jan 03 09:00:00 2024\n${message}\n`).join("");
}

test("a Thunderbird profile imported from the overview is searched folder by folder", async () => {
  const profile = path.join(folder, "abc.default-release");
  const local = path.join(profile, "Mail", "Local Folders");
  mkdirSync(path.join(local, "Archives.sbd"), { recursive: true });
  writeFileSync(path.join(local, "Inbox"), mboxOfOwn([messageAbout("Reise nach Rom", 1), messageAbout("Angebot Fahrrad", 2)]));
  writeFileSync(path.join(local, "Inbox.msf"), "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
  writeFileSync(path.join(local, "Archives.sbd", "2019"), mboxOfOwn([messageAbout("Reise nach Wien", 3)]));

  const page = await browser.context.newPage();
  await page.goto(program.url + "/");
  const form = page.locator("form[data-mbox-import-form]");
  await form.locator("[data-import-path]").fill(profile);
  await form.locator("[data-import-start]").click();
  await page.locator('[data-job-panel][data-outcome="done"]').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('[data-job-panel] [data-job-count="imported"]').textContent(), "3");
  await screenshot(page, "mbox-profile-imported");

  await page.goto(program.url + "/suche?q=reise");
  const folders = page.locator(".result-folder");
  assert.deepEqual((await folders.allTextContents()).map((text) => text.trim()).sort(),
    ["› Local Folders / Archives / 2019", "› Local Folders / Inbox"]);

  await page.locator(".search-filters > summary").click();
  const choice = page.locator('select[name="ordner"]');
  assert.equal(await choice.locator('optgroup[label="abc.default-release"] option').count(), 2);
  await choice.selectOption({ label: "Local Folders / Archives / 2019 (1)" });
  await screenshot(page, "search-folder-choice");
  await page.locator(".search-bar button[type=submit]").click();
  await page.waitForURL(/ordner=/);
  assert.deepEqual(await page.locator(".result-subject").allTextContents(), ["Reise nach Wien"]);
  assert.equal((await folders.textContent()).trim(), "› Local Folders / Archives / 2019");
  assert.match(await choice.locator("option:checked").textContent(), /Archives \/ 2019/);
  await screenshot(page, "search-in-folder");
});
