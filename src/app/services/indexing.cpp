/*
 * Picks the attachment parts of a parsed MIME message, stores each distinct content once in a blob
 * store named by its SHA-256, records it in `blobs` and `attachments`, and writes each message's
 * full-text row. choose_attachments walks the part tree depth first, and extract_attachment_parts
 * turns each chosen part into bytes, a name and a type. IndexWriter then stages blob files and
 * upserts the blob and attachment rows, using statements it prepares once per slot and keeps.
 * Staged files hang on the connection's transaction callbacks: they are renamed into place when
 * the transaction commits and removed when it or a savepoint rolls back. An index row is deleted
 * and inserted anew, and its words go to an IndexWords that the writer creates at first use.
 */
#include "app/services/indexing.hpp"

#include <algorithm>
#include <array>

#include "app/config.hpp"
#include "app/services/search_index.hpp"
#include "platform/charset.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::indexing {

namespace {

// Name of an attachment part that names none; n counts from 1.
constexpr std::string_view UNNAMED_ATTACHMENT = "Anhang-";
// An attached e-mail without a name is downloaded as a .eml file.
constexpr std::string_view EML_EXTENSION = ".eml";
// Given to a part with no media type, both when a part is extracted and when a recorded row has an
// empty content_type.
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The index counts from 0 and the suffix from 1, so the part at index 2 gets the suffix 3.
std::string unnamed(int index) {
    return std::string(UNNAMED_ATTACHMENT) + std::to_string(index + 1);
}

}  // namespace

// ordered_json keeps the keys in the listed order when serialized.
nlohmann::ordered_json to_json(const AttachmentMeta& meta) {
    return {{"index", meta.index},
            {"filename", meta.filename},
            {"content_type", meta.content_type},
            {"size_bytes", meta.size_bytes},
            {"storage_path", meta.storage_path}};
}

// Unlike ingest's _decode_header, the decoded words are joined with no separator (Joining::none).
std::string decode_mime_header(std::optional<std::string_view> raw) {
    if (!raw || raw->empty()) return {};
    return mime::decode_header(*raw, mime::Joining::none);
}

// --- Choosing attachment parts ---------------------------------------------------------------

namespace {

// The parent is kept because attachment_data needs it to cut an enclosed message out of the
// message bytes. The top part gets an empty parent.
struct Chosen {
    mime::Part part;
    mime::Part parent;  // the multipart it was chosen from
};

// multipart/related: everything but the root (the `start` part, else the first).
std::vector<mime::Part> related_attachments(mime::Part multipart,
                                            const std::vector<mime::Part>& parts) {
    // The start parameter names the root by its Content-ID, which bare_id compares without
    // brackets. Only the first matching child is left out, so a later child with the same ID stays
    // an attachment. When no child matches, the code falls through and treats the first child as
    // the root.
    if (auto start = multipart.content_type_param("start"); start && !start->empty()) {
        std::vector<mime::Part> others;
        bool found = false;
        for (mime::Part part : parts) {
            if (!found && part.raw_header("Content-ID") &&
                part.content_id() == mime::bare_id(*start))
                found = true;
            else
                others.push_back(part);
        }
        if (found) return others;
    }
    // Without a usable start, the first child is the root. The empty check keeps begin() + 1
    // inside the vector.
    if (parts.empty()) return {};
    return {parts.begin() + 1, parts.end()};
}

// The attachment children of one multipart, before nested multiparts are searched.
std::vector<mime::Part> attachment_children(mime::Part multipart) {
    // The children of multipart/alternative are renderings of one text, so none of them is an
    // attachment.
    const std::string type = multipart.media_type();
    if (type == "multipart/alternative") return {};
    auto parts = multipart.children();
    if (type == "multipart/related") return related_attachments(multipart, parts);

    // The first inline part of each body kind is the message text, not an attachment.
    static const std::array<std::string_view, 4> body_kinds = {
        "text/plain", "text/html", "multipart/related", "multipart/alternative"};
    // seen[k] records that body kind k has already given up its first inline part. For text/plain,
    // text/plain, image/png, the first plain part is skipped and the second plain part and the
    // image are chosen. A part whose disposition is "attachment" is always chosen.
    std::array<bool, 4> seen{};
    std::vector<mime::Part> chosen;
    for (mime::Part part : parts) {
        const std::string kind = part.media_type();
        bool skipped = false;
        // The four kinds are distinct, so at most one k matches a part.
        for (size_t k = 0; k < body_kinds.size(); ++k) {
            if (kind == body_kinds[k] && !seen[k] && part.disposition_type() != "attachment") {
                seen[k] = skipped = true;
            }
        }
        if (!skipped) chosen.push_back(part);
    }
    return chosen;
}

// Attachment parts in document order; a chosen multipart is replaced by its own attachments.
std::vector<Chosen> choose_attachments(mime::Part top) {
    std::vector<Chosen> chosen;
    // A message whose top part is not a multipart has no attachments here at all.
    if (!top || !top.is_multipart()) return chosen;
    // A stack of parts still to visit. Children are pushed in reverse so that popping gives
    // document order, and a multipart's own attachments come out in its place, before its later
    // siblings.
    std::vector<Chosen> pending = {{top, mime::Part()}};
    while (!pending.empty()) {
        Chosen next = pending.back();
        pending.pop_back();
        // Non-multipart parts are chosen as they stand. Every multipart, including the top one, is
        // replaced by what attachment_children picks from it.
        if (!next.part.is_multipart()) {
            chosen.push_back(next);
            continue;
        }
        auto below = attachment_children(next.part);
        for (auto it = below.rbegin(); it != below.rend(); ++it) {
            pending.push_back({*it, next.part});
        }
    }
    return chosen;
}

// An attached e-mail yields the enclosed message's bytes, taken from the whole message by part and
// parent. Any other part yields its transfer-decoded content.
std::string attachment_data(const mime::Message& message, const Chosen& chosen) {
    if (chosen.part.is_enclosed_message()) {
        return message.enclosed_message_bytes(chosen.part, chosen.parent);
    }
    return chosen.part.decoded_content();
}

// The name is the Content-Disposition filename, else the Content-Type name, RFC 2047 decoded. When
// both are absent or decode to "", the generated name is used, with ".eml" for an enclosed
// message: an unnamed enclosed message at index 0 gets the suffix "1.eml".
std::string attachment_filename(mime::Part part, int index) {
    auto raw = part.disposition_param("filename");
    if (!raw || raw->empty()) raw = part.content_type_param("name");
    std::string name = decode_mime_header(raw);
    if (!name.empty()) return name;
    name = unnamed(index);
    if (part.is_enclosed_message()) name += EML_EXTENSION;
    return name;
}

}  // namespace

// The index counts chosen parts only, so it matches the positions of attachment_content_ids, which
// walks the same choice. size_bytes is the decoded length, not the encoded one.
std::vector<AttachmentPart> extract_attachment_parts(const mime::Message& message) {
    std::vector<AttachmentPart> parts;
    int index = 0;
    for (const Chosen& chosen : choose_attachments(message.body())) {
        AttachmentPart part;
        part.index = index;
        part.data = attachment_data(message, chosen);
        part.filename = attachment_filename(chosen.part, index);
        part.content_type = chosen.part.media_type();
        if (part.content_type.empty()) part.content_type = OCTET_STREAM;
        part.size_bytes = static_cast<std::int64_t>(part.data.size());
        parts.push_back(std::move(part));
        ++index;
    }
    return parts;
}

// Same traversal as extract_attachment_parts without decoding any content, so the IDs line up by
// position.
std::vector<std::string> attachment_content_ids(const mime::Message& message) {
    std::vector<std::string> ids;
    for (const Chosen& chosen : choose_attachments(message.body())) {
        ids.push_back(chosen.part.content_id());
    }
    return ids;
}

// Absent, empty or unparseable bytes give an empty list, not an exception.
std::vector<AttachmentPart> extract_attachment_parts(std::optional<std::string_view> raw) {
    if (!raw || raw->empty()) return {};
    auto message = mime::Message::parse(*raw);
    if (!message) return {};
    return extract_attachment_parts(*message);
}

// --- Blob store and attachment rows ----------------------------------------------------------

std::filesystem::path _blob_storage_path(std::string_view sha256_hex) {
    // A hash that begins with "ab" goes to BLOB_DIR/ab/ followed by the full hash, so each
    // subdirectory holds one two-digit prefix.
    return config::paths().BLOB_DIR / std::string(sha256_hex.substr(0, 2)) /
           std::string(sha256_hex);
}

// The error_code overload makes an unreadable recorded path count as missing instead of throwing.
// An empty path skips the check.
std::filesystem::path _blob_file(std::string_view storage_path, std::string_view sha256) {
    std::error_code ec;
    if (!storage_path.empty() && std::filesystem::exists(storage_path, ec)) return storage_path;
    return _blob_storage_path(sha256);
}

namespace {

// Runs a kept statement to its end and returns its rows. A statement is reset before its next
// use, not after: one that ran to its end holds nothing.
template <class... Args>
std::vector<sql::Row> run(sql::Statement& statement, const Args&... args) {
    // The reset comes first, so a statement left mid-result by an earlier exception starts clean.
    // bind_all binds the arguments in order.
    statement.reset();
    statement.bind_all(args...);
    std::vector<sql::Row> rows;
    while (statement.step()) rows.push_back(statement.row());
    return rows;
}

}  // namespace

// Blob files written in the open transaction. They wait under temporary names and are synced
// together and renamed into the store inside the commit: a committed row always finds its
// complete file, the transaction waits for the disk once, and a rollback leaves no file behind,
// neither of the transaction nor of a savepoint within it.
struct IndexWriter::StagedBlobs {
    // Pairs in staging order: the temporary file written now and the hash-named path it is renamed
    // to at commit.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files;  // temporary, final
    // Set once commit or discard has run. stage_blob_file then starts a fresh set, because the end
    // callbacks of this set belong to a transaction that is over.
    bool ended = false;

    bool holds(const std::filesystem::path& path) const {
        return std::any_of(files.begin(), files.end(),
                           [&](const auto& file) { return file.second == path; });
    }
    // All temporaries are synced in one call before any rename, so every file that appears under
    // its final name is complete on disk.
    void commit() {
        ended = true;
        std::vector<std::filesystem::path> temporaries;
        for (const auto& file : files) temporaries.push_back(file.first);
        fs::sync_files(temporaries);
        for (const auto& [temporary, final_path] : files)
            std::filesystem::rename(temporary, final_path);
    }
    // Errors are ignored, so a temporary that is already gone does not stop the others from being
    // removed.
    void discard() {
        ended = true;
        std::error_code ignored;
        for (const auto& file : files) std::filesystem::remove(file.first, ignored);
    }
    // Forgets the file staged for `final_path`, whose rows were rolled back.
    void drop(const std::filesystem::path& final_path) {
        // Only the entry for this path is removed. Files staged by the rest of the transaction
        // stay for the commit.
        auto file = std::find_if(files.begin(), files.end(),
                                 [&](const auto& f) { return f.second == final_path; });
        if (file == files.end()) return;
        std::error_code ignored;
        std::filesystem::remove(file->first, ignored);
        files.erase(file);
    }
};

// Writes the content under its hash unless the store has it already; see StagedBlobs.
void IndexWriter::stage_blob_file(const std::filesystem::path& path, std::string_view data) {
    // Dropping an ended set makes the code below register new end callbacks on db_ for the
    // transaction that is now open.
    if (staged_ && staged_->ended) staged_.reset();
    // Content that already has its final file, or that this transaction has already staged, is not
    // written again. Two parts with equal bytes in one transaction therefore produce one file.
    if (std::filesystem::exists(path) || (staged_ && staged_->holds(path))) return;
    if (!staged_) {
        staged_ = std::make_shared<StagedBlobs>();
        // The callbacks hold their own shared_ptr, so the set lives until the transaction ends
        // even after staged_ is reset.
        db_.at_transaction_end([blobs = staged_] { blobs->commit(); },
                               [blobs = staged_] { blobs->discard(); });
    }
    // Creates the two-digit subdirectory now, so that the rename at commit has a place to land.
    std::filesystem::create_directories(path.parent_path());
    staged_->files.emplace_back(fs::write_temporary(path, data), path);
    // Each file registers its own savepoint callback, so a rolled-back savepoint (such as the one
    // around store_attachments in MessageStore::store) removes only the files it staged.
    db_.at_savepoint_rollback([blobs = staged_, path] { blobs->drop(path); });
}

// Each slot is compiled on its first call, and later calls reuse it whatever sql they pass, so a
// slot must always get the same statement.
sql::Statement& IndexWriter::prepared(std::optional<sql::Statement>& slot, const char* sql) {
    if (!slot) slot.emplace(db_.prepare(sql));
    return *slot;
}

// The index is the row's position in a.id order, not a stored value. Empty names and types are
// filled in the way extraction fills them. The inner JOIN leaves out an attachment whose blob row
// is missing.
std::vector<AttachmentMeta> IndexWriter::recorded_attachments(std::int64_t email_id) {
    std::vector<AttachmentMeta> list;
    auto rows = run(prepared(recorded_,
                             "SELECT a.id, a.filename_original, a.content_type, a.size_bytes,"
                             " b.storage_path FROM attachments a JOIN blobs b ON b.id = a.blob_id"
                             " WHERE a.email_id = ? ORDER BY a.id"),
                    email_id);
    for (const auto& row : rows) {
        AttachmentMeta meta;
        meta.index = static_cast<int>(list.size());
        meta.filename = row.text("filename_original");
        if (meta.filename.empty()) meta.filename = unnamed(meta.index);
        meta.content_type = row.text("content_type");
        if (meta.content_type.empty()) meta.content_type = OCTET_STREAM;
        meta.size_bytes = row.integer("size_bytes", 0);
        meta.storage_path = row.text("storage_path");
        list.push_back(std::move(meta));
    }
    return list;
}

std::vector<AttachmentMeta> IndexWriter::store_attachments(
    std::int64_t email_id, const std::vector<AttachmentPart>& parts) {
    std::vector<AttachmentMeta> stored;
    for (const AttachmentPart& part : parts) {
        // The path is derived from the hash, so equal contents always map to one file.
        const std::string sha256 = digest::sha256_hex(part.data);
        const std::filesystem::path path = _blob_storage_path(sha256);
        stage_blob_file(path, part.data);

        // The row of this content: new, or the existing one counted once more. Its path is the
        // one first recorded for the content.
        auto blob = run(prepared(upsert_blob_,
                                 "INSERT INTO blobs (sha256, storage_path, size_bytes,"
                                 " content_type, ref_count) VALUES (?, ?, ?, ?, 1)"
                                 " ON CONFLICT(sha256) DO UPDATE SET"
                                 "  content_type = COALESCE(blobs.content_type,"
                                 "   excluded.content_type),"
                                 "  size_bytes = excluded.size_bytes,"
                                 "  ref_count = blobs.ref_count + 1"
                                 " RETURNING id, storage_path"),
                        sha256, path.string(), part.size_bytes, part.content_type);
        // RETURNING yields a row on both the insert and the update path, so an empty result means
        // neither happened.
        if (blob.empty()) throw std::runtime_error("blob row not written: " + sha256);

        // Every part gets its own attachments row even when the blob is shared; ref_count counts
        // these rows.
        run(prepared(insert_attachment_,
                     "INSERT INTO attachments (email_id, blob_id, filename_original,"
                     " content_type, size_bytes) VALUES (?, ?, ?, ?, ?)"),
            email_id, blob[0].integer("id"), part.filename, part.content_type, part.size_bytes);

        // storage_path comes from the blob row, so it is the path first recorded for the content,
        // which may lie under another blob directory than `path`.
        stored.push_back({part.index, part.filename, part.content_type, part.size_bytes,
                          blob[0].text("storage_path")});
    }
    return stored;
}

std::vector<AttachmentMeta> IndexWriter::sync_attachments(std::int64_t email_id,
                                                          std::optional<std::string_view> raw) {
    // Absent or empty bytes return an empty list without looking at the recorded rows.
    if (!raw || raw->empty()) return {};
    auto recorded = recorded_attachments(email_id);
    // Recorded rows win, so calling this again for one message neither re-extracts its parts nor
    // raises any ref_count.
    if (!recorded.empty()) return recorded;
    return store_attachments(email_id, extract_attachment_parts(raw));
}

std::vector<AttachmentMeta> sync_email_attachments(sql::Connection& db, std::int64_t email_id,
                                                   std::optional<std::string_view> raw) {
    // A fresh writer per call: its statements are compiled for this call alone.
    return IndexWriter(db).sync_attachments(email_id, raw);
}

// --- Search-index rows -----------------------------------------------------------------------

namespace {

// An item's text, empty for the items that count as nothing (null, false, 0, "", [], {}).
std::string item_text(const nlohmann::json& item) {
    // A string item is used as it stands. Any other item that is not empty is dumped as compact
    // JSON.
    if (item.is_string()) return item.get<std::string>();
    // Numbers compare as double, so 0 and 0.0 both count as nothing. empty() is true for null, "",
    // [] and {}.
    if (item.is_null() || item.empty() || (item.is_boolean() && !item.get<bool>()) ||
        (item.is_number() && item.get<double>() == 0)) {
        return {};
    }
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    return item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string _recipients_for_index(std::optional<std::string_view> stored) {
    if (!stored) return {};
    // Parsing without exceptions turns malformed text into a discarded value. That text, and any
    // valid JSON that is not an array, is indexed as it stands.
    auto parsed = nlohmann::json::parse(stored->begin(), stored->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::string(*stored);
    std::string text;
    // For ["A <a@x>", "", 0, "b@y"] the text is "A <a@x> b@y".
    for (const auto& item : parsed) {
        std::string piece = item_text(item);
        if (piece.empty()) continue;
        if (!text.empty()) text += ' ';
        text += piece;
    }
    return text;
}

void IndexWriter::update_search_index(std::int64_t email_id) {
    auto email = run(prepared(select_email_,
                              "SELECT subject_normalized, sender, recipients, body_text"
                              " FROM emails WHERE id = ?"),
                     email_id);
    // A message that does not exist leaves the index untouched.
    if (email.empty()) return;
    std::vector<std::string> names;
    // Names are taken in attachment id order, the same order recorded_attachments lists them.
    for (const auto& row : run(prepared(select_names_,
                                        "SELECT filename_original FROM attachments"
                                        " WHERE email_id = ? ORDER BY id"),
                               email_id)) {
        names.push_back(row.text("filename_original"));
    }
    write_index_row(
        email_id,
        {email[0].text("subject_normalized"), email[0].text("sender"),
         _recipients_for_index(email[0].optional_text("recipients")), email[0].text("body_text")},
        names);
}

void IndexWriter::write_index_row(std::int64_t email_id, const IndexedText& text,
                                  const std::vector<std::string>& attachment_names) {
    std::string names;
    // Each name is trimmed, blank names are skipped, and the rest are joined by single spaces.
    for (const auto& name : attachment_names) {
        std::string_view trimmed = text::strip(name);
        if (trimmed.empty()) continue;
        if (!names.empty()) names += ' ';
        names += trimmed;
    }
    // Deleting first makes the insert a replacement; the full-text row's rowid is the email id.
    run(prepared(delete_row_, "DELETE FROM emails_fts WHERE rowid = ?"), email_id);
    run(prepared(insert_row_,
                 "INSERT INTO emails_fts (rowid, subject_normalized, sender, recipients,"
                 " body_text, attachments_filenames) VALUES (?, ?, ?, ?, ?, ?)"),
        email_id, text.subject_normalized, text.sender, text.recipients, text.body_text, names);
    // Created on the first row and kept with the writer. It gets the written_words_ this writer
    // was handed, shared with the run's other writers.
    if (!words_) words_ = std::make_shared<search::IndexWords>(db_, written_words_);
    words_->add({text.subject_normalized, text.sender, text.recipients, text.body_text, names});
}

void update_email_search_index(sql::Connection& db, std::int64_t email_id) {
    // A fresh writer per call, like sync_email_attachments.
    IndexWriter(db).update_search_index(email_id);
}

}  // namespace bh::indexing
