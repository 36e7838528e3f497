import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  // Backed up just now, so that no scheduled backup starts while the test runs.
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna', 'imap.example.org', 993, 'anna', 'imap');" +
      "INSERT INTO backup_state (account_id, last_attempt_at, last_result, last_success_at, last_new)" +
      " VALUES (1, datetime('now'), 'ok', datetime('now'), 4);"
  );
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test("the edit page sets a weekly schedule that the overview then names", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/konten/1/bearbeiten");
  const every = page.getByLabel("Sicherung", { exact: true });
  const weekday = page.getByLabel("am", { exact: true });
  const time = page.getByLabel("um", { exact: true });
  assert.equal(await every.inputValue(), "off");
  assert.equal(await weekday.isVisible(), false);
  assert.equal(await time.isVisible(), false);

  await every.selectOption("weekly");
  assert.equal(await weekday.isVisible(), true);
  await weekday.selectOption({ label: "Mittwoch" });
  await time.fill("18:30");
  await screenshot(page, "account-edit-schedule");
  // The account was written without a password, and a password account needs one.
  await page.locator("#imap_pass").fill("geheim");
  await page.getByRole("button", { name: "Änderungen speichern" }).click();
  await page.waitForURL(/\/konten$/);

  await page.goto(program.url + "/");
  const card = page.locator(".card[data-account-id='1']");
  assert.equal(await card.locator("[data-backup-schedule-label]").textContent(), "wöchentlich am Mittwoch um 18:30 Uhr");
  assert.match(await card.locator("[data-last-backup]").textContent(), /erfolgreich · 4 neue E-Mails/);
  assert.equal(await card.locator("[data-next-backup] time").count(), 1);

  // Back on the edit page, the choice is shown as saved.
  await page.goto(program.url + "/konten/1/bearbeiten");
  assert.equal(await every.inputValue(), "weekly");
  assert.equal(await weekday.inputValue(), "3");
  assert.equal(await time.inputValue(), "18:30");
  await page.close();
});

test("a failed scheduled backup warns on the overview and leaves a notice until it is seen", async () => {
  program.sql(
    "UPDATE backup_state SET last_result = 'failed', last_error = 'Die Verbindung wurde abgelehnt.'," +
      " last_success_at = datetime('now', '-9 days', '-1 hour'), failures = 1," +
      " retry_at = datetime('now', '+5 minutes'), notice_pending = 1 WHERE account_id = 1;" +
      "UPDATE accounts SET backup_schedule = 'daily@02:00' WHERE id = 1;"
  );
  const page = await browser.context.newPage();
  await page.goto(program.url + "/suche");
  const notice = page.locator("[data-backup-notice]");
  assert.match(await notice.textContent(), /Die automatische Sicherung von „Anna“ ist fehlgeschlagen\.\s+Die Verbindung wurde abgelehnt\./);

  await page.goto(program.url + "/");
  const card = page.locator(".card[data-account-id='1']");
  assert.equal(await card.locator("[data-backup-warning]").textContent(), "Die letzte erfolgreiche Sicherung ist 9 Tage alt.");
  assert.match(await card.locator("[data-last-backup]").textContent(), /fehlgeschlagen/);
  await screenshot(page, "overview-backup-failed");

  await notice.getByRole("button", { name: "Gesehen" }).click();
  await page.waitForLoadState();
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.locator("[data-backup-notice]").count(), 0);
  // The warning stays while the backup is stale.
  assert.equal(await card.locator("[data-backup-warning]").count(), 1);
  await page.close();
});
