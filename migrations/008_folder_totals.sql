-- The folders of each account and their number of messages, for the search's folder choice, kept
-- in step with `emails` by the triggers below like `email_totals`: listing them from the
-- messages would read every message on each render. A folder is `folder_path`; NULL stands for
-- messages without an account or without a folder. A row whose count falls to 0 stays (and is
-- not offered).

CREATE TABLE folder_totals (
    account_id  INTEGER,
    folder      TEXT,
    email_count INTEGER NOT NULL DEFAULT 0,
    UNIQUE (account_id, folder)
);

CREATE TRIGGER folder_totals_after_insert AFTER INSERT ON emails
BEGIN
    INSERT INTO folder_totals (account_id, folder)
        SELECT NEW.account_id, NEW.folder_path
         WHERE NOT EXISTS (SELECT 1 FROM folder_totals
                            WHERE account_id IS NEW.account_id AND folder IS NEW.folder_path);
    UPDATE folder_totals SET email_count = email_count + 1
     WHERE account_id IS NEW.account_id AND folder IS NEW.folder_path;
END;

CREATE TRIGGER folder_totals_after_delete AFTER DELETE ON emails
BEGIN
    UPDATE folder_totals SET email_count = email_count - 1
     WHERE account_id IS OLD.account_id AND folder IS OLD.folder_path;
END;

CREATE TRIGGER folder_totals_after_update AFTER UPDATE OF account_id, folder_path ON emails
BEGIN
    UPDATE folder_totals SET email_count = email_count - 1
     WHERE account_id IS OLD.account_id AND folder IS OLD.folder_path;
    INSERT INTO folder_totals (account_id, folder)
        SELECT NEW.account_id, NEW.folder_path
         WHERE NOT EXISTS (SELECT 1 FROM folder_totals
                            WHERE account_id IS NEW.account_id AND folder IS NEW.folder_path);
    UPDATE folder_totals SET email_count = email_count + 1
     WHERE account_id IS NEW.account_id AND folder IS NEW.folder_path;
END;

CREATE TRIGGER folder_totals_after_account_delete AFTER DELETE ON accounts
BEGIN
    DELETE FROM folder_totals WHERE account_id = OLD.id;
END;

-- A search limited to one folder tests each match's folder; the index that full-text matches are
-- joined through holds it too, so that the large message rows are not read for that test.
DROP INDEX idx_emails_search_columns;
CREATE INDEX idx_emails_search_columns
    ON emails (id, account_id, date_sent, has_attachments, subject, folder_path);

-- The folders of an existing archive, read from that index.
INSERT INTO folder_totals (account_id, folder, email_count)
    SELECT account_id, folder_path, COUNT(*)
      FROM emails INDEXED BY idx_emails_search_columns
     GROUP BY account_id, folder_path;
