// When a mailbox is backed up by itself: its schedule ("off", "hourly", "daily@HH:MM",
// "weekly@D@HH:MM" with D = 1 for Monday … 7, in the computer's local time), the next planned
// backup after the last one, the back-off after failures, and how old a last success may grow
// before the overview warns. Pure functions of the times handed in; nothing here reads a clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bh::backup_schedule {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

enum class Every { off, hour, day, week };

struct Schedule {
    Every every = Every::off;
    int weekday = 1;  // 1 = Monday … 7 = Sunday; weekly only
    int hour = 0;     // daily and weekly
    int minute = 0;

    bool operator==(const Schedule&) const = default;
};

// The form's and the database's text of a schedule; nothing for anything else (the field's
// text is stripped first).
std::optional<Schedule> parse(std::string_view text);
std::string format(const Schedule& schedule);

// "Montag" … "Sonntag" for 1 … 7.
std::string_view weekday_name(int weekday);
// The schedule's time of day, "HH:MM".
std::string time_of_day(const Schedule& schedule);

// The schedule as the overview names it: "aus", "stündlich", "täglich um 02:00 Uhr",
// "wöchentlich am Montag um 02:00 Uhr".
std::string describe(const Schedule& schedule);

// What the form says about an unreadable schedule.
inline constexpr std::string_view INVALID_MESSAGE =
    "Der Zeitplan für die automatische Sicherung ist ungültig. Bitte wählen Sie „aus“, "
    "„stündlich“, „täglich“ oder „wöchentlich“ mit einer Uhrzeit zwischen 00:00 und 23:59.";

// The first planned time after `after` (local time; "off" has none).
std::optional<TimePoint> next_slot(const Schedule& schedule, TimePoint after);

// The wait before the n-th scheduled backup in a row that failed is tried again: 5, 10, 20 and
// 40 minutes, then an hour each time — never more often than hourly after that.
std::chrono::minutes retry_delay(int failures);

// What the archive knows of a mailbox's backups.
struct History {
    std::optional<TimePoint> last_attempt;  // by hand or scheduled
    std::optional<TimePoint> last_success;
    int failures = 0;  // scheduled backups failed in a row
    std::optional<TimePoint> retry_at;
};

// When the mailbox's next backup is planned: the retry after a failure, `now` for a mailbox
// never backed up (it catches up at once), else the first slot after the last attempt — one
// missed slot or many, the backup runs once. Nothing when the schedule is "off".
std::optional<TimePoint> next_planned(const Schedule& schedule, const History& history,
                                      TimePoint now);

// How long a schedule lets the last success grow old before the overview warns: twice its
// interval. Nothing for "off".
std::optional<std::chrono::minutes> allowed_age(const Schedule& schedule);

// The overview's warning for a last success older than the schedule allows ("Die letzte
// erfolgreiche Sicherung ist 9 Tage alt."), or for a mailbox whose scheduled backups have all
// failed so far; nothing when all is well.
std::optional<std::string> age_warning(const Schedule& schedule, const History& history,
                                       TimePoint now);

// UTC text as the database keeps times ("2026-12-17 19:40:00"), and back.
std::string to_db_text(TimePoint time);
std::optional<TimePoint> from_db_text(std::string_view text);

}  // namespace bh::backup_schedule
