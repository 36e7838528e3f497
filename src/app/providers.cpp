/*
 * Finds the mail server settings that fit a mail domain or a preset id. Domain lookups try the
 * build's own domains first (DOMAIN_OVERRIDES, filled from BH_BUILTIN_MAIL_DOMAINS), then the
 * fixed domain table PROVIDER_PRESETS, which points at named presets, then the user's JSON file.
 * Named presets leave here only through named_preset, which lets with_sign_in swap the warning and
 * add `sign_in` when the app policy offers that provider's browser sign-in. Override and user-file
 * records are returned as stored. The tables are function-local statics built on first call, so
 * every caller shares the same instances.
 */
#include "app/providers.hpp"

#include <filesystem>

#include "app/config.hpp"
#include "app/oauth_providers.hpp"
#include "platform/fs.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

// The organisation this build is made for: its mail domains, comma-separated, hosted at IONOS.
// Set by the build (CMake cache variable BH_BUILTIN_MAIL_DOMAINS).
#ifndef BH_BUILTIN_MAIL_DOMAINS
#error "BH_BUILTIN_MAIL_DOMAINS must be defined by the build"
#endif

namespace bh::providers {

namespace {

using json = nlohmann::ordered_json;

// Gmail and Microsoft's mailboxes, as this installation can reach them: without the provider's
// sign-in (the presets' own texts) and with it (see with_sign_in).
constexpr std::string_view WARNING_GMAIL =
    "Bei Gmail muss IMAP in den Gmail-Einstellungen eingeschaltet sein. Gmail nimmt hier nur ein "
    "App-Passwort an: Schalten Sie im Google-Konto die Bestätigung in zwei Schritten ein, "
    "erstellen Sie dort ein App-Passwort und geben Sie es als Passwort ein. Das normale "
    "Kontopasswort funktioniert nicht.";
// with_sign_in uses this in place of WARNING_GMAIL once the Google sign-in is offered; the stored
// preset keeps WARNING_GMAIL.
constexpr std::string_view WARNING_GMAIL_SIGN_IN =
    "Bei Gmail muss IMAP in den Gmail-Einstellungen eingeschaltet sein. Am einfachsten melden Sie "
    "sich mit „Mit Google anmelden“ an. Alternativ geht ein App-Passwort (nur mit Bestätigung in "
    "zwei Schritten), nicht aber das normale Kontopasswort.";
constexpr std::string_view WARNING_ICLOUD =
    "Bei iCloud ist oft ein app-spezifisches Passwort nötig, besonders wenn die "
    "Zwei-Faktor-Authentifizierung aktiv ist. Verwenden Sie als Benutzernamen am besten die "
    "vollständige E-Mail-Adresse.";
constexpr std::string_view WARNING_PROTON =
    "Für Proton Mail ist die Proton Mail Bridge erforderlich. Die Verbindung läuft lokal über "
    "127.0.0.1, und Sie müssen das von der Bridge erzeugte Passwort verwenden, nicht Ihr "
    "normales Login-Passwort.";
constexpr std::string_view WARNING_OUTLOOK =
    "Outlook.com, Hotmail, Live und MSN nehmen über IMAP kein Passwort mehr an, auch kein "
    "App-Passwort, sondern nur die Anmeldung bei Microsoft im Browser. Diese Installation bietet "
    "diese Anmeldung nicht an; solche Postfächer können hier deshalb nicht gesichert werden.";
constexpr std::string_view WARNING_EXCHANGE =
    "Microsoft 365 nimmt über IMAP kein Passwort mehr an, sondern nur die Anmeldung bei "
    "Microsoft im Browser. Diese Installation bietet diese Anmeldung nicht an; solche Postfächer "
    "können hier deshalb nicht gesichert werden.";
// Replaces both WARNING_OUTLOOK and WARNING_EXCHANGE in with_sign_in: the outlook and exchange
// presets share MICROSOFT_IMAP, and the provider is found through the IMAP host, so both resolve
// to the same sign-in.
constexpr std::string_view WARNING_MICROSOFT_SIGN_IN =
    "Microsoft nimmt über IMAP kein Passwort an, auch kein App-Passwort. Melden Sie sich mit „Mit "
    "Microsoft anmelden“ an; IMAP muss im Microsoft-Konto eingeschaltet sein (bei Firmenkonten "
    "entscheidet das Ihre IT).";

constexpr std::string_view MICROSOFT_IMAP = "outlook.office365.com";
constexpr std::string_view MICROSOFT_SMTP = "smtp-mail.outlook.com";

// Splits on commas, strips and lower-cases each item and drops empty ones: "a.de, B.de,," gives
// {"a.de", "b.de"}. For the last item find returns npos, substr(0, npos) takes the rest, and the
// loop ends.
std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = str::strip_ascii(text.substr(0, comma));
        if (!item.empty()) out.push_back(str::lower_ascii(item));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// The preset of a provider whose mailboxes sign in through the browser, for the installations
// that offer that sign-in: the hint for it, and `sign_in` naming the provider.
Preset with_sign_in(Preset preset) {
    // Only a preset whose imap_host maps to a sign-in provider, and whose provider the app policy
    // lists, is changed; the policy is loaded on every call rather than kept here.
    const auto provider = oauth_providers::provider_of_host(preset.value("imap_host", ""));
    if (provider.empty() || !oauth_providers::find_provider(config::load_app_policy(), provider))
        return preset;
    // Any provider other than MICROSOFT gets WARNING_GMAIL_SIGN_IN.
    preset["setup_warning"] =
        provider == oauth_providers::MICROSOFT ? WARNING_MICROSOFT_SIGN_IN : WARNING_GMAIL_SIGN_IN;
    preset["sign_in"] = provider;
    return preset;
}

// Linear search over the nine presets; the match is passed by value into with_sign_in, so the
// shared static table itself is never modified.
std::optional<Preset> named_preset(std::string_view id) {
    for (const auto& [preset_id, preset] : NAMED_PROVIDER_PRESETS()) {
        if (preset_id == id) return with_sign_in(preset);
    }
    return std::nullopt;
}

// The user's own domains; anything unreadable counts as no entry.
std::optional<json> lookup_user_file(const std::string& domain) {
    // Missing file, read failure, invalid JSON or a top level that is not an object all end in
    // nullopt. A matching entry is returned whatever its JSON type; domain_lookup_reply is where
    // non-objects are turned away.
    const auto& file = config::paths().PROVIDER_CONFIG_FILE;
    try {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return std::nullopt;
        json entries = json::parse(fs::read_file(file));
        if (entries.is_object() && entries.contains(domain)) return entries[domain];
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

// The initializer list fixes the ordered_json field order, and the optional fields are appended in
// a fixed order after it, so every preset lists its fields alike.
Preset _imap_preset(std::string_view provider_name, std::string_view imap_host, int imap_port,
                    std::string_view imap_security, std::string_view smtp_host,
                    std::optional<int> smtp_port, std::string_view smtp_security,
                    std::string_view setup_warning) {
    Preset preset = {
        {"provider_name", provider_name},
        {"imap_host", imap_host},
        {"imap_port", imap_port},
        {"imap_security", imap_security},
    };
    if (!smtp_host.empty()) preset["smtp_host"] = smtp_host;
    if (smtp_port) preset["smtp_port"] = *smtp_port;
    if (!smtp_security.empty()) preset["smtp_security"] = smtp_security;
    if (!setup_warning.empty()) preset["setup_warning"] = setup_warning;
    return preset;
}

// ionos, webde and tonline take the defaults: port 993, SSL/TLS and no SMTP fields; protonmail has
// no SMTP fields either.
const std::vector<std::pair<std::string, Preset>>& NAMED_PROVIDER_PRESETS() {
    static const std::vector<std::pair<std::string, Preset>> presets = {
        {"ionos", _imap_preset("IONOS", "imap.ionos.com")},
        {"gmx",
         _imap_preset("GMX", "imap.gmx.net", 993, "SSL/TLS", "mail.gmx.net", 587, "STARTTLS")},
        {"webde", _imap_preset("WEB.DE", "imap.web.de")},
        {"gmail", _imap_preset("Gmail", "imap.gmail.com", 993, "SSL/TLS", "smtp.gmail.com", 587,
                               "STARTTLS", WARNING_GMAIL)},
        {"applemail", _imap_preset("Apple Mail / iCloud", "imap.mail.me.com", 993, "SSL/TLS",
                                   "smtp.mail.me.com", 587, "STARTTLS", WARNING_ICLOUD)},
        {"protonmail", _imap_preset("Proton Mail", "127.0.0.1", 1143, "STARTTLS", "", std::nullopt,
                                    "", WARNING_PROTON)},
        {"tonline", _imap_preset("T-Online", "secureimap.t-online.de")},
        {"outlook", _imap_preset("Outlook", MICROSOFT_IMAP, 993, "SSL/TLS", MICROSOFT_SMTP, 587,
                                 "STARTTLS", WARNING_OUTLOOK)},
        {"exchange", _imap_preset("Exchange", MICROSOFT_IMAP, 993, "SSL/TLS", MICROSOFT_SMTP, 587,
                                  "STARTTLS", WARNING_EXCHANGE)},
    };
    return presets;
}

// Keys are whole domains matched exactly by lookup_domain's find, so a subdomain such as
// x.onmicrosoft.com finds nothing here. Every value is an id in NAMED_PROVIDER_PRESETS, which
// lookup_domain relies on when it dereferences named_preset's result.
const std::map<std::string, std::string>& PROVIDER_PRESETS() {
    static const std::map<std::string, std::string> domains = {
        {"ionos.de", "ionos"},
        {"ionos.com", "ionos"},
        {"1und1.de", "ionos"},
        {"gmx.de", "gmx"},
        {"gmx.net", "gmx"},
        {"gmx.at", "gmx"},
        {"gmx.ch", "gmx"},
        {"web.de", "webde"},
        {"gmail.com", "gmail"},
        {"googlemail.com", "gmail"},
        {"icloud.com", "applemail"},
        {"me.com", "applemail"},
        {"mac.com", "applemail"},
        {"proton.me", "protonmail"},
        {"protonmail.com", "protonmail"},
        {"pm.me", "protonmail"},
        {"t-online.de", "tonline"},
        {"outlook.com", "outlook"},
        {"outlook.de", "outlook"},
        {"hotmail.com", "outlook"},
        {"hotmail.de", "outlook"},
        {"hotmail.co.uk", "outlook"},
        {"live.com", "outlook"},
        {"live.de", "outlook"},
        {"live.at", "outlook"},
        {"msn.com", "outlook"},
        {"onmicrosoft.com", "exchange"},
    };
    return domains;
}

const std::map<std::string, Preset>& DOMAIN_OVERRIDES() {
    // Runs once, on the first call. Every build domain gets its own copy of one record: port 587
    // with STARTTLS plus an alternative 465 with SSL/TLS. split_commas lower-cases the domains so
    // they match lookup_domain's lower-cased key; a domain listed twice just overwrites the same
    // entry.
    static const std::map<std::string, Preset> overrides = [] {
        Preset ionos_de = _imap_preset("IONOS", "imap.ionos.de", 993, "SSL/TLS", "smtp.ionos.de",
                                       587, "STARTTLS");
        ionos_de["smtp_port_alt"] = 465;
        ionos_de["smtp_security_alt"] = "SSL/TLS";
        std::map<std::string, Preset> out;
        for (const auto& domain : split_commas(BH_BUILTIN_MAIL_DOMAINS)) out[domain] = ionos_de;
        return out;
    }();
    return overrides;
}

// Seven of the nine presets; webde and tonline are reached by domain only. Every id here names a
// preset, which get_provider_choices relies on when it dereferences without a check.
const std::vector<std::pair<std::string, std::string>>& PROVIDER_CHOICES() {
    static const std::vector<std::pair<std::string, std::string>> choices = {
        {"ionos", "IONOS"},
        {"gmx", "GMX"},
        {"gmail", "Gmail / Googlemail"},
        {"applemail", "Apple Mail / iCloud"},
        {"protonmail", "Proton Mail (Bridge)"},
        {"outlook", "Hotmail / Outlook"},
        {"exchange", "Exchange / Microsoft 365"},
    };
    return choices;
}

std::optional<nlohmann::ordered_json> lookup_domain(std::string_view domain) {
    // Example: " GMX.net " becomes "gmx.net", misses the overrides unless the build lists it, and
    // yields the gmx preset. A build domain that is also in PROVIDER_PRESETS gets the override,
    // since that table is searched first.
    std::string key = str::lower_ascii(text::strip(domain));
    if (auto it = DOMAIN_OVERRIDES().find(key); it != DOMAIN_OVERRIDES().end()) return it->second;
    if (auto it = PROVIDER_PRESETS().find(key); it != PROVIDER_PRESETS().end()) {
        return *named_preset(it->second);
    }
    return lookup_user_file(key);
}

std::optional<Preset> lookup_provider(std::string_view preset_id) {
    // The id is normalised like a domain, so " Gmail " finds the gmail preset.
    return named_preset(str::lower_ascii(text::strip(preset_id)));
}

std::vector<nlohmann::ordered_json> get_provider_choices() {
    // Each record holds id and label first, then the preset's fields; no preset field uses those
    // two names, so nothing is overwritten. Every call builds new records.
    std::vector<json> out;
    for (const auto& [id, label] : PROVIDER_CHOICES()) {
        json choice = {{"id", id}, {"label", label}};
        const auto preset = named_preset(id);
        for (const auto& [field, value] : preset->items()) choice[field] = value;
        out.push_back(std::move(choice));
    }
    return out;
}

nlohmann::ordered_json domain_lookup_reply(const nlohmann::json& request) {
    const json not_found = {{"found", false}};
    // A request that is not an object, or whose email is missing or not a string, leaves email
    // empty; the absent '@' then gives not_found.
    std::string email;
    if (request.is_object() && request.contains("email") && request["email"].is_string()) {
        email = std::string(text::strip(request["email"].get<std::string>()));
    }
    size_t at = email.find('@');
    if (at == std::string::npos) return not_found;
    std::string domain = email.substr(at + 1, email.find('@', at + 1) - at - 1);
    auto record = lookup_domain(str::lower_ascii(domain));
    // Only a record with fields can be spread into the reply.
    if (!record || !record->is_object() || record->empty()) return not_found;
    // `found` comes first, then the record's fields in their stored order.
    json reply = {{"found", true}};
    for (const auto& [field, value] : record->items()) reply[field] = value;
    return reply;
}

}  // namespace bh::providers
