/*
 * Tests the per-app daily memory rollup. `record` folds one sample of app footprints into per-day
 * totals keyed by app, skipping samples that come too soon, and prunes old days. `prune` and
 * `firstDayKey` count calendar days in local time. `top` sums a window of days into ranked weekly
 * rows. `MemoryRollupStore` writes a pruned, compact copy beside the activity file and reads it
 * back, turning damaged content into an empty rollup. Every test runs under a fixed zone with
 * summer time, so day keys come from local wall-clock time.
 */
#include "VornellCore/MemoryRollup.hpp"

#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A POSIX time-zone rule with a spring and autumn clock change. It is installed for each test by
// the fixture, so `local` and the rollup's day keys agree.
constexpr const char* centralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// A local wall-clock time in the test's zone.
Date local(int year, int month, int day, int hour = 12, int minute = 0) {
    // Zeroed first so the unused fields (seconds, weekday) are 0. `tm_isdst = -1` lets `mktime`
    // decide whether summer time applies on that date.
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_isdst = -1;
    return Date(static_cast<double>(std::mktime(&parts)));
}

// Only the key fields and the footprint are set. The rest of the entry keeps its defaults.
Report::AppEntry entry(std::string bundleID, std::string name, uint64_t footprint) {
    Report::AppEntry e;
    e.bundleID = std::move(bundleID);
    e.name = std::move(name);
    e.footprintBytes = footprint;
    return e;
}

// Builds a day in field order: key, average, peak, hours seen, samples, total, hours. The average
// is total / samples rounded down (0 when there are no samples), and hours seen is the size of the
// hour list. For example, `day("2024-03-20", 21, 2, 11, {9})` has average 10.
MemoryRollup::Day day(std::string key, uint64_t total, int64_t samples, uint64_t peak, std::vector<int64_t> hours) {
    return {std::move(key), samples > 0 ? total / static_cast<uint64_t>(samples) : 0, peak,
            static_cast<int64_t>(hours.size()), samples, total, std::move(hours)};
}

class MemoryRollupTest : public testing::Test {
protected:
    // Set for the whole test and restored afterwards.
    test::ScopedTimeZone zone{centralEurope};
};

// ---- Recording -----------------------------------------------------------------------------------------

TEST_F(MemoryRollupTest, KeysByBundleIdentifierElseByName) {
    // An empty bundle id falls back to "name:" plus the display name, while the stored bundle id
    // stays empty.
    EXPECT_EQ(MemoryRollup::key("org.example.Editor", "Editor"), "org.example.Editor");
    EXPECT_EQ(MemoryRollup::key("", "Notes"), "name:Notes");
    MemoryRollup rollup;
    rollup.record({entry("", "Notes", 5)}, local(2024, 3, 20), 300);
    ASSERT_EQ(rollup.apps.size(), 1u);
    EXPECT_EQ(rollup.apps[0].key, "name:Notes");
    EXPECT_EQ(rollup.apps[0].bundleID, "");
}

// 9:02 is 120 s after 9:00, below the 300 s interval, so `record` returns false and leaves
// everything untouched. 9:05 is exactly 300 s, which is accepted.
TEST_F(MemoryRollupTest, ASecondSampleWithinTheIntervalOnTheSameDayChangesNothing) {
    MemoryRollup rollup;
    ASSERT_TRUE(rollup.record({entry("a", "A", 10)}, local(2024, 3, 20, 9), 300));
    const MemoryRollup before = rollup;
    EXPECT_FALSE(rollup.record({entry("a", "A", 99)}, local(2024, 3, 20, 9, 2), 300));
    EXPECT_EQ(rollup, before);
    EXPECT_TRUE(rollup.record({entry("a", "A", 11)}, local(2024, 3, 20, 9, 5), 300)) << "300 s is enough";
}

// 0:01 is only 180 s after 23:58 but on a new day key, so it is taken. The later 0:00 lies before
// the last sample and is also taken, moving `lastSampleAt` back.
TEST_F(MemoryRollupTest, MidnightAndABackwardClockAlwaysTakeTheSample) {
    MemoryRollup rollup;
    ASSERT_TRUE(rollup.record({entry("a", "A", 10)}, local(2024, 3, 20, 23, 58), 300));
    EXPECT_TRUE(rollup.record({entry("a", "A", 20)}, local(2024, 3, 21, 0, 1), 300));
    ASSERT_EQ(rollup.apps[0].days.size(), 2u);
    EXPECT_EQ(rollup.apps[0].days[1], day("2024-03-21", 20, 1, 20, {0}));

    EXPECT_TRUE(rollup.record({entry("a", "A", 30)}, local(2024, 3, 21, 0, 0), 300));
    EXPECT_EQ(rollup.lastSampleAt, local(2024, 3, 21, 0, 0));
    EXPECT_EQ(rollup.apps[0].days[1].samples, 2);
}

TEST_F(MemoryRollupTest, EntriesOfOneKeyAddUpAndTheLastNameWins) {
    MemoryRollup rollup;
    // Both "a" entries sum into one sample of 500 bytes, which is also the peak. The name comes
    // from the last entry seen.
    rollup.record({entry("a", "Old", 300), entry("b", "B", 1), entry("a", "New", 200)}, local(2024, 3, 20, 9), 300);
    ASSERT_EQ(rollup.apps.size(), 2u);
    EXPECT_EQ(rollup.apps[0].name, "New");
    EXPECT_EQ(rollup.apps[0].days, (std::vector<MemoryRollup::Day>{day("2024-03-20", 500, 1, 500, {9})}));
    rollup.record({entry("a", "Renamed", 1)}, local(2024, 3, 20, 10), 300);
    EXPECT_EQ(rollup.apps[0].name, "Renamed");
}

// 10 + 11 = 21 bytes over 2 samples averages 10 (rounded down), with peak 11. Two more samples at
// 9:20 and 14:00 give 4 samples but only two distinct hours.
TEST_F(MemoryRollupTest, ADayAveragesRoundingDownKeepsItsPeakAndItsDistinctHours) {
    MemoryRollup rollup;
    rollup.record({entry("a", "A", 10)}, local(2024, 3, 20, 9, 0), 300);
    rollup.record({entry("a", "A", 11)}, local(2024, 3, 20, 9, 10), 300);
    EXPECT_EQ(rollup.apps[0].days, (std::vector<MemoryRollup::Day>{day("2024-03-20", 21, 2, 11, {9})}));
    EXPECT_EQ(rollup.apps[0].days[0].averageBytes, 10u);

    rollup.record({entry("a", "A", 1)}, local(2024, 3, 20, 9, 20), 300);
    rollup.record({entry("a", "A", 1)}, local(2024, 3, 20, 14, 0), 300);
    EXPECT_THAT(rollup.apps[0].days[0].hours, ElementsAre(9, 14));
    EXPECT_EQ(rollup.apps[0].days[0].hoursSeen, 2);
    EXPECT_EQ(rollup.apps[0].days[0].samples, 4);
}

// The stored days are written out of order (19th before 15th). Recording the 17th leaves all three
// days sorted by key.
TEST_F(MemoryRollupTest, ANewDayIsSortedAmongStoredDaysWrittenOutOfOrder) {
    MemoryRollup rollup;
    rollup.apps = {{"a", "a", "A", {day("2024-03-19", 1, 1, 1, {1}), day("2024-03-15", 1, 1, 1, {1})}}};
    rollup.record({entry("a", "A", 7)}, local(2024, 3, 17), 300);
    std::vector<std::string> keys;
    for (const auto& d : rollup.apps[0].days) keys.push_back(d.day);
    EXPECT_THAT(keys, ElementsAre("2024-03-15", "2024-03-17", "2024-03-19"));
}

// An empty sample is still accepted: it moves `lastSampleAt` and prunes, and an app left with no
// days is removed.
TEST_F(MemoryRollupTest, AnEmptySampleStillMovesTheTimeAndPrunes) {
    MemoryRollup rollup;
    rollup.apps = {{"a", "a", "A", {day("2024-03-01", 1, 1, 1, {1})}}};
    EXPECT_TRUE(rollup.record({}, local(2024, 3, 20), 300));
    EXPECT_EQ(rollup.lastSampleAt, local(2024, 3, 20));
    EXPECT_THAT(rollup.apps, IsEmpty());
}

// 14 days ending 20 March start on 7 March. Days before that key go, a day after today is kept,
// and app "b", having nothing left, goes too.
TEST_F(MemoryRollupTest, PruningKeepsFourteenDaysEndingToday) {
    MemoryRollup rollup;
    rollup.apps = {
        {"a", "a", "A", {day("2024-03-06", 1, 1, 1, {1}), day("2024-03-07", 2, 1, 2, {1}), day("2024-03-25", 3, 1, 3, {1})}},
        {"b", "b", "B", {day("2024-03-06", 1, 1, 1, {1})}},
    };
    EXPECT_EQ(MemoryRollup::firstDayKey(local(2024, 3, 20), 14), "2024-03-07");
    rollup.prune(local(2024, 3, 20), 14);
    ASSERT_EQ(rollup.apps.size(), 1u);
    EXPECT_EQ(rollup.apps[0].days, (std::vector<MemoryRollup::Day>{day("2024-03-07", 2, 1, 2, {1}),
                                                                    day("2024-03-25", 3, 1, 3, {1})}));
}

// 27 March to 2 April is 7 calendar days although one of them has 23 hours, so the count is by
// date, not by blocks of 24 hours.
TEST_F(MemoryRollupTest, FirstDayKeyCountsCalendarDaysAcrossTheClockChange) {
    // Central Europe moved its clocks forward on 31 March 2024: that day has 23 hours.
    EXPECT_EQ(MemoryRollup::firstDayKey(local(2024, 4, 2, 0, 30), 7), "2024-03-27");
    // One day, even late in the evening, is today. A count of 0 also gives today.
    EXPECT_EQ(MemoryRollup::firstDayKey(local(2024, 4, 2, 23, 30), 1), "2024-04-02");
    EXPECT_EQ(MemoryRollup::firstDayKey(local(2024, 4, 2), 0), "2024-04-02");
    // 2024 is a leap year: 24, 25, 26, 27, 28 and 29 February plus 1 March make the 7 days.
    EXPECT_EQ(MemoryRollup::firstDayKey(local(2024, 3, 1), 7), "2024-02-24");
}

// ---- The weekly summary --------------------------------------------------------------------------------

TEST_F(MemoryRollupTest, TopUsesTheSevenDaysEndingTodayAndAveragesOverAllSamples) {
    // The window is 14 to 20 March, so the 13th and the 21st are left out.
    MemoryRollup rollup;
    rollup.apps = {{"a", "a", "A", {
        day("2024-03-13", 999'999, 1, 999'999, {1}),   // before the window
        day("2024-03-14", 10'000, 10, 1'500, {9, 10}),
        day("2024-03-20", 2'000, 1, 2'000, {20}),
        day("2024-03-21", 999'999, 1, 999'999, {1}),   // after today
    }}};
    const auto rows = rollup.top(local(2024, 3, 20), 7, 5);
    // Row fields: key, bundle id, name, average, peak, hours seen, days seen. Here 12,000 bytes
    // over 11 samples averages 1090 (rounded down), the peak is max(1500, 2000), hours seen sums
    // each day's count (2 + 1), and 2 days are counted.
    EXPECT_THAT(rows, ElementsAre(WeeklyAppMemory{"a", "a", "A", 1090, 2000, 3, 2}));
}

TEST_F(MemoryRollupTest, TopOrdersByAverageThenPeakThenNameAndStopsAtTheLimit) {
    MemoryRollup rollup;
    // One sample per day, so the average equals the total given.
    const auto oneDay = [](const char* key, const char* name, uint64_t average, uint64_t peak) {
        return MemoryRollup::App{key, key, name, {day("2024-03-20", average, 1, peak, {9})}};
    };
    rollup.apps = {oneDay("1", "alpha", 100, 150), oneDay("2", "Zed", 100, 150), oneDay("3", "Big", 100, 900),
                   oneDay("4", "Top", 500, 500), oneDay("5", "Small", 10, 10)};
    std::vector<std::string> names;
    for (const auto& row : rollup.top(local(2024, 3, 20), 7, 4)) names.push_back(row.name);
    // Ranked by average, then peak: Big's 900 puts it ahead of the 150-byte pair. Zed and alpha
    // tie on both and are ordered by name with uppercase first. The limit of 4 drops Small, and a
    // limit of 0 or below gives no rows.
    EXPECT_THAT(names, ElementsAre("Top", "Big", "Zed", "alpha"));
    EXPECT_THAT(rollup.top(local(2024, 3, 20), 7, 0), IsEmpty());
    EXPECT_THAT(rollup.top(local(2024, 3, 20), 7, -1), IsEmpty());
}

TEST_F(MemoryRollupTest, TheWeeklyTopFollowsTheWindowAcrossAWeekBoundary) {
    // One sample a day at noon for twelve days; app "old" runs only in the first five days.
    MemoryRollup rollup;
    for (int d = 10; d <= 21; ++d) {
        // Steady uses 100 × the day's date, so each day's value identifies its date in the
        // averages below.
        std::vector<Report::AppEntry> entries = {entry("steady", "Steady", 100 * static_cast<uint64_t>(d))};
        if (d <= 14) entries.push_back(entry("old", "Old", 1'000'000));
        ASSERT_TRUE(rollup.record(entries, local(2024, 3, d), 300));
    }
    // On Wednesday 20 March the window reaches back to Thursday 14 March: "old" has its last day in it.
    auto rows = rollup.top(local(2024, 3, 20, 23, 59), 7, 5);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (WeeklyAppMemory{"old", "old", "Old", 1'000'000, 1'000'000, 1, 1}));
    EXPECT_EQ(rows[1], (WeeklyAppMemory{"steady", "steady", "Steady", 1700, 2000, 7, 7}));
    // A minute later the week has moved on past 14 March.
    rows = rollup.top(local(2024, 3, 21, 0, 0), 7, 5);
    EXPECT_THAT(rows, ElementsAre(WeeklyAppMemory{"steady", "steady", "Steady", 1800, 2100, 7, 7}));
}

// ---- The file ------------------------------------------------------------------------------------------

TEST_F(MemoryRollupTest, SavesACompactSortedPrunedCopyAndReadsItBack) {
    test::TemporaryFolder folder;
    // The store's file name replaces the activity file's name in the same folder.
    const auto path = MemoryRollupStore::url(folder / "state/activity.json");
    EXPECT_EQ(path, folder / "state/memory-weekly.json");

    MemoryRollup rollup;
    rollup.lastSampleAt = Date(1710936000.5);
    rollup.apps = {{"name:Notes", "", "Notes", {day("2024-03-01", 9, 1, 9, {8}), day("2024-03-20", 21, 2, 11, {9, 14})}}};
    const MemoryRollup before = rollup;
    // The written copy is pruned to 14 days (1 March goes), has keys sorted with no whitespace,
    // stamps version 1, and keeps the fractional `lastSampleAt`. The caller's rollup keeps its old
    // day.
    MemoryRollupStore::save(rollup, path, local(2024, 3, 20));
    EXPECT_EQ(rollup, before) << "the caller's rollup is not pruned";
    EXPECT_EQ(test::TemporaryFolder::read(path),
              R"({"apps":[{"bundleID":"","days":[{"averageBytes":10,"day":"2024-03-20","hours":[9,14],"hoursSeen":2,)"
              R"("peakBytes":11,"samples":2,"totalBytes":21}],"key":"name:Notes","name":"Notes"}],)"
              R"("lastSampleAt":1710936000.5,"version":1})");
    MemoryRollup expected = before;
    expected.prune(local(2024, 3, 20), 14);
    EXPECT_EQ(MemoryRollupStore::load(path), expected);
    // `weeklyTop` derives the store path from the activity path, loads, and ranks. The row reuses
    // the stored average 10 and peak 11.
    EXPECT_EQ(MemoryRollupStore::weeklyTop(folder / "state/activity.json", local(2024, 3, 20), 5),
              (std::vector<WeeklyAppMemory>{{"name:Notes", "", "Notes", 10, 11, 2, 1}}));
}

// Loading drops a day with 0 or negative samples, then an app left with no days. Version 7, a day
// from 2001 and its inconsistent fields (average 5 for 2 bytes, hour 30) are kept as written. A
// missing `lastSampleAt` reads as none.
TEST_F(MemoryRollupTest, LoadDropsDaysWithoutSamplesButRepairsNothingElse) {
    test::TemporaryFolder folder;
    const auto path = folder.write("memory-weekly.json",
        R"({"version":7,"apps":[)"
        R"({"key":"a","bundleID":"a","name":"A","days":[{"day":"2001-01-01","averageBytes":5,"peakBytes":1,)"
        R"("hoursSeen":9,"samples":3,"totalBytes":2,"hours":[30]},{"day":"2024-03-20","averageBytes":0,)"
        R"("peakBytes":0,"hoursSeen":0,"samples":0,"totalBytes":0,"hours":[]}]},)"
        R"({"key":"b","bundleID":"b","name":"B","days":[{"day":"2024-03-20","averageBytes":0,"peakBytes":0,)"
        R"("hoursSeen":0,"samples":-1,"totalBytes":0,"hours":[]}]}]})");
    const MemoryRollup rollup = MemoryRollupStore::load(path);
    EXPECT_EQ(rollup.version, 7);
    EXPECT_EQ(rollup.lastSampleAt, std::nullopt);
    ASSERT_EQ(rollup.apps.size(), 1u);
    EXPECT_EQ(rollup.apps[0].days, (std::vector<MemoryRollup::Day>{{"2001-01-01", 5, 1, 9, 3, 2, {30}}}));
}

TEST_F(MemoryRollupTest, DamagedEmptyOrMissingFilesReadAsAnEmptyRollup) {
    test::TemporaryFolder folder;
    EXPECT_EQ(MemoryRollupStore::load(folder / "memory-weekly.json"), MemoryRollup());
    // Each is damaged in one way: unparsable JSON, the wrong root type, a missing version or app
    // list, a non-number time, a fractional version, an app without days, a day with missing
    // fields, or a negative byte count.
    const char* damaged[] = {
        "",
        "{",
        "[]",
        R"({"apps":[]})",                                    // no version
        R"({"version":1})",                                  // no apps
        R"({"version":1,"apps":[],"lastSampleAt":"today"})",
        R"({"version":1.5,"apps":[]})",
        R"({"version":1,"apps":[{"key":"a","bundleID":"a","name":"A"}]})",
        R"({"version":1,"apps":[{"key":"a","bundleID":"a","name":"A","days":[{"day":"2024-03-20"}]}]})",
        R"({"version":1,"apps":[{"key":"a","bundleID":"a","name":"A","days":[{"day":"2024-03-20","averageBytes":-1,)"
        R"("peakBytes":0,"hoursSeen":0,"samples":1,"totalBytes":0,"hours":[]}]}]})",
    };
    for (const char* content : damaged) {
        const auto path = folder.write("memory-weekly.json", content);
        EXPECT_EQ(MemoryRollupStore::load(path), MemoryRollup()) << content;
        // A damaged file reads as empty but is left on disk unchanged.
        EXPECT_EQ(test::TemporaryFolder::read(path), content);
    }
    // A valid file without `lastSampleAt` or apps equals a default rollup, so the default version
    // is 1.
    const auto withoutTime = folder.write("memory-weekly.json", R"({"version":1,"apps":[]})");
    EXPECT_EQ(MemoryRollupStore::load(withoutTime), MemoryRollup());
}

TEST_F(MemoryRollupTest, SaveThrowsWhenItCannotWriteAndKeepsTheRollup) {
    test::TemporaryFolder folder;
    // A regular file used as the parent folder makes the write fail. `save` must throw and leave
    // the rollup as it was.
    const auto blocker = folder.write("file", "x");
    MemoryRollup rollup;
    rollup.record({entry("a", "A", 1)}, local(2024, 3, 20), 300);
    const MemoryRollup before = rollup;
    EXPECT_ANY_THROW(MemoryRollupStore::save(rollup, blocker / "memory-weekly.json", local(2024, 3, 20)));
    EXPECT_EQ(rollup, before);
}

TEST(WeeklyAppMemory, JSONKeysInFieldOrder) {
    const WeeklyAppMemory row{"name:Notes", "", "Notes", 10, 11, 2, 1};
    // Unlike the store file, a single row writes its keys in field order, and `fromJSON` reads the
    // same row back.
    EXPECT_EQ(json::write(toJSON(row)),
              R"({"key":"name:Notes","bundleID":"","name":"Notes","averageBytes":10,"peakBytes":11,"hoursSeen":2,"daysSeen":1})");
    EXPECT_EQ(WeeklyAppMemory::fromJSON(json::parse(json::write(toJSON(row))).value()), row);
}

// A stored count at the top of its range stays there as samples come in, in the file and in the summary,
// rather than wrapping round to a negative count that the next reading drops; one past the range is not a
// count the file can hold, and the file reads as damaged.
TEST_F(MemoryRollupTest, StoredCountsAtTheTopOfTheirRangeStopThereAndTheDayIsKept) {
    // The first loop stores a day's sample count, records one more sample, saves and reloads. The
    // second loop sums two days at the top of the range.
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    constexpr uint64_t mostBytes = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string samples;                // as written in the file
        std::optional<int64_t> afterSample;  // none: the file reads as damaged
    };
    const std::vector<Case> cases = {
        {"1", 2},
        {"4611686018427387904", 4611686018427387905},  // 2^62
        {"9223372036854775806", most},
        {"9223372036854775807", most},
        {"9223372036854775808", std::nullopt},  // 2^63
        {"18446744073709551615", std::nullopt},
    };
    test::TemporaryFolder folder;
    const auto path = MemoryRollupStore::url(folder / "activity.json");
    for (const Case& c : cases) {
        // The file's average of 0 does not match its 1000 bytes over its samples. The new sample
        // recomputes it: 1000 + 24 = 1024 bytes.
        folder.write("memory-weekly.json",
                     R"({"version":1,"apps":[{"key":"a","bundleID":"a","name":"A","days":[{"day":"2024-03-20",)"
                     R"("averageBytes":0,"peakBytes":100,"hoursSeen":1,"samples":)" + c.samples +
                         R"(,"totalBytes":1000,"hours":[9]}]}]})");
        MemoryRollup rollup = MemoryRollupStore::load(path);
        if (!c.afterSample) {
            EXPECT_EQ(rollup, MemoryRollup()) << c.samples;
            continue;
        }
        // No `lastSampleAt` is stored, so the 10:00 sample passes the interval check and adds hour
        // 10.
        ASSERT_TRUE(rollup.record({entry("a", "A", 24)}, local(2024, 3, 20, 10), 300)) << c.samples;
        MemoryRollupStore::save(rollup, path, local(2024, 3, 20, 10));
        const MemoryRollup reread = MemoryRollupStore::load(path);
        ASSERT_EQ(reread.apps.size(), 1u) << c.samples << ": the day was dropped";
        ASSERT_EQ(reread.apps[0].days.size(), 1u) << c.samples;
        const MemoryRollup::Day& stored = reread.apps[0].days[0];
        // Max − 1 plus one reaches max, and max stays max. 2^63 and above do not fit a signed
        // 64-bit count, so the whole file reads as empty.
        EXPECT_EQ(stored.samples, *c.afterSample) << c.samples;
        EXPECT_EQ(stored.totalBytes, 1024u) << c.samples;
        // With the count at max, 1024 / max rounds down to 0.
        EXPECT_EQ(stored.averageBytes, 1024u / static_cast<uint64_t>(*c.afterSample)) << c.samples;
        EXPECT_THAT(stored.hours, ElementsAre(9, 10)) << c.samples;
    }

    // The weekly summary adds the counts of several days: the sums stop at the top (or bottom) too.
    struct Sum {
        int64_t samplesA, samplesB;
        int64_t hoursA, hoursB;
        uint64_t average;  // the bytes of both days over the summed samples
        int64_t hoursSeen;
    };
    const std::vector<Sum> sums = {
        {3, 5, 2, 4, mostBytes / 8, 6},
        {most, 1, most, 1, mostBytes / most, most},
        {most, most, most, most, mostBytes / most, most},
        {most / 2 + 1, most / 2 + 1, 1, 1, mostBytes / most, 2},
        // Stored hours are not repaired, so a negative count can meet another one.
        {1, 1, std::numeric_limits<int64_t>::min(), -1, mostBytes / 2, std::numeric_limits<int64_t>::min()},
    };
    for (const Sum& s : sums) {
        MemoryRollup summed;
        // The byte totals (max − 5) + 5 just reach the unsigned maximum. The peak is max(7, 9) =
        // 9, and the average divides that total by the summed samples.
        summed.apps = {{"a", "a", "A",
                        {{"2024-03-19", 0, 7, s.hoursA, s.samplesA, mostBytes - 5, {}},
                         {"2024-03-20", 0, 9, s.hoursB, s.samplesB, 5, {}}}}};
        // Rows: 3 + 5 samples divide the total by 8, with hours 2 + 4. Sums past max stop at max,
        // including (max/2 + 1) × 2. Minimum + −1 stops at the minimum.
        const std::vector<WeeklyAppMemory> rows = summed.top(local(2024, 3, 20), 7, 5);
        ASSERT_EQ(rows.size(), 1u) << s.samplesA << " + " << s.samplesB;
        EXPECT_EQ(rows[0], (WeeklyAppMemory{"a", "a", "A", s.average, 9, s.hoursSeen, 2}))
            << s.samplesA << " + " << s.samplesB << ", hours " << s.hoursA << " + " << s.hoursB << ": "
            << json::write(toJSON(rows[0]));
    }
}

}  // namespace
}  // namespace vornell
