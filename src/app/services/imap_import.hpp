// Copying mailboxes into the archive. Every message, from IMAP or PST, enters the archive
// through `_store_single_email`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
};

nlohmann::ordered_json to_json(const ImportStats& stats);

// --- Storing one message ---------------------------------------------------------------------

// Parses `raw_bytes`, derives the archived fields and inserts the `emails` row unless the
// account holds an equal message (same dedupe hash) already; a new row gets its attachments and
// its index row. Works inside the caller's connection and transaction, never commits, never
// throws: a failure is logged ("Fehler beim Parsen einer Mail: …") and counted under errors.
// When the attachments or the index row of a new row fail, only those are rolled back; the row
// stays and the next start's index preparation completes it.
void _store_single_email(sql::Connection& db, std::int64_t account_id, std::string_view folder,
                         std::string_view raw_bytes, ImportStats& stats);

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

}  // namespace bh::imap_import
