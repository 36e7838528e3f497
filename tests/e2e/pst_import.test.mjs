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

  await form.locator("[data-pst-path]").fill(path.join(PST_DIR, "aspose-SampleOstFile.ost"));
  await form.locator("[data-pst-import-start]").click();
  const panel = page.locator("[data-job-panel]");
  await panel.waitFor({ state: "visible" });
  assert.match(await panel.locator("[data-job-title]").textContent(), /PST-Import/);

  // The job ends, the page reloads with the new figures and shows the outcome.
  await page.locator('[data-job-panel][data-outcome="done"]').waitFor({ timeout: 120000 });
  assert.equal(await panel.locator("[data-job-title]").textContent(), "Der PST-Import ist abgeschlossen.");
  assert.equal(await panel.locator('[data-job-count="imported"]').textContent(), "87");
  const card = page.locator(".card", { hasText: "aspose-SampleOstFile" });
  assert.match(await card.textContent(), /87/);
  await screenshot(page, "pst-import-done");
});
