import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

// The "Durchsuchen …" buttons fill their fields with what the system's dialog returns; a
// stand-in zenity answers a folder dialog with a folder and a file dialog with a PST file.
const chosen = mkdtempSync(path.join(tmpdir(), "bh-e2e-chosen-"));
const CHOSEN_FOLDER = path.join(chosen, "Altes Archiv");
const CHOSEN_PST = path.join(chosen, "Outlook Archiv.PST");

let program;
let browser;

before(async () => {
  program = await startProgram({
    programs: {
      zenity: `case " $* " in *" --directory "*) echo '${CHOSEN_FOLDER}' ;; *) echo '${CHOSEN_PST}' ;; esac`,
    },
    env: { DISPLAY: ":99", WAYLAND_DISPLAY: "" },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(chosen, { recursive: true, force: true });
});

test("the wizard's archive folder is filled from the folder dialog", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/setup/");
  await page.locator("[data-existing-archive] summary").click();
  await page.getByRole("button", { name: "Durchsuchen …" }).click();
  const field = page.locator("#archive_path");
  await page.waitForFunction(() => document.getElementById("archive_path").value !== "");
  assert.equal(await field.inputValue(), CHOSEN_FOLDER);
  await screenshot(page, "wizard-archive-folder-chosen");

  // The chosen folder goes on to the check like a typed one.
  await page.getByRole("button", { name: "Archiv prüfen und verwenden" }).click();
  assert.equal(
    await page.locator("[data-archive-error]").textContent(),
    "Der ausgewählte Ordner wurde nicht gefunden."
  );
  assert.equal(await page.locator("#archive_path").inputValue(), CHOSEN_FOLDER);
});

test("the PST import field is filled from the file dialog", async () => {
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna', 'imap.example.org', 993, 'anna', 'imap');"
  );
  const page = await browser.context.newPage();
  await page.goto(program.url + "/");
  const form = page.locator("form[data-pst-import-form]");
  await form.getByRole("button", { name: "Durchsuchen …" }).click();
  await page.waitForFunction(() => document.getElementById("pst-path").value !== "");
  assert.equal(await form.locator("[data-pst-path]").inputValue(), CHOSEN_PST);
  assert.equal(await form.locator("[data-pick-message]").isHidden(), true);
  await screenshot(page, "pst-file-chosen");
});
