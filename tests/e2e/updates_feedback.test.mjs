// The update notice from a real HTTPS feed and the feedback dialog delivering to a real SMTP
// server (aiosmtpd over STARTTLS with AUTH LOGIN), both with certificates from a test authority.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { once } from "node:events";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startProgram, launchBrowser, screenshot } from "./harness.mjs";

const SMTP_SCRIPT = path.resolve(import.meta.dirname, "../support/smtp_server.py");
const RELAY_USER = "relay@example.org";
const RELAY_PASSWORD = "Relais geheim: 7ß";

const FEED = {
  version: "0.9.0",
  title: "Briefhort 0.9 ist da",
  summary: "Schnellere Suche und ein neues Archiv-Werkzeug.",
  url: "https://example.org/briefhort-0.9.tar.gz",
  notes_url: "https://example.org/briefhort-0.9/neu",
};

let work;
let files;
let feed;
let feedRequests = 0;
let relay;
let program;
let browser;

// A test authority and a certificate for localhost issued by it.
function makeCertificates(dir) {
  const key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"];
  const out = (name) => path.join(dir, name);
  execFileSync("openssl", ["req", "-x509", ...key, "-keyout", out("ca.key"), "-out", out("ca.pem"),
    "-subj", "/CN=Briefhort E2E CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], { stdio: "ignore" });
  execFileSync("openssl", ["req", "-x509", ...key, "-keyout", out("server.key"), "-out", out("server.pem"),
    "-subj", "/CN=localhost", "-CA", out("ca.pem"), "-CAkey", out("ca.key"),
    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-addext", "basicConstraints=CA:FALSE"],
    { stdio: "ignore" });
  return { ca: out("ca.pem"), cert: out("server.pem"), key: out("server.key") };
}

// aiosmtpd on `port` (0: any); resolves with the process and the port it listens on.
async function startRelay(dir, port = 0) {
  rmSync(path.join(dir, "port"), { force: true });
  const child = spawn("/usr/bin/python3", [SMTP_SCRIPT, "--dir", dir, "--tls", "starttls",
    "--cert", files.cert, "--key", files.key, "--user", RELAY_USER, "--password", RELAY_PASSWORD,
    "--port", String(port)], { stdio: "ignore" });
  for (let i = 0; i < 400; i++) {
    if (existsSync(path.join(dir, "port"))) {
      return { child, port: Number(readFileSync(path.join(dir, "port"), "utf8")) };
    }
    if (child.exitCode !== null) break;
    await sleep(25);
  }
  child.kill("SIGKILL");
  throw new Error("the SMTP test server did not start");
}

async function stopRelay() {
  if (!relay || relay.child.exitCode !== null) return;
  relay.child.kill("SIGTERM");
  await once(relay.child, "exit");
}

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), "bh-e2e-relay-"));
  files = makeCertificates(work);
  feed = createServer({ cert: readFileSync(files.cert), key: readFileSync(files.key) }, (req, res) => {
    if (req.url === "/feed.json") feedRequests++;
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(FEED));
  });
  feed.listen(0, "127.0.0.1");
  await once(feed, "listening");
  relay = await startRelay(work);

  program = await startProgram({
    env: {
      SSL_CERT_FILE: files.ca,
      BRIEFHORT_UPDATES_FEED_URL: `https://localhost:${feed.address().port}/feed.json`,
      FEEDBACK_SMTP_HOST: "localhost",
      FEEDBACK_SMTP_PORT: String(relay.port),
      FEEDBACK_SMTP_USERNAME: RELAY_USER,
      FEEDBACK_SMTP_PASSWORD: RELAY_PASSWORD,
      FEEDBACK_TO: "postfach@example.org",
    },
  });
  program.sql(
    "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
      " VALUES (1, 'anna@example.org', 'Anna', 'imap.example.org', 993, 'anna', 'imap');"
  );
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await stopRelay();
  feed?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the overview announces the feed's newer version, fetched once for many pages", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/");
  const notice = page.locator("[data-update-notice]");
  assert.equal(await notice.locator(".notice-title").textContent(), FEED.title);
  assert.equal(await notice.locator(".notice-summary").textContent(), FEED.summary);
  const download = notice.getByRole("link", { name: "Herunterladen" });
  assert.equal(await download.getAttribute("href"), FEED.url);
  assert.equal(await download.getAttribute("target"), "_blank");
  assert.equal(await notice.getByRole("link", { name: "Was ist neu?" }).getAttribute("href"), FEED.notes_url);
  await screenshot(page, "update-notice");

  await page.goto(program.url + "/suche");
  assert.equal(await page.locator("[data-update-notice] .notice-title").textContent(), FEED.title);
  assert.equal(feedRequests, 1);

  await page.getByRole("button", { name: "Nach Updates suchen" }).click();
  const result = page.locator("[data-update-result]");
  await result.getByText(FEED.title).waitFor();
  assert.match(await result.textContent(), /Schnellere Suche/);
  assert.equal(feedRequests, 2);
  await screenshot(page, "update-check");
});

test("the feedback dialog keeps the text when sending fails and delivers it later", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.url + "/konten");
  await page.getByRole("button", { name: "Feedback senden" }).click();
  const dialog = page.locator("[data-feedback-dialog]");
  const status = dialog.locator("[data-feedback-status]");

  await dialog.getByLabel("Ihre Nachricht").fill("Die Suche findet Umlaute – großartig!");
  await dialog.getByRole("button", { name: "Senden" }).click();
  await status.getByText("Bitte geben Sie einen Betreff ein.").waitFor();

  await dialog.getByLabel("Betreff").fill("Lob für die Suche");
  await dialog.getByLabel(/Ihr Name/).fill("Anna Roth");
  await dialog.getByLabel(/E-Mail-Adresse/).fill("anna@example.org");
  const port = relay.port;
  await stopRelay();
  await dialog.getByRole("button", { name: "Senden" }).click();
  await status.getByText(/konnte gerade nicht gesendet werden/).waitFor();
  assert.equal(await dialog.getByLabel("Betreff").inputValue(), "Lob für die Suche");
  assert.equal(await dialog.getByLabel("Ihre Nachricht").inputValue(), "Die Suche findet Umlaute – großartig!");
  await screenshot(page, "feedback-failed");

  relay = await startRelay(work, port);
  await dialog.getByRole("button", { name: "Senden" }).click();
  await status.getByText("Vielen Dank! Ihre Nachricht wurde gesendet.").waitFor();
  assert.equal(await dialog.getByLabel("Betreff").inputValue(), "");
  await screenshot(page, "feedback-sent");

  const record = JSON.parse(readFileSync(path.join(work, "1.json"), "utf8"));
  assert.deepEqual(record, { mail_from: RELAY_USER, rcpt_tos: ["postfach@example.org"], tls: true, login: RELAY_USER });
  const message = readFileSync(path.join(work, "1.eml"), "latin1");
  assert.match(message, /\r\nReply-To: anna@example\.org\r\n/);
  assert.match(message, /\r\n\r\nName: Anna Roth\r\nEmail: anna@example\.org\r\n\r\nDie Suche findet Umlaute =E2=80=93 gro=C3=9Fartig!\r\n$/);
});

test("without a relay the feedback dialog says so before anything is written and offers the address", async () => {
  const bare = await startProgram({
    env: { FEEDBACK_SMTP_HOST: "", FEEDBACK_SMTP_USERNAME: "", FEEDBACK_SMTP_PASSWORD: "", FEEDBACK_TO: "hallo@example.org" },
  });
  try {
    bare.sql(
      "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, source_type)" +
        " VALUES (1, 'anna@example.org', 'Anna', 'imap.example.org', 993, 'anna', 'imap');"
    );
    const page = await browser.context.newPage();
    await page.goto(bare.url + "/konten");
    await page.getByRole("button", { name: "Feedback senden" }).click();
    const dialog = page.locator("[data-feedback-dialog]");
    await dialog.getByText(/nicht eingerichtet/).waitFor();
    assert.equal(await dialog.getByLabel("Betreff").count(), 0);
    const address = dialog.getByRole("link", { name: "hallo@example.org" });
    assert.equal(await address.getAttribute("href"), "mailto:hallo@example.org");
    await screenshot(page, "feedback-not-configured");
    await dialog.getByRole("button", { name: "Schließen" }).click();
    assert.equal(await dialog.isVisible(), false);
  } finally {
    await bare.stop();
  }
});
