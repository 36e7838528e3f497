/*
 * Builds openers that connect an IMAP session and sign it in, with a stored password or with an
 * OAuth access token. account_login reads the account row and picks one of these ways, or an
 * opener that only fails. Both sign-in ways run through open_session, which turns failures into a
 * LoginFailure. For tokens, TokenSource reads the stored tokens under a per-account lock and
 * refreshes them at the provider, forgetting them when the grant is revoked. authenticate tries
 * one other token after a refusal, and sign_in_url_of searches nested failures for the page where
 * the account signs in again.
 */
#include "app/services/mailbox_session.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/config.hpp"
#include "app/crypto.hpp"
#include "app/database.hpp"
#include "app/oauth_providers.hpp"
#include "app/oauth_tokens.hpp"
#include "platform/log.hpp"
#include "platform/oauth2.hpp"

namespace bh::mailbox_session {

namespace {

using clock = std::chrono::system_clock;

const log::Logger logger("mailbox_session");

// "{provider}" stands for "Microsoft" or "Google".
constexpr std::string_view NOT_SIGNED_IN =
    "Dieses Konto ist noch nicht bei {provider} angemeldet. Bitte melden Sie sich an.";
constexpr std::string_view SIGN_IN_EXPIRED =
    "Die Anmeldung bei {provider} ist abgelaufen oder wurde widerrufen. Bitte melden Sie sich neu "
    "an.";
constexpr std::string_view TOKEN_REFUSED =
    "Der Server hat die Anmeldung mit {provider} nicht angenommen. Bitte melden Sie sich neu an.";
constexpr std::string_view PROVIDER_NOT_OFFERED =
    "Diese Installation bietet die Anmeldung bei {provider} nicht an. Das Postfach kann deshalb "
    "gerade nicht gesichert werden.";
constexpr std::string_view PROVIDER_UNREACHABLE =
    "{provider} ist gerade nicht erreichbar. Bitte versuchen Sie es in einem Moment noch einmal.";
constexpr std::string_view PROVIDER_REFUSED =
    "{provider} hat die Anfrage dieses Programms abgelehnt. Bitte melden Sie sich neu an; hilft "
    "das nicht, ist die Anmeldung in dieser Installation nicht richtig eingerichtet.";
constexpr std::string_view NO_PROVIDER =
    "Für dieses Konto ist keine Anmeldung über Microsoft oder Google gewählt. Bitte wählen Sie "
    "sie unter Konten.";
constexpr std::string_view NO_TOKEN_MECHANISM =
    "Der Server bietet keine Anmeldung mit Microsoft oder Google an (AUTHENTICATE XOAUTH2 oder "
    "OAUTHBEARER fehlt). Bitte prüfen Sie die Server-Adresse.";

constexpr const char* LOG_REFRESHED = "Zugang für Konto %lld bei %s erneuert";
constexpr const char* LOG_REVOKED = "Anmeldung für Konto %lld bei %s abgelaufen oder widerrufen";
constexpr const char* LOG_REFRESH_FAILED =
    "Zugang für Konto %lld bei %s konnte nicht erneuert werden: %s";

// Connects, asks CAPABILITY when the tuning wants it, and lets `sign_in` sign the session in.
// A LoginFailure of `sign_in` passes unchanged; every other failure becomes one, with the
// connection test's sentence for it. A session that failed to sign in still ends with LOGOUT
// while the exchange is intact.
template <class SignIn>
imap::Client open_session(const Server& server, const Tuning& tuning, SignIn&& sign_in) {
    // Stays empty until connect succeeds, so each catch handler sends LOGOUT only over a
    // connection that exists.
    std::optional<imap::Client> imap;
    try {
        imap::ConnectOptions options{server.host, server.port, tuning.timeout, tuning.limits};
        options.tls = server.tls;
        imap.emplace(imap::Client::connect(options));
        std::vector<std::string> capabilities;
        // Without capability_first, `capabilities` stays empty: authenticate then asks for them
        // itself after connecting, and password sign-in never needs them.
        if (tuning.capability_first) {
            auto capability = imap->capability();
            // A failed reply and one with no capability data are both treated as a protocol error,
            // which the handler below turns into a LoginFailure.
            if (!capability.ok() || capability.data.empty())
                throw imap::Error(imap::ErrorKind::protocol,
                                  "no CAPABILITY response from the server");
            capabilities = std::move(capability.data);
        }
        sign_in(*imap, capabilities);
        return std::move(*imap);
    } catch (const connection::LoginFailure&) {
        if (imap) imap->logout();
        // Rethrown as is, so the failure's own sentence, and any sign-in URL it carries, reach the
        // caller.
        throw;
    } catch (const std::exception& e) {
        if (imap) imap->logout();
        // The original failure stays nested under the verdict, where the error log and
        // sign_in_url_of can still find it.
        std::throw_with_nested(
            connection::LoginFailure(connection::failure_verdict(e, server.host)));
    }
}

// One lock per account, so that only one session refreshes its token at a time.
std::shared_ptr<std::mutex> refresh_lock(std::int64_t account_id) {
    static std::mutex guard;
    static std::map<std::int64_t, std::shared_ptr<std::mutex>> locks;
    // `guard` covers only the map lookup. The account's own mutex is locked afterwards by the
    // caller, so one slow refresh does not block the other accounts.
    std::lock_guard lock(guard);
    // Entries are created on first use and never removed, so every session of an account gets the
    // same mutex.
    auto& entry = locks[account_id];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

struct AccessToken {
    std::string value;
    // Also true for a different stored token returned after a refusal. authenticate then makes no
    // further attempt.
    bool fresh = false;  // just refreshed: refreshing again would not help
};

// The account's sign-in: its stored tokens, refreshed at the provider when needed.
class TokenSource {
  public:
    TokenSource(std::int64_t account_id, std::string provider)
        : account_id_(account_id), provider_(std::move(provider)) {}

    // A token to offer: the stored one while it has REFRESH_MARGIN left, else a refreshed one.
    // With `refused`, the server did not take that token: a different stored one (another
    // session refreshed meanwhile) or a refreshed one.
    AccessToken get(const std::string* refused = nullptr) const {
        const auto lock = refresh_lock(account_id_);
        // Held across the read, the decision and any refresh. Two sessions of one account
        // therefore never send the same refresh token at once, and the second one sees the tokens
        // the first one stored.
        std::lock_guard hold(*lock);
        auto db = database::get_db();
        std::optional<oauth_tokens::StoredTokens> stored;
        try {
            stored = oauth_tokens::read(db, account_id_);
        } catch (const oauth_tokens::UndecryptableTokens& e) {
            throw needed(e.what());
        }
        // No stored row, or a row with neither token, means the account was never signed in. The
        // SignInNeeded carries the provider's sign-in URL.
        if (!stored || (stored->refresh_token.empty() && stored->access_token.empty()))
            throw needed(oauth_providers::with_label(NOT_SIGNED_IN, provider_));
        // A token with no known expiry counts as lasting. One that expires sooner than
        // REFRESH_MARGIN minutes from now is refreshed, even though it is still valid.
        const bool lasting =
            !stored->access_token.empty() &&
            (!stored->access_expires_at ||
             *stored->access_expires_at - clock::now() > std::chrono::minutes(REFRESH_MARGIN));
        // After a refusal, a stored token that differs from the refused one was written by another
        // session's refresh and is offered instead. The same token as the refused one is
        // refreshed.
        if (lasting && (!refused || stored->access_token != *refused))
            return {stored->access_token, refused != nullptr};
        return {refreshed(db, *stored), true};
    }

    const std::string& provider() const { return provider_; }

    SignInNeeded needed(const std::string& message) const {
        // With no provider, the failure carries an empty sign-in URL.
        return SignInNeeded(
            message, provider_.empty() ? std::string() : sign_in_url(provider_, account_id_));
    }

  private:
    std::string refreshed(sql::Connection& db, const oauth_tokens::StoredTokens& stored) const {
        const auto& id = stored.provider;
        // Without a refresh token, the remaining access token is dropped as well, so the next
        // attempt reports "not signed in" at once.
        if (stored.refresh_token.empty()) {
            oauth_tokens::forget(db, account_id_);
            throw needed(oauth_providers::with_label(SIGN_IN_EXPIRED, id));
        }
        const auto provider = oauth_providers::find_provider(config::load_app_policy(), id);
        // A provider missing from the app policy is a plain LoginFailure with no sign-in URL:
        // signing in again could not help.
        if (!provider)
            throw connection::LoginFailure(oauth_providers::with_label(PROVIDER_NOT_OFFERED, id));
        const auto result = oauth2::refresh(provider->client, stored.refresh_token);
        if (const auto* tokens = std::get_if<oauth2::Tokens>(&result)) {
            // Stored before returning, inside the account lock, so a session waiting on the lock
            // reads the new token and does not refresh again.
            oauth_tokens::store(db, account_id_, id, *tokens);
            logger.info(LOG_REFRESHED, static_cast<long long>(account_id_), id);
            return tokens->access_token;
        }
        const auto& failure = std::get<oauth2::Failure>(result);
        if (failure.kind == oauth2::Failure::Kind::invalid_grant) {
            // Asking again with the same grant would only be refused again: a new sign-in.
            oauth_tokens::forget(db, account_id_);
            logger.warning(LOG_REVOKED, static_cast<long long>(account_id_), id);
            throw needed(oauth_providers::with_label(SIGN_IN_EXPIRED, id));
        }
        // The provider's error code only: its description is free text of a remote server.
        logger.warning(LOG_REFRESH_FAILED, static_cast<long long>(account_id_), id,
                       log::one_line(failure.error));
        // The provider rejecting the client asks for a new sign-in. Every other failure, such as
        // an unreachable provider, keeps the stored tokens and is reported as temporary.
        if (failure.kind == oauth2::Failure::Kind::refused)
            throw needed(oauth_providers::with_label(PROVIDER_REFUSED, id));
        throw connection::LoginFailure(oauth_providers::with_label(PROVIDER_UNREACHABLE, id));
    }

    std::int64_t account_id_;
    std::string provider_;
};

// AUTHENTICATE with the token; a refusal is answered with one other token (see TokenSource::get)
// when the first was not fresh.
void authenticate(imap::Client& imap, std::vector<std::string> capabilities,
                  const std::string& user, AccessToken token, const TokenSource& tokens,
                  const Server& server) {
    // Asked here when open_session did not ask for capabilities first.
    if (capabilities.empty()) capabilities = imap.capability().data;
    const auto mechanism = imap::bearer_mechanism_of(capabilities);
    // Without XOAUTH2 or OAUTHBEARER the token cannot be offered, so this failure carries no
    // sign-in URL.
    if (!mechanism) throw connection::LoginFailure(std::string(NO_TOKEN_MECHANISM));
    // With SASL-IR the token goes with the AUTHENTICATE command itself, instead of after a
    // continuation.
    const bool initial_response = imap::offers(capabilities, "SASL-IR");
    auto reply = imap.authenticate(*mechanism, user, token.value, initial_response);
    // A token that was fresh and still refused would not be helped by a second attempt. At most
    // two AUTHENTICATE commands are sent.
    if (!reply.ok() && !token.fresh) {
        token = tokens.get(&token.value);
        reply = imap.authenticate(*mechanism, user, token.value, initial_response);
    }
    if (reply.ok()) return;
    logger.warning("Anmeldung mit Zugangs-Token an %s abgelehnt: %s", log::one_line(server.host),
                   log::one_line(reply.done.text));
    // Carries the account's sign-in URL, so the job record can offer a new sign-in.
    throw tokens.needed(oauth_providers::with_label(TOKEN_REFUSED, tokens.provider()));
}

}  // namespace

Opener password_login(Server server, std::string user, std::string password) {
    return [server = std::move(server), user = std::move(user),
            password = std::move(password)](const Tuning& tuning) {
        // The capabilities are not used. A refused LOGIN becomes an imap::Error, so open_session
        // reports it with the connection test's verdict.
        return open_session(server, tuning, [&](imap::Client& imap, const auto&) {
            auto login = imap.login(user, password);
            if (!login.ok()) throw imap::Error(imap::ErrorKind::protocol, login.done.text);
        });
    };
}

Opener account_login(const sql::Row& account) {
    Server server{
        account.text("imap_host"), account.integer("imap_port"),
        connection::tls_policy(account.text("imap_security"), account.text("imap_cert_sha256"))};
    std::string user = account.text("imap_user");
    // Any auth_method other than AUTH_OAUTH2 is treated as password sign-in.
    if (account.text("auth_method") != AUTH_OAUTH2) {
        std::string password;
        try {
            password = crypto::decrypt_password(account.text("imap_pass_enc"));
        } catch (const crypto::InvalidToken&) {
            // An opener is still returned when the password cannot be decrypted. The failure then
            // shows up where the session is opened, like any other sign-in failure.
            return [](const Tuning&) -> imap::Client {
                throw connection::LoginFailure(std::string(UNDECRYPTABLE_PASSWORD_MESSAGE));
            };
        }
        return password_login(std::move(server), std::move(user), std::move(password));
    }
    const auto provider = provider_of(account);
    // An empty provider here means neither the account row nor its IMAP host names one.
    if (provider.empty())
        return [](const Tuning&) -> imap::Client {
            throw connection::LoginFailure(std::string(NO_PROVIDER));
        };
    // One TokenSource is captured in the opener, and each call of the opener gets a token anew.
    TokenSource tokens(account.integer("id"), provider);
    return [server = std::move(server), user = std::move(user),
            tokens = std::move(tokens)](const Tuning& tuning) {
        // Before connecting: a refresh must not keep the server waiting.
        auto token = tokens.get();
        return open_session(server, tuning, [&](imap::Client& imap, const auto& capabilities) {
            authenticate(imap, capabilities, user, token, tokens, server);
        });
    };
}

// An explicit choice in the account wins. Otherwise the provider is derived from the IMAP host,
// which may give an empty string.
std::string provider_of(const sql::Row& account) {
    auto chosen = account.text("oauth_provider");
    if (!chosen.empty()) return chosen;
    return std::string(oauth_providers::provider_of_host(account.text("imap_host")));
}

std::string sign_in_url(std::string_view provider, std::int64_t account_id) {
    return "/oauth/" + std::string(provider) + "/start?account_id=" + std::to_string(account_id);
}

// Checks the failure itself first, then its nested cause, recursively. The first SignInNeeded
// found wins.
std::string sign_in_url_of(const std::exception& failure) {
    if (const auto* needed = dynamic_cast<const SignInNeeded*>(&failure))
        return needed->sign_in_url();
    try {
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        return sign_in_url_of(cause);
    } catch (...) {
    }
    return {};
}

}  // namespace bh::mailbox_session
