// The mailbox form of the setup wizard and the account edit page: fills the server settings
// from the provider list and from the address as it is typed, shows a provider's hint, and
// tests the connection before anything is saved. When the server's certificate is its own (no
// known authority vouches for it), the test shows it and offers to trust exactly that
// certificate; its fingerprint is saved with the account.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const form = document.querySelector("form[data-account-form]");
  if (!form) return;
  const input = (name) => form.elements.namedItem(name);
  const field = (name) => form.querySelector(`[data-${name}]`);
  const email = input("email");
  const displayName = input("display_name");
  const host = input("imap_host");
  const port = input("imap_port");
  const security = input("imap_security");
  const trusted = field("trusted-certificate");
  const trustedNote = field("trusted-note");
  const user = input("imap_user");
  const password = input("imap_pass");
  const select = field("provider-select");
  const notice = field("provider-notice");
  const warning = field("provider-warning");
  const testButton = field("connection-test");
  const testResult = field("connection-result");
  const signIn = field("sign-in");
  const signInButtons = signIn ? [...signIn.querySelectorAll("[data-sign-in-provider]")] : [];
  const oauthProvider = signIn?.querySelector("[data-oauth-provider]");
  const passwordField = field("password-field");

  // The sign-in button of the provider whose server `hostName` is, or that `provider` names.
  const signInButton = (hostName, provider) => signInButtons.find((button) =>
    button.dataset.signInProvider === provider ||
    button.dataset.signInHosts.split(" ").includes(hostName.trim().toLowerCase()));
  // Offers the provider's sign-in instead of (Microsoft) or beside (Google) the password field.
  function showSignIn(button) {
    for (const each of signInButtons) each.hidden = each !== button;
    if (!signIn) return;
    signIn.hidden = !button;
    if (passwordField) passwordField.hidden = button?.dataset.signInProvider === "microsoft";
  }
  for (const button of signInButtons) {
    button.addEventListener("click", () => { oauthProvider.value = button.dataset.signInProvider; });
  }
  // A server of no provider (a test server, a company's own name for it) keeps what a preset
  // offered; a provider's server offers its sign-in.
  host.addEventListener("change", () => {
    const button = signInButton(host.value);
    if (button) showSignIn(button);
  });
  const signsIn = form.dataset.authMethod === "oauth2";
  showSignIn(signInButton(host.value, signsIn ? oauthProvider?.value : undefined));

  // What the page filled in by itself may be replaced; what the user typed never is.
  const filledByPage = new WeakSet();
  for (const element of [displayName, host, port, security]) {
    element.addEventListener("input", () => filledByPage.delete(element));
  }
  // The preselected SSL/TLS is no choice of the user's.
  if (security.value === "SSL/TLS") filledByPage.add(security);
  function suggest(element, value, force = false) {
    if (force || element.value.trim() === "" || filledByPage.has(element)) {
      element.value = value;
      filledByPage.add(element);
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

  // The usual port of each kind of connection security.
  const USUAL_PORT = { "SSL/TLS": "993", STARTTLS: "143" };
  security.addEventListener("change", () => {
    const value = port.value.trim();
    if (value === "" || Object.values(USUAL_PORT).includes(value)) port.value = USUAL_PORT[security.value];
  });

  // A certificate trusted for one server means nothing for another.
  function setTrusted(fingerprint) {
    trusted.value = fingerprint;
    trustedNote.querySelector("[data-trusted-fingerprint]").textContent = fingerprint;
    trustedNote.hidden = !fingerprint;
  }
  host.addEventListener("change", () => setTrusted(""));

  function applyPreset(preset, force) {
    const presetPort = String(preset.imap_port ?? "");
    suggest(host, preset.imap_host, force);
    suggest(port, presetPort, force);
    if (preset.imap_security) suggest(security, preset.imap_security, force);
    const matches = host.value.trim() === preset.imap_host && (port.value.trim() || "993") === (presetPort || "993");
    showNotice(preset.provider_name, matches
      ? "Die Servereinstellungen sind eingetragen. Sie müssen nur noch Ihr Passwort eingeben."
      : `Üblich sind hier: Server-Adresse ${preset.imap_host}, Port ${presetPort || "993"}. Unten stehen Ihre eigenen Angaben.`);
    showWarning(preset.setup_warning);
    showSignIn(signInButton(preset.imap_host, preset.sign_in));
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
      // Settings the page filled in for an earlier address do not belong to this one.
      for (const element of [host, port, security]) {
        if (filledByPage.has(element)) {
          element.value = element === security ? "SSL/TLS" : "";
          filledByPage.delete(element);
        }
      }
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
      provider_name: option.dataset.presetName,
      imap_host: option.dataset.presetHost,
      imap_port: option.dataset.presetPort,
      imap_security: option.dataset.presetSecurity,
      setup_warning: option.dataset.presetWarning,
      sign_in: option.dataset.presetSignIn,
    }, true);
  });

  // Entries already on the page (an account being edited, a form sent back) are the user's:
  // only a changed address is looked up.
  lookedUp = domainOf(email.value);

  // The certificate of a reply, and the button that trusts it.
  function showCertificate(certificate) {
    const details = document.createElement("dl");
    details.className = "certificate";
    for (const [label, value] of [
      ["Fingerabdruck (SHA-256)", certificate.sha256],
      ["Ausgestellt für", certificate.subject],
      ["Ausgestellt von", certificate.issuer],
      ["Gültig", `vom ${certificate.not_before} bis ${certificate.not_after} (UTC)`],
    ]) {
      const term = document.createElement("dt");
      term.textContent = label;
      const description = document.createElement("dd");
      description.textContent = value;
      details.append(term, description);
    }
    const trust = document.createElement("button");
    trust.type = "button";
    trust.className = "secondary";
    trust.dataset.trustCertificate = "";
    trust.textContent = "Diesem Zertifikat vertrauen";
    trust.addEventListener("click", () => {
      setTrusted(certificate.sha256);
      runTest();
    });
    testResult.append(details, trust);
  }

  // An account that signs in through its provider is tested with its stored sign-in.
  const storedSignIn = () => signsIn && form.dataset.accountId && !password.value
    ? { account_id: Number(form.dataset.accountId) } : null;

  async function runTest() {
    testResult.className = "test-result";
    if (!password.value && !storedSignIn() && form.hasAttribute("data-password-optional")) {
      testResult.classList.add("alert", "alert-info");
      testResult.textContent = "Bitte geben Sie zum Testen Ihr Passwort im Feld „Neues Passwort“ ein.";
      return;
    }
    testButton.disabled = true;
    testResult.classList.add("pending");
    testResult.textContent = "Die Verbindung wird geprüft … das kann einige Sekunden dauern.";
    const reply = await window.Briefhort.postJson("/api/verbindungstest", storedSignIn() || {
      host: host.value.trim(),
      port: port.value.trim() || 993,
      username: user.value.trim() || email.value.trim(),
      password: password.value,
      security: security.value,
      certificate_sha256: trusted.value,
    });
    testButton.disabled = false;
    testResult.className = "test-result alert " + (reply.ok ? "alert-ok" : "alert-error");
    testResult.dataset.ok = String(Boolean(reply.ok));
    testResult.textContent = reply.message;
    if (reply.certificate) showCertificate(reply.certificate);
    if (reply.sign_in_url) {
      testResult.append(" ", window.Briefhort.signInAgainLink(reply.sign_in_url, "button secondary"));
    }
    if (reply.ok && trusted.value) {
      const saved = document.createElement("p");
      saved.textContent = "Das vertraute Zertifikat wird mit dem Konto gespeichert.";
      testResult.append(saved);
    }
  }
  testButton.addEventListener("click", runTest);
});
