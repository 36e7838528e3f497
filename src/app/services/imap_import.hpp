// Copying mailboxes into the archive. Every message, from IMAP or PST, enters the archive
// through `_store_single_email`; the IMAP engine below copies a whole mailbox read-only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/indexing.hpp"
#include "platform/event.hpp"
#include "platform/imap.hpp"
#include "platform/mime.hpp"
#include "platform/sqlite.hpp"

namespace bh::imap_import {

// Counters of one import job. `_store_single_email` adds 1 to exactly one of imported, skipped
// and errors per message; `total` belongs to the engines.
struct ImportStats {
    std::int64_t imported = 0;
    std::int64_t skipped = 0;
    std::int64_t errors = 0;
    std::int64_t total = 0;
    // Folders that failed part-way or could not be opened at all, as listed; not a counter,
    // and not part of `to_json`.
    std::vector<std::string> skipped_folders;
};

nlohmann::ordered_json to_json(const ImportStats& stats);

// --- Storing one message ---------------------------------------------------------------------

// Parses `raw_bytes`, derives the archived fields and inserts the `emails` row unless the
// account holds an equal message (same dedupe hash) already; a new row gets its attachments and
// its index row. Works inside the caller's connection and transaction, never commits, never
// throws: a failure is logged ("Fehler beim Parsen einer Mail: …") and counted under errors.
// When the attachments or the index row of a new row fail, they are not written (the
// attachments all or none); the row stays and the next start's index preparation completes it.
// An engine that stores a batch keeps one MessageStore for it instead.
void _store_single_email(sql::Connection& db, std::int64_t account_id, std::string_view folder,
                         std::string_view raw_bytes, ImportStats& stats);

// Every field of the `emails` row that the bytes determine.
struct MessageFields {
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::string subject;
    std::string subject_normalized;
    std::string sender;
    std::string recipients = "[]";
    std::string date_raw;
    std::optional<std::string> date_sent;
    std::string body_text;
    std::string body_html;
    bool has_attachments = false;
    std::string dedupe_hash;
};

// A message parsed and its fields derived: the larger part of storing it, and one that needs no
// database, so an engine can prepare the next messages on another thread while it stores these.
struct PreparedMessage {
    // On the heap, so that moving the prepared message keeps `message`'s view of the bytes.
    std::unique_ptr<const std::string> raw;
    std::optional<mime::Message> message;  // nullopt: no header block, all of it is body
    MessageFields fields;
    std::optional<std::string> failure;  // why the bytes could not be prepared
};

PreparedMessage prepare_message(std::string raw) noexcept;

// Stores the messages of one batch on one connection, compiling each statement once, and lets
// the connection's write-ahead log grow to 40 MB between checkpoints. The store must not
// outlive the connection; `_store_single_email` is one message through a new store.
class MessageStore {
  public:
    explicit MessageStore(sql::Connection& db);
    // `_store_single_email` for one message.
    void store(std::int64_t account_id, std::string_view folder, std::string_view raw_bytes,
               ImportStats& stats);
    // The same for a message prepared beforehand.
    void store(std::int64_t account_id, std::string_view folder, const PreparedMessage& prepared,
               ImportStats& stats);

  private:
    std::optional<std::int64_t> insert(std::int64_t account_id, std::string_view folder,
                                       std::string_view raw, const MessageFields& fields);

    sql::Connection& db_;
    std::optional<sql::Statement> insert_;
    indexing::IndexWriter index_;
};

// Subject or From text: RFC 2047 words decoded, pieces joined with one space, trimmed.
std::string _decode_header(std::optional<std::string_view> raw);

// A Date value as "YYYY-MM-DDTHH:MM:SS" in UTC; nullopt when absent or unreadable. Values
// without a zone, with -0000 or with an unknown zone name are local time.
std::optional<std::string> _parse_date(std::optional<std::string_view> raw);

// (plain-text body, HTML body): the first non-empty text/plain and text/html parts that are
// not attachments.
std::pair<std::string, std::string> _extract_body(const mime::Message& message);

// Whether some part of a multipart message declares itself an attachment.
bool _has_attachments(const mime::Message& message);

// SHA-256 hex of "message_id|sender|date_raw|sha256hex(body_text)".
std::string _compute_dedupe_hash(std::string_view message_id, std::string_view sender,
                                 std::string_view date_raw, std::string_view body_text);

// To and Cc together as a JSON array of "Name <address>" or bare addresses; "[]" when the
// list cannot be taken apart cleanly.
std::string _recipient_list(std::optional<std::string_view> to, std::optional<std::string_view> cc);

// --- Copying an IMAP mailbox -----------------------------------------------------------------
//
// The conversation with the server is fixed: CAPABILITY once after the greeting, LOGIN, one
// LIST "" *, and per folder EXAMINE (never SELECT), one sequence-number SEARCH and FETCH RFC822
// of FETCH_BATCH messages at a time, then LOGOUT. Nothing on the server is stored, flagged,
// copied, moved or deleted, and no UID command is sent. While one batch is being stored, the
// next ones are fetched on a thread of their own (at most two batches ahead), so the network
// and the database never wait for each other.

// Messages asked for in one FETCH; also the size of one database transaction.
inline constexpr int FETCH_BATCH = 10;

inline constexpr std::array<std::string_view, 12> _MONTHS_EN = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Time limit for connecting and for every later read or write on the connection.
inline constexpr std::chrono::milliseconds IMAP_TIMEOUT{30000};

// Receives one progress event at a time, on the job thread: {"stats": {...}, "current": {...}}
// with the keys of `current` in a fixed order and always a "phase".
using ProgressCallback = std::function<void(const nlohmann::ordered_json&)>;

// Copies every archivable folder of the mailbox (all but \Junk, \Trash and \Drafts) into the
// archive and returns the statistics. Batches are committed one by one, so whatever was
// committed stays when the import is cancelled or fails later. Throws std::runtime_error with
// the German login message (the underlying imap::Error nested as its cause) when connecting or
// logging in fails; throws std::runtime_error with a German message (the cause nested) when
// LIST breaks the exchange, and throws when recording the last sync fails.
// A failing folder is logged as a warning, skipped and named in `skipped_folders`. `cancel_event`
// is tested before each folder, batch and message. `keep_on_server` has no effect: the server is
// never changed. `timeout` exists for tests.
ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, std::string_view imap_host,
                           long long imap_port, std::string_view imap_user,
                           std::string_view imap_pass, bool keep_on_server = true,
                           const ProgressCallback& progress_callback = {},
                           const Event* cancel_event = nullptr,
                           std::optional<std::chrono::year_month_day> cutoff_date = std::nullopt,
                           std::chrono::milliseconds timeout = IMAP_TIMEOUT);

// Copies one folder: EXAMINE, SEARCH, then the batches. Returns early for a folder that the
// server refuses to open (NO, as for a \Noselect folder), an empty folder and a cancel; throws
// for a failure that ends the folder (a broken exchange, a name that cannot be sent or that the
// server calls malformed).
void _import_folder(imap::Client& imap, const std::string& folder, int folder_index,
                    int folder_count, std::int64_t account_id, std::string_view account_label,
                    std::string_view account_email, ImportStats& stats,
                    const ProgressCallback& progress_callback, const Event* cancel_event,
                    std::optional<std::chrono::year_month_day> cutoff_date);

// The folder names of a LIST reply, in reply order and exactly as the server wrote them
// (modified UTF-7 stays encoded, a quoted name keeps its escapes), without the \Junk, \Trash
// and \Drafts folders; ["INBOX"] when none remain. Names that came as literals are read too
// and take the same form, their " and \ escaped, so that every name goes back to the server
// as the quoted string it stands for.
std::vector<std::string> _parse_folders(const std::vector<imap::ListEntry>& entries);

// "05-Mar-2024": the date form of IMAP's SEARCH.
std::string _imap_date_str(std::chrono::year_month_day date);

// Sets the account's last_sync to the database's current UTC time, on a connection of its own.
void _update_last_sync(std::int64_t account_id);

}  // namespace bh::imap_import
