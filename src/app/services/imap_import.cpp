#include "app/services/imap_import.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "app/services/indexing.hpp"
#include "platform/charset.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace bh::imap_import {

namespace {

constexpr log::Logger LOG("imap_import");

constexpr const char* MSG_STORE_FAILED = "Fehler beim Parsen einer Mail: %s";

}  // namespace

nlohmann::ordered_json to_json(const ImportStats& stats) {
    return {{"imported", stats.imported},
            {"skipped", stats.skipped},
            {"errors", stats.errors},
            {"total", stats.total}};
}

// --- Storing one message ---------------------------------------------------------------------

std::string _decode_header(std::optional<std::string_view> raw) {
    if (!raw || raw->empty()) return {};
    std::string joined;
    bool first = true;
    for (const auto& piece : mime::decode_header_pieces(*raw)) {
        if (!first) joined += ' ';
        joined += piece;
        first = false;
    }
    return std::string(charset::strip(joined));
}

// Date values --------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 24> MONTH_NAMES = {
    "jan", "feb",  "mar",  "apr",    "may",       "jun",      "jul",      "aug",
    "sep", "oct",  "nov",  "dec",    "january",   "february", "march",    "april",
    "may", "june", "july", "august", "september", "october",  "november", "december"};
constexpr std::array<std::string_view, 7> DAY_NAMES = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};

struct ZoneName {
    std::string_view name;
    int hhmm;
};
constexpr std::array<ZoneName, 14> ZONE_NAMES = {{{"UT", 0},
                                                  {"UTC", 0},
                                                  {"GMT", 0},
                                                  {"Z", 0},
                                                  {"AST", -400},
                                                  {"ADT", -300},
                                                  {"EST", -500},
                                                  {"EDT", -400},
                                                  {"CST", -600},
                                                  {"CDT", -500},
                                                  {"MST", -700},
                                                  {"MDT", -600},
                                                  {"PST", -800},
                                                  {"PDT", -700}}};

bool is_date_space(char c) {
    return str::is_ascii_space(c) || (c >= '\x1c' && c <= '\x1f');
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_date_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_date_space(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

std::vector<std::string> split_on(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        pieces.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

std::optional<int> month_number(std::string_view lower_name) {
    for (size_t i = 0; i < MONTH_NAMES.size(); ++i) {
        if (MONTH_NAMES[i] == lower_name) return static_cast<int>(i % 12) + 1;
    }
    return std::nullopt;
}

bool is_day_name(std::string_view lower_name) {
    for (auto day : DAY_NAMES) {
        if (day == lower_name) return true;
    }
    return false;
}

// A whole number with an optional sign; nullopt for anything else or one too large to matter.
std::optional<std::int64_t> whole_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

struct DateTime {
    std::int64_t year, month, day, hour, minute, second;
    std::optional<std::int64_t> offset_seconds;  // none: local time
};

// RFC 5322 date-time, obsolete forms included: optional day name, RFC 850 "01-Jan-24",
// two-digit years, numeric zones and the zone names of ZONE_NAMES.
std::optional<DateTime> read_date(std::string_view value) {
    auto data = split_words(value);
    if (data.empty()) return std::nullopt;
    if (data[0].back() == ',' || is_day_name(str::lower_ascii(data[0]))) {
        data.erase(data.begin());
    } else if (auto comma = data[0].rfind(','); comma != std::string::npos) {
        data[0] = data[0].substr(comma + 1);
    }
    if (data.size() == 3) {
        auto stuff = split_on(data[0], '-');
        if (stuff.size() == 3) {
            stuff.insert(stuff.end(), data.begin() + 1, data.end());
            data = std::move(stuff);
        }
    }
    if (data.size() == 4) {
        std::string last = data[3];
        size_t sign = last.find('+');
        if (sign == std::string::npos) sign = last.find('-');
        if (sign != std::string::npos && sign > 0) {
            data[3] = last.substr(0, sign);
            data.push_back(last.substr(sign));
        } else {
            data.emplace_back();
        }
    }
    if (data.size() < 5) return std::nullopt;
    std::string dd = data[0], mm = data[1], yy = data[2], tm = data[3], tz = data[4];
    if (dd.empty() || mm.empty() || yy.empty()) return std::nullopt;

    mm = str::lower_ascii(mm);
    auto month = month_number(mm);
    if (!month) {
        std::string day_word = str::lower_ascii(dd);
        dd = mm;
        month = month_number(day_word);
        if (!month) return std::nullopt;
    }
    if (!dd.empty() && dd.back() == ',') dd.pop_back();
    if (auto colon = yy.find(':'); colon != std::string::npos && colon > 0) std::swap(yy, tm);
    if (!yy.empty() && yy.back() == ',') {
        yy.pop_back();
        if (yy.empty()) return std::nullopt;
    }
    if (yy.empty() || !(yy[0] >= '0' && yy[0] <= '9')) std::swap(yy, tz);
    if (!tm.empty() && tm.back() == ',') tm.pop_back();

    auto clock = split_on(tm, ':');
    if (clock.size() == 2) {
        clock.emplace_back("0");
    } else if (clock.size() == 1 && tm.find('.') != std::string::npos) {
        clock = split_on(tm, '.');
        if (clock.size() == 2)
            clock.emplace_back("0");
        else if (clock.size() != 3)
            return std::nullopt;
    } else if (clock.size() != 3) {
        return std::nullopt;
    }

    auto year = whole_number(yy), day = whole_number(dd);
    auto hour = whole_number(clock[0]), minute = whole_number(clock[1]),
         second = whole_number(clock[2]);
    if (!year || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < 100) *year += *year > 68 ? 1900 : 2000;

    std::optional<std::int64_t> hhmm;
    const std::string zone = str::lower_ascii(tz);
    bool named = false;
    for (const auto& known : ZONE_NAMES) {
        if (str::lower_ascii(known.name) == zone) {
            hhmm = known.hhmm;
            named = true;
        }
    }
    if (!named) {
        hhmm = whole_number(tz);
        // "-0000" says that the zone is unknown.
        if (hhmm && *hhmm == 0 && !tz.empty() && tz.front() == '-') hhmm.reset();
    }
    std::optional<std::int64_t> offset;
    if (hhmm) {
        std::int64_t magnitude = *hhmm < 0 ? -*hhmm : *hhmm;
        offset = (*hhmm < 0 ? -1 : 1) * ((magnitude / 100) * 3600 + (magnitude % 100) * 60);
    }
    return DateTime{*year, *month, *day, *hour, *minute, *second, offset};
}

bool is_leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool representable(const DateTime& t) {
    static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
    std::int64_t month_days =
        days_in_month[t.month - 1] + (t.month == 2 && is_leap(t.year) ? 1 : 0);
    if (t.day < 1 || t.day > month_days) return false;
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return false;
    return !t.offset_seconds || (*t.offset_seconds > -86400 && *t.offset_seconds < 86400);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// Seconds since the epoch of a time that carries no zone, read as this computer's local time.
std::int64_t local_to_epoch(const DateTime& t) {
    std::tm fields{};
    fields.tm_year = static_cast<int>(t.year - 1900);
    fields.tm_mon = static_cast<int>(t.month - 1);
    fields.tm_mday = static_cast<int>(t.day);
    fields.tm_hour = static_cast<int>(t.hour);
    fields.tm_min = static_cast<int>(t.minute);
    fields.tm_sec = static_cast<int>(t.second);
    fields.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&fields));
}

}  // namespace

std::optional<std::string> _parse_date(std::optional<std::string_view> raw) {
    if (!raw || raw->empty()) return std::nullopt;
    auto parsed = read_date(*raw);
    if (!parsed || !representable(*parsed)) return std::nullopt;

    std::int64_t epoch = parsed->offset_seconds
                             ? days_from_civil(parsed->year, parsed->month, parsed->day) * 86400 +
                                   parsed->hour * 3600 + parsed->minute * 60 + parsed->second -
                                   *parsed->offset_seconds
                             : local_to_epoch(*parsed);
    std::int64_t days = epoch / 86400, seconds = epoch % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    std::int64_t year, month, day;
    civil_from_days(days, year, month, day);
    if (year < 1 || year > 9999) return std::nullopt;

    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return std::string(text);
}

// Bodies and the attachment flag --------------------------------------------------------------

namespace {

bool declares_attachment(GMimeObject* part) {
    auto disposition = mime::raw_header(part, "Content-Disposition");
    return disposition && str::lower_ascii(*disposition).find("attachment") != std::string::npos;
}

std::string part_text(GMimeObject* part, std::string_view bytes) {
    return charset::to_utf8(bytes, mime::content_type_param(part, "charset").value_or(""));
}

}  // namespace

std::pair<std::string, std::string> _extract_body(const mime::Message& message) {
    std::string text, html;
    GMimeObject* top = message.body();
    if (!top) return {text, html};

    if (!mime::is_container(top)) {
        if (!GMIME_IS_PART(top)) return {text, html};
        std::string bytes = mime::decoded_content(GMIME_PART(top));
        if (bytes.empty()) return {text, html};
        (mime::media_type(top) == "text/html" ? html : text) = part_text(top, bytes);
        return {text, html};
    }

    for (GMimeObject* part : mime::walk(top)) {
        if (!text.empty() && !html.empty()) break;
        if (mime::is_container(part) || !GMIME_IS_PART(part) || declares_attachment(part)) continue;
        const std::string type = mime::media_type(part);
        std::string* target = type == "text/plain" && text.empty()  ? &text
                              : type == "text/html" && html.empty() ? &html
                                                                    : nullptr;
        if (target) *target = part_text(part, mime::decoded_content(GMIME_PART(part)));
    }
    return {text, html};
}

bool _has_attachments(const mime::Message& message) {
    GMimeObject* top = message.body();
    if (!top || !mime::is_container(top)) return false;
    for (GMimeObject* part : mime::walk(top)) {
        if (declares_attachment(part)) return true;
    }
    return false;
}

std::string _compute_dedupe_hash(std::string_view message_id, std::string_view sender,
                                 std::string_view date_raw, std::string_view body_text) {
    std::string joined;
    joined.reserve(message_id.size() + sender.size() + date_raw.size() + 67);
    joined.append(message_id).append("|").append(sender).append("|").append(date_raw);
    joined.append("|").append(digest::sha256_hex(body_text));
    return digest::sha256_hex(joined);
}

// Recipients ---------------------------------------------------------------------------------

namespace {

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string _recipient_list(std::optional<std::string_view> to,
                            std::optional<std::string_view> cc) {
    auto mailboxes = mime::parse_address_list({to.value_or(""), cc.value_or("")});
    std::string json = "[";
    for (const auto& mailbox : mailboxes.value_or(std::vector<mime::Mailbox>())) {
        if (mailbox.address.empty()) continue;
        if (json.size() > 1) json += ", ";
        json += json_string(mailbox.name.empty() ? mailbox.address
                                                 : mailbox.name + " <" + mailbox.address + ">");
    }
    return json + "]";
}

// Storing -------------------------------------------------------------------------------------

namespace {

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

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string text = charset::utf8_or_replacement(*raw);
    std::string_view trimmed = charset::strip(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

MessageFields derive_fields(const std::optional<mime::Message>& message, std::string_view raw) {
    MessageFields fields;
    if (message) {
        GMimeObject* headers = message->header_block();
        auto header = [&](const char* name) { return mime::raw_header(headers, name); };
        fields.message_id = trimmed_or_null(header("Message-ID"));
        fields.in_reply_to = trimmed_or_null(header("In-Reply-To"));
        fields.references = trimmed_or_null(header("References"));
        fields.subject = _decode_header(header("Subject"));
        fields.sender = _decode_header(header("From"));
        auto date = header("Date");
        if (date) fields.date_raw = charset::utf8_or_replacement(*date);
        fields.date_sent = _parse_date(date);
        fields.recipients = _recipient_list(header("To"), header("Cc"));
        std::tie(fields.body_text, fields.body_html) = _extract_body(*message);
        fields.has_attachments = _has_attachments(*message);
    } else {
        // Bytes without a header block are all body, as plain text.
        fields.body_text = charset::utf8_or_replacement(raw);
    }
    fields.subject_normalized = charset::to_lower(fields.subject);
    fields.dedupe_hash = _compute_dedupe_hash(fields.message_id.value_or(""), fields.sender,
                                              fields.date_raw, fields.body_text);
    return fields;
}

constexpr const char* INSERT_EMAIL =
    "INSERT OR IGNORE INTO emails (account_id, message_id, in_reply_to, references_header,"
    " dedupe_hash, direction, folder_original, folder_path, subject, subject_normalized, sender,"
    " recipients, date_sent, body_text, body_html, has_attachments, raw_eml)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Inserts the row unless an equal message is archived; returns the new id, or nullopt for a
// duplicate.
std::optional<std::int64_t> insert_email(sql::Connection& db, std::int64_t account_id,
                                         std::string_view folder, std::string_view raw,
                                         const MessageFields& f) {
    db.execute(INSERT_EMAIL, account_id, f.message_id, f.in_reply_to, f.references, f.dedupe_hash,
               "inbound", folder, folder, f.subject, f.subject_normalized, f.sender, f.recipients,
               f.date_sent, f.body_text, f.body_html, f.has_attachments ? 1 : 0,
               sql::BlobView{raw});
    if (db.changes() == 0) return std::nullopt;
    return db.last_insert_rowid();
}

}  // namespace

void _store_single_email(sql::Connection& db, std::int64_t account_id, std::string_view folder,
                         std::string_view raw_bytes, ImportStats& stats) {
    try {
        auto message = mime::Message::parse(raw_bytes);
        const MessageFields fields = derive_fields(message, raw_bytes);
        auto email_id = insert_email(db, account_id, folder, raw_bytes, fields);
        if (!email_id) {
            ++stats.skipped;
            return;
        }
        // A failure below takes back only this message's attachment and index rows.
        sql::Savepoint rows(db, "store_message_rows");
        if (message) indexing::sync_email_attachments(db, *email_id, *message);
        indexing::update_email_search_index(db, *email_id);
        rows.release();
        ++stats.imported;
    } catch (const std::exception& error) {
        LOG.warning(MSG_STORE_FAILED, std::string(error.what()));
        ++stats.errors;
    }
}

}  // namespace bh::imap_import
