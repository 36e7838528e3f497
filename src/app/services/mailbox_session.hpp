// Logged-in IMAP sessions for the archive's accounts: one place that turns an account into a
// session its backups, the mailbox tools and the connection test share. It connects as the
// account's connection security says (implicit TLS or STARTTLS, the certificate verified with
// its host name, or exactly the trusted one) and signs in with LOGIN and the stored password, or
// with AUTHENTICATE (OAUTHBEARER or XOAUTH2) and an access token of the provider's sign-in.
//
// Access tokens: a token with less than REFRESH_MARGIN left is refreshed before it is used; a
// token the server refuses is refreshed once and offered once more. One refresh at a time per
// account: a session that waits for another one's refresh takes its result. A revoked or expired
// grant (invalid_grant) drops the stored tokens; the account then needs a new sign-in in the
// browser (SignInNeeded, with the address that starts it).
//
// Errors: every failure to connect or to sign in is thrown as connection::LoginFailure, whose
// what() is one German sentence for the user, with the failure behind it nested. No text and no
// log line holds a password, a token or a client secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/services/connection.hpp"
#include "platform/imap.hpp"
#include "platform/sqlite.hpp"

namespace bh::mailbox_session {

// accounts.auth_method
inline constexpr std::string_view AUTH_PASSWORD = "password";
inline constexpr std::string_view AUTH_OAUTH2 = "oauth2";

// An access token with less time than this left is refreshed before it is used.
inline constexpr std::chrono::minutes REFRESH_MARGIN{5};

inline constexpr std::string_view UNDECRYPTABLE_PASSWORD_MESSAGE =
    "Das gespeicherte Passwort konnte nicht entschlüsselt werden. Bitte geben Sie es unter "
    "Konten neu ein.";

// A failure that only a new sign-in in the browser mends: the account was never signed in, the
// provider revoked the grant or let it expire, the stored sign-in cannot be decrypted.
class SignInNeeded : public connection::LoginFailure {
  public:
    SignInNeeded(const std::string& message, std::string sign_in_url)
        : connection::LoginFailure(message), sign_in_url_(std::move(sign_in_url)) {}
    // "/oauth/microsoft/start?account_id=7"; empty when no provider is known for the account.
    const std::string& sign_in_url() const { return sign_in_url_; }

  private:
    std::string sign_in_url_;
};

// How a session is opened; each service has its own time limit.
struct Tuning {
    std::chrono::milliseconds timeout{30000};
    imap::ReaderLimits limits{};
    // Ask CAPABILITY first and require an answer (the backup's conversation does).
    bool capability_first = false;
};

// Opens a logged-in session or throws connection::LoginFailure.
using Opener = std::function<imap::Client(const Tuning&)>;

// Where a mailbox is and how the connection is secured.
struct Server {
    std::string host;
    long long port = 993;
    imap::TlsPolicy tls{};
};

// LOGIN as `user` with `password`.
Opener password_login(Server server, std::string user, std::string password);

// The account's own way in, by its auth_method: the stored password (decrypted when the session
// opens; one that cannot be decrypted is a LoginFailure saying so) or the provider's sign-in.
// Columns: id, imap_host, imap_port, imap_security, imap_cert_sha256, imap_user, imap_pass_enc,
// auth_method, oauth_provider.
Opener account_login(const sql::Row& account);

// The columns account_login reads, for a SELECT from accounts.
inline constexpr std::string_view ACCOUNT_COLUMNS =
    "id, imap_host, imap_port, imap_security, imap_cert_sha256, imap_user, imap_pass_enc, "
    "auth_method, oauth_provider";

// The provider whose sign-in the account uses: its oauth_provider, else the one its server
// belongs to; empty when neither says.
std::string provider_of(const sql::Row& account);

// The address that starts the provider's sign-in for the account.
std::string sign_in_url(std::string_view provider, std::int64_t account_id);

// The sign-in address of a SignInNeeded, itself or nested anywhere in `failure`; empty for any
// other failure.
std::string sign_in_url_of(const std::exception& failure);

}  // namespace bh::mailbox_session
