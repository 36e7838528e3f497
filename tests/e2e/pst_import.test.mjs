import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

// The shared test data lies beside the project.
const PST_DIR = path.resolve(import.meta.dirname, "../../../shared/testdata/pst");

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  // An archive that is set up: the overview shows instead of the setup page.
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna', 'imap.example.org', 993, 'anna', 'imap');"
  );
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// Waits until the element shows with its top inside the window (a smooth scroll may be on its
// way there).
async function waitUntilInView(page, selector) {
  await page.waitForFunction((sel) => {
    const element = document.querySelector(sel);
    if (!element || element.hidden) return false;
    const top = element.getBoundingClientRect().top;
    return top >= 0 && top < window.innerHeight;
  }, selector, { timeout: 15000 });
}

// On a phone the import forms lie far below the job panel.
async function phonePageAtThePstForm(page) {
  await page.setViewportSize({ width: 390, height: 700 });
  await page.goto(program.url + "/");
  const form = page.locator("form[data-pst-import-form]");
  await form.locator("[data-pst-import-start]").scrollIntoViewIfNeeded();
  // The panel shows right below the page's head, which is now above the window.
  const headBottom = await page.evaluate(() => document.querySelector(".hero").getBoundingClientRect().bottom);
  assert.ok(headBottom < 0, `the panel's place must lie above the window (${headBottom})`);
  return form;
}

test("a PST file is imported from the overview with live progress and its outcome", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/");
  const form = page.locator("form[data-pst-import-form]");

  await form.locator("[data-pst-path]").fill(path.join(PST_DIR, "notes.txt"));
  await form.locator("[data-pst-import-start]").click();
  const message = form.locator("[data-pst-import-message]");
  await message.waitFor({ state: "visible" });
  assert.equal(await message.textContent(), "Bitte wählen Sie eine Outlook-PST-Datei aus.");
  await screenshot(page, "pst-import-refused");

  // Started far down a phone's page: the progress comes into view, and so does the outcome.
  await phonePageAtThePstForm(page);
  await form.locator("[data-pst-path]").fill(path.join(PST_DIR, "aspose-SampleOstFile.ost"));
  await form.locator("[data-pst-import-start]").click();
  const panel = page.locator("[data-job-panel]");
  await waitUntilInView(page, "[data-job-panel]");
  assert.match(await panel.locator("[data-job-title]").textContent(), /PST-Import/);
  await screenshot(page, "pst-import-running-phone");

  // The job ends, the page reloads with the new figures and shows the outcome.
  await page.locator('[data-job-panel][data-outcome="done"]').waitFor({ timeout: 120000 });
  await waitUntilInView(page, '[data-job-panel][data-outcome="done"]');
  assert.equal(await panel.locator("[data-job-title]").textContent(), "Der PST-Import ist abgeschlossen.");
  assert.equal(await panel.locator('[data-job-count="imported"]').textContent(), "87");
  const card = page.locator(".card", { hasText: "aspose-SampleOstFile" });
  assert.match(await card.textContent(), /87/);
  await screenshot(page, "pst-import-done-phone");
  await page.setViewportSize({ width: 1280, height: 900 });
  await screenshot(page, "pst-import-done");
});

test("a file that cannot be read ends in a clear failure, in view, and leaves no source", async () => {
  const page = await browser.context.newPage();
  const form = await phonePageAtThePstForm(page);
  await form.locator("[data-pst-path]").fill(path.join(PST_DIR, "damaged-header-checksum.pst"));
  await form.locator("[data-pst-import-start]").click();

  await page.locator('[data-job-panel][data-outcome="failed"]').waitFor({ timeout: 60000 });
  await waitUntilInView(page, '[data-job-panel][data-outcome="failed"]');
  const panel = page.locator("[data-job-panel]");
  assert.equal(await panel.locator("[data-job-title]").textContent(), "Der PST-Import konnte nicht abgeschlossen werden.");
  assert.match(await panel.locator(".alert-error").textContent(), /beschädigt oder keine Outlook-Datendatei/);
  assert.equal(await page.locator(".card", { hasText: "damaged-header-checksum" }).count(), 0);
  await screenshot(page, "pst-import-failed-phone");
});
