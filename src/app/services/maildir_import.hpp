// Importing a Maildir from the disk (a local Dovecot or mbsync mailbox) into the archive,
// read-only: the message files in each folder's cur/ and new/ are read and never renamed, moved
// or flagged. The folders are the Maildir itself (the inbox) and its Maildir++ sub-folders
// (".Sent", ".Archiv.2023"). Every message goes through the message store with CRLF line ends,
// so a message that also came over IMAP is recognised as the same one, and a second import
// stores nothing new. The Maildir stands in the archive as an account row of its own (source
// type "maildir").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/ingest.hpp"
#include "app/services/jobs.hpp"
#include "platform/event.hpp"

namespace bh::maildir_import {

using ingest::ImportStats;
using jobs::ProgressCallback;

// Messages stored between two commits; each folder ends with a commit too.
inline constexpr int COMMIT_EVERY = 25;

// The archive folder of the Maildir's own messages.
inline constexpr std::string_view INBOX_FOLDER = "INBOX";

// Whether `path` is a Maildir: a folder that holds the folders cur/ and new/.
bool _is_maildir(const std::filesystem::path& path);

struct MaildirFolder {
    std::string name;                          // the archive folder of its messages
    std::vector<std::filesystem::path> files;  // its message files, by name
};

// The folders of the Maildir at `root` that hold messages: the inbox first, then each
// sub-folder whose name begins with "." and that is a Maildir itself, in name order, named by
// its name without the dot, "." between levels turned into " / " and IMAP's modified UTF-7
// decoded (".Archiv.Entw&APw-rfe" → "Archiv / Entwürfe"). A folder's message files are the
// regular files of its cur/ and new/ (not tmp/, where a delivery is still being written), in
// name order; names beginning with "." are passed over.
std::vector<MaildirFolder> _maildir_folders(const std::filesystem::path& root);

// Imports the Maildir at `path_text` (a leading "~" is expanded) and returns the statistics.
// Throws std::runtime_error with a German text when the path is no Maildir; a source row that a
// failure leaves empty goes again. A message file that cannot be read, and one too large to
// hold, is logged, counted under errors and passed over. `cancel_event` is tested before each
// folder, batch and message: a cancel commits what was stored and returns at once, without
// recording the last sync.
ImportStats import_maildir(std::string_view path_text,
                           const ProgressCallback& progress_callback = {},
                           const Event* cancel_event = nullptr);

}  // namespace bh::maildir_import
