-- Each account's number of messages and the bytes they take, kept in step with `emails` by the
-- triggers below, so that pages showing them read one row per account instead of counting and
-- summing every message on each render. Whoever inserts or deletes messages (an import, a
-- cascade from a deleted account) updates the totals in the same statement, hence the same
-- transaction. One row per `account_id`; NULL stands for messages without an account.

CREATE TABLE email_totals (
    account_id    INTEGER UNIQUE,
    email_count   INTEGER NOT NULL DEFAULT 0,
    archive_bytes INTEGER NOT NULL DEFAULT 0
);

-- A message's bytes as the pages have always summed them.
CREATE TRIGGER email_totals_after_insert AFTER INSERT ON emails
BEGIN
    INSERT INTO email_totals (account_id)
        SELECT NEW.account_id
         WHERE NOT EXISTS (SELECT 1 FROM email_totals WHERE account_id IS NEW.account_id);
    UPDATE email_totals
       SET email_count = email_count + 1,
           archive_bytes = archive_bytes + COALESCE(NEW.size_bytes, LENGTH(NEW.raw_eml), 0)
     WHERE account_id IS NEW.account_id;
END;

CREATE TRIGGER email_totals_after_delete AFTER DELETE ON emails
BEGIN
    UPDATE email_totals
       SET email_count = email_count - 1,
           archive_bytes = archive_bytes - COALESCE(OLD.size_bytes, LENGTH(OLD.raw_eml), 0)
     WHERE account_id IS OLD.account_id;
END;

CREATE TRIGGER email_totals_after_update AFTER UPDATE OF account_id, size_bytes, raw_eml ON emails
BEGIN
    UPDATE email_totals
       SET email_count = email_count - 1,
           archive_bytes = archive_bytes - COALESCE(OLD.size_bytes, LENGTH(OLD.raw_eml), 0)
     WHERE account_id IS OLD.account_id;
    INSERT INTO email_totals (account_id)
        SELECT NEW.account_id
         WHERE NOT EXISTS (SELECT 1 FROM email_totals WHERE account_id IS NEW.account_id);
    UPDATE email_totals
       SET email_count = email_count + 1,
           archive_bytes = archive_bytes + COALESCE(NEW.size_bytes, LENGTH(NEW.raw_eml), 0)
     WHERE account_id IS NEW.account_id;
END;

-- An account's row goes with the account (its messages are gone by then or go in the same
-- statement, and their deletion finds no row left to update).
CREATE TRIGGER email_totals_after_account_delete AFTER DELETE ON accounts
BEGIN
    DELETE FROM email_totals WHERE account_id = OLD.id;
END;

-- The totals of an existing archive: one pass over the messages, at this upgrade only.
INSERT INTO email_totals (account_id, email_count, archive_bytes)
    SELECT account_id, COUNT(*), SUM(COALESCE(size_bytes, LENGTH(raw_eml), 0))
      FROM emails
     GROUP BY account_id;
