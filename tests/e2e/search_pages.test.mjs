// The search page with more hits than one page shows: paging to the second hundred, and
// ordering every hit newest first.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

const MESSAGES = 230;

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  // Message n is dated n days after the first of January 2020; the odd ones name the word in
  // their body too and rank first.
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna Privat', 'imap');" +
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${MESSAGES})` +
      " INSERT INTO emails (account_id, dedupe_hash, subject, sender, recipients, date_sent," +
      " body_text, has_attachments)" +
      " SELECT 1, 'h' || i, 'Rundschreiben ' || i, 'Verein <verein@example.org>', '[]'," +
      " strftime('%Y-%m-%dT10:00:00', '2020-01-01', '+' || i || ' days')," +
      " CASE WHEN i % 2 THEN 'Das Rundschreiben zum Rundschreiben' ELSE 'Neuigkeiten' END, 0" +
      " FROM n;" +
      "INSERT INTO emails_fts (rowid, subject_normalized, sender, recipients, body_text," +
      " attachments_filenames) SELECT id, lower(subject), sender, '', body_text, '' FROM emails;"
  );
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const subjects = (page) => page.locator(".result-subject").allTextContents();

test("the second hundred of the hits, and all hits newest first", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/suche");
  await page.fill("#q", "rundschreiben");
  await page.keyboard.press("Enter");
  await page.waitForURL(/q=rundschreiben/);
  assert.match(await page.locator(".result-count").textContent(), /Treffer 1–100 von 230/);
  const first = await subjects(page);
  assert.equal(first.length, 100);
  assert.ok(first.slice(0, 50).every((s) => Number(s.split(" ")[1]) % 2 === 1));

  await page.getByRole("link", { name: "Weitere Treffer" }).click();
  await page.waitForURL(/seite=2/);
  assert.match(await page.locator(".result-count").textContent(), /Treffer 101–200 von 230/);
  const second = await subjects(page);
  assert.equal(second.length, 100);
  assert.equal(second.filter((s) => first.includes(s)).length, 0);
  await screenshot(page, "search-second-page");

  await page.selectOption("select[name=sortierung]", "neueste");
  await page.waitForURL(/sortierung=neueste/);
  assert.doesNotMatch(page.url(), /seite=/);
  const newest = await subjects(page);
  assert.deepEqual(newest.slice(0, 3), ["Rundschreiben 230", "Rundschreiben 229", "Rundschreiben 228"]);
  assert.equal(await page.locator("select[name=sortierung]").inputValue(), "neueste");
  await page.getByRole("link", { name: "Weitere Treffer" }).click();
  await page.waitForURL(/seite=2/);
  assert.equal((await subjects(page))[0], "Rundschreiben 130");
  await page.getByRole("link", { name: "Weitere Treffer" }).click();
  await page.waitForURL(/seite=3/);
  assert.match(await page.locator(".result-count").textContent(), /Treffer 201–230 von 230/);
  assert.equal(await page.getByRole("link", { name: "Weitere Treffer" }).count(), 0);
  await screenshot(page, "search-newest-last-page");
  await page.close();
});
