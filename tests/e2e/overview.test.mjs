import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test("the overview lists an archived account with its figures", async () => {
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna <Büro>', 'imap.example.org', 993, 'anna', 'imap');" +
      "INSERT INTO emails (account_id, dedupe_hash, subject, raw_eml) VALUES (1, 'h1', 'Hallo', zeroblob(2048));"
  );
  const page = await browser.context.newPage();
  const scripts = [];
  page.on("console", (msg) => scripts.push(msg.text()));
  const response = await page.goto(program.url + "/");
  assert.equal(response.status(), 200);

  const card = page.locator(".card").first();
  assert.equal(await card.locator(".card-title").textContent(), "Anna <Büro>");
  assert.match(await card.textContent(), /2,0 KB/);
  assert.match(await page.locator(".summary").textContent(), /1\s+E-Mails archiviert/);
  assert.equal(await page.evaluate(() => document.activeElement?.name), "q");
  await screenshot(page, "overview");

  await page.setViewportSize({ width: 390, height: 800 });
  await screenshot(page, "overview-phone");
  assert.deepEqual(scripts.filter((line) => /Content Security Policy/i.test(line)), []);
});

test("the footer speaks German: the edition, and an installation without update address", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/suche");
  assert.match(await page.locator(".footer").textContent(), /\(kostenlose Ausgabe\)/);
  await page.getByRole("button", { name: "Nach Updates suchen" }).click();
  const result = page.locator("[data-update-result]");
  await result.getByText("Für diese Installation ist keine Adresse für Update-Hinweise hinterlegt.").waitFor();
  await page.close();
});

test("a source with a name of a thousand letters keeps the phone pages as wide as the phone", async () => {
  const name = "Donaudampfschifffahrt".repeat(48);
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, source_type)" +
      ` VALUES (1, 'pst:lang', 'Archiv ${name}', '/home/anna/${name}.pst', 'pst');`
  );
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  for (const [address, shot] of [["/", "overview-long-name-phone"], ["/konten", "accounts-long-name-phone"]]) {
    await page.goto(program.url + address);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${address}: ${width} px`);
    await screenshot(page, shot);
  }
  await page.close();
});

test("an empty archive leads to the setup page", async () => {
  const fresh = await startProgram();
  try {
    const page = await browser.context.newPage();
    await page.goto(fresh.url + "/");
    assert.equal(new URL(page.url()).pathname, "/setup/");
    await screenshot(page, "setup");
  } finally {
    await fresh.stop();
  }
});
