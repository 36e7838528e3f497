// The search page with more hits than one page shows: paging to the second hundred, ordering
// every hit newest first, and the way back from a message to the same results. Long words on a
// phone, and a plain-text message with its lines.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

const MESSAGES = 230;
const PHONE = { width: 390, height: 844 };
const LONG_WORD = "Donaudampfschifffahrt".repeat(48); // 1,008 letters
const LONG_FOLDER = "INBOX/" + "Projektunterlagen Kunde Beispiel ".repeat(8).trim();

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
      `INSERT INTO emails (account_id, dedupe_hash, subject, sender, recipients, date_sent, body_text,` +
      ` has_attachments, folder_original, folder_path) VALUES (1, 'lang', 'Lang ${LONG_WORD}',` +
      ` 'Absender ${LONG_WORD} <a@example.org>', '["${LONG_WORD}@example.org"]', '2024-01-01T10:00:00',` +
      ` 'Hallo Anna,' || char(13, 10, 13, 10) || '> Wann kommst du?' || char(13, 10) ||` +
      ` 'if a < b and c > d' || char(13, 10) || '-- ' || char(13, 10) || 'Bernd ${LONG_WORD}', 0,` +
      ` '${LONG_FOLDER}', '${LONG_FOLDER}');` +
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

test("the way back from a message leads to the same page of results", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/suche?q=rundschreiben&sortierung=neueste");
  await page.getByRole("link", { name: "Weitere Treffer" }).click();
  await page.waitForURL(/seite=2/);
  const results = page.url();
  const first = (await subjects(page))[0];
  await page.locator(".result-subject").first().click();
  await page.waitForURL(/\/mail\/\d+/);
  await page.getByRole("link", { name: "← Zurück" }).click();
  await page.waitForURL(/\/suche/);
  assert.equal(page.url(), results);
  assert.equal((await subjects(page))[0], first);
  assert.equal(await page.locator("select[name=sortierung]").inputValue(), "neueste");
  await page.close();
});

test("a plain-text message keeps its lines, quotes and angle brackets", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/suche?q=wann");
  assert.match(await page.locator(".result-snippet").textContent(), /Hallo Anna, > Wann kommst du\? if a d/);
  await page.locator(".result-subject").click();
  const text = await page.locator("pre.mail-text").innerText();
  assert.ok(text.startsWith("Hallo Anna,\n\n> Wann kommst du?\nif a < b and c > d\n--\nBernd "), text);
  await page.close();
});

test("a word of a thousand letters and a long folder name keep a phone page as wide as the phone", async () => {
  const page = await browser.context.newPage();
  await page.setViewportSize(PHONE);
  const width = () => page.evaluate(() => document.documentElement.scrollWidth);
  for (const [address, name] of [
    ["/suche?q=lang", "search-long-word-phone"],
    [`/suche?q=${LONG_WORD}`, "search-long-query-phone"],
    ["/suche?q=wann", "search-long-folder-phone"],
  ]) {
    await page.goto(program.url + address);
    await page.locator(".search-filters > summary").click();
    assert.ok((await width()) <= PHONE.width, `${name}: ${await width()} px`);
    await screenshot(page, name);
  }
  // The folder's whole name is its option's title.
  const option = page.locator('select[name="ordner"] option', { hasText: "Projektunterlagen" });
  assert.equal(await option.getAttribute("title"), LONG_FOLDER);
  await page.locator(".result-subject").click();
  // Measured once the message page and its style sheets have loaded.
  await page.waitForURL(/\/mail\/\d+/);
  assert.ok((await width()) <= PHONE.width, `message page: ${await width()} px`);
  await screenshot(page, "mail-long-word-phone");
  await page.close();
});
