// The pieces of the mail date reader, each against a table. The whole conversion to UTC is
// tested through `_parse_date` (test_store).
#include <gtest/gtest.h>

#include "platform/mail_date.hpp"

namespace bh::mail_date {
namespace {

// Month names match in any case and in full or three-letter form; a four-letter short form and the
// empty string give no month. Day names count only as three-letter forms, yet `read` still accepts
// a full day name before a date, as a later case shows.
TEST(MailDate, NamesOfMonthsAndDays) {
    EXPECT_EQ(month_number("Jan"), 1);
    EXPECT_EQ(month_number("DECEMBER"), 12);
    EXPECT_EQ(month_number("may"), 5);
    EXPECT_EQ(month_number("Sept"), std::nullopt);
    EXPECT_EQ(month_number(""), std::nullopt);
    EXPECT_TRUE(is_day_name("Mon"));
    EXPECT_TRUE(is_day_name("sun"));
    EXPECT_FALSE(is_day_name("Monday"));
}

// Numeric zones are hours and minutes: "+0200" is 2 × 3600 = 7200 and "-0130" is −(3600 + 1800) =
// −5400, and an unsigned "0100" counts as positive. "-0000" gives no offset rather than zero.
TEST(MailDate, ZoneOffsets) {
    struct Case {
        const char* zone;
        std::optional<std::int64_t> seconds;
    };
    // Zone names match in any case. An unknown name, an empty string, two signs and too many
    // digits all give no offset.
    const Case cases[] = {
        {"+0000", 0},
        {"+0200", 7200},
        {"-0130", -5400},
        {"0100", 3600},
        {"GMT", 0},
        {"z", 0},
        {"EST", -18000},
        {"pdt", -25200},
        {"-0000", std::nullopt},
        {"MESZ", std::nullopt},
        {"", std::nullopt},
        {"+-100", std::nullopt},
        {"+1234567890123", std::nullopt},
    };
    // Streaming the zone names the failing row.
    for (const auto& c : cases) EXPECT_EQ(zone_offset(c.zone), c.seconds) << c.zone;
}

TEST(MailDate, ReadsTheFieldsOfEachForm) {
    struct Case {
        const char* value;
        std::optional<DateTime> fields;
    };
    // The forms are an optional day name, a two-digit year ("24" is 2024 and "97" is 1997), a time
    // with or without seconds and with dots as separators, the month before the day, the year
    // after the time, and a zone written straight after the time. Without a zone the offset is
    // empty. A missing time or an hour alone fails.
    const Case cases[] = {
        {"Mon, 1 Jan 2024 10:00:00 +0200", DateTime{2024, 1, 1, 10, 0, 0, 7200}},
        {"1 Jan 24 10:00 GMT", DateTime{2024, 1, 1, 10, 0, 0, 0}},
        {"Monday, 01-Jan-97 10:00:00 EST", DateTime{1997, 1, 1, 10, 0, 0, -18000}},
        {"Jan 5 2024 10.20.30", DateTime{2024, 1, 5, 10, 20, 30, std::nullopt}},
        {"5 Jan 10:20:30 2024 +0100", DateTime{2024, 1, 5, 10, 20, 30, 3600}},
        {"1 Jan 2024 10:00:00+0100", DateTime{2024, 1, 1, 10, 0, 0, 3600}},
        // Read, but no real time: `representable` says so.
        {"31 Feb 2024 25:61:00 +0000", DateTime{2024, 2, 31, 25, 61, 0, 0}},
        {"1 Foo 2024 10:00:00 +0000", std::nullopt},
        {"1 Jan 2024", std::nullopt},
        {"1 Jan 2024 10 +0000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read_fields = read(c.value);
        // ASSERT stops the test before `read_fields` is dereferenced when it is empty.
        ASSERT_EQ(read_fields.has_value(), c.fields.has_value()) << c.value;
        if (!c.fields) continue;
        const DateTime& want = *c.fields;
        // Comparing tuples reports every field of a wrong row in one message.
        EXPECT_EQ(
            std::tuple(read_fields->year, read_fields->month, read_fields->day, read_fields->hour,
                       read_fields->minute, read_fields->second, read_fields->offset_seconds),
            std::tuple(want.year, want.month, want.day, want.hour, want.minute, want.second,
                       want.offset_seconds))
            << c.value;
    }
}

// 29 February passes only in a leap year, a five-digit year fails, and an offset of a full day
// (86400 s) fails, while a missing offset passes.
TEST(MailDate, RepresentableTimes) {
    EXPECT_TRUE(representable({2024, 2, 29, 23, 59, 59, 0}));
    EXPECT_FALSE(representable({2023, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(representable({10000, 1, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(representable({2024, 1, 1, 0, 0, 0, 86400}));
    EXPECT_TRUE(representable({2024, 1, 1, 0, 0, 0, std::nullopt}));
}

}  // namespace
}  // namespace bh::mail_date
