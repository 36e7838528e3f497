// A mailbox that takes no password, only the provider's sign-in in the browser: the wizard sends
// the user to the (local) provider's page and back, the connection test and the backup sign in
// with XOAUTH2 or OAUTHBEARER at a real Dovecot, an access token that ran out is refreshed, and a
// revoked sign-in asks for a new one. No code or token ever shows in a page or the log.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import https from "node:https";
import path from "node:path";
import { writeFileSync } from "node:fs";
import {
  startMailServer, startProgramFor, launchBrowser, screenshot, readFileSync,
} from "./harness.mjs";

let browser;
before(async () => {
  // The local provider's pages carry a certificate of the tests' own authority.
  browser = await launchBrowser({ ignoreHTTPSErrors: true });
});
after(async () => {
  await browser?.close();
});

// Asks the local authorization server: "expire", "revoke" (POST) or "stats" (GET).
function control(server, action) {
  return new Promise((resolve, reject) => {
    const request = https.request(new URL(server.oauth.control_url + action), {
      method: action === "stats" ? "GET" : "POST",
      ca: readFileSync(server.ca_file),
    }, (response) => {
      let body = "";
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve(body ? JSON.parse(body) : {}));
    });
    request.on("error", reject);
    request.end();
  });
}

const count = (page, name) =>
  page.locator(`[data-job-count="${name}"]`).textContent().then((text) => Number(text.replace(/\D/g, "")));

async function backUp(page, program, label) {
  await page.goto(program.url + "/");
  await page.locator(".card", { hasText: label }).getByRole("button", { name: "Jetzt sichern" }).click();
  await page.waitForFunction(() => ["done", "error", "cancelled"].includes(
    document.querySelector("[data-job-panel]")?.dataset.state), null, { timeout: 120000 });
  return page.locator("[data-job-panel]");
}

test("a mailbox signs in with Microsoft through the browser and is backed up", async () => {
  const server = await startMailServer({ messages: 12, oauth: true });
  const program = await startProgramFor(server);
  // This installation's registration with "Microsoft" is the local server, and the test
  // server's domain is one whose mailboxes sign in with Microsoft.
  const { client_id, authorize_url, token_url, scopes } = server.oauth;
  writeFileSync(path.join(program.home, ".briefhort-policy.json"),
    JSON.stringify({ oauth: { microsoft: { client_id, authorize_url, token_url, scopes } } }));
  writeFileSync(path.join(program.dataDir, "provider_config.json"), JSON.stringify({
    "example.org": { provider_name: "Testserver", imap_host: server.host, imap_port: server.port, sign_in: "microsoft" },
  }));
  const page = await browser.context.newPage();
  const shown = [];
  page.on("load", async () => shown.push(await page.content().catch(() => "")));
  try {
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(program.url + "/setup/konto");
    await page.locator("#email").pressSequentially(server.user, { delay: 10 });
    const signIn = page.getByRole("button", { name: "Mit Microsoft anmelden" });
    await signIn.waitFor();
    assert.equal(await page.locator("#imap_pass").isVisible(), false, "Microsoft takes no password");
    await page.locator("#display_name").fill("Büro");
    await screenshot(page, "oauth-1-wizard");

    // The provider's page, then back to the program.
    await signIn.click();
    await page.getByRole("button", { name: "Zulassen" }).waitFor();
    assert.equal(new URL(page.url()).origin, new URL(authorize_url).origin);
    await screenshot(page, "oauth-2-provider");
    await page.getByRole("button", { name: "Zulassen" }).click();
    await page.locator('[data-sign-in-result="ok"]').waitFor();
    assert.match(await page.locator('[data-sign-in-result="ok"]').textContent(),
      /Die Anmeldung bei Microsoft hat geklappt/);
    assert.equal(new URL(page.url()).pathname, "/oauth/callback");
    await screenshot(page, "oauth-3-signed-in");

    await page.getByRole("link", { name: "Weiter: Verbindung testen" }).click();
    await page.getByRole("button", { name: "Verbindung testen" }).click();
    await page.locator("[data-connection-result]").getByText("Alles gut – das Postfach ist erreichbar.").waitFor();
    await screenshot(page, "oauth-4-connection-ok");

    let panel = await backUp(page, program, "Büro");
    assert.equal(await panel.getAttribute("data-state"), "done");
    assert.equal(await count(page, "imported"), server.messages);
    assert.equal(await count(page, "errors"), 0);
    await screenshot(page, "oauth-5-backup-done");

    // The access token runs out: the next backup gets a new one and goes through.
    await control(server, "expire");
    panel = await backUp(page, program, "Büro");
    assert.equal(await panel.getAttribute("data-state"), "done");
    assert.equal(await page.locator("[data-job-panel] .alert-error").count(), 0);
    assert.equal((await control(server, "stats")).refresh_token, 1);

    // The user revoked the sign-in at the provider: a German message and a way to sign in anew.
    await control(server, "expire");
    await control(server, "revoke");
    panel = await backUp(page, program, "Büro");
    const failure = panel.locator(".alert-error");
    assert.match(await failure.textContent(),
      /Die Anmeldung bei Microsoft ist abgelaufen oder wurde widerrufen. Bitte melden Sie sich neu an./);
    await screenshot(page, "oauth-6-revoked");
    await failure.getByRole("link", { name: "Neu anmelden" }).click();
    await page.getByRole("button", { name: "Zulassen" }).click();
    await page.locator('[data-sign-in-result="ok"]').waitFor();
    panel = await backUp(page, program, "Büro");
    assert.equal(await panel.getAttribute("data-state"), "done");
    assert.equal(await page.locator("[data-job-panel] .alert-error").count(), 0);

    // Nothing secret in the pages or the log: the local server's codes and tokens start with
    // "code-", "at-" and "rt-".
    for (const text of [program.log(), ...shown]) {
      assert.doesNotMatch(text, /\b(code|at|rt)-[A-Za-z0-9_-]{20,}/);
    }
    assert.doesNotMatch(program.log(), /access_token|refresh_token|code_verifier/);
  } finally {
    await page.close();
    await program.stop();
    await server.stop();
  }
});
