-- How an account signs in to its IMAP server: 'password' (LOGIN with the stored password) or
-- 'oauth2' (AUTHENTICATE with an access token from the mail provider's sign-in in the browser).
-- Every account that existed before signs in with its password.
ALTER TABLE accounts ADD COLUMN auth_method TEXT NOT NULL DEFAULT 'password'
    CHECK (auth_method IN ('password', 'oauth2'));

-- The sign-in of an 'oauth2' account, kept like its password: the tokens are encrypted with the
-- archive's key. `provider` names whose sign-in issued them ('microsoft', 'google'). The refresh
-- token is empty when the provider sent none. The access token is kept too (empty: none), so
-- that backups, the connection test and the mailbox tools share one token through its lifetime
-- and a restart does not ask the provider again; `access_expires_at` is when it runs out, in
-- Unix seconds (NULL: the provider did not say). No row: not signed in, or the provider revoked
-- the grant and the tokens were dropped.
CREATE TABLE account_oauth_tokens (
    account_id        INTEGER PRIMARY KEY REFERENCES accounts (id) ON DELETE CASCADE,
    provider          TEXT NOT NULL,
    refresh_token_enc TEXT NOT NULL DEFAULT '',
    access_token_enc  TEXT NOT NULL DEFAULT '',
    access_expires_at INTEGER,
    updated_at        DATETIME NOT NULL DEFAULT (datetime('now'))
);
