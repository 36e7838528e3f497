// Schedules of the automatic backup: the form's text, the planned times in local time (summer
// time included), the back-off after failures, the warning for a stale backup, and what one
// finished backup changes in the recorded state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/services/backup_job.hpp"
#include "app/services/backup_schedule.hpp"
#include "support/test_env.hpp"

using namespace bh;
using namespace std::chrono_literals;
namespace bs = bh::backup_schedule;

namespace {

// Central European time, without needing the time-zone database.
class LocalTime : public ::testing::Test {
  protected:
    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }
    test::ScopedEnv tz{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

// A UTC time written as the database writes it.
bs::TimePoint utc(const char* text) {
    auto time = bs::from_db_text(text);
    EXPECT_TRUE(time) << text;
    return time.value_or(bs::TimePoint{});
}

bs::Schedule schedule(const char* text) {
    auto parsed = bs::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(bs::Schedule{});
}

}  // namespace

TEST(BackupSchedule, TheFormsTextIsReadStrictlyAndWrittenBack) {
    for (const char* text :
         {"off", "hourly", "daily@02:00", "daily@23:59", "weekly@1@00:00", "weekly@7@18:30"}) {
        auto parsed = bs::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(bs::format(*parsed), text);
    }
    EXPECT_EQ(bs::format(schedule("  daily@07:05 ")), "daily@07:05");
    for (const char* bad :
         {"", "aus", "daily", "daily@", "daily@24:00", "daily@2:00", "daily@02:60", "daily@02:00x",
          "weekly@0@02:00", "weekly@8@02:00", "weekly@1", "weekly@1@", "weekly@1-02:00", "Hourly",
          "hourly@02:00", "daily@02:00; DROP TABLE accounts"}) {
        EXPECT_FALSE(bs::parse(bad)) << bad;
    }
    EXPECT_EQ(bs::describe(schedule("weekly@3@18:30")), "wöchentlich am Mittwoch um 18:30 Uhr");
    EXPECT_EQ(bs::describe(schedule("daily@02:00")), "täglich um 02:00 Uhr");
}

TEST_F(LocalTime, TheNextSlotIsInLocalTimeAcrossDaysWeeksAndSummerTime) {
    struct Case {
        const char* schedule;
        const char* after;  // UTC
        const char* next;   // UTC
    };
    const Case cases[] = {
        // 02:00 in winter (CET) is 01:00 UTC; before it the same day, at it or later the next.
        {"daily@02:00", "2026-12-17 00:59:59", "2026-12-17 01:00:00"},
        {"daily@02:00", "2026-12-17 01:00:00", "2026-12-18 01:00:00"},
        {"daily@02:00", "2026-12-31 12:00:00", "2027-01-01 01:00:00"},
        // Summer time: 02:00 CEST is 00:00 UTC.
        {"daily@02:00", "2026-07-01 12:00:00", "2026-07-02 00:00:00"},
        // The night the clocks go forward (29 March 2026), 08:00 local is 06:00 UTC.
        {"daily@08:00", "2026-03-28 12:00:00", "2026-03-29 06:00:00"},
        // 2026-12-17 is a Thursday: Monday next week, Thursday later today, Thursday next week.
        {"weekly@1@02:00", "2026-12-17 12:00:00", "2026-12-21 01:00:00"},
        {"weekly@4@18:30", "2026-12-17 12:00:00", "2026-12-17 17:30:00"},
        {"weekly@4@02:00", "2026-12-17 12:00:00", "2026-12-24 01:00:00"},
        {"hourly", "2026-12-17 12:00:00", "2026-12-17 13:00:00"},
        {"hourly", "2026-12-17 12:59:59", "2026-12-17 13:00:00"},
    };
    for (const auto& c : cases) {
        auto next = bs::next_slot(schedule(c.schedule), utc(c.after));
        ASSERT_TRUE(next) << c.schedule;
        EXPECT_EQ(bs::to_db_text(*next), c.next) << c.schedule << " after " << c.after;
    }
    EXPECT_FALSE(bs::next_slot(schedule("off"), utc("2026-12-17 12:00:00")));
}

TEST_F(LocalTime, AMissedOrNeverRunBackupIsPlannedOnceAndAFailedOneAfterItsRetry) {
    const auto daily = schedule("daily@02:00");
    const auto now = utc("2026-12-17 12:00:00");
    // Never backed up: due at once.
    EXPECT_EQ(bs::next_planned(daily, {}, now), now);
    // Five days missed: due since the first missed slot — one backup, not five.
    bs::History missed;
    missed.last_attempt = utc("2026-12-12 01:00:05");
    EXPECT_EQ(bs::next_planned(daily, missed, now), utc("2026-12-13 01:00:00"));
    // Backed up at today's slot: tomorrow's.
    bs::History today;
    today.last_attempt = utc("2026-12-17 01:00:01");
    EXPECT_EQ(bs::next_planned(daily, today, now), utc("2026-12-18 01:00:00"));
    // A failure waits for its retry, not for the next slot.
    bs::History failed = today;
    failed.failures = 2;
    failed.retry_at = utc("2026-12-17 01:11:00");
    EXPECT_EQ(bs::next_planned(daily, failed, now), utc("2026-12-17 01:11:00"));
    EXPECT_FALSE(bs::next_planned(schedule("off"), {}, now));
}

TEST(BackupSchedule, FailuresAreRetriedWithABackOffThatEndsAtHourly) {
    const int expected_minutes[] = {5, 10, 20, 40, 60, 60, 60};
    for (int failures = 1; failures <= 7; ++failures) {
        EXPECT_EQ(bs::retry_delay(failures).count(), expected_minutes[failures - 1]) << failures;
    }
    EXPECT_EQ(bs::retry_delay(1000).count(), 60);
}

TEST(BackupSchedule, TheOverviewWarnsWhenTheLastSuccessIsOlderThanTwiceTheInterval) {
    const auto now = utc("2026-12-17 12:00:00");
    struct Case {
        const char* schedule;
        std::optional<bs::TimePoint> last_success;
        int failures;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {"daily@02:00", utc("2026-12-08 11:00:00"), 0,
         "Die letzte erfolgreiche Sicherung ist 9 Tage alt."},
        {"daily@02:00", utc("2026-12-15 13:00:00"), 0, std::nullopt},  // 47 hours
        {"daily@02:00", utc("2026-12-15 11:00:00"), 0,                 // 49 hours
         "Die letzte erfolgreiche Sicherung ist 2 Tage alt."},
        {"hourly", utc("2026-12-17 08:30:00"), 0,
         "Die letzte erfolgreiche Sicherung ist 3 Stunden alt."},
        {"weekly@1@02:00", utc("2026-12-08 11:00:00"), 0, std::nullopt},
        {"off", utc("2025-01-01 00:00:00"), 0, std::nullopt},
        {"daily@02:00", std::nullopt, 0, std::nullopt},  // about to catch up
        {"daily@02:00", std::nullopt, 1, "Die automatische Sicherung ist bisher nicht gelungen."},
    };
    for (const auto& c : cases) {
        bs::History history;
        history.last_success = c.last_success;
        history.failures = c.failures;
        EXPECT_EQ(bs::age_warning(schedule(c.schedule), history, now), c.warning) << c.schedule;
    }
}

TEST(BackupState, OneFinishedBackupChangesFailuresRetryAndNotice) {
    using backup_job::Result, backup_job::Trigger;
    const auto started = utc("2026-12-17 01:00:00");
    const auto finished = utc("2026-12-17 01:00:30");
    auto run = [&](Result result, Trigger trigger) {
        return backup_job::Finished{started, finished, result, "kaputt", 7, trigger};
    };

    backup_job::State first = backup_job::after({}, run(Result::failed, Trigger::scheduled));
    EXPECT_EQ(first.failures, 1);
    EXPECT_EQ(first.retry_at, finished + 5min);
    EXPECT_TRUE(first.notice_pending);
    EXPECT_TRUE(backup_job::failure_row_started({}, first));

    backup_job::State second = backup_job::after(first, run(Result::failed, Trigger::scheduled));
    EXPECT_EQ(second.failures, 2);
    EXPECT_EQ(second.retry_at, finished + 10min);
    EXPECT_FALSE(backup_job::failure_row_started(first, second));  // no second notification

    // By hand or stopped: the row of scheduled failures and its retry stay.
    for (auto other :
         {run(Result::failed, Trigger::manual), run(Result::cancelled, Trigger::scheduled)}) {
        auto state = backup_job::after(second, other);
        EXPECT_EQ(state.failures, 2);
        EXPECT_EQ(state.retry_at, second.retry_at);
        EXPECT_EQ(state.last_result, other.result);
    }

    backup_job::State ok = backup_job::after(second, run(Result::ok, Trigger::manual));
    EXPECT_EQ(ok.failures, 0);
    EXPECT_FALSE(ok.retry_at);
    EXPECT_FALSE(ok.notice_pending);
    EXPECT_EQ(ok.last_success, started);
    EXPECT_EQ(ok.last_new, 7);
}
