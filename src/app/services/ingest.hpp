// Storing messages in the archive. Every message, from IMAP or PST, enters the archive through
// `_store_single_email` (or a MessageStore for a batch): the bytes are parsed, the archived
// fields derived, and a new row gets its attachments and its index row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/indexing.hpp"
#include "platform/mime.hpp"
#include "platform/sqlite.hpp"

namespace bh::ingest {

// What storing one message did.
struct StoreOutcome {
    enum class Kind { stored, duplicate, failed };
    Kind kind = Kind::stored;
    std::string reason;  // failed: why (logged already)
    // failed because the archive's disk refused the write: the German text for the user.
    // Every later message would fail the same way.
    std::optional<std::string> disk_refused;
};

// Counters of one import job. Each stored message adds 1 to exactly one of imported, skipped
// and errors (see count); `total` belongs to the engines.
struct ImportStats {
    std::int64_t imported = 0;
    std::int64_t skipped = 0;
    std::int64_t errors = 0;
    std::int64_t total = 0;
    // Folders that failed part-way or could not be opened at all, as listed; not a counter,
    // and not part of `to_json`.
    std::vector<std::string> skipped_folders;

    // Adds 1 to imported (stored), skipped (duplicate) or errors (failed).
    void count(const StoreOutcome& outcome);
};

nlohmann::ordered_json to_json(const ImportStats& stats);

// The archive's disk refused a write: it is full, read-only or failing. Every later message
// would fail the same way, so storing stops; what() is the German text for the user.
class StorageFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The German text for a failure that came from the archive's disk (a StorageFailure, SQLite's
// full, read-only and I/O errors, ENOSPC, EDQUOT, EROFS, EIO), or nullopt for any other failure.
std::optional<std::string> storage_failure_message(const std::exception& failure);

// Parses `raw_bytes`, derives the archived fields and inserts the `emails` row unless the
// account holds an equal message already: one with the same dedupe hash, and, for a message
// without a Message-ID, the same subject, recipients and body too (see _content_digest); a new
// row gets its attachments and its index row. Works inside the caller's connection and transaction
// and never commits. A failure is logged ("Fehler beim Parsen einer Mail: …") and counted under
// errors; only when the disk refuses the write does it then throw a StorageFailure, and the caller
// must stop. When the attachments or the index row of a new row fail, they are not written (the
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
// the connection's write-ahead log grow to 40 MB between checkpoints. An engine that stores a run
// of batches, each on a connection of its own, hands every batch's store the run's
// `written_words`, so that the word table is written once per word and run. The store must not
// outlive the connection; `_store_single_email` is one message through a new store.
class MessageStore {
  public:
    explicit MessageStore(sql::Connection& db, search::WrittenWords written_words = {});
    // Stores a message prepared beforehand as `_store_single_email` does, and says what
    // happened instead of counting it; a failure is logged and never thrown.
    [[nodiscard]] StoreOutcome store(std::int64_t account_id, std::string_view folder,
                                     const PreparedMessage& prepared);

  private:
    std::optional<std::int64_t> insert(std::int64_t account_id, std::string_view folder,
                                       std::string_view raw, const MessageFields& fields,
                                       const std::string& dedupe_hash);
    std::optional<std::int64_t> insert_unless_alike(std::int64_t account_id,
                                                    std::string_view folder,
                                                    const PreparedMessage& prepared);

    sql::Connection& db_;
    std::optional<sql::Statement> insert_;
    std::optional<sql::Statement> select_stored_;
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

// What tells a message apart beyond its dedupe hash: the SHA-256 hex over the digests of its
// subject, its recipient list and its body (the bytes after the header block, all of them
// without one). Without a Message-ID, the dedupe hash alone cannot tell apart two messages from
// one sender in one second with the same text (two scans from one device, a mail merge of
// invoices, alerts that differ only in their subject): a message whose hash the account holds
// but whose digest differs from the stored one's is stored under the widened hash, the SHA-256
// hex of "dedupe_hash|digest", which a later copy of it meets. Copies that differ only in
// transport headers (Received, Delivered-To, a mail program's status) are the same message.
std::string _content_digest(std::string_view subject, std::string_view recipients,
                            std::string_view raw);

// To and Cc together as a JSON array of "Name <address>" or bare addresses; "[]" when the
// list cannot be taken apart cleanly.
std::string _recipient_list(std::optional<std::string_view> to, std::optional<std::string_view> cc);

// An account row that stands for a file or folder imported from the disk (a PST file, an mbox
// file, a folder of mail files).
struct FileSource {
    std::int64_t id = 0;
    std::string display_name;
    std::string email;  // "<source_type>:" and 16 hex digits of the SHA-1 of the resolved path
};

// Finds the `source_type` row of the file or folder at `path` (as the user gave it, "~"
// expanded) by its resolved absolute path, updating its name and path, or creates it. The
// caller commits.
FileSource ensure_file_source(sql::Connection& db, const std::filesystem::path& path,
                              std::string_view source_type, std::string display_name);

// Runs `import` into the file source and returns its statistics. When it throws, the source
// goes as well if it holds no message and no import of it ever finished — a file that could not
// be read leaves no empty source behind; a new import creates it again — and the failure passes
// on. A source with messages stays, for a later import to complete.
ImportStats import_into_file_source(const FileSource& source,
                                    const std::function<ImportStats()>& import);

// Sets the account's last_sync to the database's current UTC time, on a connection of its own.
void _update_last_sync(std::int64_t account_id);

}  // namespace bh::ingest
