// Date values of mail headers (RFC 5322 date-time, the obsolete forms included), read by small
// pieces that each do one thing, and written as a UTC date-time without zone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bh::mail_date {

// The English month abbreviations, indexed by month - 1.
inline constexpr std::array<std::string_view, 12> MONTH_ABBREVIATIONS = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateTime {
    std::int64_t year, month, day, hour, minute, second;
    std::optional<std::int64_t> offset_seconds;  // none: local time
};

// The words of a value, split at ASCII white space and the information separators 0x1C-0x1F.
std::vector<std::string> date_words(std::string_view value);

// 1-12 for an English month name, abbreviated or full, in any case; nullopt otherwise.
std::optional<int> month_number(std::string_view name);

// Whether the word is an abbreviated English day name ("Mon" … "Sun"), in any case.
bool is_day_name(std::string_view name);

// The zone as seconds east of UTC: "+0130", "-0500", or one of UT, UTC, GMT, Z and the
// North-American names (EST … ADT), in any case. nullopt for "-0000" (a zone that is not
// known), for a name that is not known and for anything else: such a time is local time.
std::optional<std::int64_t> zone_offset(std::string_view zone);

// The fields of a date-time: optional day name, day, month name, year (two digits: 00-68 are
// 2000-2068, 69-99 are 1969-1999), time with or without seconds, zone; also the RFC 850 form
// "01-Jan-24" and a few swapped orders that mailers write. nullopt when no date can be read;
// the fields are not checked for range (see `representable`).
std::optional<DateTime> read(std::string_view value);

// Whether the fields name a real time between the years 1 and 9999, with a zone offset of less
// than a day.
bool representable(const DateTime& time);

// The value as "YYYY-MM-DDTHH:MM:SS" in UTC; a time without a known zone is this computer's
// local time. nullopt when the value cannot be read or represented.
std::optional<std::string> to_utc_text(std::string_view value);

}  // namespace bh::mail_date
