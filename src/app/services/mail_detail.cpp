#include "app/services/mail_detail.hpp"

#include <algorithm>
#include <filesystem>

#include "app/database.hpp"
#include "app/services/search.hpp"
#include "app/services/search_text.hpp"
#include "platform/fs.hpp"
#include "platform/mime.hpp"
#include "platform/text.hpp"

namespace bh::search {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view MESSAGE_CONTENT_TYPE = "message/rfc822";
constexpr std::string_view DEFAULT_MESSAGE_FILE_STEM = "E-Mail";
constexpr size_t MAX_FILE_STEM_CHARS = 100;

// The message row without its raw bytes, which can be megabytes: `RawMessage` reads them when a
// view needs them.
std::optional<sql::Row> load_email(sql::Connection& db, std::int64_t email_id) {
    return db.query_one(
        "SELECT emails.id, emails.subject, emails.sender, emails.recipients, emails.date_sent,"
        " emails.body_text, emails.body_html, emails.has_attachments,"
        " accounts.display_name AS account_name, accounts.email AS account_email,"
        " accounts.source_type AS account_source_type"
        " FROM emails JOIN accounts ON accounts.id = emails.account_id"
        " WHERE accounts.tenant_id = 1 AND emails.id = ?",
        email_id);
}

// A message's raw bytes, read at the first use: only a first view (attachment rows not yet
// written) and a message without stored bodies need them.
class RawMessage {
  public:
    RawMessage(sql::Connection& db, std::int64_t email_id) : db_(db), email_id_(email_id) {}
    const std::optional<std::string>& get() {
        if (!read_) {
            const auto row = db_.query_one("SELECT raw_eml FROM emails WHERE id = ?", email_id_);
            if (row) bytes_ = row->optional_text("raw_eml");
            read_ = true;
        }
        return bytes_;
    }
    std::string_view text() { return get() ? std::string_view(*get()) : std::string_view(); }

  private:
    sql::Connection& db_;
    std::int64_t email_id_;
    bool read_ = false;
    std::optional<std::string> bytes_;
};

// The address of the message's part at `position` (in mime::walk order), which its HTML names
// by Content-ID.
std::string part_url(std::int64_t email_id, size_t position) {
    return "/mail/" + std::to_string(email_id) + "/teil/" + std::to_string(position);
}

// The message document with its `cid:` references pointed at the message's own parts, and which
// attachments it thereby shows in place (pictures only: a document it links to stays listed).
// The raw message, which names the parts, is read only when the document refers to any.
struct MessageDocument {
    std::string html;
    std::vector<bool> embedded;  // by attachment position
};

MessageDocument message_document(std::string html, std::int64_t email_id,
                                 const std::vector<indexing::AttachmentMeta>& attachments,
                                 RawMessage& raw) {
    static const text::Regex CONTENT_ID_SCHEME("(?i)cid:");
    MessageDocument document{std::move(html), std::vector<bool>(attachments.size(), false)};
    if (!CONTENT_ID_SCHEME.contains_match(document.html)) return document;
    const auto message = mime::Message::parse(raw.text());
    if (!message) return document;
    std::vector<std::string> part_ids;
    for (const mime::Part& part : mime::walk(message->body())) {
        part_ids.push_back(part.is_leaf() ? part.content_id() : "");
    }
    ResolvedHtml resolved = resolve_content_ids(
        document.html, part_ids, [email_id](size_t n) { return part_url(email_id, n); });
    document.html = std::move(resolved.html);
    const std::vector<std::string> attachment_ids = indexing::attachment_content_ids(*message);
    for (size_t n = 0; n < attachments.size() && n < attachment_ids.size(); ++n) {
        const bool shown =
            std::any_of(resolved.embedded.begin(), resolved.embedded.end(),
                        [&](size_t part) { return part_ids[part] == attachment_ids[n]; });
        document.embedded[n] = shown && attachments[n].content_type.starts_with("image/");
    }
    return document;
}

json mail_mapping(const sql::Row& row, const std::vector<indexing::AttachmentMeta>& attachments,
                  bool allow_remote_images, RawMessage& raw) {
    const std::int64_t email_id = row.integer("id");
    const std::string body_text = row.text("body_text");
    const std::string body_html = row.text("body_html");
    const std::optional<std::string> date_sent = row.optional_text("date_sent");
    std::string sender(text::strip(row.text("sender")));
    if (sender.empty()) sender = UNKNOWN_SENDER;
    // The text with its lines, as a mail reader shows it, and the sanitised HTML; the raw
    // message is read only when the stored bodies leave them empty.
    std::string text = message_text(body_text, body_html);
    if (text.empty()) text = message_text_from_raw_eml(raw.text());
    if (text.empty()) text = NO_BODY_TEXT;
    const bool html_stored = !text::strip(body_html).empty();
    MessageDocument document = message_document(
        _preferred_body_html(body_html, html_stored ? "" : raw.text(), allow_remote_images),
        email_id, attachments, raw);

    json mail = json::object();
    mail["id"] = email_id;
    mail["subject"] = _clean_subject(row.text("subject"));
    mail["sender"] = sender;
    mail["recipients"] = _parse_recipients(row.text("recipients"));
    mail["account_name"] = row.text("account_name");
    mail["account_email"] = row.text("account_email");
    mail["account_source_type"] = row.text("account_source_type");
    if (date_sent) mail["date_sent"] = *date_sent;
    mail["date_sent_display"] = _format_datetime(date_sent.value_or(""));
    mail["has_attachments"] = row.integer("has_attachments") != 0;
    json list = json::array();
    for (size_t n = 0; n < attachments.size(); ++n) {
        json attachment = indexing::to_json(attachments[n]);
        attachment["embedded"] = document.embedded[n];
        list.push_back(std::move(attachment));
    }
    mail["attachments"] = std::move(list);
    mail["body_html_safe"] = std::move(document.html);
    mail["allow_remote_images"] = allow_remote_images;
    mail["body_text"] = std::move(text);
    return mail;
}

}  // namespace

std::vector<indexing::AttachmentMeta> _load_attachment_metadata(
    sql::Connection& db, std::int64_t email_id, std::optional<std::string_view> raw_eml) {
    const std::vector<indexing::AttachmentPart> parts = indexing::extract_attachment_parts(raw_eml);
    if (parts.empty()) return {};
    // This will write: it takes the write lock at once, waiting for a running job's batch within
    // the busy timeout. A transaction that read first could not wait for the lock; SQLite would
    // refuse it at its first write while a batch is being written or was committed since.
    sql::Transaction tx(db, "BEGIN IMMEDIATE");
    indexing::IndexWriter writer(db);
    // Another view may have stored them meanwhile. Kept only with the commit.
    std::vector<indexing::AttachmentMeta> attachments = writer.recorded_attachments(email_id);
    if (attachments.empty()) attachments = writer.store_attachments(email_id, parts);
    tx.commit();
    return attachments;
}

std::optional<json> get_email_detail(std::int64_t email_id, bool allow_remote_images) {
    sql::Connection db = database::get_db();
    const std::optional<sql::Row> row = load_email(db, email_id);
    if (!row) return std::nullopt;
    RawMessage raw(db, email_id);
    std::vector<indexing::AttachmentMeta> attachments =
        indexing::IndexWriter(db).recorded_attachments(email_id);
    if (attachments.empty()) attachments = _load_attachment_metadata(db, email_id, raw.get());
    return mail_mapping(*row, attachments, allow_remote_images, raw);
}

std::optional<AttachmentDownload> get_message_part(std::int64_t email_id, std::int64_t part_index) {
    if (part_index < 0) return std::nullopt;
    std::optional<std::string> raw;
    {
        sql::Connection db = database::get_db();
        if (const auto row = db.query_one(
                "SELECT emails.raw_eml FROM emails JOIN accounts ON accounts.id = emails.account_id"
                " WHERE accounts.tenant_id = 1 AND emails.id = ?",
                email_id)) {
            raw = row->optional_text("raw_eml");
        }
    }
    if (!raw || raw->empty()) return std::nullopt;
    const auto message = mime::Message::parse(*raw);
    if (!message) return std::nullopt;
    const std::vector<mime::Part> parts = mime::walk(message->body());
    if (part_index >= static_cast<std::int64_t>(parts.size())) return std::nullopt;
    const mime::Part& part = parts[static_cast<size_t>(part_index)];
    if (!part.is_leaf() || part.content_id().empty()) return std::nullopt;
    std::string filename = indexing::decode_mime_header(part.disposition_param("filename"));
    if (filename.empty()) filename = indexing::decode_mime_header(part.content_type_param("name"));
    if (filename.empty()) filename = std::string(UNNAMED_PART) + std::to_string(part_index);
    return AttachmentDownload{std::move(filename), part.media_type(), part.decoded_content()};
}

std::optional<AttachmentDownload> get_attachment_download(std::int64_t email_id,
                                                          std::int64_t attachment_index) {
    if (attachment_index < 0) return std::nullopt;
    std::optional<std::string> raw;
    {
        sql::Connection db = database::get_db();
        std::optional<sql::Row> stored = db.query_one(
            "SELECT attachments.filename_original, attachments.content_type,"
            " blobs.storage_path, blobs.sha256"
            " FROM attachments JOIN blobs ON blobs.id = attachments.blob_id"
            " WHERE attachments.email_id = ? ORDER BY attachments.id LIMIT 1 OFFSET ?",
            email_id, attachment_index);
        if (stored) {
            AttachmentDownload download{stored->text("filename_original"),
                                        stored->text("content_type"),
                                        fs::read_file(indexing::_blob_file(
                                            stored->text("storage_path"), stored->text("sha256")))};
            if (download.filename.empty()) {
                download.filename = "Anhang-" + std::to_string(attachment_index + 1);
            }
            if (download.content_type.empty()) download.content_type = DEFAULT_CONTENT_TYPE;
            return download;
        }
        std::optional<sql::Row> email =
            db.query_one("SELECT raw_eml FROM emails WHERE id = ?", email_id);
        if (email) raw = email->optional_text("raw_eml");
    }
    if (!raw || raw->empty()) return std::nullopt;
    std::vector<indexing::AttachmentPart> parts = indexing::extract_attachment_parts(*raw);
    if (attachment_index >= static_cast<std::int64_t>(parts.size())) return std::nullopt;
    auto& part = parts[static_cast<size_t>(attachment_index)];
    return AttachmentDownload{std::move(part.filename), std::move(part.content_type),
                              std::move(part.data)};
}

std::optional<AttachmentDownload> get_message_file(std::int64_t email_id) {
    sql::Connection db = database::get_db();
    const auto row = db.query_one(
        "SELECT emails.subject, emails.raw_eml FROM emails"
        " JOIN accounts ON accounts.id = emails.account_id"
        " WHERE accounts.tenant_id = 1 AND emails.id = ?",
        email_id);
    if (!row) return std::nullopt;
    std::string raw = row->text("raw_eml");
    if (raw.empty()) return std::nullopt;
    return AttachmentDownload{_message_file_name(row->text("subject")),
                              std::string(MESSAGE_CONTENT_TYPE), std::move(raw)};
}

std::string _message_file_name(std::string_view subject) {
    // Characters that some file system refuses or reads as a separator become a space.
    static const text::Regex UNSAFE(R"([\x00-\x1f\x7f<>:"/\\|?*]+)");
    std::string name(text::strip(text::collapse_space(UNSAFE.replace(subject, " "))));
    if (text::length(name) > MAX_FILE_STEM_CHARS) {
        name = std::string(text::slice(name, 0, MAX_FILE_STEM_CHARS));
    }
    // Windows drops trailing dots and spaces, and a leading dot hides the file elsewhere.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
    if (name.empty()) return std::string(DEFAULT_MESSAGE_FILE_STEM) + ".eml";
    // Device names that Windows reserves, also before an extension ("CON.txt").
    static const text::Regex RESERVED(R"((?i)^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.|$))");
    if (RESERVED.contains_match(name)) name = "_" + name;
    return name + ".eml";
}

}  // namespace bh::search
