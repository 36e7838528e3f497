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

inline constexpr std::string_view NO_BODY_TEXT = "Kein Nachrichtentext verfuegbar.";
inline constexpr std::string_view DEFAULT_CONTENT_TYPE = "application/octet-stream";

// The message page's mapping: keys id, subject, sender, recipients, account_name,
// account_email, account_source_type, date_sent (absent when unknown), date_sent_display,
// has_attachments, attachments, body_html_safe, allow_remote_images, body_text. Absent when the
// archive has no such message. Database and blob-store errors reach the caller.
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

// The message's attachments, stored now (and committed) when none were recorded yet.
std::vector<indexing::AttachmentMeta> _load_attachment_metadata(
    sql::Connection& db, std::int64_t email_id, std::optional<std::string_view> raw_eml);

}  // namespace bh::search
