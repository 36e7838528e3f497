import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

// The shared test data lies beside the project.
const PST_DIR = path.resolve(import.meta.dirname, "../../../shared/testdata/pst");

let program;
let browser;
let backups;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  backups = mkdtempSync(path.join(tmpdir(), "bh-e2e-backups-"));
});

after(async () => {
  await browser?.close();
  await program?.stop();
  if (backups) rmSync(backups, { recursive: true, force: true });
});

// An archive with real attachments: a PST import, and the password key of an IMAP account.
async function fillArchive(page) {
  const request = page.request;
  const setup = await request.post(program.url + "/setup/konto", {
    form: {
      email: "anna@example.org", display_name: "Anna", imap_host: "imap.example.org",
      imap_port: "993", imap_user: "anna", imap_pass: "geheim",
    },
    maxRedirects: 0,
  });
  assert.equal(setup.status(), 302);
  const started = await request.post(program.url + "/api/pst/import", {
    data: { pst_path: path.join(PST_DIR, "aspose-Outlook.pst") },
  });
  assert.equal((await started.json()).ok, true);
  for (let i = 0; i < 600; i++) {
    const status = await (await request.get(program.url + "/api/sichern/status")).json();
    if (status.state !== "running") return status;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the import did not end");
}

function blobFiles(dir = path.join(program.dataDir, "blobs")) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? blobFiles(path.join(dir, entry.name)) : [path.join(dir, entry.name)]);
}

test("the archive page shows a healthy archive, a damaged one, and repairs it", async () => {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("console", (msg) => { if (msg.type() === "error") problems.push(msg.text()); });
  page.on("pageerror", (error) => problems.push(String(error)));
  await fillArchive(page);

  await page.goto(program.url + "/");
  await page.locator("nav .nav-archive").click();
  assert.equal(new URL(page.url()).pathname, "/archiv");
  const summary = page.locator("[data-health-summary]");
  await page.locator('body[data-health="ok"]').waitFor();
  assert.match(await summary.textContent(), /Alles in Ordnung/);
  assert.equal(await page.locator('[data-fact="email_count"]').textContent(), "14");
  assert.match(await page.locator('[data-fact="free_bytes"]').textContent(), /\d (GB|TB|MB)/);
  await screenshot(page, "archive-healthy");

  // A blob file deleted, a stray file left by a file manager.
  unlinkSync(blobFiles()[0]);
  writeFileSync(path.join(program.dataDir, "blobs", ".DS_Store"), "finder");
  await page.locator('[data-care="check"]').click();
  await page.locator('body[data-health="warnings"]').waitFor();
  assert.deepEqual(await summary.locator("li").allTextContents(), [
    "1 Blob-Verweise zeigen auf fehlende Dateien.",
    "1 Dateien im blobs-Ordner sind verwaist.",
  ]);
  await screenshot(page, "archive-damaged");

  await page.locator('[data-care="repair"]').click();
  const result = page.locator("[data-care-result]");
  await result.locator("li").first().waitFor();
  assert.deepEqual(await result.locator("li").allTextContents(), [
    "logs-Ordner angelegt",
    "1 fehlende Anhangdateien aus den gespeicherten E-Mails wiederhergestellt",
    "Suchindex für 14 E-Mails neu aufgebaut",
  ]);
  await page.locator("body:not([data-care-busy])").waitFor();
  assert.deepEqual(await summary.locator("li").allTextContents(), ["1 Dateien im blobs-Ordner sind verwaist."]);

  // The orphans are listed first, and deleted only on the second, explicit button.
  await page.locator('[data-care="orphans"]').click();
  await page.locator("[data-orphans-confirm]").waitFor();
  assert.deepEqual(await page.locator("[data-orphans-sample] li").allTextContents(), ["blobs/.DS_Store"]);
  assert.ok(existsSync(path.join(program.dataDir, "blobs", ".DS_Store")));
  await screenshot(page, "archive-orphans");
  await page.locator('[data-care="orphans-cleanup"]').click();
  await page.locator('body[data-health="ok"]').waitFor();
  assert.match(await result.textContent(), /1 verwaiste Dateien gelöscht/);
  assert.ok(!existsSync(path.join(program.dataDir, "blobs", ".DS_Store")));
  await screenshot(page, "archive-repaired");

  // With nothing left to delete, no delete button is offered.
  await page.locator('[data-care="orphans"]').click();
  await page.locator("[data-orphans-summary]", { hasText: "Es gibt keine verwaisten Dateien." }).waitFor();
  assert.equal(await page.locator('[data-care="orphans-cleanup"]').isVisible(), false);
  assert.deepEqual(problems, []);
});

test("a double click starts an operation once, and a backup copy lands on disk", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/archiv");
  await page.locator("body[data-health]").waitFor();
  const posts = [];
  page.on("request", (request) => {
    if (request.method() === "POST") posts.push(new URL(request.url()).pathname);
  });

  await page.locator('[data-care="optimize"]').dblclick();
  await page.locator("[data-care-result]").waitFor({ state: "visible" });
  await page.locator("body:not([data-care-busy])").waitFor();
  assert.deepEqual(posts.filter((p) => p === "/api/maintenance/optimize"), ["/api/maintenance/optimize"]);

  const form = page.locator('form[data-archive-form="/api/backup/copy"]');
  await form.locator("input").fill(path.join(backups, "fehlt"));
  await form.locator("button[type=submit]").click();
  const box = form.locator("[data-form-result]");
  await box.waitFor({ state: "visible" });
  assert.equal(await box.textContent(), `Der ausgewählte Ordner wurde nicht gefunden: ${path.join(backups, "fehlt")}`);

  await form.locator("input").fill(backups);
  await form.locator("button[type=submit]").dblclick();
  await page.locator("body:not([data-care-busy])").waitFor();
  await box.locator("li").waitFor();
  assert.match(await box.textContent(), /Die Sicherungskopie wurde angelegt\./);
  const copies = readdirSync(backups);
  assert.equal(copies.length, 1);
  assert.match(copies[0], /^briefhort_backup_\d{8}_\d{6}$/);
  assert.ok(existsSync(path.join(backups, copies[0], "briefhort.db")));
  assert.ok(existsSync(path.join(backups, copies[0], "briefhort.key")));
  assert.equal(await box.locator("li").textContent(), `Ordner: ${path.join(backups, copies[0])}`);
  assert.deepEqual(posts.filter((p) => p === "/api/backup/copy").length, 2);
  await screenshot(page, "archive-backup-copy");

  await page.setViewportSize({ width: 390, height: 900 });
  await screenshot(page, "archive-phone");
});

test("a move into a new folder, and the restart that puts it to use", async () => {
  // BRIEFHORT_DATA_DIR keeps the folder in use: the page says so and offers no restart.
  const page = await browser.context.newPage();
  await page.goto(program.url + "/archiv");
  await page.locator("body[data-health]").waitFor();
  let form = page.locator('form[data-archive-form="/api/archive/move"]');
  await form.locator("input").fill(path.join(backups, "Umzug"));
  await form.locator("button[type=submit]").click();
  let box = form.locator("[data-form-result]");
  await box.locator("li").waitFor();
  assert.match(await box.textContent(), /wird aber nicht verwendet: Die Umgebungsvariable BRIEFHORT_DATA_DIR/);
  assert.equal(await box.locator("button").count(), 0);
  // The page fills in the next start after the move's answer: wait for it, then compare.
  await page.locator("[data-next-start]", { hasText: "Umgebungsvariable BRIEFHORT_DATA_DIR" }).waitFor();
  assert.match(await page.locator("[data-next-start]").textContent(), /Umgebungsvariable BRIEFHORT_DATA_DIR/);
  assert.equal(await page.locator("[data-next-start] button").count(), 0);

  // Found through the pointer file, the archive moves on a restart from the page.
  const own = await startProgram({ dataDirFrom: "pointer" });
  try {
    await page.goto(own.url + "/archiv");
    await page.locator("body[data-health]").waitFor();
    const target = path.join(backups, "Neuer Ort");
    form = page.locator('form[data-archive-form="/api/archive/move"]');
    await form.locator("input").fill(target);
    await form.locator("button[type=submit]").click();
    box = form.locator("[data-form-result]");
    const restart = box.locator('button[data-care="restart"]');
    await restart.waitFor();
    assert.match(await box.textContent(), /Der neue Speicherort ist vorbereitet/);
    const moved = (await box.locator("li").textContent()).replace(/^Ordner: /, "");
    assert.match(moved, /\/Neuer Ort\/briefhort_\d{8}_\d{6}$/);
    assert.ok(existsSync(path.join(moved, "briefhort.db")));
    assert.equal(await page.locator("[data-next-start] button").textContent(), "Jetzt neu starten");
    await screenshot(page, "archive-moved");

    await restart.click();
    await page.locator('[data-fact="data_dir"]', { hasText: moved }).waitFor({ timeout: 60000 });
    await page.locator("body[data-health]").waitFor();
    assert.ok(await page.locator("[data-next-start]").isHidden());
    await screenshot(page, "archive-restarted");
  } finally {
    await own.stop();
  }
});
