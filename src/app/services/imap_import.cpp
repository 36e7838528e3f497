#include "app/services/imap_import.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/database.hpp"
#include "app/services/indexing.hpp"
#include "platform/charset.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace bh::imap_import {

namespace {

constexpr log::Logger LOG("imap_import");

constexpr const char* MSG_STORE_FAILED = "Fehler beim Parsen einer Mail: %s";

constexpr const char* MSG_LOGIN_FAILED =
    "Die Anmeldung am Postfach hat noch nicht geklappt. Bitte prüfen Sie die Zugangsdaten und "
    "versuchen Sie es erneut.";
constexpr const char* MSG_LIST_FAILED =
    "Die Ordnerliste des Postfachs konnte nicht gelesen werden. Bitte versuchen Sie es später "
    "noch einmal.";
constexpr const char* MSG_FOLDERS_FOUND = "Import: %d Ordner gefunden für Konto %lld";
constexpr const char* MSG_CANCELLED_BEFORE_FOLDER = "Import abgebrochen (vor Ordner '%s').";
constexpr const char* MSG_FOLDER_SKIPPED = "Ordner '%s' übersprungen: %s";
constexpr const char* MSG_NOT_SELECTABLE = "Ordner '%s' nicht auswählbar, übersprungen.";
constexpr const char* MSG_CANCELLED_IN_FOLDER =
    "Import abgebrochen in Ordner '%s' nach %d/%d Mails.";
constexpr const char* MSG_BATCH_FAILED = "DB-Fehler beim Batch-Commit: %s";
constexpr const char* MSG_SYSTEM_FOLDER = "Ordner übersprungen (System-Flag): %s";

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
    return std::string(charset::strip(str::join(mime::decode_header_pieces(*raw), " ")));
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

constexpr int STORE_CHECKPOINT_PAGES = 10000;

constexpr const char* INSERT_EMAIL =
    "INSERT OR IGNORE INTO emails (account_id, message_id, in_reply_to, references_header,"
    " dedupe_hash, direction, folder_original, folder_path, subject, subject_normalized, sender,"
    " recipients, date_sent, body_text, body_html, has_attachments, raw_eml)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

MessageStore::MessageStore(sql::Connection& db) : db_(db), index_(db) {
    // Storing writes about 20 pages per message, and each checkpoint of the write-ahead log
    // syncs the disk twice: checkpoint every 40 MB of log instead of every 4 MB.
    db_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(STORE_CHECKPOINT_PAGES));
}

std::optional<std::int64_t> MessageStore::insert(std::int64_t account_id, std::string_view folder,
                                                 std::string_view raw, const MessageFields& f) {
    if (!insert_) insert_.emplace(db_.prepare(INSERT_EMAIL));
    insert_->reset();
    insert_->bind_all(account_id, f.message_id, f.in_reply_to, f.references, f.dedupe_hash,
                      "inbound", folder, folder, f.subject, f.subject_normalized, f.sender,
                      f.recipients, f.date_sent, f.body_text, f.body_html,
                      f.has_attachments ? 1 : 0, sql::BlobView{raw});
    insert_->step();
    if (db_.changes() == 0) return std::nullopt;
    return db_.last_insert_rowid();
}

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

void MessageStore::store(std::int64_t account_id, std::string_view folder,
                         std::string_view raw_bytes, ImportStats& stats) {
    store(account_id, folder, prepare_message(std::string(raw_bytes)), stats);
}

void MessageStore::store(std::int64_t account_id, std::string_view folder,
                         const PreparedMessage& prepared, ImportStats& stats) {
    try {
        if (prepared.failure) throw std::runtime_error(*prepared.failure);
        const MessageFields& fields = prepared.fields;
        auto email_id = insert(account_id, folder, *prepared.raw, fields);
        if (!email_id) {
            ++stats.skipped;
            return;
        }
        // A new row has no attachments recorded yet. They are stored all or none: a half list
        // would later be taken as complete. (Only when there are some: a savepoint makes the
        // full-text table write out its pending rows.)
        std::vector<std::string> names;
        if (prepared.message) {
            auto parts = indexing::extract_attachment_parts(*prepared.message);
            if (!parts.empty()) {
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
        ++stats.imported;
    } catch (const std::exception& error) {
        LOG.warning(MSG_STORE_FAILED, std::string(error.what()));
        ++stats.errors;
    }
}

void _store_single_email(sql::Connection& db, std::int64_t account_id, std::string_view folder,
                         std::string_view raw_bytes, ImportStats& stats) {
    MessageStore(db).store(account_id, folder, raw_bytes, stats);
}

// --- Copying an IMAP mailbox -----------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 3> EXCLUDED_FLAGS = {"\\junk", "\\trash", "\\drafts"};

bool cancelled(const Event* cancel_event) {
    return cancel_event && cancel_event->is_set();
}

// The members that every `current` begins with.
nlohmann::ordered_json current_of(std::int64_t account_id, std::string_view account_label,
                                  std::string_view account_email, nlohmann::ordered_json folder,
                                  int folder_index, int folder_count) {
    return {{"account_id", account_id},       {"account_label", account_label},
            {"account_email", account_email}, {"folder", std::move(folder)},
            {"folder_index", folder_index},   {"folder_count", folder_count}};
}

void report(const ProgressCallback& progress_callback, const ImportStats& stats,
            nlohmann::ordered_json current, std::string_view phase) {
    if (!progress_callback) return;
    current["phase"] = phase;
    progress_callback({{"stats", to_json(stats)}, {"current", std::move(current)}});
}

// Folder list ---------------------------------------------------------------------------------

std::vector<std::string_view> split_at_space(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && str::is_ascii_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !str::is_ascii_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool has_excluded_flag(const std::vector<std::string_view>& flags) {
    return std::any_of(flags.begin(), flags.end(), [](std::string_view flag) {
        const auto lower = str::lower_ascii(flag);
        return std::find(EXCLUDED_FLAGS.begin(), EXCLUDED_FLAGS.end(), lower) !=
               EXCLUDED_FLAGS.end();
    });
}

// The flags of a line that begins with "(...)"; none otherwise.
std::vector<std::string_view> leading_flags(std::string_view line) {
    if (!line.starts_with('(')) return {};
    auto close = line.find(')');
    if (close == std::string_view::npos) return {};
    return split_at_space(line.substr(1, close - 1));
}

// The name at the end of a LIST line: the last quoted string when the line ends with one (a
// quote escaped with a backslash belongs to the name, which keeps the escape, so that the name
// goes back to the server as it came), else the last word, without quotes at its ends.
std::string name_at_end(std::string_view line) {
    while (!line.empty() && str::is_ascii_space(line.back())) line.remove_suffix(1);
    if (line.size() >= 2 && line.back() == '"') {
        for (size_t open = line.size() - 1; open-- > 0;) {
            if (line[open] != '"') continue;
            size_t backslashes = 0;
            while (backslashes < open && line[open - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 1) continue;
            auto name = line.substr(open + 1, line.size() - open - 2);
            if (!name.empty()) return std::string(name);
            break;
        }
    }
    size_t start = line.size();
    while (start > 0 && !str::is_ascii_space(line[start - 1])) --start;
    auto word = line.substr(start);
    if (start == 0) {
        // No white space before it: only what follows a quote counts.
        auto quote = word.find('"');
        word = quote == std::string_view::npos ? std::string_view() : word.substr(quote + 1);
    }
    while (!word.empty() && word.front() == '"') word.remove_prefix(1);
    while (!word.empty() && word.back() == '"') word.remove_suffix(1);
    return std::string(word);
}

// The text of a LIST response after its name: "(\HasNoChildren) "/" INBOX".
std::string_view after_response_name(std::string_view line) {
    auto space = line.find(' ');
    return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
}

// Examining and fetching ----------------------------------------------------------------------

// EXAMINE with the name between quotes as it stands (folder names keep the escapes of a quoted
// string, see _parse_folders); when the server calls that malformed, or it cannot be sent, once
// more with the bare name. Throws when the server calls that malformed too.
imap::Reply<imap::MailboxInfo> examine(imap::Client& imap, const std::string& folder) {
    try {
        auto quoted = imap.examine(imap::Arg::raw('"' + folder + '"'));
        if (quoted.done.status != imap::Status::bad) return quoted;
    } catch (const imap::Error& e) {
        if (e.kind() != imap::ErrorKind::protocol && e.kind() != imap::ErrorKind::argument) throw;
    }
    auto bare = imap.examine(imap::Arg::raw(folder));
    if (bare.done.status == imap::Status::bad)
        throw std::runtime_error("EXAMINE BAD " + bare.done.text);
    return bare;
}

// What one FETCH of a batch gave.
struct FetchedBatch {
    bool ok = false;  // the server answered OK
    std::vector<PreparedMessage> messages;
    std::exception_ptr failure;  // the exchange broke: the folder ends with this batch
    bool cancelled = false;      // not fetched: the cancel event was set
};

// Sends the FETCH commands of one folder on a thread of its own, at most MAX_AHEAD batches ahead
// of the thread that stores them, prepares the fetched messages (`prepare_message`) there too,
// and hands the batches over in order. The storing thread must not use the connection while
// this object lives; destroying it waits for a FETCH in flight.
class BatchPrefetcher {
  public:
    static constexpr size_t MAX_AHEAD = 2;

    BatchPrefetcher(imap::Client& imap, std::span<const std::uint32_t> numbers,
                    const Event* cancel_event)
        : thread_([this, &imap, numbers, cancel_event] { run(imap, numbers, cancel_event); }) {}

    BatchPrefetcher(const BatchPrefetcher&) = delete;
    BatchPrefetcher& operator=(const BatchPrefetcher&) = delete;

    ~BatchPrefetcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The next batch in order. Call it once per batch, and not again after a batch that failed
    // or was cancelled.
    FetchedBatch next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !ready_.empty(); });
        FetchedBatch batch = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return batch;
    }

  private:
    void run(imap::Client& imap, std::span<const std::uint32_t> numbers,
             const Event* cancel_event) noexcept {
        for (size_t i = 0; i < numbers.size(); i += FETCH_BATCH) {
            FetchedBatch batch;
            try {
                if (!wait_for_room()) return;
                if (cancelled(cancel_event)) {
                    batch.cancelled = true;
                } else {
                    auto reply = imap.fetch_rfc822(
                        numbers.subspan(i, std::min<size_t>(FETCH_BATCH, numbers.size() - i)));
                    batch.ok = reply.ok();
                    // Parsed here, while the storing thread writes the batches before.
                    for (auto& fetched : reply.data) {
                        batch.messages.push_back(prepare_message(std::move(fetched.bytes)));
                    }
                }
            } catch (...) {
                batch = FetchedBatch{};
                batch.failure = std::current_exception();
            }
            const bool last = batch.failure || batch.cancelled;
            hand_over(std::move(batch));
            if (last) return;
        }
    }

    // False when the storing side has gone.
    bool wait_for_room() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || ready_.size() < MAX_AHEAD; });
        return !stopping_;
    }

    void hand_over(FetchedBatch batch) noexcept {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(batch));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FetchedBatch> ready_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once everything above exists
};

// Stores one fetched batch in one transaction on a connection of its own. False when the cancel
// event stopped it part-way; what was stored until then is committed.
bool store_batch(const FetchedBatch& batch, size_t batch_size, std::int64_t account_id,
                 const std::string& folder, ImportStats& stats, const Event* cancel_event) {
    auto db = database::get_db();
    bool completed = true;
    try {
        sql::Transaction transaction(db);
        MessageStore store(db);
        for (const auto& message : batch.messages) {
            if (cancelled(cancel_event)) {
                completed = false;
                break;
            }
            store.store(account_id, folder, message, stats);
        }
        transaction.commit();
    } catch (const std::exception& e) {
        LOG.warning(MSG_BATCH_FAILED, std::string(e.what()));
        stats.errors += static_cast<std::int64_t>(batch_size);
    }
    return completed;
}

// Connection, greeting, capabilities and LOGIN; any failure becomes the German login error with
// the failure nested as its cause, and the connection is dropped without LOGOUT.
imap::Client log_in(std::string_view host, long long port, std::string_view user,
                    std::string_view password, std::chrono::milliseconds timeout) {
    try {
        auto imap = imap::Client::connect({std::string(host), port, timeout});
        auto capability = imap.capability();
        if (!capability.ok() || capability.data.empty())
            throw imap::Error(imap::ErrorKind::protocol, "no CAPABILITY response from the server");
        auto login = imap.login(user, password);
        if (!login.ok()) throw imap::Error(imap::ErrorKind::protocol, login.done.text);
        return imap;
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(MSG_LOGIN_FAILED));
    }
}

// An idle connection held for the whole import. Each batch has a connection of its own, and
// closing the last connection of the database checkpoints the write-ahead log with disk syncs;
// with this one open, that happens only when the log has grown (SQLite's automatic checkpoint)
// instead of after every batch. Without it the import still works, only slower.
std::optional<sql::Connection> keep_write_ahead_log_open() noexcept {
    try {
        return database::get_db();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// LIST "" * : every mailbox; ["INBOX"] when the server answers with anything but OK. A broken
// exchange becomes the German error with the failure nested as its cause.
std::vector<std::string> list_folders(imap::Client& imap) {
    try {
        const imap::Arg args[] = {imap::Arg::string(""), imap::Arg::raw("*")};
        auto listed = imap.command("LIST", args);
        if (!listed.ok()) return {"INBOX"};
        return _parse_folders(imap::list_entries_of(listed.data));
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(MSG_LIST_FAILED));
    }
}

}  // namespace

std::vector<std::string> _parse_folders(const std::vector<imap::ListEntry>& entries) {
    std::vector<std::string> folders;
    for (const auto& entry : entries) {
        if (entry.name_literal) {
            const std::vector<std::string_view> flags(entry.flags.begin(), entry.flags.end());
            const auto name = imap::escape_quoted(charset::utf8_or_replacement(entry.name));
            if (has_excluded_flag(flags)) {
                LOG.debug(MSG_SYSTEM_FOLDER, name);
            } else if (!name.empty()) {
                folders.push_back(name);
            }
            continue;
        }
        const auto text = charset::utf8_or_replacement(after_response_name(entry.line));
        const auto line = charset::strip(text);
        if (has_excluded_flag(leading_flags(line))) {
            LOG.debug(MSG_SYSTEM_FOLDER, std::string(line));
            continue;
        }
        if (auto name = name_at_end(line); !name.empty()) folders.push_back(std::move(name));
    }
    if (folders.empty()) folders.emplace_back("INBOX");
    return folders;
}

std::string _imap_date_str(std::chrono::year_month_day date) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u-%s-%d", static_cast<unsigned>(date.day()),
                  std::string(_MONTHS_EN.at(static_cast<unsigned>(date.month()) - 1)).c_str(),
                  static_cast<int>(date.year()));
    return text;
}

void _update_last_sync(std::int64_t account_id) {
    auto db = database::get_db();
    db.execute("UPDATE accounts SET last_sync = datetime('now') WHERE id = ?", account_id);
}

void _import_folder(imap::Client& imap, const std::string& folder, int folder_index,
                    int folder_count, std::int64_t account_id, std::string_view account_label,
                    std::string_view account_email, ImportStats& stats,
                    const ProgressCallback& progress_callback, const Event* cancel_event,
                    std::optional<std::chrono::year_month_day> cutoff_date) {
    if (!examine(imap, folder).ok()) {
        LOG.debug(MSG_NOT_SELECTABLE, folder);
        return;
    }
    auto current =
        current_of(account_id, account_label, account_email, folder, folder_index, folder_count);
    report(progress_callback, stats, current, "folder_selected");

    // BEFORE compares the server's internal date (the day a message arrived), not its Date.
    auto found = imap.search(cutoff_date ? "BEFORE " + _imap_date_str(*cutoff_date) : "ALL");
    if (!found.ok() || found.data.empty()) return;
    const std::vector<std::uint32_t>& numbers = found.data;
    const auto count = static_cast<int>(numbers.size());
    stats.total += count;
    current["folder_total"] = count;
    current["folder_done"] = 0;
    report(progress_callback, stats, current, "folder_scanned");

    BatchPrefetcher prefetcher(imap, numbers, cancel_event);
    for (size_t i = 0; i < numbers.size(); i += FETCH_BATCH) {
        const size_t batch_size = std::min<size_t>(FETCH_BATCH, numbers.size() - i);
        if (cancelled(cancel_event)) {
            LOG.info(MSG_CANCELLED_IN_FOLDER, folder, static_cast<int>(i), count);
            return;
        }
        FetchedBatch batch = prefetcher.next();
        if (batch.failure) std::rethrow_exception(batch.failure);
        if (batch.cancelled) {
            LOG.info(MSG_CANCELLED_IN_FOLDER, folder, static_cast<int>(i), count);
            return;
        }
        if (!batch.ok) {
            stats.errors += static_cast<std::int64_t>(batch_size);
            continue;
        }
        if (!store_batch(batch, batch_size, account_id, folder, stats, cancel_event)) return;
        current["folder_done"] = static_cast<int>(i + batch_size);
        report(progress_callback, stats, current, "fetching_messages");
    }
}

ImportStats import_account(std::int64_t account_id, std::string_view account_label,
                           std::string_view account_email, std::string_view imap_host,
                           long long imap_port, std::string_view imap_user,
                           std::string_view imap_pass, bool /*keep_on_server*/,
                           const ProgressCallback& progress_callback, const Event* cancel_event,
                           std::optional<std::chrono::year_month_day> cutoff_date,
                           std::chrono::milliseconds timeout) {
    ImportStats stats;
    auto imap = log_in(imap_host, imap_port, imap_user, imap_pass, timeout);
    imap::LogoutOnExit logout(imap);

    const auto folders = list_folders(imap);
    const auto folder_count = static_cast<int>(folders.size());
    const auto log_keeper = keep_write_ahead_log_open();
    LOG.info(MSG_FOLDERS_FOUND, folder_count, static_cast<long long>(account_id));
    report(progress_callback, stats,
           current_of(account_id, account_label, account_email, nullptr, 0, folder_count),
           "account_started");

    for (int index = 1; index <= folder_count; ++index) {
        const auto& folder = folders[static_cast<size_t>(index - 1)];
        if (cancelled(cancel_event)) {
            LOG.info(MSG_CANCELLED_BEFORE_FOLDER, folder);
            break;
        }
        try {
            _import_folder(imap, folder, index, folder_count, account_id, account_label,
                           account_email, stats, progress_callback, cancel_event, cutoff_date);
        } catch (const std::exception& e) {
            LOG.warning(MSG_FOLDER_SKIPPED, folder, std::string(e.what()));
            stats.skipped_folders.push_back(folder);
        }
    }
    _update_last_sync(account_id);
    return stats;
}

}  // namespace bh::imap_import
