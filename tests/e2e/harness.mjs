// Runs the real program on a fresh archive and drives Debian's Chromium against it.
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { inflateSync } from "node:zlib";
import { chromium } from "playwright-core";

const BINARY = process.env.BH_BINARY;
const SCREENSHOTS = process.env.BH_SCREENSHOT_DIR || path.join(tmpdir(), "briefhort-screenshots");

// A program instance with its own home folder and data directory. `programs` are stand-ins put
// first on its PATH (name → shell script body); `env` adds to its environment. The data
// directory is named by BRIEFHORT_DATA_DIR, or with `dataDirFrom: "pointer"` by the pointer file
// in the home folder, as after a move.
export async function startProgram({ programs = {}, env = {}, dataDirFrom = "environment" } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "bh-e2e-"));
  const home = path.join(root, "home");
  const dataDir = path.join(root, "data");
  const bin = path.join(root, "bin");
  mkdirSync(home);
  mkdirSync(bin);
  // No desktop browser of its own: the test drives one.
  for (const [name, body] of Object.entries({ "xdg-open": "exit 0", ...programs })) {
    writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o700 });
  }
  const childEnv = { ...process.env, ...env, HOME: home, BRIEFHORT_DATA_DIR: dataDir, PATH: `${bin}:${process.env.PATH}` };
  if (dataDirFrom === "pointer") {
    delete childEnv.BRIEFHORT_DATA_DIR;
    writeFileSync(path.join(home, ".briefhort-data-dir"), dataDir);
  }
  const child = spawn(BINARY, [], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  for (let i = 0; i < 200; i++) {
    const match = output.match(/http:\/\/127\.0\.0\.1:(\d+)/);
    if (match) {
      const port = Number(match[1]);
      return {
        url: `http://127.0.0.1:${port}`,
        dataDir,
        home,
        // Everything the program wrote to its standard output and error so far.
        log: () => output,
        sql(statement) {
          execFileSync("sqlite3", [path.join(dataDir, "briefhort.db"), statement]);
        },
        async stop() {
          child.kill("SIGTERM");
          rmSync(root, { recursive: true, force: true });
        },
      };
    }
    if (child.exitCode !== null) break;
    await sleep(50);
  }
  child.kill("SIGKILL");
  throw new Error(`program did not start:\n${output}`);
}

// `ignoreHTTPSErrors` lets the browser reach the tests' own HTTPS servers (certificates of the
// test authority, which only the program trusts).
export async function launchBrowser({ ignoreHTTPSErrors = false } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "bh-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    ignoreHTTPSErrors,
    args: [
      "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-quic",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The share of a PNG's pixels (8-bit RGB or RGBA, as Chromium writes screenshots) for which
// `match(r, g, b)` holds: what is on the screen, whatever drew it.
export function pixelShare(png, match) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[png[25]];
  if (png[24] !== 8 || !channels || png[28] !== 0) throw new Error("unexpected PNG layout");
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const data = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  let previous = Buffer.alloc(stride);
  let hits = 0;
  for (let y = 0; y < height; y++) {
    const filter = data[y * (stride + 1)];
    const line = Buffer.from(data.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      const paeth = () => {
        const p = left + up - upLeft;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        return a <= b && a <= c ? left : b <= c ? up : upLeft;
      };
      const add = [0, left, up, (left + up) >> 1, filter === 4 ? paeth() : 0][filter];
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const p = x * channels;
      if (match(line[p], line[p + 1], line[p + 2])) hits++;
    }
    previous = line;
  }
  return hits / (width * height);
}

const TOOL = process.env.BH_DOVECOT_TOOL ||
  path.join(path.dirname(process.env.BH_BINARY || ""), "tests", "bh_dovecot_tool");

// A real Dovecot with `messages` real-world messages (and `junk` more in its Junk folder);
// `delayMs` slows its replies down; `selfHosted` serves STARTTLS on a plain port with a
// self-signed certificate; `oauth` adds a local authorization server whose access tokens open
// the mailbox (its settings in `oauth`).
export async function startMailServer({ messages, junk = 0, delayMs = 0, selfHosted = false, oauth = false }) {
  const child = spawn(TOOL, [], {
    env: { ...process.env, BH_TOOL_MESSAGES: String(messages), BH_TOOL_JUNK: String(junk),
      BH_TOOL_DELAY_MS: String(delayMs), BH_TOOL_SELF_HOSTED: selfHosted ? "1" : "0",
      BH_TOOL_OAUTH: oauth ? "1" : "0" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const server = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (line.startsWith("{")) resolve(JSON.parse(line));
    });
    child.on("exit", (code) => reject(new Error(`mail server tool ended with ${code}`)));
  });
  return {
    ...server,
    async stop() {
      const ended = new Promise((resolve) => child.on("exit", resolve));
      child.stdin.end();
      await ended;
    },
  };
}

// The program trusts the mail server's test authority, and knows its address's settings the
// way it knows a provider's.
export async function startProgramFor(server) {
  process.env.SSL_CERT_FILE = server.ca_file;
  const program = await startProgram();
  writeFileSync(path.join(program.dataDir, "provider_config.json"), JSON.stringify({
    "example.org": { provider_name: "Testserver", imap_host: server.host, imap_port: server.port },
  }));
  return program;
}

// Adds the mail server's account through the wizard and returns to the overview.
export async function addAccountInWizard(page, program, server) {
  await page.goto(program.url + "/setup/konto");
  await page.locator("#email").pressSequentially(server.user);
  await page.locator("#imap_pass").fill(server.password);
  await page.waitForFunction(() => document.querySelector("#imap_host").value !== "");
  await page.getByRole("button", { name: "Konto speichern" }).click();
  await page.waitForURL(program.url + "/");
}

export { readFileSync };
