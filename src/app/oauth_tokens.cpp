/*
 * Keeps one row of OAuth tokens per account in account_oauth_tokens, the tokens encrypted with the
 * archive's secret key and the expiry as Unix seconds or NULL. read turns a token that no longer
 * matches the key into UndecryptableTokens.
 */
#include "app/oauth_tokens.hpp"

#include "app/crypto.hpp"

namespace bh::oauth_tokens {

namespace {

using clock = std::chrono::system_clock;

// An empty value stays empty, so that the database can tell "none" without the key.
std::string encrypted(std::string_view secret) {
    return secret.empty() ? std::string() : crypto::encrypt_secret(secret);
}

std::string decrypted(const std::string& stored) {
    if (stored.empty()) return {};
    try {
        return crypto::decrypt_secret(stored);
    } catch (const crypto::InvalidToken&) {
        // Callers see a failure of the stored tokens instead of the cipher's own exception type.
        throw UndecryptableTokens();
    }
}

std::optional<std::int64_t> unix_seconds(std::optional<clock::time_point> when) {
    if (!when) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
}

}  // namespace

void store(sql::Connection& db, std::int64_t account_id, std::string_view provider,
           const oauth2::Tokens& tokens) {
    // An upsert on account_id: a new empty refresh token keeps the stored one while the provider
    // stays the same, but a change of provider replaces it even with an empty one. The access
    // token and its expiry are overwritten every time.
    db.execute(
        "INSERT INTO account_oauth_tokens"
        " (account_id, provider, refresh_token_enc, access_token_enc, access_expires_at)"
        " VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT (account_id) DO UPDATE SET"
        " refresh_token_enc = CASE WHEN excluded.refresh_token_enc = ''"
        "   AND provider = excluded.provider THEN refresh_token_enc"
        "   ELSE excluded.refresh_token_enc END,"
        " provider = excluded.provider,"
        " access_token_enc = excluded.access_token_enc,"
        " access_expires_at = excluded.access_expires_at,"
        " updated_at = datetime('now')",
        account_id, provider, encrypted(tokens.refresh_token), encrypted(tokens.access_token),
        unix_seconds(tokens.expires_at));
}

std::optional<StoredTokens> read(sql::Connection& db, std::int64_t account_id) {
    auto row = db.query_one(
        "SELECT provider, refresh_token_enc, access_token_enc, access_expires_at"
        " FROM account_oauth_tokens WHERE account_id = ?",
        account_id);
    if (!row) return std::nullopt;
    StoredTokens tokens;
    tokens.provider = row->text("provider");
    tokens.refresh_token = decrypted(row->text("refresh_token_enc"));
    tokens.access_token = decrypted(row->text("access_token_enc"));
    // A NULL expiry is left unset.
    if (!row->is_null("access_expires_at"))
        tokens.access_expires_at =
            clock::time_point(std::chrono::seconds(row->integer("access_expires_at")));
    return tokens;
}

void forget(sql::Connection& db, std::int64_t account_id) {
    db.execute("DELETE FROM account_oauth_tokens WHERE account_id = ?", account_id);
}

}  // namespace bh::oauth_tokens
