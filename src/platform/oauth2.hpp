// The client side of OAuth 2.0 for an installed program (RFC 6749, RFC 8252): the authorization
// request with PKCE S256 (RFC 7636) and a state value, the reading of the redirect that brings the
// browser back, and the token requests that exchange a code and refresh an access token.
//
// Errors: every outcome of a token request comes back as a value. A Failure tells whether a new
// sign-in is needed (invalid_grant: the grant was revoked, expired or already used), the client's
// registration or request was refused, the server's reply was no token reply, or no reply came.
// Nothing here logs; no error text ever holds a token, a code, a verifier or a client secret.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/https.hpp"

namespace bh::oauth2 {

// This program's registration with one provider, and the provider's endpoints.
struct Client {
    std::string client_id;
    std::string client_secret;  // empty for a public client
    std::string authorize_url;  // https
    std::string token_url;      // https
    std::vector<std::string> scopes;
    https::Form authorize_extras;  // further parameters the provider wants in the request
};

// An authorization request on its way: `url` goes to the browser; `state` and `code_verifier`
// stay with the program until the browser comes back.
struct Authorization {
    std::string url;
    std::string state;
    std::string code_verifier;
};

// A new request with a fresh state and PKCE verifier (32 secure random bytes each, base64url)
// for the code flow back to `redirect_uri`. `login_hint` (the mailbox address) preselects the
// account where the provider supports it; empty: none.
Authorization begin_authorization(const Client& client, std::string_view redirect_uri,
                                  std::string_view login_hint = "");

// The S256 code challenge of a verifier: base64url of its SHA-256, without padding.
std::string code_challenge(std::string_view code_verifier);

// What the redirect's query parameters say, checked against the request's state.
struct Callback {
    enum class Kind {
        code,     // the user agreed: `value` is the authorization code
        refused,  // the provider answered with an error: `value` is its code ("access_denied")
        forged,   // no state, or not the request's: the redirect is not the answer to our request
    };
    Kind kind = Kind::forged;
    std::string value;
};
Callback read_callback(const https::Form& query, std::string_view expected_state);

struct Tokens {
    std::string access_token;
    std::string refresh_token;  // empty when the reply carried none: the old one stays valid
    // When the access token expires; nullopt when the provider did not say.
    std::optional<std::chrono::system_clock::time_point> expires_at;
    std::string scope;  // as granted, when the reply names it
};

struct Failure {
    enum class Kind {
        invalid_grant,  // the code or refresh token is revoked, expired or used: sign in anew
        refused,        // any other OAuth error: the registration or the request is not accepted
        server,         // a reply that is no token reply (a server error, no JSON, no token)
        network,        // no reply: name resolution, connection, TLS or the time limit failed
    };
    Kind kind = Kind::server;
    std::string error;   // the OAuth error code ("invalid_grant") or a short description
    std::string detail;  // the server's error_description or the transport's error text
};

using TokenResult = std::variant<Tokens, Failure>;

// Time limit of one token request.
inline constexpr std::chrono::milliseconds TOKEN_TIMEOUT{20000};

// Exchanges the authorization code for tokens; `code_verifier` and `redirect_uri` as in the
// request.
[[nodiscard]] TokenResult exchange_code(const Client& client, std::string_view code,
                                        std::string_view code_verifier,
                                        std::string_view redirect_uri,
                                        std::chrono::milliseconds timeout = TOKEN_TIMEOUT);

// A new access token for a refresh token.
[[nodiscard]] TokenResult refresh(const Client& client, std::string_view refresh_token,
                                  std::chrono::milliseconds timeout = TOKEN_TIMEOUT);

// Reads the token endpoint's reply (HTTP status and body) received at `now`.
[[nodiscard]] TokenResult read_token_reply(long status, std::string_view body,
                                           std::chrono::system_clock::time_point now);

}  // namespace bh::oauth2
