#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"

#include <cstdlib>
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
