// A new user's first steps with a real mailbox: the wizard, the connection test, the first
// backup with its live progress, and a backup that is stopped half-way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startMailServer, startProgramFor, addAccountInWizard, launchBrowser, screenshot,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Script errors, refused resources and failed requests of our own (the browser's own
// favicon request aside).
function watchConsole(page) {
  const problems = [];
  page.on("console", (msg) => {
    if (/Content Security Policy/i.test(msg.text())) problems.push(msg.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
  return problems;
}

const count = (page, name) =>
  page.locator(`[data-job-count="${name}"]`).textContent().then((text) => Number(text.replace(/\D/g, "")));

test("a new user connects a mailbox and backs it up", async () => {
  const server = await startMailServer({ messages: 60, delayMs: 50 });
  const program = await startProgramFor(server);
  const page = await browser.context.newPage();
  const problems = watchConsole(page);
  try {
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(program.url + "/");
    assert.equal(new URL(page.url()).pathname, "/setup/");
    await screenshot(page, "first-use-1-welcome");

    await page.getByRole("link", { name: "E-Mail-Konto verbinden" }).click();
    assert.equal(new URL(page.url()).pathname, "/setup/konto");
    await screenshot(page, "first-use-2-account-form");

    // Typing the address fills the server settings; settings filled for an earlier address go
    // when the address changes to one that is not known.
    const email = page.locator("#email");
    const host = page.locator("#imap_host");
    await email.pressSequentially("erika@gmx.de", { delay: 20 });
    await page.waitForFunction(() => document.querySelector("#imap_host").value === "imap.gmx.net");
    await email.fill("");
    await email.pressSequentially("erika@unbekannt.example", { delay: 20 });
    await page.locator("[data-provider-notice]").getByText("Anbieter nicht erkannt").waitFor();
    assert.equal(await host.inputValue(), "");
    await email.fill("");
    await email.pressSequentially(server.user, { delay: 20 });
    await page.waitForFunction(() => document.querySelector("#imap_host").value !== "");
    assert.equal(await page.locator("#imap_host").inputValue(), server.host);
    assert.equal(await page.locator("#imap_port").inputValue(), String(server.port));
    assert.match(await page.locator("[data-provider-notice]").textContent(), /Testserver/);
    assert.equal(await page.locator("#display_name").inputValue(), server.user);
    await page.locator("#display_name").fill("Privat");

    await page.locator("#imap_pass").fill(server.password);
    await page.getByRole("button", { name: "Verbindung testen" }).click();
    const result = page.locator("[data-connection-result]");
    await result.getByText("Alles gut – das Postfach ist erreichbar.").waitFor();
    await screenshot(page, "first-use-3-connection-ok");

    await page.getByRole("button", { name: "Konto speichern" }).click();
    await page.waitForURL(program.url + "/");
    const card = page.locator(".card", { hasText: "Privat" });
    assert.equal(await card.locator("[data-email-count]").textContent(), "0");
    await screenshot(page, "first-use-4-overview-before");

    // The first backup: the display moves and ends with the counts.
    await card.getByRole("button", { name: "Jetzt sichern" }).click();
    const panel = page.locator("[data-job-panel]");
    // The count is taken in the same look that sees the job running: a fast machine may finish
    // the backup before the next look.
    const seenRunning = await (await page.waitForFunction(() => {
      const p = document.querySelector("[data-job-panel]");
      const imported = Number(p.querySelector('[data-job-count="imported"]').textContent);
      return p.dataset.state === "running" && imported > 0 && imported;
    })).jsonValue();
    assert.match(await panel.locator("[data-job-title]").textContent(), /Sicherung läuft/);
    assert.match(await panel.locator("[data-job-phase]").textContent(), /\S/);
    assert.match(await panel.locator("[data-job-folder]").textContent(), /Ordner „.+“ · \d von 3/);
    await screenshot(page, "first-use-5-backup-running");

    // The page reloads by itself at the end, showing the outcome and the new figures.
    await page.waitForFunction(() => document.querySelector("[data-job-panel]")?.dataset.state === "done",
      null, { timeout: 120000 });
    assert.match(await panel.locator("[data-job-title]").textContent(), /abgeschlossen/);
    assert.equal(await count(page, "imported"), server.messages);
    assert.ok(seenRunning < server.messages, "the progress was seen moving");
    assert.equal(await count(page, "errors"), 0);
    assert.match(await panel.locator("[data-job-result]").textContent(), /60 E-Mails neu archiviert/);
    const cardAfter = page.locator(".card", { hasText: "Privat" });
    assert.equal(await cardAfter.locator("[data-email-count]").textContent(), String(server.messages));
    assert.match(await cardAfter.locator("[data-archive-size]").textContent(), /^\d+(,\d)? (KB|MB)$/);
    assert.match(await page.locator(".summary").textContent(), /60\s+E-Mails archiviert/);
    await screenshot(page, "first-use-6-backup-done");

    // The same on a phone.
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, "first-use-6-backup-done-phone");
    await page.goto(program.url + "/setup/konto");
    await screenshot(page, "first-use-2-account-form-phone");

    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(program.url + "/konten");
    assert.match(await page.locator(".source").first().textContent(), /Privat/);
    await screenshot(page, "accounts-list");
    await page.locator(".delete-box summary").click();
    await screenshot(page, "accounts-list-delete");
    await page.getByRole("link", { name: "Bearbeiten" }).click();
    assert.equal(await page.locator("#imap_host").inputValue(), server.host);
    assert.equal(await page.locator("[data-provider-notice]").isHidden(), true);
    await screenshot(page, "accounts-edit");

    // An existing archive folder: a wrong one is named, a real one is taken for the next start.
    await page.goto(program.url + "/setup/");
    await page.getByText("Ich habe schon ein Briefhort-Archiv").click();
    await page.locator("#archive_path").fill(program.dataDir + "/gibt-es-nicht");
    await page.getByRole("button", { name: "Archiv prüfen und verwenden" }).click();
    assert.equal(await page.locator("[data-archive-error]").textContent(),
      "Der ausgewählte Ordner wurde nicht gefunden.");
    await screenshot(page, "setup-archive-error");
    await page.locator("#archive_path").fill(program.dataDir);
    await page.getByRole("button", { name: "Archiv prüfen und verwenden" }).click();
    assert.equal(await page.locator("[data-archive-dir]").textContent(), program.dataDir);
    assert.equal(await page.locator("[data-email-count]").textContent(), String(server.messages));
    await screenshot(page, "setup-archive-chosen");
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await program.stop();
    await server.stop();
  }
});

test("a running backup can be stopped and keeps what it copied", async () => {
  const server = await startMailServer({ messages: 300, delayMs: 40 });
  const program = await startProgramFor(server);
  const page = await browser.context.newPage();
  const problems = watchConsole(page);
  try {
    await page.setViewportSize({ width: 1280, height: 860 });
    await addAccountInWizard(page, program, server);
    await page.getByRole("button", { name: "Jetzt sichern" }).click();
    await page.waitForFunction(() =>
      Number(document.querySelector('[data-job-count="imported"]').textContent) >= 10);

    // A reload in the middle of the job picks it up again.
    await page.reload();
    await page.waitForFunction(() => document.querySelector("[data-job-panel]").dataset.state === "running");

    await page.getByRole("button", { name: "Sicherung anhalten" }).click();
    await page.waitForFunction(() => document.querySelector("[data-job-panel]")?.dataset.state === "cancelled",
      null, { timeout: 60000 });
    const panel = page.locator("[data-job-panel]");
    assert.match(await panel.locator("[data-job-title]").textContent(), /angehalten/);
    const imported = await count(page, "imported");
    assert.ok(imported >= 10 && imported < server.messages, `partial count ${imported}`);
    const card = page.locator(".card").first();
    assert.equal(await card.locator("[data-email-count]").textContent(), String(imported));
    await screenshot(page, "backup-cancelled");
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await program.stop();
    await server.stop();
  }
});
