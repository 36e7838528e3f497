-- A full-text search joins each match to its message for the subject test, the account, the
-- date and the attachment flag. Reading those from the message rows means a page of the large
-- rows (they carry the raw message) per match; this index holds them and is read instead.
CREATE INDEX idx_emails_search_columns ON emails (id, account_id, date_sent, has_attachments, subject);
