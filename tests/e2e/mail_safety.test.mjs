// A hostile message on the message page, and its hostile HTML attachment opened in the browser:
// no script of theirs may run and nothing may be fetched from another host, except the
// pictures once the reader chose "Bilder anzeigen".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { setTimeout as sleep } from "node:timers/promises";
import { startProgram, launchBrowser, screenshot, pixelShare } from "./harness.mjs";

const GIF = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The "remote" host: another loopback address with a server that notes every request it gets,
// so a request counts however the browser sends it.
const remoteServer = createServer((req, res) => {
  remote.push(req.url);
  referers.set(req.url, req.headers.referer ?? "");
  res.writeHead(200, { "Content-Type": "image/gif" });
  res.end(GIF);
});
let EVIL = "";

// Every trick a message may try; each remote path says which one got through.
const hostileHtml = () => `
<html><head>
<base href="${EVIL}/base/">
<meta http-equiv="refresh" content="0;url=${EVIL}/refresh">
<link rel="stylesheet" href="${EVIL}/style.css">
<style>
  @import url("${EVIL}/import.css");
  @font-face { font-family: Spion; src: url("${EVIL}/font.woff"); }
  body { font-family: Spion, sans-serif; }
  .bg { background-image: url('${EVIL}/css-background.png'); height: 20px; }
</style>
<script>console.log("SCRIPT RAN head"); fetch("${EVIL}/script");</script>
</head><body onload="console.log('SCRIPT RAN onload')">
<h1>Sichtbarer Inhalt der Rechnung</h1>
<p>Guten Tag, anbei die Rechnung für März.</p>
<img src="${EVIL}/pixel.gif" width="1" height="1" alt="">
<img src="relative-to-base.png" alt="">
<img src="x" onerror="console.log('SCRIPT RAN onerror'); fetch('${EVIL}/onerror')">
<div class="bg">Hintergrund</div>
<div style="background: url(${EVIL}/inline-style.png)">Stil</div>
<a id="js-link" href="javascript:console.log('SCRIPT RAN link')">Klick mich</a>
<svg><script>console.log("SCRIPT RAN svg")</script></svg>
<iframe src="${EVIL}/frame"></iframe>
<object data="${EVIL}/object"></object>
<video poster="${EVIL}/poster.png"></video>
</body></html>`;

const hostileAttachment = () => `<!doctype html><html><body>
<h1>Anhang-Dokument</h1>
<script>console.log("SCRIPT RAN attachment"); fetch("${EVIL}/attachment-script");</script>
<img src="${EVIL}/attachment-pixel.gif" alt="">
<img src="x" onerror="console.log('SCRIPT RAN attachment onerror')">
</body></html>`;

const raw = () => [
  "From: Mallory <mallory@example.net>",
  "To: anna@example.org",
  "Subject: Ihre Rechnung",
  "Date: Tue, 05 Mar 2024 10:15:00 +0000",
  "MIME-Version: 1.0",
  'Content-Type: multipart/mixed; boundary="b1"',
  "",
  "--b1",
  "Content-Type: text/plain; charset=utf-8",
  "",
  "Guten Tag, anbei die Rechnung für März.",
  "--b1",
  'Content-Type: text/html; name="rechnung.html"',
  'Content-Disposition: attachment; filename="rechnung.html"',
  "",
  hostileAttachment(),
  "--b1",
  'Content-Type: image/png; name="punkt.png"',
  'Content-Disposition: attachment; filename="punkt.png"',
  "Content-Transfer-Encoding: base64",
  "",
  PNG_BASE64,
  "--b1--",
  "",
].join("\r\n");

// A one-page PDF that is a red square: shown, it colours the screen; nothing else there is red.
function redSquarePdf() {
  const content = "1 0 0 rg 20 20 260 260 re f";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, "latin1");
}

// A friendly message: a link to follow, and a PDF to open in the browser.
const linkHtml = () => `<!doctype html><html><body>
<p>Das Angebot finden Sie <a id="angebot" href="${EVIL}/angebot?nr=7">auf unserer Seite</a>.</p>
</body></html>`;

const rawWithPdf = () => [
  "From: Shop <info@example.net>",
  "To: anna@example.org",
  "Subject: Ihr Angebot",
  "Date: Wed, 06 Mar 2024 09:00:00 +0000",
  "MIME-Version: 1.0",
  'Content-Type: multipart/mixed; boundary="b2"',
  "",
  "--b2",
  "Content-Type: text/html; charset=utf-8",
  "",
  linkHtml(),
  "--b2",
  'Content-Type: application/pdf; name="angebot.pdf"',
  'Content-Disposition: attachment; filename="angebot.pdf"',
  "Content-Transfer-Encoding: base64",
  "",
  redSquarePdf().toString("base64"),
  "--b2--",
  "",
].join("\r\n");

// A newsletter whose pictures travel with it (multipart/related, named by Content-ID), one of
// them also a named attachment, and a <base> that would point relative addresses elsewhere.
const pictureHtml = () => `<html><head><base href="${EVIL}/base/"></head><body>
<p>Unser Logo:</p><img id="logo" src="cid:logo@example.net" alt="Logo">
<div id="banner" style="background-image: url('cid:banner%20neu@example.net'); width: 20px; height: 20px"></div>
</body></html>`;

const rawWithPictures = () => [
  "From: Verein <info@example.net>",
  "To: anna@example.org",
  "Subject: Rundbrief mit Bildern",
  "Date: Thu, 07 Mar 2024 09:00:00 +0000",
  "MIME-Version: 1.0",
  'Content-Type: multipart/related; boundary="r1"',
  "",
  "--r1",
  "Content-Type: text/html; charset=utf-8",
  "",
  pictureHtml(),
  "--r1",
  'Content-Type: image/png; name="logo.png"',
  "Content-ID: <logo@example.net>",
  'Content-Disposition: inline; filename="logo.png"',
  "Content-Transfer-Encoding: base64",
  "",
  PNG_BASE64,
  "--r1",
  "Content-Type: image/gif",
  "Content-ID: <banner neu@example.net>",
  "Content-Transfer-Encoding: base64",
  "",
  GIF.toString("base64"),
  "--r1--",
  "",
].join("\r\n");

const sqlText = (text) => "'" + text.replaceAll("'", "''") + "'";

let program;
let browser;
let remote = [];
const referers = new Map();
let scriptsRan = [];

before(async () => {
  await new Promise((resolve) => remoteServer.listen(0, "127.0.0.2", resolve));
  EVIL = `http://127.0.0.2:${remoteServer.address().port}`;
  program = await startProgram();
  browser = await launchBrowser();
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna Privat', 'imap.example.org', 993, 'anna', 'imap');" +
      "INSERT INTO emails (account_id, dedupe_hash, subject, sender, recipients, date_sent, body_text," +
      " body_html, has_attachments, raw_eml) VALUES (1, 'h1', 'Ihre Rechnung'," +
      " 'Mallory <mallory@example.net>', '[\"anna@example.org\", \"Bernd <bernd@example.org>\"]'," +
      " '2024-03-05T10:15:00', 'Guten Tag, anbei die Rechnung für März.', " + sqlText(hostileHtml()) +
      ", 1, X'" + Buffer.from(raw()).toString("hex") + "');" +
      "INSERT INTO emails (account_id, dedupe_hash, subject, sender, recipients, date_sent, body_text," +
      " body_html, has_attachments, raw_eml) VALUES (1, 'h2', 'Ihr Angebot', 'Shop <info@example.net>'," +
      " '[\"anna@example.org\"]', '2024-03-06T09:00:00', 'Das Angebot finden Sie auf unserer Seite.', " +
      sqlText(linkHtml()) + ", 1, X'" + Buffer.from(rawWithPdf()).toString("hex") + "');" +
      "INSERT INTO emails (account_id, dedupe_hash, subject, sender, recipients, date_sent, body_text," +
      " body_html, has_attachments, raw_eml) VALUES (1, 'h3', 'Rundbrief mit Bildern'," +
      " 'Verein <info@example.net>', '[\"anna@example.org\"]', '2024-03-07T09:00:00', '', " +
      sqlText(pictureHtml()) + ", 1, X'" + Buffer.from(rawWithPictures()).toString("hex") + "');"
  );
  // Any other host the browser asks for counts as well.
  browser.context.on("request", (request) => {
    const url = new URL(request.url());
    if (/^https?:$/.test(url.protocol) && !url.hostname.startsWith("127.0.0.")) remote.push(url.href);
  });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  remoteServer.close();
});

async function openPage(path) {
  remote = [];
  scriptsRan = [];
  const page = await browser.context.newPage();
  page.on("console", (msg) => {
    if (msg.text().includes("SCRIPT RAN")) scriptsRan.push(msg.text());
  });
  page.on("dialog", (dialog) => {
    scriptsRan.push("dialog " + dialog.message());
    dialog.dismiss();
  });
  const response = await page.goto(program.url + path);
  await page.waitForLoadState("load");
  await sleep(1500); // time for a refresh, a late image or a font
  return { page, response };
}

test("the message page shows a hostile message without running or loading anything of it", async () => {
  const { page, response } = await openPage("/mail/1");
  assert.equal(response.status(), 200);
  const frame = page.frameLocator("iframe.mail-frame");
  await frame.locator("h1").waitFor();
  assert.match(await frame.locator("body").textContent(), /Sichtbarer Inhalt der Rechnung/);
  const link = frame.locator("#js-link");
  if (await link.count()) await link.click({ timeout: 2000 }).catch(() => {});
  await sleep(500);

  assert.deepEqual(scriptsRan, []);
  assert.deepEqual(remote, []);
  assert.equal(page.url(), program.url + "/mail/1");
  assert.equal(await page.locator("iframe.mail-frame").getAttribute("sandbox"),
    "allow-popups allow-popups-to-escape-sandbox");
  assert.equal(await page.locator(".mail-attachments li").count(), 2);
  await screenshot(page, "mail-detail");
  await page.setViewportSize({ width: 390, height: 844 });
  await screenshot(page, "mail-detail-phone");
  await page.close();
});

test("pictures that travel with a message show in place, from this program only", async () => {
  const { page } = await openPage("/mail/3");
  const frame = page.frameLocator("iframe.mail-frame");
  await frame.locator("#logo").waitFor();
  assert.equal(await frame.locator("#logo").evaluate((img) => img.complete && img.naturalWidth), 1);
  // The CSS picture too: its address is the program's, and it arrived.
  const banner = await frame.locator("#banner").evaluate((div) => getComputedStyle(div).backgroundImage);
  assert.match(banner, new RegExp(`^url\\("${program.url}/mail/3/teil/\\d+"\\)$`));
  const reply = await browser.context.request.get(banner.slice(5, -2));
  assert.equal(reply.headers()["content-type"], "image/gif");
  assert.deepEqual(remote, []);
  assert.deepEqual(scriptsRan, []);
  // Its pictures are attachments too: folded away beside the text, not listed as files.
  assert.equal(await page.locator("section.mail-attachments").count(), 0);
  const pictures = page.locator("details.embedded-pictures");
  assert.match(await pictures.locator("summary").textContent(), /Bilder im Nachrichtentext \(2\)/);
  assert.ok(!(await pictures.getByText("logo.png").isVisible()));
  await pictures.locator("summary").click();
  assert.ok(await pictures.getByText("logo.png").isVisible());
  await screenshot(page, "mail-detail-pictures");
  await page.close();
});

test("a link in a message opens in a new tab, without opener or referrer", async () => {
  const { page } = await openPage("/mail/2");
  const frame = page.frameLocator("iframe.mail-frame");
  const [tab] = await Promise.all([
    browser.context.waitForEvent("page"),
    frame.locator("#angebot").click(),
  ]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), `${EVIL}/angebot?nr=7`);
  assert.equal(referers.get("/angebot?nr=7"), "");
  assert.equal(await tab.evaluate(() => window.opener), null);
  assert.equal(await tab.evaluate(() => document.referrer), "");
  // The message page stays as it was, and the message itself still runs nothing.
  assert.equal(page.url(), program.url + "/mail/2");
  assert.deepEqual(scriptsRan, []);
  await screenshot(page, "mail-detail-link");
  await tab.close();
  await page.close();
});

test("a PDF attachment opened in the browser is shown by its PDF viewer", async () => {
  const { page, response } = await openPage("/mail/2");
  const downloads = [];
  const [tab] = await Promise.all([
    browser.context.waitForEvent("page"),
    page.getByRole("link", { name: "Öffnen" }).click(),
  ]);
  tab.on("download", (download) => downloads.push(download.suggestedFilename()));
  await tab.waitForURL(program.url + "/mail/2/anhang/0?inline=1");
  // The reply that the viewer gets is the sandboxed one.
  const reply = await browser.context.request.get(tab.url());
  assert.equal(reply.headers()["content-type"], "application/pdf");
  assert.match(reply.headers()["content-security-policy"], /^sandbox;/);
  // Chromium's viewer takes the reply, and the red page is on the screen. The viewer draws the
  // page itself, so only the screen can tell that the PDF was shown and not just received.
  let red = 0;
  for (let i = 0; i < 50 && red < 0.02; i++) {
    await sleep(200);
    red = pixelShare(await tab.screenshot(), (r, g, b) => r > 200 && g < 60 && b < 60);
  }
  assert.ok(tab.frames().some((f) => f.url().startsWith("chrome-extension://")), "no PDF viewer");
  assert.ok(red >= 0.02, `the PDF is not on the screen (red share ${red})`);
  assert.deepEqual(downloads, []);
  assert.equal(response.status(), 200);
  await screenshot(tab, "attachment-pdf");
  await tab.close();
  await page.close();
});

test("Bilder anzeigen loads the pictures, and still no script", async () => {
  const { page } = await openPage("/mail/1");
  await page.getByRole("link", { name: "Bilder anzeigen" }).click();
  await page.waitForURL(/bilder=1/);
  await sleep(1500);
  assert.ok(remote.includes("/pixel.gif"), JSON.stringify(remote));
  assert.ok(remote.includes("/css-background.png"), JSON.stringify(remote));
  assert.deepEqual(scriptsRan, []);
  for (const url of remote) {
    assert.doesNotMatch(url, /script|onerror|refresh|frame|object|font|\.css$/, url);
  }
  await page.close();
});

test("the plain-text view switches without a script", async () => {
  const { page } = await openPage("/mail/1");
  await page.getByText("Nur Text", { exact: true }).click();
  assert.ok(await page.locator("pre.mail-text").isVisible());
  assert.ok(!(await page.locator("iframe.mail-frame").isVisible()));
  assert.match(await page.locator("pre.mail-text").textContent(), /Rechnung für März/);
  await page.close();
});

test("an HTML attachment opened in the browser runs no script and loads nothing remote", async () => {
  const { page, response } = await openPage("/mail/1/anhang/0?inline=1");
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"], /^sandbox/);
  assert.equal(response.headers()["x-content-type-options"], "nosniff");
  assert.match(await page.locator("h1").textContent(), /Anhang-Dokument/);
  assert.deepEqual(scriptsRan, []);
  assert.deepEqual(remote, []);
  await page.close();
});

test("a picture attachment opened in the browser is shown", async () => {
  const { page, response } = await openPage("/mail/1/anhang/1?inline=1");
  assert.equal(response.status(), 200);
  assert.equal(await page.evaluate(() => document.images[0]?.naturalWidth), 1);
  await page.close();
});

test("the search page finds the message and marks the words", async () => {
  const { page } = await openPage("/suche");
  assert.equal(await page.evaluate(() => document.activeElement?.name), "q");
  await page.fill("#q", "Rechnung");
  await page.keyboard.press("Enter");
  await page.waitForURL(/q=/);
  const result = page.locator(".result").first();
  assert.equal(await result.locator(".result-subject").textContent(), "Ihre Rechnung");
  assert.ok((await result.locator("mark").count()) >= 1);
  assert.match(await result.textContent(), /rechnung\.html/);
  await page.locator(".search-filters summary").click();
  await screenshot(page, "search");
  await page.setViewportSize({ width: 390, height: 844 });
  await screenshot(page, "search-phone");

  await page.goto(program.url + "/suche?q=Zebraschnecke");
  assert.match(await page.locator(".empty-result").textContent(), /Keine E-Mails gefunden/);
  await screenshot(page, "search-empty-phone");
  await page.close();
});
