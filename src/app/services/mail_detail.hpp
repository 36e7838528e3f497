// Reading one archived message: everything the message page shows, and the bytes of one of its
// attachments. Storing the attachments of a message that has none recorded happens here, on its
// first view.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/indexing.hpp"
#include "platform/sqlite.hpp"

namespace bh::search {

inline constexpr std::string_view NO_BODY_TEXT = "Kein Nachrichtentext verfügbar.";
inline constexpr std::string_view DEFAULT_CONTENT_TYPE = "application/octet-stream";
// The name of a message part that names none: "Teil-{position}".
inline constexpr std::string_view UNNAMED_PART = "Teil-";

// The message page's mapping: keys id, subject, sender, recipients, account_name,
// account_email, account_source_type, date_sent (absent when unknown), date_sent_display,
// has_attachments, attachments, body_html_safe, allow_remote_images, body_text. body_html_safe
// shows the message's pictures in place: its `cid:` references name the message's parts at
// /mail/<id>/teil/<position> (see get_message_part), and each attachment says whether it is such
// an `embedded` picture. body_text keeps the message's lines. Absent when the archive has no such
// message. Database and blob-store errors reach the caller.
std::optional<nlohmann::ordered_json> get_email_detail(std::int64_t email_id,
                                                       bool allow_remote_images = false);

struct AttachmentDownload {
    std::string filename;
    std::string content_type;
    std::string data;
};

// The attachment at `attachment_index` (position order) from the blob store, or from the raw
// message when the message has no recorded attachments; absent when there is none.
std::optional<AttachmentDownload> get_attachment_download(std::int64_t email_id,
                                                          std::int64_t attachment_index);

// The message's part at `part_index` in mime::walk order: a leaf part with a Content-ID, as the
// message's HTML shows it in place (a `cid:` reference); read from the raw message. Absent when
// there is no such part.
std::optional<AttachmentDownload> get_message_part(std::int64_t email_id, std::int64_t part_index);

// The message exactly as archived (its stored bytes), named after its subject for saving as an
// .eml file (see _message_file_name); absent when there is no such message or it has no bytes.
std::optional<AttachmentDownload> get_message_file(std::int64_t email_id);

// "Rechnung März.eml" for the subject "Rechnung März": a name that every file system accepts
// (no path separators, control or reserved characters, no reserved device name, no trailing dot
// or space, at most 100 characters before ".eml"); "E-Mail.eml" when nothing is left.
std::string _message_file_name(std::string_view subject);

// The message's attachments, stored now (and committed) when none were recorded yet.
std::vector<indexing::AttachmentMeta> _load_attachment_metadata(
    sql::Connection& db, std::int64_t email_id, std::optional<std::string_view> raw_eml);

}  // namespace bh::search
