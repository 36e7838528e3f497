// Attachment blob store and search-index rows of archived messages.
//
// Attachments are written once per distinct content into the blob store (files named by the
// SHA-256 of their content) and recorded in `blobs` and `attachments`; the searchable text of a
// message goes into its `emails_fts` row. Nothing here commits: the caller owns the connection
// and its transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/search_index.hpp"
#include "platform/mime.hpp"
#include "platform/sqlite.hpp"

namespace bh::indexing {

// One attachment part of a message, its content decoded.
struct AttachmentPart {
    int index = 0;
    std::string filename;      // decoded, or "Anhang-{n}" when the part names none
    std::string content_type;  // lower-case media type
    std::int64_t size_bytes = 0;
    std::string data;
};

// One stored attachment as the pages list it.
struct AttachmentMeta {
    int index = 0;
    std::string filename;
    std::string content_type;
    std::int64_t size_bytes = 0;
    std::string storage_path;  // as recorded in its `blobs` row
};

nlohmann::ordered_json to_json(const AttachmentMeta& meta);

// A file name or other header text with RFC 2047 words decoded; the pieces are joined with no
// separator and the result trimmed. Absent or empty gives "".
std::string decode_mime_header(std::optional<std::string_view> raw);

// The attachment parts of a message, in order. Chosen among the children of the top-level
// multipart by the usual rules (multipart/alternative has none; in multipart/related all but
// the root; otherwise all but the first inline text/plain, text/html, multipart/related and
// multipart/alternative); a chosen multipart is searched the same way for its own attachments,
// and an attached e-mail carries the enclosed message's bytes. Unparseable bytes give none.
std::vector<AttachmentPart> extract_attachment_parts(std::optional<std::string_view> raw);
std::vector<AttachmentPart> extract_attachment_parts(const mime::Message& message);

// The Content-ID of each attachment part of `extract_attachment_parts`, by position, without
// its angle brackets; "" for a part without one. Reads no part's content.
std::vector<std::string> attachment_content_ids(const mime::Message& message);

// The message's attachments: the recorded ones when there are any, else those of `raw`, each
// written to the blob store and recorded now. Throws on a failed write or statement.
std::vector<AttachmentMeta> sync_email_attachments(sql::Connection& db, std::int64_t email_id,
                                                   std::optional<std::string_view> raw);

// Replaces the message's `emails_fts` row from its stored fields and attachment names; does
// nothing when the message does not exist.
void update_email_search_index(sql::Connection& db, std::int64_t email_id);

// What the index row of a message holds besides its attachment names.
struct IndexedText {
    std::string subject_normalized;
    std::string sender;
    std::string recipients;  // as plain text (see _recipients_for_index)
    std::string body_text;
};

// The statements that storing attachments and index rows runs for every message, compiled at
// first use and kept: whoever stores many messages on one connection keeps one writer for them,
// and a run that stores on several connections hands each writer the run's `written_words`.
// The writer must not outlive the connection.
class IndexWriter {
  public:
    explicit IndexWriter(sql::Connection& db, search::WrittenWords written_words = {})
        : db_(db), written_words_(std::move(written_words)) {}

    // sync_email_attachments on the kept statements.
    std::vector<AttachmentMeta> sync_attachments(std::int64_t email_id,
                                                 std::optional<std::string_view> raw);
    // The recorded attachments of a message, in position order.
    std::vector<AttachmentMeta> recorded_attachments(std::int64_t email_id);
    // Writes each part's content to the blob store and records it for the message.
    std::vector<AttachmentMeta> store_attachments(std::int64_t email_id,
                                                  const std::vector<AttachmentPart>& parts);
    // update_email_search_index on the kept statements.
    void update_search_index(std::int64_t email_id);
    // Replaces the index row with the given text, for a caller that has the fields at hand.
    void write_index_row(std::int64_t email_id, const IndexedText& text,
                         const std::vector<std::string>& attachment_names);

  private:
    struct StagedBlobs;

    sql::Statement& prepared(std::optional<sql::Statement>& slot, const char* sql);
    void stage_blob_file(const std::filesystem::path& path, std::string_view data);

    sql::Connection& db_;
    std::shared_ptr<StagedBlobs> staged_;  // blob files of the open transaction
    search::WrittenWords written_words_;
    std::shared_ptr<search::IndexWords> words_;  // the word table of compound parts
    std::optional<sql::Statement> recorded_, upsert_blob_, insert_attachment_, select_email_,
        select_names_, delete_row_, insert_row_;
};

// BLOB_DIR / first two hex digits / all 64.
std::filesystem::path _blob_storage_path(std::string_view sha256_hex);

// The file of a blob: the recorded path while something exists there, else the file of that
// content in the current blob store (an archive that was copied or moved keeps its attachments).
std::filesystem::path _blob_file(std::string_view storage_path, std::string_view sha256);

// The stored recipients JSON array as text for the index: non-empty items joined with a space;
// anything that is not a JSON array is indexed as it stands.
std::string _recipients_for_index(std::optional<std::string_view> stored);

}  // namespace bh::indexing
