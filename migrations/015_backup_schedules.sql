-- Backups that run by themselves: each mailbox's schedule, and what its backups last did.
--
-- backup_schedule: "off", "hourly", "daily@HH:MM" or "weekly@D@HH:MM" (D = 1 for Monday … 7),
-- in the computer's local time.
ALTER TABLE accounts ADD COLUMN backup_schedule TEXT NOT NULL DEFAULT 'off';

-- One row per mailbox that was backed up since this table exists; times are UTC text
-- ("YYYY-MM-DD HH:MM:SS", as accounts.last_sync). Before its first row, accounts.last_sync
-- stands for the last attempt and the last success.
CREATE TABLE backup_state (
    account_id       INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    last_attempt_at  TEXT,                       -- start of the last backup, by hand or scheduled
    last_finished_at TEXT,
    last_result      TEXT,                       -- "ok", "failed" or "cancelled"
    last_error       TEXT NOT NULL DEFAULT '',
    last_new         INTEGER NOT NULL DEFAULT 0, -- messages the last backup added
    last_success_at  TEXT,                       -- start of the last backup that succeeded
    failures         INTEGER NOT NULL DEFAULT 0, -- scheduled backups failed in a row
    retry_at         TEXT,                       -- when a failed scheduled backup is tried again
    notice_pending   INTEGER NOT NULL DEFAULT 0  -- a failed scheduled backup the user has not seen
);
