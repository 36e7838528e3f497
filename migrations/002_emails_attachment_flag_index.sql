-- The start-up index preparation reads every message's id and attachment flag. With both in an
-- index, that pass reads the index alone and never the message rows with their raw bytes.
CREATE INDEX idx_emails_has_attachments ON emails (has_attachments);
