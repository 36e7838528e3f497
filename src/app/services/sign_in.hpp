// Signing an account in with its mail provider in the user's browser (OAuth 2.0 code flow with
// PKCE for an installed program, redirect to the program's own loopback address): `begin` gives
// the provider's authorization address and remembers the request; `finish` reads the redirect
// that brings the browser back, exchanges the code and stores the tokens with the account.
//
// A request is remembered in this process only, for STATE_LIFETIME, bound to its account and
// provider, and taken at most once: a redirect with an unknown, used or expired state is refused
// before anything is exchanged. Nothing here logs or returns a code, a token, a verifier or a
// client secret.
//
// Errors: the outcomes are values with one German sentence; database failures become the
// sentence that the sign-in could not be saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/https.hpp"

namespace bh::sign_in {

inline constexpr std::chrono::minutes STATE_LIFETIME{10};
// Requests remembered at most; beyond them the oldest is forgotten.
inline constexpr std::size_t MAX_PENDING = 32;

// Why this installation cannot sign in with `provider_id` (one German sentence: an unknown
// provider, or one without a usable registration); empty when it can.
std::string unavailable(std::string_view provider_id);

struct Begun {
    std::string authorization_url;  // empty when refused
    std::string refusal;            // German; empty when begun
};

// A new sign-in for the IMAP account `account_id` with the provider `provider_id` ("microsoft",
// "google"), coming back to `redirect_uri`. Refused for a provider this installation does not
// offer and for an account that does not exist.
Begun begin(std::string_view provider_id, std::int64_t account_id, std::string_view redirect_uri);

struct Finished {
    bool ok = false;
    std::string message;          // German, for the page
    std::int64_t account_id = 0;  // the request's account; 0 when no request was found
    std::string provider;         // the request's provider; empty when no request was found
};

// Reads the redirect's query (`state` and `code`, or `error`): on success the account signs in
// through the provider from now on (auth_method 'oauth2', its tokens stored encrypted).
Finished finish(const https::Form& query);

}  // namespace bh::sign_in
