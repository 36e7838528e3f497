// The sign-in tokens of accounts that sign in through their mail provider (OAuth 2.0), kept like
// passwords: encrypted with the archive's key, one row per account in account_oauth_tokens,
// removed with the account. Nothing here logs.
//
// Errors: database failures throw sql::Error. A stored token that this archive's key cannot
// decrypt (a key file replaced, a database carried to another archive folder) throws
// UndecryptableTokens, whose text is the German sentence for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/oauth2.hpp"
#include "platform/sqlite.hpp"

namespace bh::oauth_tokens {

inline constexpr std::string_view UNDECRYPTABLE_MESSAGE =
    "Die gespeicherte Anmeldung konnte nicht entschlüsselt werden. Bitte melden Sie sich unter "
    "Konten neu an.";

class UndecryptableTokens : public std::runtime_error {
  public:
    UndecryptableTokens() : std::runtime_error(std::string(UNDECRYPTABLE_MESSAGE)) {}
};

struct StoredTokens {
    std::string provider;       // whose sign-in issued them: "microsoft", "google"
    std::string refresh_token;  // empty when the provider sent none
    std::string access_token;   // empty when none is kept
    std::optional<std::chrono::system_clock::time_point> access_expires_at;  // nullopt: unknown
};

// Keeps the tokens of a sign-in or a refresh by `provider`. A reply without a refresh token
// leaves the stored one of the same provider in place (providers send a new one only now and
// then); the access token and its expiry are always replaced.
void store(sql::Connection& db, std::int64_t account_id, std::string_view provider,
           const oauth2::Tokens& tokens);

// The account's tokens, decrypted; nullopt when it has none.
std::optional<StoredTokens> read(sql::Connection& db, std::int64_t account_id);

// Drops the account's tokens, as when the provider revoked the grant: the account then needs a
// new sign-in.
void forget(sql::Connection& db, std::int64_t account_id);

}  // namespace bh::oauth_tokens
