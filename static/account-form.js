// The mailbox form of the setup wizard and the account edit page: fills the server settings
// from the provider list and from the address as it is typed, shows a provider's hint, and
// tests the connection before anything is saved.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const form = document.querySelector("form[data-account-form]");
  if (!form) return;
  const field = (name) => form.querySelector(`[data-${name}]`);
  const email = field("email");
  const displayName = field("display-name");
  const host = field("imap-host");
  const port = field("imap-port");
  const user = field("imap-user");
  const password = field("imap-pass");
  const select = field("provider-select");
  const notice = field("provider-notice");
  const warning = field("provider-warning");
  const testButton = field("connection-test");
  const testResult = field("connection-result");

  // What the page filled in by itself may be replaced; what the user typed never is.
  const filledByPage = new WeakSet();
  for (const input of [displayName, host, port]) {
    input.addEventListener("input", () => filledByPage.delete(input));
  }
  function suggest(input, value, force = false) {
    if (force || input.value.trim() === "" || filledByPage.has(input)) {
      input.value = value;
      filledByPage.add(input);
    }
  }

  function showNotice(title, text) {
    notice.querySelector("[data-provider-name]").textContent = title;
    notice.querySelector("[data-provider-text]").textContent = text;
    notice.hidden = false;
  }
  function showWarning(text) {
    warning.textContent = text || "";
    warning.hidden = !text;
  }

  function applyPreset(preset, force) {
    suggest(host, preset.imap_host, force);
    suggest(port, String(preset.imap_port ?? ""), force);
    showNotice(preset.provider_name, "Die Servereinstellungen sind eingetragen. Sie müssen nur noch Ihr Passwort eingeben.");
    showWarning(preset.setup_warning);
  }

  const domainOf = (text) => {
    const at = text.indexOf("@");
    return at < 0 ? "" : text.slice(at + 1).split("@")[0].trim().toLowerCase();
  };

  let lookedUp = null;
  async function lookUpAddress() {
    const address = email.value.trim();
    const domain = domainOf(address);
    if (!domain.includes(".") || domain.endsWith(".") || domain === lookedUp) return;
    lookedUp = domain;
    const reply = await window.Briefhort.postJson("/api/domain-lookup", { email: address });
    if (domainOf(email.value) !== domain) return;  // the address changed meanwhile
    if (reply.found) {
      if (select) select.value = "";
      applyPreset(reply, false);
    } else if (!select || !select.value) {
      showNotice("Anbieter nicht erkannt",
        "Bitte tragen Sie die Server-Adresse unten selbst ein. Ihr Anbieter nennt sie in seiner Hilfe unter dem Stichwort „IMAP“.");
      showWarning("");
    }
  }

  let typingTimer;
  email.addEventListener("input", () => {
    suggest(displayName, email.value.trim());
    clearTimeout(typingTimer);
    typingTimer = setTimeout(lookUpAddress, 350);
  });
  email.addEventListener("change", lookUpAddress);

  select?.addEventListener("change", () => {
    const option = select.selectedOptions[0];
    if (!option || !option.value) {
      lookedUp = null;
      lookUpAddress();
      return;
    }
    applyPreset({
      provider_name: option.dataset.providerName,
      imap_host: option.dataset.imapHost,
      imap_port: option.dataset.imapPort,
      setup_warning: option.dataset.setupWarning,
    }, true);
  });

  // After a failed submit the entries are back: name the provider again, change nothing.
  if (email.value.trim()) lookUpAddress();

  testButton.addEventListener("click", async () => {
    testResult.className = "test-result";
    if (!password.value && form.hasAttribute("data-password-optional")) {
      testResult.classList.add("alert", "alert-info");
      testResult.textContent = "Bitte geben Sie zum Testen Ihr Passwort im Feld „Neues Passwort“ ein.";
      return;
    }
    testButton.disabled = true;
    testResult.classList.add("pending");
    testResult.textContent = "Die Verbindung wird geprüft … das kann einige Sekunden dauern.";
    const reply = await window.Briefhort.postJson("/api/verbindungstest", {
      host: host.value.trim(),
      port: port.value.trim() || 993,
      username: user.value.trim() || email.value.trim(),
      password: password.value,
    });
    testButton.disabled = false;
    testResult.className = "test-result alert " + (reply.ok ? "alert-ok" : "alert-error");
    testResult.dataset.ok = String(Boolean(reply.ok));
    testResult.textContent = reply.message;
  });
});
