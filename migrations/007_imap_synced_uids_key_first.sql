-- The same table with its key columns first. SQLite 3.40's integrity check misreads a
-- WITHOUT ROWID table whose other columns sit between the key columns and reports
-- "NULL value in imap_synced_uids.uidvalidity" for every row, so the health check called a
-- sound archive damaged. The rows are copied unchanged.
CREATE TABLE imap_synced_uids_new (
    account_id  INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    folder      TEXT NOT NULL,
    uid         INTEGER NOT NULL,
    uidvalidity INTEGER NOT NULL,
    PRIMARY KEY (account_id, folder, uid)
) WITHOUT ROWID;

INSERT INTO imap_synced_uids_new (account_id, folder, uid, uidvalidity)
    SELECT account_id, folder, uid, uidvalidity FROM imap_synced_uids;

DROP TABLE imap_synced_uids;

ALTER TABLE imap_synced_uids_new RENAME TO imap_synced_uids;
