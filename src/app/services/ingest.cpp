/*
 * Turns raw message bytes into archive rows. prepare_message parses the bytes and derives the
 * fields without throwing, and MessageStore::store inserts the email row, its attachments and its
 * index row, reporting stored, duplicate or failed. A duplicate shows up as an insert that a
 * constraint ignores; a message without a Message-ID gets a second, content-based comparison.
 * storage_failure_message maps a failure to a user message when the disk refused the write, and
 * callers turn that into StorageFailure. File sources get an account row keyed by a digest of the
 * resolved path, and that row is deleted when an import fails before anything lands in it.
 */
#include "app/services/ingest.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "app/database.hpp"
#include "platform/charset.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/mail_date.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::ingest {

namespace {

constexpr log::Logger LOG("ingest");

// %s receives the exception text.
constexpr const char* MSG_STORE_FAILED = "Fehler beim Parsen einer Mail: %s";
constexpr const char* MSG_EMPTY_SOURCE_KEPT =
    "Leere Quelle %lld nach Importfehler nicht entfernt: %s";

constexpr std::string_view DISK_FULL_MESSAGE =
    "Auf dem Datenträger des Archivs ist kein Speicherplatz mehr frei. Bitte schaffen Sie Platz "
    "und versuchen Sie es dann noch einmal; was bis dahin gesichert war, bleibt erhalten.";
constexpr std::string_view READ_ONLY_MESSAGE =
    "Der Datenträger des Archivs ist schreibgeschützt, daher kann nichts mehr gespeichert werden. "
    "Bitte prüfen Sie den Datenträger und versuchen Sie es dann noch einmal.";
constexpr std::string_view WRITE_FAILED_MESSAGE =
    "Das Archiv konnte nicht auf den Datenträger geschrieben werden. Bitte prüfen Sie den "
    "Datenträger und versuchen Sie es dann noch einmal.";

// Hex digits of the path's SHA-1 kept in a file source's key, which reads source_type, ":", then
// these 16 digits.
constexpr size_t SOURCE_ID_DIGITS = 16;

// ENOSPC and EDQUOT both mean the disk is full for this archive. Any other errno gives nullopt,
// which means the failure is not a refusal by the disk.
std::optional<std::string> message_for_errno(int number) {
    switch (number) {
        case ENOSPC:
        case EDQUOT:
            return std::string(DISK_FULL_MESSAGE);
        case EROFS:
            return std::string(READ_ONLY_MESSAGE);
        case EIO:
            return std::string(WRITE_FAILED_MESSAGE);
    }
    return std::nullopt;
}

}  // namespace

// Each outcome adds 1 to exactly one counter; total is not touched here.
void ImportStats::count(const StoreOutcome& outcome) {
    switch (outcome.kind) {
        case StoreOutcome::Kind::stored:
            ++imported;
            return;
        case StoreOutcome::Kind::duplicate:
            ++skipped;
            return;
        case StoreOutcome::Kind::failed:
            ++errors;
            return;
    }
}

nlohmann::ordered_json to_json(const ImportStats& stats) {
    return {{"imported", stats.imported},
            {"skipped", stats.skipped},
            {"errors", stats.errors},
            {"total", stats.total}};
}

// --- Storing one message ---------------------------------------------------------------------

std::string _decode_header(std::optional<std::string_view> raw) {
    // Joins decoded words with a space, unlike indexing's decode_mime_header.
    if (!raw || raw->empty()) return {};
    return mime::decode_header(*raw, mime::Joining::space);
}

// Absent or empty gives nullopt without parsing; otherwise the result is whatever to_utc_text
// returns.
std::optional<std::string> _parse_date(std::optional<std::string_view> raw) {
    if (!raw || raw->empty()) return std::nullopt;
    return mail_date::to_utc_text(*raw);
}

// Bodies and the attachment flag --------------------------------------------------------------

namespace {

bool declares_attachment(mime::Part part) {
    auto disposition = part.raw_header("Content-Disposition");
    // The raw header is lower-cased and searched, so the word anywhere in its value, in any case,
    // marks the part.
    return disposition && str::lower_ascii(*disposition).find("attachment") != std::string::npos;
}

std::string part_text(mime::Part part, std::string_view bytes) {
    // A part without a charset parameter passes "" to to_utf8.
    return charset::to_utf8(bytes, part.content_type_param("charset").value_or(""));
}

}  // namespace

std::pair<std::string, std::string> _extract_body(const mime::Message& message) {
    std::string text, html;
    mime::Part top = message.body();
    if (!top) return {text, html};

    // In a single-part message, only a leaf with non-empty decoded content gives a body: text/html
    // goes to html and any other type to text.
    if (!top.is_container()) {
        if (!top.is_leaf()) return {text, html};
        std::string bytes = top.decoded_content();
        if (bytes.empty()) return {text, html};
        (top.media_type() == "text/html" ? html : text) = part_text(top, bytes);
        return {text, html};
    }

    // In walk order, the first text/plain and the first text/html leaf that do not declare an
    // attachment are taken; the loop stops once both are filled.
    for (mime::Part part : mime::walk(top)) {
        if (!text.empty() && !html.empty()) break;
        if (!part.is_leaf() || declares_attachment(part)) continue;
        const std::string type = part.media_type();
        std::string* target = type == "text/plain" && text.empty()  ? &text
                              : type == "text/html" && html.empty() ? &html
                                                                    : nullptr;
        if (target) *target = part_text(part, part.decoded_content());
    }
    return {text, html};
}

// Only parts under a container are looked at, so a single-part message is never flagged.
bool _has_attachments(const mime::Message& message) {
    mime::Part top = message.body();
    if (!top || !top.is_container()) return false;
    for (mime::Part part : mime::walk(top)) {
        if (declares_attachment(part)) return true;
    }
    return false;
}

std::string _compute_dedupe_hash(std::string_view message_id, std::string_view sender,
                                 std::string_view date_raw, std::string_view body_text) {
    std::string joined;
    // The reserve covers three "|" separators plus the 64 hex digits of the body digest: 3 + 64 =
    // 67.
    joined.reserve(message_id.size() + sender.size() + date_raw.size() + 67);
    joined.append(message_id).append("|").append(sender).append("|").append(date_raw);
    joined.append("|").append(digest::sha256_hex(body_text));
    return digest::sha256_hex(joined);
}

namespace {

// The bytes after the first empty line; all of them when there is none.
std::string_view body_bytes(std::string_view raw) {
    // Looks for a "\n" followed by "\n" or by "\r\n", so both LF and CRLF headers end at the blank
    // line. In "A: b\r\n\r\nbody" the '\n' at offset 5 is followed by "\r\n", and "body" is
    // returned.
    for (size_t end = raw.find('\n'); end != std::string_view::npos;
         end = raw.find('\n', end + 1)) {
        size_t next = end + 1;
        if (next < raw.size() && raw[next] == '\r') ++next;
        if (next < raw.size() && raw[next] == '\n') return raw.substr(next + 1);
    }
    return raw;
}

}  // namespace

std::string _content_digest(std::string_view subject, std::string_view recipients,
                            std::string_view raw) {
    // Each piece by its own digest: pieces of one length cannot run into one another.
    digest::Sha256 content;
    // Each piece's digest is 64 hex characters, so the piece boundaries are fixed in what the
    // outer hasher sees.
    for (std::string_view piece : {subject, recipients, body_bytes(raw)}) {
        content.update(digest::sha256_hex(piece));
    }
    return content.hex();
}

// Recipients ---------------------------------------------------------------------------------

namespace {

std::string json_string(const std::string& text) {
    // Yields the text quoted and escaped as a JSON string, with invalid UTF-8 replaced instead of
    // throwing.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "Name <address>" or the bare address of each mailbox with an address, as a JSON array.
std::string recipient_json(const std::optional<std::vector<mime::Mailbox>>& mailboxes) {
    // Mailboxes without an address are dropped, and ", " goes only between items. An absent list
    // gives "[]"; name "Ann" with address "a@x" gives ["Ann <a@x>"].
    std::string json = "[";
    for (const auto& mailbox : mailboxes.value_or(std::vector<mime::Mailbox>())) {
        if (mailbox.address.empty()) continue;
        if (json.size() > 1) json += ", ";
        json += json_string(mailbox.name.empty() ? mailbox.address
                                                 : mailbox.name + " <" + mailbox.address + ">");
    }
    return json + "]";
}

}  // namespace

std::string _recipient_list(std::optional<std::string_view> to,
                            std::optional<std::string_view> cc) {
    // To and Cc are parsed as one list; an absent header counts as "".
    return recipient_json(mime::parse_address_list({to.value_or(""), cc.value_or("")}));
}

// Storing -------------------------------------------------------------------------------------

namespace {

// The text is made valid UTF-8 and trimmed. A header that is empty after trimming is stored as
// NULL, not as "".
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string text = charset::utf8_or_replacement(*raw);
    std::string_view trimmed = text::strip(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Without a Message-ID, the dedupe hash is built with an empty ID, so sender, Date and body text
// alone decide it.
MessageFields derive_fields(const std::optional<mime::Message>& message, std::string_view raw) {
    MessageFields fields;
    if (message) {
        fields.message_id = trimmed_or_null(message->header("Message-ID"));
        fields.in_reply_to = trimmed_or_null(message->header("In-Reply-To"));
        fields.references = trimmed_or_null(message->header("References"));
        fields.subject = message->decoded_header("Subject");
        fields.sender = message->decoded_header("From");
        if (auto date = message->header("Date"))
            fields.date_raw = charset::utf8_or_replacement(*date);
        fields.date_sent = message->date();
        fields.recipients = recipient_json(message->recipients());
        std::tie(fields.body_text, fields.body_html) = _extract_body(*message);
        fields.has_attachments = _has_attachments(*message);
    } else {
        // Bytes without a header block are all body, as plain text.
        fields.body_text = charset::utf8_or_replacement(raw);
    }
    // Runs for both branches, so an unparsed message gets an empty subject_normalized and a hash
    // over its body text alone.
    fields.subject_normalized = charset::to_lower(fields.subject);
    fields.dedupe_hash = _compute_dedupe_hash(fields.message_id.value_or(""), fields.sender,
                                              fields.date_raw, fields.body_text);
    return fields;
}

constexpr int STORE_CHECKPOINT_PAGES = 10000;

// The 17 placeholders follow the column list. OR IGNORE turns a constraint conflict into a silent
// no-op, which insert detects through changes().
constexpr const char* INSERT_EMAIL =
    "INSERT OR IGNORE INTO emails (account_id, message_id, in_reply_to, references_header,"
    " dedupe_hash, direction, folder_original, folder_path, subject, subject_normalized, sender,"
    " recipients, date_sent, body_text, body_html, has_attachments, raw_eml)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

MessageStore::MessageStore(sql::Connection& db, search::WrittenWords written_words)
    : db_(db), index_(db, std::move(written_words)) {
    // Storing writes about 20 pages per message, and each checkpoint of the write-ahead log
    // syncs the disk twice: checkpoint every 40 MB of log instead of every 4 MB.
    db_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(STORE_CHECKPOINT_PAGES));
}

std::optional<std::int64_t> MessageStore::insert(std::int64_t account_id, std::string_view folder,
                                                 std::string_view raw, const MessageFields& f,
                                                 const std::string& dedupe_hash) {
    // Compiled on first use and reused for every later message on this store.
    if (!insert_) insert_.emplace(db_.prepare(INSERT_EMAIL));
    insert_->reset();
    // dedupe_hash is a parameter so that insert_unless_alike can insert under a derived hash.
    // direction is always "inbound", and folder fills both folder columns.
    insert_->bind_all(account_id, f.message_id, f.in_reply_to, f.references, dedupe_hash, "inbound",
                      folder, folder, f.subject, f.subject_normalized, f.sender, f.recipients,
                      f.date_sent, f.body_text, f.body_html, f.has_attachments ? 1 : 0,
                      sql::BlobView{raw});
    insert_->step();
    // No change means the row was ignored as a duplicate, which gives nullopt.
    if (db_.changes() == 0) return std::nullopt;
    return db_.last_insert_rowid();
}

// The account holds a message without a Message-ID with the same sender, Date and text: this one
// is the same only when subject, recipients and body agree too.
std::optional<std::int64_t> MessageStore::insert_unless_alike(std::int64_t account_id,
                                                              std::string_view folder,
                                                              const PreparedMessage& prepared) {
    const MessageFields& fields = prepared.fields;
    // The digest of subject, recipients and the bytes after the header block.
    const std::string content = _content_digest(fields.subject, fields.recipients, *prepared.raw);
    if (!select_stored_) {
        select_stored_.emplace(
            db_.prepare("SELECT subject, recipients, raw_eml FROM emails"
                        " WHERE account_id = ? AND dedupe_hash = ?"));
    }
    select_stored_->reset();
    select_stored_->bind_all(account_id, fields.dedupe_hash);
    // Only the first row with the hash is compared. Equal content means the message is a
    // duplicate.
    if (select_stored_->step()) {
        const sql::Row stored = select_stored_->row();
        if (_content_digest(stored.text("subject"), stored.text("recipients"),
                            stored.text("raw_eml")) == content) {
            return std::nullopt;
        }
    }
    // A variant with other content is inserted under sha256(hash "|" content). When the same
    // variant arrives again, the plain insert is ignored, the first row's content differs, and
    // this insert hits the derived hash and is ignored too, so the variant counts as a duplicate.
    return insert(account_id, folder, *prepared.raw, fields,
                  digest::sha256_hex(fields.dedupe_hash + "|" + content));
}

// noexcept: every std::exception becomes failure text, which store reports later. The bytes sit
// behind a unique_ptr, so their address stays the same when the PreparedMessage is moved.
PreparedMessage prepare_message(std::string raw) noexcept {
    PreparedMessage prepared;
    try {
        prepared.raw = std::make_unique<const std::string>(std::move(raw));
        prepared.message = mime::Message::parse(*prepared.raw);
        prepared.fields = derive_fields(prepared.message, *prepared.raw);
    } catch (const std::exception& error) {
        prepared.failure = error.what();
    }
    return prepared;
}

StoreOutcome MessageStore::store(std::int64_t account_id, std::string_view folder,
                                 const PreparedMessage& prepared) {
    try {
        // A preparation failure runs through the same catch as a storing failure and is reported
        // as failed.
        if (prepared.failure) throw std::runtime_error(*prepared.failure);
        const MessageFields& fields = prepared.fields;
        auto email_id = insert(account_id, folder, *prepared.raw, fields, fields.dedupe_hash);
        // Only a message without a Message-ID gets the content comparison; for one with an ID, an
        // ignored insert is final.
        if (!email_id && !fields.message_id) {
            email_id = insert_unless_alike(account_id, folder, prepared);
        }
        if (!email_id) return {StoreOutcome::Kind::duplicate, {}, {}};
        // A new row has no attachments recorded yet. They are stored all or none: a half list
        // would later be taken as complete. (Only when there are some: a savepoint makes the
        // full-text table write out its pending rows.)
        std::vector<std::string> names;
        if (prepared.message) {
            auto parts = indexing::extract_attachment_parts(*prepared.message);
            if (!parts.empty()) {
                // If store_attachments throws, the savepoint rolls back the attachment rows and,
                // through its callbacks, the blob files staged under it. release() keeps them in
                // the outer transaction.
                sql::Savepoint attachments(db_, "store_attachments");
                for (const auto& stored : index_.store_attachments(*email_id, parts)) {
                    names.push_back(stored.filename);
                }
                attachments.release();
            }
        }
        // One statement: it is written whole or not at all.
        index_.write_index_row(
            *email_id,
            {fields.subject_normalized, fields.sender,
             indexing::_recipients_for_index(fields.recipients), fields.body_text},
            names);
        return {StoreOutcome::Kind::stored, {}, {}};
    } catch (const std::exception& error) {
        LOG.warning(MSG_STORE_FAILED, std::string(error.what()));
        // disk_refused is set only when storage_failure_message recognises a refusal by the disk;
        // the caller decides what that ends.
        return {StoreOutcome::Kind::failed, error.what(), storage_failure_message(error)};
    }
}

// A StorageFailure keeps its own text. An sql::Error is judged first by its system errno, then by
// its primary result code: the low 8 bits of an extended code, so SQLITE_IOERR_WRITE counts as
// SQLITE_IOERR. A system_error counts only in the generic or system category. Anything else gives
// nullopt.
std::optional<std::string> storage_failure_message(const std::exception& failure) {
    if (dynamic_cast<const StorageFailure*>(&failure)) return failure.what();
    if (const auto* db_error = dynamic_cast<const sql::Error*>(&failure)) {
        if (auto message = message_for_errno(db_error->system_errno())) return message;
        switch (db_error->code() & 0xff) {
            case SQLITE_FULL:
                return std::string(DISK_FULL_MESSAGE);
            case SQLITE_READONLY:
                return std::string(READ_ONLY_MESSAGE);
            case SQLITE_IOERR:
                return std::string(WRITE_FAILED_MESSAGE);
        }
    }
    if (const auto* system_error = dynamic_cast<const std::system_error*>(&failure)) {
        if (system_error->code().category() == std::generic_category() ||
            system_error->code().category() == std::system_category()) {
            return message_for_errno(system_error->code().value());
        }
    }
    return std::nullopt;
}

void _store_single_email(sql::Connection& db, std::int64_t account_id, std::string_view folder,
                         std::string_view raw_bytes, ImportStats& stats) {
    const auto outcome =
        MessageStore(db).store(account_id, folder, prepare_message(std::string(raw_bytes)));
    stats.count(outcome);
    // Thrown after counting, so the stats include this failure.
    if (outcome.disk_refused) throw StorageFailure(*outcome.disk_refused);
}

FileSource ensure_file_source(sql::Connection& db, const std::filesystem::path& path,
                              std::string_view source_type, std::string display_name) {
    // The path is resolved, so different spellings of one file give one account; the path as given
    // is what gets stored in imap_host.
    std::string resolved = fs::resolve(path).string();
    FileSource source;
    source.email =
        std::string(source_type) + ":" + digest::sha1_hex(resolved).substr(0, SOURCE_ID_DIGITS);
    source.display_name = std::move(display_name);
    std::string given = path.string();

    // Accounts are looked up under tenant 1 only.
    auto existing = db.query_one(
        "SELECT id, display_name FROM accounts WHERE tenant_id = 1 AND source_type = ? "
        "AND email = ?",
        source_type, source.email);
    if (existing) {
        source.id = existing->integer("id");
        // The display name is written only when it changed; the given path is written every time.
        if (existing->text("display_name") != source.display_name) {
            db.execute("UPDATE accounts SET display_name = ?, imap_host = ? WHERE id = ?",
                       source.display_name, given, source.id);
        } else {
            db.execute("UPDATE accounts SET imap_host = ? WHERE id = ?", given, source.id);
        }
        return source;
    }
    // A file source fills the IMAP-only columns with 0 and ''.
    db.execute(
        "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, "
        "imap_pass_enc, source_type) VALUES (1, ?, ?, ?, 0, '', '', ?)",
        source.email, source.display_name, given, source_type);
    source.id = db.last_insert_rowid();
    return source;
}

namespace {

// A source the failed import leaves empty (no message, no finished import) would stand on every
// page as a source with nothing in it. A failure here is only logged: the import's own failure
// is what the user must hear about.
void drop_if_empty(std::int64_t source_id) noexcept {
    try {
        // Opens a connection of its own through get_db rather than using the import's db.
        auto db = database::get_db();
        // Only a non-IMAP source that never completed a sync and holds no emails is deleted, so a
        // source that an earlier run filled stays.
        db.execute(
            "DELETE FROM accounts WHERE id = ? AND source_type <> 'imap' AND last_sync IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM emails WHERE account_id = ?)",
            source_id, source_id);
    } catch (const std::exception& e) {
        LOG.warning(MSG_EMPTY_SOURCE_KEPT, static_cast<long long>(source_id),
                    std::string(e.what()));
    }
}

}  // namespace

ImportStats import_into_file_source(const FileSource& source,
                                    const std::function<ImportStats()>& import) {
    // The catch takes any exception, including ones not derived from std::exception, runs the
    // cleanup and rethrows the original.
    try {
        return import();
    } catch (...) {
        drop_if_empty(source.id);
        throw;
    }
}

void _update_last_sync(std::int64_t account_id) {
    auto db = database::get_db();
    // SQLite's datetime('now') gives UTC; this runs on a connection of its own from get_db.
    db.execute("UPDATE accounts SET last_sync = datetime('now') WHERE id = ?", account_id);
}

}  // namespace bh::ingest
