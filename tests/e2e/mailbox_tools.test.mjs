// The overview's "Postfach auf dem Server" against a real Dovecot: the usage bar, the list of
// folders to clean up, and emptying the junk folder only after the confirmation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startMailServer, startProgramFor, addAccountInWizard, launchBrowser, screenshot,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("the mailbox panel shows the usage and empties the junk folder after a confirmation", async () => {
  const server = await startMailServer({ messages: 12, junk: 3 });
  const program = await startProgramFor(server);
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (msg) => {
    if (/Content Security Policy/i.test(msg.text())) problems.push(msg.text());
  });
  try {
    await page.setViewportSize({ width: 1280, height: 900 });
    await addAccountInWizard(page, program, server);
    const panel = page.locator("[data-mailbox-tools]").first();
    await panel.locator("summary").click();

    await panel.locator("[data-usage-text]").getByText(/von 100 MB belegt/).waitFor();
    assert.equal(await panel.locator("[data-usage-bar]").isVisible(), true);
    assert.equal(await panel.locator("[data-usage-count]").textContent(),
      "12 Nachrichten in 3 Ordnern, die gesichert werden");
    const junk = panel.locator("[data-cleanup-list] li", { hasText: "„Junk“" });
    await junk.waitFor();
    assert.match(await junk.textContent(), /Spam.*3 Nachrichten/);
    assert.equal(await panel.locator("[data-cleanup-list] li").count(), 1);

    // The first click only asks, naming the folder and the count; cancelling keeps everything.
    await junk.getByRole("button", { name: "Leeren" }).click();
    const question = panel.locator("[data-cleanup-confirm]");
    assert.equal(await question.isVisible(), true);
    assert.equal(await question.locator("[data-cleanup-question]").textContent(),
      "Ordner „Junk“ (Spam) leeren? Dabei werden 3 Nachrichten auf dem Server endgültig " +
      "gelöscht. Das lässt sich nicht rückgängig machen.");
    await screenshot(page, "mailbox-tools-confirm");
    await question.getByRole("button", { name: "Abbrechen" }).click();
    assert.equal(await question.isVisible(), false);

    // Opened again, the list still shows the three messages: nothing was deleted.
    await panel.locator("summary").click();
    await panel.locator("summary").click();
    await junk.getByText("3 Nachrichten").waitFor();

    await junk.getByRole("button", { name: "Leeren" }).click();
    await question.getByRole("button", { name: "Endgültig löschen" }).click();
    await panel.locator("[data-cleanup-result]").getByText("„Junk“ wurde geleert: 3 Nachrichten gelöscht.").waitFor();
    await panel.locator("[data-cleanup-status]").getByText("Hier gibt es nichts aufzuräumen.").waitFor();
    assert.equal(await panel.locator("[data-cleanup-list] li").count(), 0);
    await screenshot(page, "mailbox-tools-emptied");
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await program.stop();
    await server.stop();
  }
});
