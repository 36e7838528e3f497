// Importing mail files from the disk into the archive: one mbox file (a Google Takeout export, a
// Thunderbird folder), one .eml file, or a folder that is walked for both (a Thunderbird profile,
// a tree of saved .eml files). Every message goes through the message store with CRLF line ends,
// so a message that also came over IMAP is recognised as the same one, and a second import of
// the same files stores nothing new. The file or folder stands in the archive as an account row
// of its own (source type "mbox").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/ingest.hpp"
#include "app/services/jobs.hpp"
#include "platform/event.hpp"
#include "platform/mime.hpp"

namespace bh::mbox_import {

using ingest::ImportStats;
using jobs::ProgressCallback;

// Messages stored between two commits; each file ends with a commit too.
inline constexpr int COMMIT_EVERY = 25;

// What a path that the user gave names; a file named *.eml is one message, whatever its first
// line.
enum class SourceKind { missing, folder, mbox_file, eml_file, other };

SourceKind _source_kind(const std::filesystem::path& path);

// Imports the mbox file, .eml file or folder at `path_text` (a leading "~" is expanded) and
// returns the statistics. Throws std::runtime_error with a German text when nothing is there,
// when it is neither, when a single file cannot be read, or when a folder holds no mail files;
// a source row that such a failure leaves empty goes again. A message that cannot be stored, a file
// of a folder that cannot be read and a message too large to hold are logged, counted under errors
// and passed over. `cancel_event` is tested before each file and each message: a cancel commits
// what was stored and returns at once, without recording the last sync.
ImportStats import_mbox_path(std::string_view path_text,
                             const ProgressCallback& progress_callback = {},
                             const Event* cancel_event = nullptr);

struct MailFile {
    std::filesystem::path path;
    std::string folder;  // the archive folder of its messages, unless a Gmail label says another
    bool is_mbox = false;
    std::uint64_t size = 0;
};

// The mail files below `root`, in path order: .eml files, each one message whatever its first
// line (some programs save an mbox envelope line with it), and other files that begin like an
// mbox file; Thunderbird's .msf index files and everything else are passed over.
std::vector<MailFile> _find_mail_files(const std::filesystem::path& root);

// The folder of a file's messages below the chosen folder `root`: the path below it with
// Thunderbird's ".sbd" subfolders as parents, joined with " / " ("Inbox / Projekte"). A
// profile's "Mail" and "ImapMail" folders are left out, and so is ".mbox" at the end of a name
// (with an Apple Mail export's inner "mbox" file). An .eml file stands for the folder it lies
// in; one directly in `root` for `root` itself.
std::string _folder_of_file(const std::filesystem::path& root, const std::filesystem::path& file,
                            bool is_mbox);

// The folder that the X-Gmail-Labels header of a Google Takeout message names: its first
// label that is a folder, system labels under their German names ("Inbox" → "Posteingang",
// "Sent" → "Gesendet", …); nullopt without the header or a folder label.
std::optional<std::string> _gmail_folder(const mime::Message& message);

}  // namespace bh::mbox_import
