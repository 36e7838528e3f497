/*
 * Runs the setup page's connection test and turns any mailbox failure into one German sentence.
 * test_imap_request reads the request and either tests a stored provider sign-in (test_account) or
 * a password login (test_imap); both go through test_session, which opens, logs out and catches
 * every exception. failure_verdict classifies an imap::Error in a fixed order: security problems
 * first (security_problem), then other kinds (verdict_for), server text by keywords
 * (verdict_for_server_text), and last a provider explanation for a refused password
 * (refused_password_verdict). Certificates and sign-in URLs found on a failure ride along in the
 * JSON reply.
 */
#include "app/services/connection.hpp"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <string>

#include "app/database.hpp"
#include "app/oauth_providers.hpp"
#include "app/services/mailbox_session.hpp"
#include "platform/imap.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::connection {

namespace {

const log::Logger logger("connection");

// Used by port_field when the port is absent, null or empty text.
constexpr long long DEFAULT_PORT = 993;

constexpr const char* FILL_IN = "Bitte füllen Sie die Angaben vollständig aus.";
constexpr const char* SUCCESS = "Alles gut – das Postfach ist erreichbar.";
constexpr const char* LOGIN_FAILED =
    "Die Anmeldung hat noch nicht geklappt. Bitte prüfen Sie Benutzername und Passwort noch "
    "einmal.";
// The server's own words follow these two.
constexpr const char* REFUSED_WITH_HINT =
    "Der Server hat die Anmeldung abgelehnt. Hinweis vom Server: ";
constexpr const char* LOGIN_FAILED_WITH_HINT =
    "Die Anmeldung hat noch nicht geklappt. Hinweis vom Server: ";
constexpr const char* TOO_MANY_ATTEMPTS =
    "Es gab zuletzt zu viele Anmeldeversuche. Bitte warten Sie kurz und versuchen Sie es dann "
    "noch einmal.";
constexpr const char* NOT_FOUND =
    "Der Server wurde nicht gefunden. Bitte prüfen Sie die Adresse und Ihre Internetverbindung.";
constexpr const char* CONNECTION_REFUSED =
    "Die Verbindung wurde abgelehnt. Bitte prüfen Sie Server-Adresse und Port.";
constexpr const char* NO_ANSWER =
    "Der Server antwortet gerade nicht. Bitte versuchen Sie es in einem Moment noch einmal.";
constexpr const char* TLS_FAILED =
    "Die sichere Verbindung konnte nicht bestätigt werden. Bitte prüfen Sie die Einstellungen.";
constexpr const char* NETWORK_PROBLEM =
    "Es gibt gerade ein Netzwerkproblem. Bitte prüfen Sie Verbindung und Einstellungen.";
constexpr const char* STARTTLS_MISSING =
    "Der Server bietet keine Verschlüsselung per STARTTLS an. Bitte wählen Sie bei der "
    "Verbindungssicherheit „SSL/TLS“ oder prüfen Sie Server-Adresse und Port.";
constexpr const char* STARTTLS_REFUSED =
    "Der Server hat die Verschlüsselung per STARTTLS abgelehnt. Bitte prüfen Sie die "
    "Einstellungen oder versuchen Sie es später noch einmal.";
constexpr const char* UNTRUSTED_CERTIFICATE =
    "Der Server verwendet ein eigenes Zertifikat, das keine bekannte Stelle bestätigt. Bitte "
    "vergleichen Sie den Fingerabdruck mit dem Ihres Servers; nur wenn er übereinstimmt, sollten "
    "Sie diesem Zertifikat vertrauen.";
// The new certificate's fingerprint follows.
constexpr const char* CERTIFICATE_CHANGED =
    "Das Zertifikat des Servers hat sich geändert: Es ist nicht mehr das, dem Sie vertraut haben. "
    "Die Verbindung wurde deshalb nicht aufgebaut. Vertrauen Sie dem neuen Zertifikat nur, wenn "
    "Ihr Anbieter den Wechsel bestätigt. Neuer Fingerabdruck (SHA-256): ";
constexpr const char* MICROSOFT_NEEDS_SIGN_IN =
    "Microsoft nimmt für dieses Postfach kein Passwort an, auch kein App-Passwort. Bitte wählen "
    "Sie die Anmeldung „Mit Microsoft anmelden“.";
constexpr const char* GOOGLE_NEEDS_SIGN_IN =
    "Google hat das Passwort abgelehnt. Gmail nimmt nur ein App-Passwort (bei aktivierter "
    "Bestätigung in zwei Schritten) oder die Anmeldung „Mit Google anmelden“ an.";
// The verdict for any failure that is not an imap::Error, for error kinds without a sentence of
// their own, and for a port that cannot be read.
constexpr const char* NOT_CONNECTED =
    "Die Verbindung konnte noch nicht hergestellt werden. Bitte prüfen Sie die Angaben noch "
    "einmal.";

// Every reply of the connection test has exactly these two keys; test_session may add
// `certificate` and `sign_in_url`.
nlohmann::ordered_json reply(bool ok, std::string message) {
    return {{"ok", ok}, {"message", std::move(message)}};
}

// Plain case-sensitive substring search, so callers lower-case the text before they call it.
bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

// Server text may be in any encoding; the reply must be UTF-8, so stray bytes become U+FFFD.
std::string valid_utf8(std::string_view text) {
    // Valid text is returned unchanged; the byte-wise repair below runs only when something is
    // broken.
    if (str::is_valid_utf8(text)) return std::string(text);
    std::string out;
    size_t i = 0;
    // At each position, tries prefixes of 1 to 4 bytes until one is valid UTF-8 and copies it. If
    // none is, one U+FFFD replaces a single byte. Example: "a\xFFb" gives "a", then U+FFFD for
    // \xFF (no prefix up to the end is valid), then "b".
    while (i < text.size()) {
        size_t len = 1;
        while (len <= 4 && i + len <= text.size() && !str::is_valid_utf8(text.substr(i, len)))
            ++len;
        if (len <= 4 && i + len <= text.size()) {
            out += text.substr(i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A refusal in the server's words: a NO or BAD, a bad greeting, or a dropped exchange.
std::string verdict_for_server_text(std::string_view text) {
    // Matching uses the lower-cased text. The hint quoted to the user is the original text,
    // stripped and repaired to UTF-8.
    const auto lower = str::lower_ascii(text);
    // The credential phrases are checked first and give the bare LOGIN_FAILED.
    // refused_password_verdict recognises that exact string, so a server hint must not be appended
    // here.
    if (contains_any(lower, {"authenticationfailed", "login failed", "invalid credentials",
                             "authentication failed"}))
        return LOGIN_FAILED;
    const auto hint = valid_utf8(str::strip_ascii(text));
    if (contains_any(lower, {"alert"})) return REFUSED_WITH_HINT + hint;
    if (contains_any(lower, {"too many", "rate"})) return TOO_MANY_ATTEMPTS;
    return LOGIN_FAILED_WITH_HINT + hint;
}

// A refused password, explained for the servers of providers with browser sign-in.
std::string refused_password_verdict(std::string verdict, std::string_view imap_host) {
    // Only the exact hint-less LOGIN_FAILED is rephrased. A refusal that carries the server's own
    // words keeps them.
    if (verdict != LOGIN_FAILED) return verdict;
    const auto provider = oauth_providers::provider_of_host(imap_host);
    if (provider == oauth_providers::MICROSOFT) return MICROSOFT_NEEDS_SIGN_IN;
    if (provider == oauth_providers::GOOGLE) return GOOGLE_NEEDS_SIGN_IN;
    return verdict;
}

// The sentence for a failure of the connection's security (STARTTLS missing or refused, a
// certificate no authority vouches for, a certificate other than the trusted one).
std::optional<std::string> security_problem(const imap::Error& error) {
    switch (error.kind()) {
        case imap::ErrorKind::starttls_missing:
            return STARTTLS_MISSING;
        case imap::ErrorKind::starttls_refused:
            return STARTTLS_REFUSED;
        case imap::ErrorKind::untrusted_certificate:
            return UNTRUSTED_CERTIFICATE;
        case imap::ErrorKind::certificate_changed:
            // The changed certificate's fingerprint is appended, or "?" when the error carries no
            // certificate.
            return CERTIFICATE_CHANGED +
                   (error.certificate() ? error.certificate()->sha256 : std::string("?"));
        default:
            return std::nullopt;
    }
}

std::string verdict_for(const imap::Error& e) {
    // Security kinds are decided before the switch. The switch lists them again only to break, so
    // they never reach the later cases.
    if (auto problem = security_problem(e)) return *problem;
    switch (e.kind()) {
        case imap::ErrorKind::protocol:
            // For protocol errors what() holds the server's text: a NO or BAD, a bad greeting or a
            // dropped exchange.
            return verdict_for_server_text(e.what());
        case imap::ErrorKind::resolve:
            return NOT_FOUND;
        case imap::ErrorKind::refused:
            return CONNECTION_REFUSED;
        case imap::ErrorKind::timeout:
            return NO_ANSWER;
        case imap::ErrorKind::tls:
            return TLS_FAILED;
        case imap::ErrorKind::network:
            return NETWORK_PROBLEM;
        case imap::ErrorKind::argument:
        case imap::ErrorKind::mechanism_missing:
        case imap::ErrorKind::starttls_missing:
        case imap::ErrorKind::starttls_refused:
        case imap::ErrorKind::untrusted_certificate:
        case imap::ErrorKind::certificate_changed:
            break;
    }
    return NOT_CONNECTED;
}

// Text fields: stripped; anything that is not text counts as empty.
std::string text_field(const nlohmann::json& request, const char* name, bool strip) {
    // A missing field or one that is not a string gives "". The password is read with strip=false,
    // so surrounding spaces stay part of it.
    auto it = request.find(name);
    if (it == request.end() || !it->is_string()) return {};
    const auto& value = it->get_ref<const std::string&>();
    return strip ? std::string(text::strip(value)) : value;
}

// A whole number, or text holding one; absent, null or empty text mean 993. Anything else is
// not a port (nullopt).
std::optional<long long> port_field(const nlohmann::json& request) {
    auto it = request.find("port");
    // Examples: 993.0 gives 993, while 993.5 or NaN give nullopt. " +143 " is stripped to "+143",
    // the '+' is dropped and the result is 143. "99a" fails because from_chars stops before the
    // end. An unsigned integer above LLONG_MAX gives nullopt rather than wrapping.
    if (it == request.end() || it->is_null()) return DEFAULT_PORT;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX)
            return std::nullopt;
        return it->get<long long>();
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // The 1e15 bound keeps the cast to long long within range.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 1e15) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!it->is_string()) return std::nullopt;
    auto digits = text::strip(it->get_ref<const std::string&>());
    if (digits.empty()) return DEFAULT_PORT;
    if (digits.front() == '+') digits.remove_prefix(1);
    long long port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return port;
}

// The port as read, or as sent when it could not be read.
std::string port_for_log(const nlohmann::json& request, std::optional<long long> port) {
    if (port) return std::to_string(*port);
    // This branch runs only when port_field gave nullopt. An absent field gives 993 instead, so
    // at() always finds "port" here.
    const auto& sent = request.at("port");
    if (sent.is_string()) return sent.get<std::string>();
    // error_handler_t::replace keeps dump from throwing on invalid UTF-8 inside the sent value.
    return sent.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The certificate that the IMAP client's failure in `failure` (or nested in it) carries.
std::optional<imap::CertificateInfo> certificate_of(const std::exception& failure) {
    // An imap::Error answers directly. Any other exception is searched through its nested cause,
    // for example a LoginFailure wrapping the IMAP error.
    if (const auto* error = dynamic_cast<const imap::Error*>(&failure))
        return error->certificate() ? std::optional(*error->certificate()) : std::nullopt;
    try {
        // Throws the nested exception if there is one; otherwise does nothing and the function
        // falls through to nullopt.
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        return certificate_of(cause);
    } catch (...) {
    }
    return std::nullopt;
}

void log_result(const nlohmann::ordered_json& result) {
    // Logs ok as "True"/"False" and only the message, never the request's password.
    logger.warning("Verbindungstest ← ok=%s msg=%s",
                   std::string(result["ok"].get<bool>() ? "True" : "False"),
                   result["message"].get<std::string>());
}

// The account a request's `account_id` names when it signs in through its provider.
std::optional<sql::Row> signing_in_account(const nlohmann::json& fields) {
    // account_id may be an integer or text holding a whole number; any other type means no
    // account.
    auto it = fields.find("account_id");
    if (it == fields.end()) return std::nullopt;
    std::optional<std::int64_t> id;
    if (it->is_number_integer()) id = it->get<std::int64_t>();
    if (it->is_string()) id = text::parse_whole_number(text::strip(it->get<std::string>()));
    if (!id) return std::nullopt;
    auto db = database::get_db();
    // Only an IMAP account with the OAuth2 auth method matches. Any other id gives no row, and the
    // caller tests a password login instead.
    return db.query_one("SELECT " + std::string(mailbox_session::ACCOUNT_COLUMNS) +
                            " FROM accounts WHERE id = ? AND source_type = 'imap'"
                            " AND auth_method = ?",
                        *id, mailbox_session::AUTH_OAUTH2);
}

nlohmann::ordered_json test_account(const sql::Row& account, std::chrono::milliseconds timeout) {
    // The account's stored host, port and user are logged, not the request's fields.
    logger.warning("Verbindungstest → host=%s port=%s user=%s (Anmeldung beim Anbieter)",
                   log::one_line(account.text("imap_host")),
                   std::to_string(account.integer("imap_port")),
                   log::one_line(account.text("imap_user")));
    const auto open = mailbox_session::account_login(account);
    // test_session supplies the time limit; the lambda wraps it into the opener's argument.
    auto result = test_session([&](auto limit) { return open({limit}); }, timeout);
    log_result(result);
    return result;
}

}  // namespace

imap::TlsPolicy tls_policy(std::string_view security, std::string_view pinned_sha256) {
    // Only the exact text "STARTTLS" selects STARTTLS; anything else, including "", means SSL/TLS.
    // An invalid fingerprint normalises to "".
    return {security == SECURITY_STARTTLS ? imap::Security::starttls : imap::Security::ssl_tls,
            normalized_fingerprint(pinned_sha256)};
}

std::string normalized_fingerprint(std::string_view text) {
    std::string digits;
    // Colons are ignored anywhere and any other non-hex character rejects the whole text. Example:
    // "ab:cd…" with 64 hex digits becomes "AB:CD:…" as 32 pairs.
    for (char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A SHA-256 digest has 32 bytes, which is 64 hex digits.
    if (digits.size() != 64) return {};
    std::string pairs;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i) pairs += ':';
        pairs += digits.substr(i, 2);
    }
    return pairs;
}

std::string failure_verdict(const std::exception& error, std::string_view imap_host) {
    // The host only matters for a plain refused password; all other failures read the same for
    // every host.
    if (const auto* imap_error = dynamic_cast<const imap::Error*>(&error))
        return refused_password_verdict(verdict_for(*imap_error), imap_host);
    return NOT_CONNECTED;
}

nlohmann::ordered_json to_json(const imap::CertificateInfo& certificate) {
    return {{"sha256", certificate.sha256},
            {"subject", valid_utf8(certificate.subject)},
            {"issuer", valid_utf8(certificate.issuer)},
            {"not_before", certificate.not_before},
            {"not_after", certificate.not_after}};
}

nlohmann::ordered_json test_session(
    const std::function<imap::Client(std::chrono::milliseconds)>& open,
    std::chrono::milliseconds timeout) {
    try {
        // A successful open followed by a logout counts as success. Any exception from either step
        // becomes a failure reply.
        open(timeout).logout();
        return reply(true, SUCCESS);
    } catch (const std::exception& e) {
        // A LoginFailure's what() is already a verdict and is used as it stands. Any other
        // exception is classified without a host, so it gets no provider explanation.
        const auto* failure = dynamic_cast<const LoginFailure*>(&e);
        auto result = reply(false, failure ? e.what() : failure_verdict(e));
        // The certificate is looked up through nested causes, so a wrapped IMAP error still
        // supplies it.
        if (const auto certificate = certificate_of(e))
            result["certificate"] = to_json(*certificate);
        // sign_in_url_of returns "" when the failure asks for no renewal in the browser.
        if (auto url = mailbox_session::sign_in_url_of(e); !url.empty())
            result["sign_in_url"] = url;
        return result;
    }
}

nlohmann::ordered_json test_imap(std::string_view host, long long port, std::string_view username,
                                 std::string_view password, const imap::TlsPolicy& tls,
                                 std::chrono::milliseconds timeout) {
    // Checked here too because test_imap can be called without test_imap_request.
    if (host.empty() || username.empty() || password.empty()) return reply(false, FILL_IN);
    const auto open = mailbox_session::password_login({std::string(host), port, tls},
                                                      std::string(username), std::string(password));
    return test_session([&](auto limit) { return open({limit}); }, timeout);
}

nlohmann::ordered_json test_imap_request(const nlohmann::json& request,
                                         std::chrono::milliseconds timeout) {
    // A request that is not an object is read as an empty object, so each field lookup just
    // misses.
    static const nlohmann::json empty = nlohmann::json::object();
    const auto& fields = request.is_object() ? request : empty;
    const auto password = text_field(fields, "password", false);
    // The stored sign-in is tested only when no password was sent; a password sent with the
    // account falls through to a password test.
    if (auto account = signing_in_account(fields); account && password.empty())
        return test_account(*account, timeout);
    const auto host = text_field(fields, "host", true);
    const auto username = text_field(fields, "username", true);
    const auto port = port_field(fields);
    const auto tls = tls_policy(text_field(fields, "security", true),
                                text_field(fields, "certificate_sha256", true));

    // Logging happens before validation, so incomplete or malformed requests are recorded too.
    logger.warning("Verbindungstest → host=%s port=%s user=%s", log::one_line(host),
                   log::one_line(port_for_log(fields, port)), log::one_line(username));
    nlohmann::ordered_json result;
    // Missing fields are reported before an unreadable port. An unreadable port gives the generic
    // NOT_CONNECTED without any connection attempt.
    if (host.empty() || username.empty() || password.empty())
        result = reply(false, FILL_IN);
    else if (!port)
        result = reply(false, NOT_CONNECTED);
    else
        result = test_imap(host, *port, username, password, tls, timeout);
    log_result(result);
    return result;
}

}  // namespace bh::connection
