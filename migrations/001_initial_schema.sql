-- Accounts and PST sources, archived messages, their attachments and the attachment files.

CREATE TABLE accounts (
    id            INTEGER PRIMARY KEY,
    tenant_id     INTEGER NOT NULL DEFAULT 1,
    email         TEXT NOT NULL UNIQUE,
    display_name  TEXT NOT NULL DEFAULT '',
    imap_host     TEXT NOT NULL DEFAULT '',
    imap_port     INTEGER NOT NULL DEFAULT 993,
    imap_user     TEXT NOT NULL DEFAULT '',
    imap_pass_enc TEXT NOT NULL DEFAULT '',
    source_type   TEXT NOT NULL DEFAULT 'imap',
    last_sync     TEXT
);
CREATE INDEX idx_accounts_tenant_source ON accounts (tenant_id, source_type);

-- Message ids are never reused: index rows of a deleted account's messages stay until the
-- index is rebuilt, and must not attach themselves to a later message.
-- No constraint beyond the unique key: the insert ignores conflicts, so any other rule would
-- make a message vanish as if it were a duplicate.
CREATE TABLE emails (
    id                 INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id         INTEGER REFERENCES accounts (id) ON DELETE CASCADE,
    message_id         TEXT,
    in_reply_to        TEXT,
    references_header  TEXT,
    dedupe_hash        TEXT,
    direction          TEXT,
    folder_original    TEXT,
    folder_path        TEXT,
    subject            TEXT,
    subject_normalized TEXT,
    sender             TEXT,
    recipients         TEXT,
    date_sent          TEXT,
    body_text          TEXT,
    body_html          TEXT,
    has_attachments    INTEGER,
    raw_eml            BLOB,
    size_bytes         INTEGER,
    UNIQUE (account_id, dedupe_hash)
);
CREATE INDEX idx_emails_date_sent ON emails (date_sent);
CREATE INDEX idx_emails_account_date ON emails (account_id, date_sent);

CREATE TABLE blobs (
    id           INTEGER PRIMARY KEY,
    sha256       TEXT NOT NULL UNIQUE,
    storage_path TEXT NOT NULL,
    size_bytes   INTEGER NOT NULL DEFAULT 0,
    content_type TEXT,
    ref_count    INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE attachments (
    id                INTEGER PRIMARY KEY,
    email_id          INTEGER NOT NULL REFERENCES emails (id) ON DELETE CASCADE,
    blob_id           INTEGER NOT NULL REFERENCES blobs (id),
    filename_original TEXT NOT NULL DEFAULT '',
    content_type      TEXT NOT NULL DEFAULT 'application/octet-stream',
    size_bytes        INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_attachments_email ON attachments (email_id);
CREATE INDEX idx_attachments_blob ON attachments (blob_id);
