// Importing Outlook data files (PST, OST) into the archive. Each folder that holds messages is
// read in store order; each message is rebuilt as RFC 822 bytes and stored through
// `_store_single_email`, so PST messages are de-duplicated, indexed and shown like IMAP ones.
// The file stands in the archive as an account row of its own, the PST source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/ingest.hpp"
#include "app/services/jobs.hpp"
#include "platform/event.hpp"
#include "platform/mime.hpp"
#include "platform/pff.hpp"
#include "platform/sqlite.hpp"

namespace bh::pst_import {

using ingest::ImportStats;
using jobs::ProgressCallback;

// --- Import -------------------------------------------------------------------------------------

// Messages stored between two commits within a folder (one batch of the import driver); each
// folder ends with a commit too.
inline constexpr int COMMIT_EVERY = 25;

// Imports every folder that holds messages and returns the statistics. `pst_path` may begin
// with "~". Throws std::runtime_error with a German text when the file is missing, is no
// Outlook data file (.pst or .ost), cannot be opened or its folders cannot be walked; a PST
// source that such a failure leaves empty goes again (one with messages stays). A message that
// cannot be read or converted is logged, counted under errors and skipped; an item that is no
// mail (a contact, an appointment, see _is_mail_class) is logged and counted under skipped.
// `cancel_event` is tested before each folder and message: a cancel commits what was stored and
// returns at once, without recording the last sync.
ImportStats import_pst_file(std::string_view pst_path,
                            const ProgressCallback& progress_callback = {},
                            const Event* cancel_event = nullptr);

// "pst:" and 16 hex digits of the SHA-1 of the resolved path.
using PstSource = ingest::FileSource;

// Finds the PST source of the file at `path` (as the user gave it, "~" expanded) by its
// resolved absolute path, updating its name and path, or creates it. The caller commits.
PstSource _ensure_pst_account(sql::Connection& db, const std::filesystem::path& path);

struct MessageFolder {
    pff::Item folder;
    std::string path;  // the folder path the messages are stored under
    int message_count = 0;
};

// The folders below and including `folder` that hold messages, depth-first in store order,
// each with its folder path ("Posteingang / Projekte"; "PST Root" when no name remains).
std::vector<MessageFolder> _iter_message_folders(pff::Item folder,
                                                 const std::vector<std::string>& ancestors);

// The name a folder contributes to folder paths: trimmed; empty when absent, unreadable or the
// "Top of Personal Folders" of a store.
std::string _safe_folder_name(const pff::Item& folder);

// Whether an item of this message class (PR_MESSAGE_CLASS) is mail: notes (IPM.Note and its
// kinds), reports (REPORT.…), and the meeting and task requests and answers that travel as mail
// (IPM.Schedule.Meeting.…, IPM.TaskRequest.…), without regard to case. Calendar items, contacts,
// tasks, notes, journal entries, posts and free/busy data are not. An item whose class is
// absent or empty counts as mail: nothing is left out on a guess.
bool _is_mail_class(std::optional<std::string_view> message_class);

// The item's message class; nullopt when it has none or it cannot be read.
std::optional<std::string> _message_class(const pff::Item& item);

// Whether the file name's last extension marks an Outlook data file (.pst or .ost, any case).
bool _is_outlook_data_file(const std::filesystem::path& path);

// --- Conversion of one message ------------------------------------------------------------------

// A PST message as RFC 822 bytes (CRLF line ends): the header fields of its transport headers
// (subject, sender, send time, recipients and message ids from its properties where those
// lack them), its text and HTML bodies (text made from the HTML when only HTML is stored) and
// its attachments (attached messages as message/rfc822). Unreadable properties count as empty
// and are reported through the field-warning throttle; throws only when the message cannot be
// built at all.
std::string _message_to_eml_bytes(const pff::Item& message);

// A Date value in the canonical form "Tue, 01 Jul 2003 10:52:37 +0200": with the source's zone
// when it names one that the date parser knows (comments such as "(CEST)" after it aside), and
// "-0000" with the clock time as written when it has none, has "-0000" or names an unknown
// one; nullopt when it does not parse as a date.
std::optional<std::string> _canonical_date(std::string_view value);

// The first `name` header of the block, trimmed; empty when there is no block or no header.
std::string _header_value(const std::optional<mime::Message>& block, const char* name);

// Line breaks to spaces, runs of white space to one space, ends trimmed.
std::string _clean_header_value(std::string_view text);

// The HTML with "<br>", "<br/>" and "<br />" as line feeds, cut after 10000 characters.
std::string _html_fallback_text(std::string_view html);

// Property bytes as text: UTF-8 when they are valid UTF-8, else through the message's
// Windows code page when it declares one, else UTF-16LE when they are valid as such, else
// Latin-1. Absent gives empty text.
std::string _coerce_text(const std::optional<std::string>& value, int codepage = 0);

// A message property read defensively: `transport_headers`, `subject`, `sender_name`,
// `plain_text_body`, `html_body`; empty text when absent or unreadable (reported).
std::string _safe_message_text(const pff::Item& message, std::string_view field);

// `number_of_attachments`, 0 when absent or unreadable (reported).
std::int64_t _safe_message_int(const pff::Item& message, std::string_view field);

// Counts one failure to read `field`; logs it the first three times, then one notice that
// further warnings for it are suppressed, then nothing.
void _log_field_warning(std::string_view field, const char* log_template, std::string_view failure);

// An attachment's data: exactly its stated size; nullopt when the size is 0 or reading fails.
std::optional<std::string> _read_attachment_bytes(const pff::Item& attachment);

// The attachment's file name: its long file name, else the first text among its properties
// that looks like a file name; "attachment-{index + 1}.bin" when there is none.
std::string _guess_attachment_filename(const pff::Item& attachment, int index);

// Failures to read each property, for the lifetime of the process. Only the thread that reads
// an import's messages uses them (imports never overlap, and one folder's reading ends before
// the next one's begins).
extern std::map<std::string, int, std::less<>> _FIELD_WARNING_COUNTS;

}  // namespace bh::pst_import
