/*
 * Turns the schedule text of the form and database into a Schedule and back, and works out from
 * handed-in times when a mailbox's next backup is planned and when its last success is old enough
 * to warn about. Slot times are built in the computer's local zone with localtime_r and mktime,
 * while database text is kept in UTC via gmtime_r and timegm. next_planned chooses between a
 * pending retry, an immediate catch-up and next_slot after the last attempt, and age_warning
 * measures the last success against allowed_age.
 */
#include "app/services/backup_schedule.hpp"

#include <cstdio>
#include <ctime>

#include "platform/text.hpp"

namespace bh::backup_schedule {

namespace {

namespace chrono = std::chrono;

constexpr std::string_view OFF = "off";
constexpr std::string_view HOURLY = "hourly";
constexpr std::string_view DAILY = "daily@";
constexpr std::string_view WEEKLY = "weekly@";

constexpr std::string_view AGE_DAYS = "Die letzte erfolgreiche Sicherung ist {n} Tage alt.";
constexpr std::string_view AGE_HOURS = "Die letzte erfolgreiche Sicherung ist {n} Stunden alt.";
constexpr std::string_view NEVER_SUCCEEDED =
    "Die automatische Sicherung ist bisher nicht gelungen.";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly two ASCII digits whose value stays below `limit`; with limit 24, "23" passes and "24"
// gives nothing.
std::optional<int> two_digits(std::string_view text, int limit) {
    if (text.size() != 2 || !is_digit(text[0]) || !is_digit(text[1])) return std::nullopt;
    int value = (text[0] - '0') * 10 + (text[1] - '0');
    return value < limit ? std::optional(value) : std::nullopt;
}

// "HH:MM" into the schedule.
bool read_time(std::string_view text, Schedule& schedule) {
    // Only the zero-padded form is read: "09:30" passes, "9:30" fails the length test.
    if (text.size() != 5 || text[2] != ':') return false;
    auto hour = two_digits(text.substr(0, 2), 24);
    auto minute = two_digits(text.substr(3, 2), 60);
    if (!hour || !minute) return false;
    schedule.hour = *hour;
    schedule.minute = *minute;
    return true;
}

std::tm local(TimePoint time) {
    std::time_t t = Clock::to_time_t(time);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

// The local day of `day` moved by `days`, at the schedule's time; the zone's rules (summer
// time) decide the offset of that moment.
TimePoint local_time_on(std::tm day, int days, const Schedule& schedule) {
    // A day past the month's end is normalised by mktime (31 January plus one day becomes 1
    // February), and tm_isdst = -1 lets mktime pick summer or winter time for that date.
    day.tm_mday += days;
    day.tm_hour = schedule.hour;
    day.tm_min = schedule.minute;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&day));
}

int iso_weekday(const std::tm& day) {
    // tm_wday counts Sunday as 0; ISO numbering puts it at 7.
    return day.tm_wday == 0 ? 7 : day.tm_wday;
}

std::string with_number(std::string_view text, long long n) {
    std::string out(text);
    // Replaces the first "{n}"; each caller passes one of the constants above, which hold it.
    return out.replace(out.find("{n}"), 3, std::to_string(n));
}

}  // namespace

std::optional<Schedule> parse(std::string_view text) {
    text = text::strip(text);
    Schedule schedule;
    // "off" yields the default Schedule, whose `every` is already off.
    if (text == OFF) return schedule;
    if (text == HOURLY) {
        schedule.every = Every::hour;
        return schedule;
    }
    if (text.starts_with(DAILY)) {
        schedule.every = Every::day;
        if (read_time(text.substr(DAILY.size()), schedule)) return schedule;
        return std::nullopt;
    }
    if (text.starts_with(WEEKLY)) {
        text.remove_prefix(WEEKLY.size());
        schedule.every = Every::week;
        // The weekday is a single digit 1–7 followed by '@'; "weekly@3@07:15" gives weekday 3 at
        // 07:15.
        if (text.size() < 2 || text[0] < '1' || text[0] > '7' || text[1] != '@')
            return std::nullopt;
        schedule.weekday = text[0] - '0';
        if (read_time(text.substr(2), schedule)) return schedule;
    }
    // Reached by unknown text and by a weekly text whose time does not read.
    return std::nullopt;
}

std::string format(const Schedule& schedule) {
    switch (schedule.every) {
        case Every::off:
            return std::string(OFF);
        case Every::hour:
            return std::string(HOURLY);
        case Every::day:
            return std::string(DAILY) + time_of_day(schedule);
        case Every::week:
            return std::string(WEEKLY) + std::to_string(schedule.weekday) + "@" +
                   time_of_day(schedule);
    }
    return std::string(OFF);
}

std::string_view weekday_name(int weekday) {
    static constexpr std::string_view NAMES[] = {"Montag",  "Dienstag", "Mittwoch", "Donnerstag",
                                                 "Freitag", "Samstag",  "Sonntag"};
    // An out-of-range weekday is named as Monday.
    return NAMES[(weekday >= 1 && weekday <= 7 ? weekday : 1) - 1];
}

std::string time_of_day(const Schedule& schedule) {
    char time[8];
    // The modulo keeps each field to two digits, so the text fits the buffer.
    std::snprintf(time, sizeof time, "%02d:%02d", schedule.hour % 24, schedule.minute % 60);
    return time;
}

std::string describe(const Schedule& schedule) {
    const std::string at = " um " + time_of_day(schedule) + " Uhr";
    switch (schedule.every) {
        case Every::off:
            return "aus";
        case Every::hour:
            return "stündlich";
        case Every::day:
            return "täglich" + at;
        case Every::week:
            return "wöchentlich am " + std::string(weekday_name(schedule.weekday)) + at;
    }
    return "aus";
}

std::optional<TimePoint> next_slot(const Schedule& schedule, TimePoint after) {
    const std::tm today = local(after);
    switch (schedule.every) {
        case Every::off:
            return std::nullopt;
        case Every::hour: {
            // The next full hour of the local clock.
            auto past_hour = chrono::minutes(today.tm_min) + chrono::seconds(today.tm_sec);
            // Trace: at 14:37:20.6 the floor is 14:37:20, minus 37 min 20 s is 14:00:00, plus an
            // hour gives 15:00:00.
            return chrono::floor<chrono::seconds>(after) - past_hour + chrono::hours(1);
        }
        case Every::day: {
            TimePoint slot = local_time_on(today, 0, schedule);
            // A slot equal to `after` is not taken, so a backup started exactly at 02:00 plans the
            // next one for tomorrow.
            return slot > after ? slot : local_time_on(today, 1, schedule);
        }
        case Every::week: {
            // Days forward to the wanted weekday: today Wednesday (3), wanted Monday (1) gives (1
            // − 3 + 7) % 7 = 5; on the same weekday with the time passed, a week is added.
            int days = (schedule.weekday - iso_weekday(today) + 7) % 7;
            TimePoint slot = local_time_on(today, days, schedule);
            return slot > after ? slot : local_time_on(today, days + 7, schedule);
        }
    }
    return std::nullopt;
}

chrono::minutes retry_delay(int failures) {
    constexpr int FIRST_MINUTES = 5;
    constexpr int DOUBLINGS = 4;  // 5, 10, 20, 40
    // Zero or negative counts are treated as the first failure.
    if (failures < 1) failures = 1;
    if (failures > DOUBLINGS) return chrono::hours(1);
    // The delay doubles per failure: 3 failures give 5 << 2 = 20 minutes.
    return chrono::minutes(FIRST_MINUTES << (failures - 1));
}

std::optional<TimePoint> next_planned(const Schedule& schedule, const History& history,
                                      TimePoint now) {
    if (schedule.every == Every::off) return std::nullopt;
    // A retry time counts only while failures are recorded; a leftover retry_at with no failures
    // is ignored.
    if (history.failures > 0 && history.retry_at) return history.retry_at;
    // Never attempted: due at once.
    if (!history.last_attempt) return now;
    return next_slot(schedule, *history.last_attempt);
}

std::optional<chrono::minutes> allowed_age(const Schedule& schedule) {
    switch (schedule.every) {
        case Every::off:
            return std::nullopt;
        case Every::hour:
            return chrono::hours(2);
        case Every::day:
            return chrono::days(2);
        case Every::week:
            return chrono::weeks(2);
    }
    return std::nullopt;
}

std::optional<std::string> age_warning(const Schedule& schedule, const History& history,
                                       TimePoint now) {
    auto allowed = allowed_age(schedule);
    if (!allowed) return std::nullopt;
    if (!history.last_success) {
        // Without any success, only recorded failures warn; a mailbox not yet tried stays quiet.
        if (history.failures > 0) return std::string(NEVER_SUCCEEDED);
        return std::nullopt;
    }
    auto age = now - *history.last_success;
    if (age <= *allowed) return std::nullopt;
    // Whole hours, floored; under 48 they are shown as hours, else as whole days, so 236 hours
    // read as 9 days.
    auto hours = chrono::floor<chrono::hours>(age).count();
    if (hours < 48) return with_number(AGE_HOURS, hours);
    return with_number(AGE_DAYS, hours / 24);
}

std::string to_db_text(TimePoint time) {
    std::time_t t = Clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &utc);
    return out;
}

std::optional<TimePoint> from_db_text(std::string_view text) {
    std::tm utc{};
    std::string copy(text);
    const char* end = strptime(copy.c_str(), "%Y-%m-%d %H:%M:%S", &utc);
    // Text left over after the seconds makes the value unreadable.
    if (!end || *end != '\0') return std::nullopt;
    return Clock::from_time_t(timegm(&utc));
}

}  // namespace bh::backup_schedule
