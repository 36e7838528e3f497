-- A folder's messages are listed a page at a time in one of four orders (date, sender, subject,
-- size), and the whole archive or an account as the merge of its folders' lists. Each order has
-- its index here, so that a page reads as many index entries as it shows and never every
-- message of a folder. The sort keys are expressions, so that a message without a date, sender,
-- subject or size has a key that compares like any other (the list's pages continue after the
-- key of their last message). A message's size is its stored bytes, as the totals count them.
CREATE INDEX idx_emails_folder_date
    ON emails (account_id, folder_path, COALESCE(date_sent, ''));
CREATE INDEX idx_emails_folder_sender
    ON emails (account_id, folder_path, COALESCE(sender, '') COLLATE NOCASE);
CREATE INDEX idx_emails_folder_subject
    ON emails (account_id, folder_path, COALESCE(subject_normalized, ''));
CREATE INDEX idx_emails_folder_size
    ON emails (account_id, folder_path, COALESCE(size_bytes, length(raw_eml), 0));
