// A self-hosted mail server: STARTTLS on a plain port and a certificate of its own. The user
// chooses STARTTLS, sees the certificate in the connection test, trusts it, and backs up.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startMailServer, startProgramFor, launchBrowser, screenshot } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("a server with its own certificate is archived once the user trusts it", async () => {
  const server = await startMailServer({ messages: 5, selfHosted: true });
  const program = await startProgramFor(server);
  const page = await browser.context.newPage();
  try {
    await page.setViewportSize({ width: 1280, height: 1000 });
    await page.goto(program.url + "/setup/konto");
    await page.locator("#email").pressSequentially(server.user, { delay: 10 });
    await page.waitForFunction(() => document.querySelector("#imap_host").value !== "");
    await page.locator("#imap_pass").fill(server.password);
    await page.locator("#imap_security").selectOption("STARTTLS");
    assert.equal(await page.locator("#imap_port").inputValue(), String(server.port));

    await page.getByRole("button", { name: "Verbindung testen" }).click();
    const result = page.locator("[data-connection-result]");
    await result.getByText(/eigenes Zertifikat/).waitFor();
    const shown = await result.locator("dl.certificate").textContent();
    assert.match(shown, /Fingerabdruck \(SHA-256\)([0-9A-F]{2}:){31}[0-9A-F]{2}/);
    assert.match(shown, /CN=localhost/);
    await screenshot(page, "self-hosted-1-certificate");

    await result.getByRole("button", { name: "Diesem Zertifikat vertrauen" }).click();
    await result.getByText("Alles gut – das Postfach ist erreichbar.").waitFor();
    assert.equal(await page.locator("[data-trusted-note]").isVisible(), true);
    await screenshot(page, "self-hosted-2-trusted");

    await page.getByRole("button", { name: "Konto speichern" }).click();
    await page.waitForURL(program.url + "/");
    await page.getByRole("button", { name: "Jetzt sichern" }).click();
    await page.waitForFunction(() => document.querySelector("[data-job-panel]")?.dataset.state === "done",
      null, { timeout: 120000 });
    assert.equal(await page.locator('[data-job-count="imported"]').textContent(), String(server.messages));

    // The edit page keeps the choice and the trusted certificate.
    await page.goto(program.url + "/konten");
    await page.getByRole("link", { name: "Bearbeiten" }).first().click();
    assert.equal(await page.locator("#imap_security").inputValue(), "STARTTLS");
    assert.equal(await page.locator("[data-trusted-note]").isVisible(), true);
    await screenshot(page, "self-hosted-3-edit");
  } finally {
    await page.close();
    await program.stop();
    await server.stop();
  }
});
