// Browsing the archive without a search term, on real mail imported through the program: the
// folder tree of a folder of .eml files and of a PST file, paging and sorting a folder, reading
// message after message with the keyboard across a page boundary and back to the same page, the
// print view, and saving a message as .eml with exactly the archived bytes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

// The shared test data lies beside the project.
const TESTDATA = path.resolve(import.meta.dirname, "../../../shared/testdata");
const MAIL_DIR = path.join(TESTDATA, "mail", "spamassassin-sample");
const PST_FILE = path.join(TESTDATA, "pst", "tika-testPST.pst");

let program;
let browser;

// Starts an import through the page's own API and waits until the job has ended.
async function importThroughApi(page, url, body) {
  const started = await page.evaluate(
    async ({ url, body }) =>
      (await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json(),
    { url, body }
  );
  assert.equal(started.ok, true, JSON.stringify(started));
  for (let i = 0; i < 600; i++) {
    const status = await page.evaluate(async () => (await fetch("/api/sichern/status")).json());
    if (status.state !== "running" && status.state !== "starting") return status;
    await page.waitForTimeout(200);
  }
  throw new Error("the import did not end");
}

function query(sql) {
  return execFileSync("sqlite3", [path.join(program.dataDir, "briefhort.db"), sql]).toString().trim();
}

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(program.url + "/");
  await importThroughApi(page, "/api/import/mbox", { path: MAIL_DIR });
  await importThroughApi(page, "/api/pst/import", { pst_path: PST_FILE });
  await page.close();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const rows = (page) => page.locator(".list-subject a").allTextContents();
const ids = (page) => page.locator(".list-subject a").evaluateAll((links) => links.map((a) => a.getAttribute("href").match(/\/mail\/(\d+)/)[1]));
const dates = (page) => page.locator(".list-date time").evaluateAll((times) => times.map((t) => t.getAttribute("datetime")));
// SQLite's NOCASE: only the ASCII letters fold.
const nocase = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

// Presses a key that leads to another page and waits for that page.
async function pressAndWait(page, key) {
  const before = page.url();
  await page.keyboard.press(key);
  await page.waitForURL((url) => url.href !== before);
  await page.waitForLoadState();
}

// The largest folder of the tree: the imported .eml files.
async function openLargestFolder(page) {
  await page.goto(program.url + "/suche");
  const folders = page.locator(".tree-folder");
  let best = null;
  for (const folder of await folders.all()) {
    const count = Number(await folder.locator(".count").textContent());
    if (!best || count > best.count) best = { folder, count };
  }
  await best.folder.locator("a").click();
  await page.waitForURL(/ordner=/);
  return best.count;
}

test("the folder tree, a folder's pages and its orders", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/");
  await page.getByRole("link", { name: "Alle E-Mails durchsehen" }).click();
  await page.waitForURL(/\/suche$/);
  // Without any choice: the newest mail of the whole archive, beside the tree of both sources.
  assert.equal(await page.locator("#list-title").textContent(), "Neueste E-Mails");
  assert.equal((await rows(page)).length, 50);
  const newest = await dates(page);
  assert.deepEqual([...newest].sort().reverse(), newest);
  const tree = await page.locator(".folder-tree").textContent();
  assert.match(tree, /tika-testPST/);
  assert.match(tree, /Oberste Ebene\s*7/);
  await screenshot(page, "browse-archive");

  const count = await openLargestFolder(page);
  assert.ok(count > 100, `the .eml folder holds ${count} messages`);
  assert.equal(await page.locator(".tree-folder a[aria-current=page]").count(), 1);
  const first = await ids(page);
  assert.equal(first.length, 50);
  await page.locator("a[rel=next]").first().click();
  await page.waitForURL(/nach=/);
  const second = await ids(page);
  assert.equal(second.length, 50);
  assert.equal(second.filter((id) => first.includes(id)).length, 0);
  await page.locator("a[rel=prev]").first().click();
  await page.waitForURL(/vor=/);
  assert.deepEqual(await ids(page), first);

  await page.selectOption("select[name=sortierung]", "aelteste");
  await page.waitForURL(/sortierung=aelteste/);
  assert.doesNotMatch(page.url(), /nach=|vor=/);
  const oldest = await dates(page);
  assert.deepEqual([...oldest].sort(), oldest);
  assert.ok(oldest[0] < newest[newest.length - 1]);

  await page.selectOption("select[name=sortierung]", "absender");
  await page.waitForURL(/sortierung=absender/);
  const senders = (await page.locator(".list-sender").allTextContents()).map(nocase);
  assert.deepEqual([...senders].sort(), senders);

  await page.selectOption("select[name=sortierung]", "groesse");
  await page.waitForURL(/sortierung=groesse/);
  const largestId = (await page.locator(".list-subject a").first().getAttribute("href")).match(/\/mail\/(\d+)/)[1];
  const folder = new URL(page.url()).searchParams.get("ordner");
  const [account, ...rest] = folder.split(":");
  assert.equal(
    query(
      `SELECT id FROM emails WHERE account_id = ${Number(account)} AND folder_path = '${rest.join(":").replace(/'/g, "''")}'` +
        " ORDER BY length(raw_eml) DESC, id DESC LIMIT 1"
    ),
    largestId
  );
  await screenshot(page, "browse-folder-by-size");
  await page.close();
});

test("message after message with the keyboard, across a page boundary and back to the same page", async () => {
  const page = await browser.context.newPage();
  await openLargestFolder(page);
  const first = await rows(page);
  await page.locator(".list-subject a").last().click();
  await page.waitForURL(/\/mail\/\d+/);
  assert.equal(await page.locator(".mail-subject").textContent(), first[49]);
  assert.equal(await page.locator("a[rel=prev]").textContent(), "↑ Neuere");
  assert.equal(await page.locator("a[rel=next]").textContent(), "Ältere ↓");
  await page.locator(".key-help summary").click();
  assert.match(await page.locator(".key-help").textContent(), /Esc/);
  await screenshot(page, "browse-message");

  // j: the first message of the next page; the way back now leads to that page.
  await pressAndWait(page, "j");
  const nextSubject = await page.locator(".mail-subject").textContent();
  await page.keyboard.press("Escape");
  await page.waitForURL(/nach=/);
  const second = await rows(page);
  assert.equal(second[0], nextSubject);

  // Back into that message, then k and the left arrow step back across the boundary.
  await page.locator(".list-subject a").first().click();
  await page.waitForURL(/\/mail\/\d+/);
  for (const [key, subject] of [["k", first[49]], ["ArrowLeft", first[48]], ["ArrowRight", first[49]]]) {
    await pressAndWait(page, key);
    assert.equal(await page.locator(".mail-subject").textContent(), subject, key);
  }
  await page.getByRole("link", { name: "← Zurück" }).click();
  await page.waitForURL(/\/suche/);
  assert.deepEqual(await rows(page), first);

  // / moves to the search field.
  await page.keyboard.press("/");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "q");
  await page.close();
});

test("the print view and the message saved as .eml", async () => {
  const page = await browser.context.newPage();
  const id = query("SELECT id FROM emails WHERE has_attachments = 1 AND body_html != '' ORDER BY id LIMIT 1") ||
    query("SELECT id FROM emails ORDER BY id LIMIT 1");
  await page.goto(`${program.url}/mail/${id}`);
  await page.emulateMedia({ media: "print" });
  assert.equal(await page.locator(".topbar").isVisible(), false);
  assert.equal(await page.locator(".mail-nav").isVisible(), false);
  assert.equal(await page.locator(".mail-subject").isVisible(), true);
  assert.equal(await page.locator(".mail-headers").isVisible(), true);
  assert.equal(await page.locator("pre.mail-text").first().isVisible(), true);
  await screenshot(page, "browse-print");
  await page.emulateMedia({ media: "screen" });

  const downloading = page.waitForEvent("download");
  await page.getByRole("link", { name: "Als .eml speichern" }).click();
  const download = await downloading;
  assert.match(download.suggestedFilename(), /\.eml$/);
  assert.doesNotMatch(download.suggestedFilename(), /[\/\\:*?"<>|]/);
  const saved = path.join(program.dataDir, "saved.eml");
  await download.saveAs(saved);
  assert.equal(readFileSync(saved).toString("hex").toUpperCase(), query(`SELECT hex(raw_eml) FROM emails WHERE id = ${id}`));
  await page.close();
});
