#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <ctime>

#include "VornellCore/Date.hpp"

namespace vornell {
namespace {

using test::ScopedTimeZone;

TEST(DateTest, EncodingsAgree) {
    const Date date = Date::fromSecondsSince2001(0);
    EXPECT_DOUBLE_EQ(date.secondsSince1970(), 978307200.0);
    EXPECT_EQ(date.iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date::fromISO8601("2001-01-01T00:00:00Z"), date);
}

TEST(DateTest, ISO8601DropsFractionsWhenWritingAndReadsOffsets) {
    EXPECT_EQ(Date(1700000000.9).iso8601(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(Date::fromISO8601("2023-11-14T23:13:20+01:00"), Date(1700000000));
    EXPECT_EQ(Date::fromISO8601("2023-11-14T22:13:20.5Z"), Date(1700000000.5));
    EXPECT_EQ(Date(-1).iso8601(), "1969-12-31T23:59:59Z");
}

TEST(DateTest, ISO8601RejectsMalformedText) {
    for (const char* text : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20Zx",
                             "2023-11-14 22:13:20Z", "2023-11-14T22:13:20.Z"}) {
        EXPECT_FALSE(Date::fromISO8601(text)) << text;
    }
}

TEST(DateTest, ISO8601ChecksEveryFieldAgainstTheCalendar) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"2026-02-31T00:00:00Z", std::nullopt},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2000-02-29T00:00:00Z", 951782400},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-04-30T00:00:00Z", 1777507200},
        {"2026-01-00T00:00:00Z", std::nullopt},
        {"2026-01-32T00:00:00Z", std::nullopt},
        {"2026-00-10T00:00:00Z", std::nullopt},
        {"2026-01-10T24:00:00Z", std::nullopt},
        {"2026-01-10T23:60:00Z", std::nullopt},
        {"2026-01-10T23:59:61Z", std::nullopt},
        {"2026-01-10T23:59:60Z", 1768089600},  // a leap second reads as the next minute's start
        {"2026-01-10T00:00:00+24:00", std::nullopt},
        {"2026-01-10T00:00:00+01:60", std::nullopt},
        {"0000-01-01T00:00:00Z", Date::earliestSeconds},
        {"0000-01-01T00:00:00+00:01", std::nullopt},
        {"9999-12-31T23:59:59Z", Date::endSeconds - 1},
        {"9999-12-31T23:59:60Z", std::nullopt},
        {"9999-12-31T23:00:00-01:00", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto date = Date::fromISO8601(c.text);
        if (c.seconds) {
            ASSERT_TRUE(date) << c.text;
            EXPECT_EQ(date->secondsSince1970(), *c.seconds) << c.text;
            EXPECT_EQ(Date::fromISO8601(date->iso8601()), date) << c.text << " is written back readably";
        } else {
            EXPECT_FALSE(date) << c.text;
        }
    }
}

TEST(DateTest, DatesOutsideTheSpanAreWrittenAndSplitAtItsEnds) {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(Date(1e300).iso8601(), "9999-12-31T23:59:59Z");
    EXPECT_EQ(Date(Date::endSeconds).iso8601(), "9999-12-31T23:59:59Z");
    EXPECT_EQ(Date(-1e300).iso8601(), "0000-01-01T00:00:00Z");
    EXPECT_EQ(Date(NAN).iso8601(), "0000-01-01T00:00:00Z");
    EXPECT_EQ(Calendar::dayKey(Date(1e300)), "9999-12-31");
    EXPECT_EQ(Calendar::dayKey(Date(-1e300)), "0000-01-01");
    EXPECT_EQ(Calendar::hour(Date(INFINITY)), 23);
}

TEST(CalendarTest, DayKeyAndStartOfDayFollowTheLocalZone) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const Date lateEvening = *Date::fromISO8601("2026-03-28T23:30:00Z");  // 00:30 local on the 29th
    EXPECT_EQ(Calendar::dayKey(lateEvening), "2026-03-29");
    EXPECT_EQ(Calendar::startOfDay(lateEvening), *Date::fromISO8601("2026-03-28T23:00:00Z"));
    EXPECT_EQ(Calendar::hour(lateEvening), 0);
}

TEST(CalendarTest, AddingDaysKeepsWallClockTimeAcrossDaylightSaving) {
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const Date noonBefore = *Date::fromISO8601("2026-03-28T11:00:00Z");  // 12:00 CET
    const Date noonAfter = Calendar::addingDays(noonBefore, 1);          // 12:00 CEST = 10:00 UTC
    EXPECT_EQ(noonAfter, *Date::fromISO8601("2026-03-29T10:00:00Z"));
    EXPECT_EQ(noonAfter - noonBefore, 23 * 3600.0);
}

}  // namespace
}  // namespace vornell
