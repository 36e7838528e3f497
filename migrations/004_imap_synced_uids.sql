-- The UIDs of each IMAP folder whose messages are safely in the archive (stored, or found to be
-- there already), under the folder's UIDVALIDITY: a later backup fetches only the others. A
-- message that failed is not listed and is fetched again. Deleted with its account.
CREATE TABLE imap_synced_uids (
    account_id  INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    folder      TEXT NOT NULL,
    uidvalidity INTEGER NOT NULL,
    uid         INTEGER NOT NULL,
    PRIMARY KEY (account_id, folder, uid)
) WITHOUT ROWID;
