/*
 * Runs the browser sign-in that lets an IMAP account authenticate through an OAuth provider from
 * the app policy. `begin` checks the provider and the account's address, starts an authorization,
 * keeps the request in a process-wide list guarded by a mutex, and returns the URL to open.
 * `finish` takes out the kept request whose state the redirect carries, exchanges the code for
 * tokens, and stores them together with the account's new sign-in method. The failures handled
 * here come back as a German sentence naming the provider, and a request expires after
 * STATE_LIFETIME, so `finish` must follow `begin` in the same process.
 */
#include "app/services/sign_in.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "app/config.hpp"
#include "app/database.hpp"
#include "app/oauth_providers.hpp"
#include "app/oauth_tokens.hpp"
#include "app/services/mailbox_session.hpp"
#include "platform/log.hpp"
#include "platform/oauth2.hpp"

namespace bh::sign_in {

namespace {

using steady = std::chrono::steady_clock;

const log::Logger logger("sign_in");

// "{provider}" stands for "Microsoft" or "Google".
constexpr std::string_view NOT_OFFERED =
    "Diese Installation bietet die Anmeldung bei {provider} nicht an.";
constexpr std::string_view UNKNOWN_PROVIDER = "Diese Anmeldung gibt es hier nicht.";
constexpr std::string_view NO_ACCOUNT = "Das Konto für diese Anmeldung wurde nicht gefunden.";
constexpr std::string_view UNKNOWN_REQUEST =
    "Diese Anmeldung ist abgelaufen, wurde schon abgeschlossen oder stammt nicht von diesem "
    "Programm. Bitte starten Sie die Anmeldung noch einmal.";
constexpr std::string_view SIGNED_IN =
    "Die Anmeldung bei {provider} hat geklappt. Das Postfach kann jetzt gesichert werden.";
constexpr std::string_view DENIED =
    "Die Anmeldung bei {provider} wurde abgebrochen oder nicht erlaubt. Ohne Ihre Zustimmung kann "
    "das Postfach nicht gesichert werden.";
constexpr std::string_view PROVIDER_REFUSED =
    "{provider} hat die Anmeldung abgelehnt. Bitte versuchen Sie es noch einmal; hilft das nicht, "
    "ist die Anmeldung in dieser Installation nicht richtig eingerichtet.";
constexpr std::string_view CODE_NOT_TAKEN =
    "Die Anmeldung bei {provider} konnte nicht abgeschlossen werden, weil sie zu lange gedauert "
    "hat oder schon verwendet wurde. Bitte melden Sie sich noch einmal an.";
constexpr std::string_view PROVIDER_UNREACHABLE =
    "{provider} ist gerade nicht erreichbar. Bitte versuchen Sie die Anmeldung in einem Moment "
    "noch einmal.";
// The only sentence without a provider placeholder; it is returned as written.
constexpr std::string_view NOT_SAVED =
    "Die Anmeldung hat geklappt, konnte aber gerade nicht gespeichert werden. Bitte versuchen Sie "
    "es noch einmal.";

// One started sign-in: the authorization request (its state and code verifier), the redirect URI
// the code exchange must repeat, the account, the provider id and the start time.
struct Pending {
    oauth2::Authorization request;
    std::string redirect_uri;
    std::int64_t account_id = 0;
    std::string provider;
    steady::time_point created;
};

// Every read and change of `pending` goes through `remember` or `take`, which hold this lock.
std::mutex pending_lock;
std::vector<Pending> pending;  // oldest first

// The caller must hold `pending_lock`. The steady clock keeps wall-clock changes from shortening
// or lengthening a request's life.
void forget_expired(steady::time_point now) {
    std::erase_if(pending, [&](const Pending& p) { return now - p.created >= STATE_LIFETIME; });
}

// Expiry is measured against the new request's start time. If the list is still full, the front
// (oldest) entry goes: with MAX_PENDING at 3 and three live requests, a fourth `begin` evicts the
// first, whose redirect then gets UNKNOWN_REQUEST.
void remember(Pending request) {
    std::lock_guard lock(pending_lock);
    forget_expired(request.created);
    if (pending.size() >= MAX_PENDING) pending.erase(pending.begin());
    pending.push_back(std::move(request));
}

// The request whose state the redirect carries, taken out so that it serves only once.
std::optional<std::pair<Pending, oauth2::Callback>> take(const https::Form& query) {
    // Each kept request's state is tried against the query; the first result that is not `forged`
    // ends the search. The entry is moved out and erased, so a replayed redirect finds nothing.
    std::lock_guard lock(pending_lock);
    forget_expired(steady::now());
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        auto callback = oauth2::read_callback(query, it->request.state);
        if (callback.kind == oauth2::Callback::Kind::forged) continue;
        std::pair<Pending, oauth2::Callback> found{std::move(*it), std::move(callback)};
        pending.erase(it);
        return found;
    }
    return std::nullopt;
}

// Only accounts with source_type 'imap' count; any other id gives nullopt, which `begin` reports
// as NO_ACCOUNT.
std::optional<std::string> account_email(std::int64_t account_id) {
    auto db = database::get_db();
    auto row = db.query_one("SELECT email FROM accounts WHERE id = ? AND source_type = 'imap'",
                            account_id);
    if (!row) return std::nullopt;
    return row->text("email");
}

// The sentence for a provider's error code in the redirect (RFC 6749 section 4.1.2.1).
std::string refusal_of(std::string_view error, std::string_view provider) {
    // Codes that ask for the user's consent or login read as the user cancelling, and temporary
    // ones as unreachable. Any other code, including an empty or unknown one, reads as a refusal.
    if (error == "access_denied" || error == "consent_required" ||
        error == "interaction_required" || error == "login_required")
        return oauth_providers::with_label(DENIED, provider);
    if (error == "temporarily_unavailable" || error == "server_error")
        return oauth_providers::with_label(PROVIDER_UNREACHABLE, provider);
    return oauth_providers::with_label(PROVIDER_REFUSED, provider);
}

// invalid_grant means the code was too old or already used. Server and network failures fall
// through to the unreachable sentence after the switch.
std::string failure_message(const oauth2::Failure& failure, std::string_view provider) {
    switch (failure.kind) {
        case oauth2::Failure::Kind::invalid_grant:
            return oauth_providers::with_label(CODE_NOT_TAKEN, provider);
        case oauth2::Failure::Kind::refused:
            return oauth_providers::with_label(PROVIDER_REFUSED, provider);
        case oauth2::Failure::Kind::server:
        case oauth2::Failure::Kind::network:
            break;
    }
    return oauth_providers::with_label(PROVIDER_UNREACHABLE, provider);
}

// Stores the tokens and makes the account one that signs in through `provider`.
void save(std::int64_t account_id, std::string_view provider, const oauth2::Tokens& tokens) {
    auto db = database::get_db();
    // `commit` is reached only after both the token store and the account update have returned
    // without throwing.
    sql::Transaction tx(db);
    oauth_tokens::store(db, account_id, provider, tokens);
    db.execute("UPDATE accounts SET auth_method = ?, oauth_provider = ? WHERE id = ?",
               mailbox_session::AUTH_OAUTH2, provider, account_id);
    tx.commit();
}

}  // namespace

// An empty result means the provider is offered. An unknown id is caught first, so that
// NOT_OFFERED never gets an empty label.
std::string unavailable(std::string_view provider_id) {
    if (oauth_providers::label_of(provider_id).empty()) return std::string(UNKNOWN_PROVIDER);
    if (!oauth_providers::find_provider(config::load_app_policy(), provider_id))
        return oauth_providers::with_label(NOT_OFFERED, provider_id);
    return {};
}

// Returns the URL and an empty message on success, else an empty URL and the sentence. The
// account's address goes into the authorization request. The URL is copied before the request is
// moved into the list.
Begun begin(std::string_view provider_id, std::int64_t account_id, std::string_view redirect_uri) {
    const auto provider = oauth_providers::find_provider(config::load_app_policy(), provider_id);
    if (!provider) return {"", unavailable(provider_id)};
    const auto email = account_email(account_id);
    if (!email) return {"", std::string(NO_ACCOUNT)};

    auto request = oauth2::begin_authorization(provider->client, redirect_uri, *email);
    auto url = request.url;
    remember(
        {std::move(request), std::string(redirect_uri), account_id, provider->id, steady::now()});
    logger.info("Anmeldung bei %s für Konto %lld begonnen", provider->label,
                static_cast<long long>(account_id));
    return {std::move(url), ""};
}

// The request is used up even when this fails, so a retry needs a new `begin`. The result carries
// the account and provider from the start on, so callers know them for every sentence after a
// match.
Finished finish(const https::Form& query) {
    auto found = take(query);
    if (!found) return {false, std::string(UNKNOWN_REQUEST)};
    auto& [request, callback] = *found;
    Finished result{false, "", request.account_id, request.provider};
    const auto log_id = static_cast<long long>(request.account_id);
    if (callback.kind == oauth2::Callback::Kind::refused) {
        logger.warning("Anmeldung bei %s für Konto %lld abgelehnt: %s", request.provider, log_id,
                       log::one_line(callback.value.substr(0, 64)));
        result.message = refusal_of(callback.value, request.provider);
        return result;
    }
    // The provider is looked up again here, so one dropped from the policy after `begin` ends with
    // NOT_OFFERED.
    const auto provider =
        oauth_providers::find_provider(config::load_app_policy(), request.provider);
    if (!provider) {
        result.message = oauth_providers::with_label(NOT_OFFERED, request.provider);
        return result;
    }
    // The code verifier and redirect URI must match those used in `begin`.
    const auto exchanged = oauth2::exchange_code(
        provider->client, callback.value, request.request.code_verifier, request.redirect_uri);
    if (const auto* failure = std::get_if<oauth2::Failure>(&exchanged)) {
        logger.warning("Anmeldung bei %s für Konto %lld nicht abgeschlossen: %s", request.provider,
                       log_id, log::one_line(failure->error.substr(0, 64)));
        result.message = failure_message(*failure, request.provider);
        return result;
    }
    // Only database errors are turned into NOT_SAVED; the tokens are then lost and the user must
    // sign in again.
    try {
        save(request.account_id, request.provider, std::get<oauth2::Tokens>(exchanged));
    } catch (const sql::Error& e) {
        logger.error("Anmeldung für Konto %lld nicht gespeichert: %s", log_id,
                     std::string(e.what()));
        result.message = std::string(NOT_SAVED);
        return result;
    }
    logger.info("Anmeldung bei %s für Konto %lld abgeschlossen", request.provider, log_id);
    result.ok = true;
    result.message = oauth_providers::with_label(SIGNED_IN, request.provider);
    return result;
}

}  // namespace bh::sign_in
