/*
 * Turns mail header date values into UTC date-time text. `read` runs the value through
 * five_fields, which drops a day name, splits the dashed form and separates a zone glued to the
 * time. It then uses clock_fields and date_number, and settles month-first and swapped orders by
 * the shape of each field. `to_utc_text` needs `representable` to pass before `to_epoch` turns the
 * fields into seconds, by the civil-day formulas when a zone is known and by mktime otherwise.
 * civil_from_days then rebuilds the calendar date for the text.
 */
#include "platform/mail_date.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/strings.hpp"

namespace bh::mail_date {

namespace {

// Names are matched lowercased, and index modulo 12 gives the month: "sep" at 8 and "september" at
// 20 both give 9, and "may" is listed twice with the same result.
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
// Offsets are signed hhmm, the same form as a numeric zone, so zone_offset converts both alike:
// -500 becomes minus five hours.
constexpr std::array<ZoneName, 14> ZONE_NAMES = {{{"ut", 0},
                                                  {"utc", 0},
                                                  {"gmt", 0},
                                                  {"z", 0},
                                                  {"ast", -400},
                                                  {"adt", -300},
                                                  {"est", -500},
                                                  {"edt", -400},
                                                  {"cst", -600},
                                                  {"cdt", -500},
                                                  {"mst", -700},
                                                  {"mdt", -600},
                                                  {"pst", -800},
                                                  {"pdt", -700}}};

bool is_date_space(char c) {
    return str::is_ascii_space(c) || (c >= '\x1c' && c <= '\x1f');
}

// Keeps empty pieces and returns at least one: "a--b" gives "a", "", "b", and "" gives a single
// empty piece.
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

// A number of a date: at most twelve digits, so that no later sum overflows.
std::optional<std::int64_t> date_number(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    // The sign is not counted, so thirteen digits are refused before conversion, with or without a
    // leading sign.
    if (digits.size() > 12) return std::nullopt;
    return str::whole_number(text);
}

// The words of the value, the day name dropped and "01-Jan-24" split, arranged as
// day, month, year, time, zone (the zone empty when there is none).
std::optional<std::vector<std::string>> five_fields(std::string_view value) {
    auto data = date_words(value);
    if (data.empty()) return std::nullopt;
    // A first word ending in a comma is a day name such as "Tue,"; a word like "Tue,05" keeps only
    // what follows the last comma, "05".
    if (data[0].back() == ',' || is_day_name(data[0])) {
        data.erase(data.begin());
    } else if (auto comma = data[0].rfind(','); comma != std::string::npos) {
        data[0] = data[0].substr(comma + 1);
    }
    // Three words are a date only if the first is the dashed form: "01-Jan-24 10:00 GMT" becomes
    // 01, Jan, 24, 10:00, GMT.
    if (data.size() == 3) {
        auto stuff = split_on(data[0], '-');
        if (stuff.size() == 3) {
            stuff.insert(stuff.end(), data.begin() + 1, data.end());
            data = std::move(stuff);
        }
    }
    // With four words the zone may be glued to the time: "10:00+0100" splits at the sign into
    // "10:00" and "+0100"; with no sign, or a sign at position 0, an empty zone is added.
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
    // Words beyond the fifth, such as a trailing "(PST)", are dropped.
    data.resize(5);
    return data;
}

// "HH:MM:SS", "HH:MM" or the same with dots; seconds default to 0.
std::optional<std::vector<std::string>> clock_fields(std::string_view time) {
    // "10:00" gives 10, 00, 0; "10.00.30" has no colon, so it is split on dots; a single field
    // with no dot, such as "", fails.
    auto clock = split_on(time, ':');
    if (clock.size() == 2) {
        clock.emplace_back("0");
    } else if (clock.size() == 1 && time.find('.') != std::string_view::npos) {
        clock = split_on(time, '.');
        if (clock.size() == 2)
            clock.emplace_back("0");
        else if (clock.size() != 3)
            return std::nullopt;
    } else if (clock.size() != 3) {
        return std::nullopt;
    }
    return clock;
}

bool is_leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Counts years from March so that the leap day ends a year; the floored division by 400 keeps
    // negative years right. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and
    // 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
    // The inverse of days_from_civil: shifts to a March-based count, finds the 400-year era and
    // the year and day within it, then maps the month back to 1-12 and adds one to the year for
    // January and February.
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
    // A value of -1 lets mktime decide whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&fields));
}

std::int64_t to_epoch(const DateTime& t) {
    // With a zone the sum is direct: 10:00:00 at +0100 adds 36000 to the day count times 86400,
    // then subtracts 3600.
    if (!t.offset_seconds) return local_to_epoch(t);
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
           t.second - *t.offset_seconds;
}

}  // namespace

std::vector<std::string> date_words(std::string_view value) {
    const auto words = str::words(value, is_date_space);
    return {words.begin(), words.end()};
}

std::optional<int> month_number(std::string_view name) {
    const std::string lower = str::lower_ascii(name);
    for (size_t i = 0; i < MONTH_NAMES.size(); ++i) {
        if (MONTH_NAMES[i] == lower) return static_cast<int>(i % 12) + 1;
    }
    return std::nullopt;
}

bool is_day_name(std::string_view name) {
    const std::string lower = str::lower_ascii(name);
    for (auto day : DAY_NAMES) {
        if (day == lower) return true;
    }
    return false;
}

std::optional<std::int64_t> zone_offset(std::string_view zone) {
    std::optional<std::int64_t> hhmm;
    const std::string lower = str::lower_ascii(zone);
    for (const auto& known : ZONE_NAMES) {
        // The loop does not stop at a match, but each name occurs once in the table.
        if (known.name == lower) hhmm = known.hhmm;
    }
    if (!hhmm) {
        // A numeric zone is signed hhmm: "-0500" reads -500, whose magnitude 500 gives 5*3600,
        // negated to -18000. "-0000" reads 0 with a minus and yields nullopt, so the time stays
        // local.
        hhmm = date_number(zone);
        if (hhmm && *hhmm == 0 && zone.starts_with('-')) return std::nullopt;
    }
    if (!hhmm) return std::nullopt;
    std::int64_t magnitude = *hhmm < 0 ? -*hhmm : *hhmm;
    return (*hhmm < 0 ? -1 : 1) * ((magnitude / 100) * 3600 + (magnitude % 100) * 60);
}

std::optional<DateTime> read(std::string_view value) {
    auto fields = five_fields(value);
    if (!fields) return std::nullopt;
    std::string dd = (*fields)[0], mm = (*fields)[1], yy = (*fields)[2], tm = (*fields)[3],
                tz = (*fields)[4];
    if (dd.empty() || mm.empty() || yy.empty()) return std::nullopt;

    auto month = month_number(mm);
    if (!month) {
        // "Jan 05 2024": the month came first.
        month = month_number(dd);
        if (!month) return std::nullopt;
        dd = mm;
    }
    if (!dd.empty() && dd.back() == ',') dd.pop_back();
    // A year word holding a colon is the time, so the two swap: in "5 Jan 10:00 GMT 2024" yy
    // becomes "GMT" and tm "10:00".
    if (auto colon = yy.find(':'); colon != std::string::npos && colon > 0) std::swap(yy, tm);
    if (!yy.empty() && yy.back() == ',') {
        yy.pop_back();
        if (yy.empty()) return std::nullopt;
    }
    // A year not starting with a digit sits in the zone's place; the example above then gets yy
    // "2024" and tz "GMT".
    if (yy.empty() || !(yy[0] >= '0' && yy[0] <= '9')) std::swap(yy, tz);
    if (!tm.empty() && tm.back() == ',') tm.pop_back();

    auto clock = clock_fields(tm);
    if (!clock) return std::nullopt;
    auto year = date_number(yy), day = date_number(dd);
    auto hour = date_number((*clock)[0]), minute = date_number((*clock)[1]),
         second = date_number((*clock)[2]);
    if (!year || !day || !hour || !minute || !second) return std::nullopt;
    // Two-digit years: 24 becomes 2024, 69 becomes 1969; values of 100 and above are kept as
    // written.
    if (*year < 100) *year += *year > 68 ? 1900 : 2000;
    // A nullopt from zone_offset marks the time as local.
    return DateTime{*year, *month, *day, *hour, *minute, *second, zone_offset(tz)};
}

bool representable(const DateTime& t) {
    // February gets 29 days only when is_leap holds: 1900 has 28, 2000 has 29.
    static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
    std::int64_t month_days =
        days_in_month[t.month - 1] + (t.month == 2 && is_leap(t.year) ? 1 : 0);
    if (t.day < 1 || t.day > month_days) return false;
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return false;
    return !t.offset_seconds || (*t.offset_seconds > -86400 && *t.offset_seconds < 86400);
}

std::optional<std::string> to_utc_text(std::string_view value) {
    auto parsed = read(value);
    if (!parsed || !representable(*parsed)) return std::nullopt;

    std::int64_t epoch = to_epoch(*parsed);
    // Division truncates toward zero, so an epoch of -1 gives day 0 and remainder -1, which moves
    // to day -1 at 86399 seconds, 1969-12-31 23:59:59.
    std::int64_t days = epoch / 86400, seconds = epoch % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    std::int64_t year, month, day;
    civil_from_days(days, year, month, day);
    // A representable time can still leave the range once shifted to UTC: 9999-12-31 23:00 at
    // -0200 falls in year 10000.
    if (year < 1 || year > 9999) return std::nullopt;

    // Holds the 19 characters plus the terminator; the checks above keep the year to four digits.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return std::string(text);
}

}  // namespace bh::mail_date
