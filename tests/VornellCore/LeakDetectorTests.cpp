/*
 * Tests the memory-growth pipeline from recording through detection to the file on disk.
 * FootprintHistory records at most one footprint sample per app instance per interval and keeps
 * the last 48. LeakDetector::detect looks in those series for a sustained rise over a baseline
 * under LeakThresholds, and onlyRunning keeps only findings whose process still runs the same app.
 * LeakStore encodes the history as JSON in memory-history.json beside the store and loads it back.
 * The helpers app() and series() build inputs whose times are offsets from t0.
 */
#include "VornellCore/LeakDetector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

constexpr uint64_t GiB = 1ULL << 30;
constexpr uint64_t MiB = 1ULL << 20;
const Date t0(1'800'000'000);

// bundlePath is derived from the name, so a test can tell which record's name and path were kept.
Report::AppEntry app(int32_t pid, std::string bundleID, uint64_t bytes, std::optional<Date> launched = std::nullopt,
                     std::string name = "App") {
    Report::AppEntry entry;
    entry.pid = pid;
    entry.bundleID = std::move(bundleID);
    entry.name = std::move(name);
    entry.bundlePath = "/opt/" + entry.name;
    entry.footprintBytes = bytes;
    entry.launchedAt = launched;
    return entry;
}

// Each pair is (seconds after t0, bytes). firstSeen defaults to t0, so each offset is also the
// time since first seen.
FootprintHistory::Series series(std::vector<std::pair<double, uint64_t>> samples, Date firstSeen = t0) {
    FootprintHistory::Series s;
    s.bundleID = "org.example.app";
    s.name = "App";
    s.pid = 42;
    s.bundlePath = "/opt/App";
    s.firstSeen = firstSeen;
    for (const auto& [offset, bytes] : samples) s.samples.emplace_back(t0 + offset, bytes);
    return s;
}

// ---- Recording ------------------------------------------------------------------------------------------

TEST(FootprintHistoryTest, SamplesAreSpacedByTheInterval) {
    // A sample is added only once a full interval has passed since the last one: 3599.999 s later
    // is dropped, and exactly 3600 s later is kept.
    FootprintHistory history;
    history.record({app(10, "a", 100)}, t0, 3600);
    history.record({app(10, "a", 200)}, t0 + 3599.999, 3600);
    ASSERT_EQ(history.series.size(), 1u);
    EXPECT_EQ(history.series[0].samples.size(), 1u);
    history.record({app(10, "a", 300)}, t0 + 3600, 3600);
    ASSERT_EQ(history.series[0].samples.size(), 2u);
    EXPECT_EQ(history.series[0].samples[1], FootprintHistory::Sample(t0 + 3600, 300));
    EXPECT_EQ(history.series[0].firstSeen, t0);  // launch time unknown: creation time
}

// 49 hourly records leave 48 samples. The oldest, with 0 bytes, is dropped, so the front holds 1
// and the back 48.
TEST(FootprintHistoryTest, KeepsAtMostFortyEightSamples) {
    FootprintHistory history;
    for (int i = 0; i < 49; ++i) history.record({app(10, "a", static_cast<uint64_t>(i))}, t0 + i * 3600.0, 3600);
    const auto& samples = history.series.at(0).samples;
    ASSERT_EQ(samples.size(), FootprintHistory::maxSamples);
    EXPECT_EQ(samples.front().bytes, 1u);
    EXPECT_EQ(samples.back().bytes, 48u);
}

// A pid continues its series only if the bundle ID matches and the launch times differ by less
// than one second, or the new launch time is unknown. A continuing series keeps its samples and
// alert mark; otherwise a fresh series with one sample and no alert replaces it.
TEST(FootprintHistoryTest, InstanceIdentity) {
    struct Case {
        const char* name;
        Report::AppEntry next;
        bool continues;
    };
    const Date launched = t0 - 100;
    const Case cases[] = {
        {"same launch time", app(10, "a", 5, launched), true},
        {"launch 0.999 s apart", app(10, "a", 5, launched + 0.999), true},
        {"launch 1.0 s apart", app(10, "a", 5, launched + 1.0), false},
        {"launch time now unknown", app(10, "a", 5, std::nullopt), true},
        {"pid now runs another app", app(10, "b", 5, launched), false},
    };
    for (const auto& c : cases) {
        FootprintHistory history;
        history.record({app(10, "a", 1, launched)}, t0, 3600);
        history.markAlerted(10, t0);
        history.record({c.next}, t0 + 3600, 3600);
        ASSERT_EQ(history.series.size(), 1u) << c.name;
        const auto& s = history.series[0];
        EXPECT_EQ(s.samples.size(), c.continues ? 2u : 1u) << c.name;
        EXPECT_EQ(s.alertedAt.has_value(), c.continues) << c.name;
        EXPECT_EQ(s.bundleID, c.next.bundleID) << c.name;
    }
}

// Each record keeps only the series whose pid appears in the new list, so pid 2 goes. Surviving
// series keep their order and new pids are appended. firstSeen is the launch time when known,
// otherwise the time of recording.
TEST(FootprintHistoryTest, GoneAppsAreDroppedAndOrderKept) {
    FootprintHistory history;
    history.record({app(1, "a", 1), app(2, "b", 2), app(3, "c", 3, t0 - 50)}, t0, 3600);
    history.record({app(3, "c", 3), app(4, "d", 4), app(1, "a", 1)}, t0 + 10, 3600);
    ASSERT_EQ(history.series.size(), 3u);
    EXPECT_EQ(history.series[0].pid, 1);
    EXPECT_EQ(history.series[1].pid, 3);
    EXPECT_EQ(history.series[2].pid, 4);
    EXPECT_EQ(history.series[1].firstSeen, t0 - 50);
    EXPECT_EQ(history.series[2].firstSeen, t0 + 10);
    history.markAlerted(99, t0);  // unknown pid: nothing happens
    EXPECT_FALSE(history.series[0].alertedAt);
}

// A continuing series keeps the name and path of its first record even when later entries carry
// new ones.
TEST(FootprintHistoryTest, NameAndPathStayAsFirstSeen) {
    FootprintHistory history;
    history.record({app(1, "a", 1, std::nullopt, "Old")}, t0, 3600);
    history.record({app(1, "a", 2, std::nullopt, "New")}, t0 + 3600, 3600);
    EXPECT_EQ(history.series[0].name, "Old");
    EXPECT_EQ(history.series[0].bundlePath, "/opt/Old");
}

// ---- Detection --------------------------------------------------------------------------------------------

TEST(LeakDetectorTest, ThresholdTable) {
    // In the first case the sample at 0 falls inside the warm-up, so the earliest of the smallest
    // candidates, at 3600, is the baseline, and hours runs to the last sample: (18000 - 3600) /
    // 3600 = 4. A baseline at 3599 or 3601 fails, so both bounds on its placement are exact. Every
    // window sample must reach both ratio × baseline and minBytes, each inclusive, and a zero
    // baseline never reports.
    const LeakThresholds& t = LeakThresholds::standard;
    const uint64_t base = 800 * MiB;
    const uint64_t grown = 2 * base;  // 1600 MiB: exactly ratio × baseline, and above 1.5 GiB
    ASSERT_GE(grown, t.minBytes);
    struct Case {
        const char* name;
        FootprintHistory::Series s;
        std::optional<LeakFinding> expected;
    };
    auto finding = [](uint64_t from, uint64_t to, double hours) {
        return LeakFinding{"org.example.app", "App", 42, "/opt/App", from, to, hours, false};
    };
    const Case cases[] = {
        {"sixth hourly sample reports",
         series({{0, base}, {3600, base}, {7200, base}, {10800, base}, {14400, grown}, {18000, grown}}),
         finding(base, grown, 4)},
        {"only the sustained samples", series({{3600, base}, {14400, grown}}), std::nullopt},
        {"baseline exactly warmUp after firstSeen and minSpan before the window",
         series({{3600, base}, {14400, grown}, {18000, grown}}), finding(base, grown, 4)},
        {"baseline inside warm-up", series({{3599, base}, {14400, grown}, {18000, grown}}), std::nullopt},
        {"baseline too close to the window", series({{3601, base}, {14400, grown}, {18000, grown}}), std::nullopt},
        {"window sample below ratio", series({{3600, base}, {14400, grown - 1}, {18000, grown}}), std::nullopt},
        {"window sample equal to minBytes and ratio",
         series({{3600, t.minBytes / 2}, {14400, t.minBytes}, {18000, t.minBytes}}),
         finding(t.minBytes / 2, t.minBytes, 4)},
        {"window sample below minBytes",
         series({{3600, 100 * MiB}, {14400, t.minBytes - 1}, {18000, t.minBytes}}), std::nullopt},
        {"baseline of zero bytes", series({{3600, 0}, {14400, 4 * GiB}, {18000, 4 * GiB}}), std::nullopt},
        {"equal smallest candidates: the earlier wins",
         series({{3600, base}, {4000, base}, {14400 + 400, grown}, {18000, grown}}), finding(base, grown, 4)},
        {"smallest candidate wins", series({{3600, base}, {4000, base - 1}, {18000, grown}, {21600, grown}}),
         finding(base - 1, grown, (21600 - 4000) / 3600.0)},
    };
    for (const auto& c : cases) {
        FootprintHistory history;
        history.series = {c.s};
        // Each case holds one series, so detect is expected to give at most one finding.
        const auto findings = LeakDetector::detect(history, t0 + 20000, t);
        if (!c.expected) {
            EXPECT_TRUE(findings.empty()) << c.name;
        } else {
            ASSERT_EQ(findings.size(), 1u) << c.name;
            EXPECT_EQ(findings[0], *c.expected) << c.name;
        }
    }
}

// Records hourly from a launch at t0. The fifth record brings the first 2 GiB sample, but only the
// sixth, with a second one, yields a finding, which matches the case above where one high sample
// does not report.
TEST(LeakDetectorTest, HourlyInstanceIsFirstReportedWithItsSixthSample) {
    FootprintHistory history;
    const std::vector<uint64_t> bytes = {500 * MiB, 500 * MiB, 500 * MiB, 500 * MiB, 2 * GiB, 2 * GiB};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const Date now = t0 + 3600.0 * static_cast<double>(i);
        history.record({app(42, "a", bytes[i], t0)}, now, LeakThresholds::standard.sampleInterval);
        EXPECT_EQ(LeakDetector::detect(history, now, LeakThresholds::standard).size(), i == 5 ? 1u : 0u) << i;
    }
}

// The finding is produced either way; alreadyAlerted holds only while less than 86400 s have
// passed since alertedAt. Exactly 86400 s reports as new and 86399.5 s as already alerted.
TEST(LeakDetectorTest, CooldownBoundary) {
    FootprintHistory history;
    history.series = {series({{3600, GiB}, {14400, 3 * GiB}, {18000, 3 * GiB}})};
    const Date now = t0 + 100000;
    history.series[0].alertedAt = now - 86400;
    EXPECT_FALSE(LeakDetector::detect(history, now, LeakThresholds::standard).at(0).alreadyAlerted);
    history.series[0].alertedAt = now - 86399.5;
    EXPECT_TRUE(LeakDetector::detect(history, now, LeakThresholds::standard).at(0).alreadyAlerted);
}

// A finding is kept only when its pid maps to the same bundle ID. Pid 2 now runs another app and
// is dropped, and the order of the rest is kept.
TEST(LeakDetectorTest, OnlyRunningKeepsFindingsWhosePidStillRunsTheSameApp) {
    const LeakFinding a{"a", "A", 1, "/a", 1, 2, 3, false};
    const LeakFinding b{"b", "B", 2, "/b", 1, 2, 3, false};
    const LeakFinding c{"c", "C", 3, "/c", 1, 2, 3, false};
    const auto kept = LeakDetector::onlyRunning({a, b, c}, {{1, "a"}, {2, "other"}, {3, "c"}});
    EXPECT_EQ(kept, (std::vector<LeakFinding>{a, c}));
}

// toJSON writes keys in field order rather than sorted, and fromJSON throws when a key such as
// alreadyAlerted is missing instead of taking a default.
TEST(LeakFindingTest, JSONKeysInFieldOrderAndStrictReading) {
    const LeakFinding finding{"a", "A", 7, "/a", 10, 20, 1.5, true};
    EXPECT_EQ(json::write(toJSON(finding)),
              R"({"bundleID":"a","name":"A","pid":7,"bundlePath":"/a","fromBytes":10,"toBytes":20,"hours":1.5,"alreadyAlerted":true})");
    EXPECT_EQ(LeakFinding::fromJSON(json::parse(json::write(toJSON(finding))).value()), finding);
    auto missing = json::parse(json::write(toJSON(finding))).value();
    missing.erase("alreadyAlerted");
    EXPECT_THROW(LeakFinding::fromJSON(missing), json::DecodeError);
}

// ---- The file -------------------------------------------------------------------------------------------------

TEST(LeakStoreTest, WritesSortedCompactSecondsSince1970AndReadsBack) {
    test::TemporaryFolder folder;
    // url places memory-history.json in the folder of the store path it is given.
    const auto url = LeakStore::url(folder / "sub" / "activity.json");
    EXPECT_EQ(url, folder / "sub" / "memory-history.json");
    FootprintHistory history;
    auto s = series({{0, 5}});
    s.firstSeen = Date(1000.5);
    s.samples = {{Date(1001.25), 7}};
    history.series = {s};
    LeakStore::save(history, url);  // creates the missing folder
    // Keys are sorted, output is compact, dates are seconds since 1970, and launchedAt and
    // alertedAt are left out while empty.
    EXPECT_EQ(test::TemporaryFolder::read(url),
              R"({"series":[{"bundleID":"org.example.app","bundlePath":"/opt/App","firstSeen":1000.5,"name":"App","pid":42,"samples":[{"at":1001.25,"bytes":7}]}]})");
    // Setting the optional dates checks that they too survive a save and load.
    history.series[0].launchedAt = Date(999);
    history.series[0].alertedAt = Date(2000);
    LeakStore::save(history, url);
    EXPECT_EQ(LeakStore::load(url), history);
}

// The file is written straight into a buffer; it must read exactly as the shared writer's form of the same
// document, whatever the texts and numbers hold.
TEST(LeakStoreTest, EncodingMatchesTheSharedWriter) {
    FootprintHistory history;
    // Texts with a quote, a slash, a backslash, a control character and a non-ASCII letter are
    // used, along with a negative pid and launch date, bytes at both ends of uint64_t, dates near
    // the upper end and a series without samples. Together they make the hand-written encoder
    // match json::write on the same document.
    auto s = series({{0.5, 0}, {1e-3, UINT64_MAX}, {3600, 17}});
    s.name = "Ed\"itor/\\ \x01 é";
    s.bundleID = "org/example";
    s.pid = -5;
    s.launchedAt = Date(-12.75);
    s.alertedAt = Date(253402300799.5);  // the last half second of year 9999
    s.firstSeen = Date(253402300798.0);
    history.series = {s, series({})};

    // The reference inserts keys in field order, but Json sorts them, so this comparison also
    // checks the encoder's key sorting.
    json::Json reference = json::Json::object();
    reference["series"] = json::Json::array();
    for (const auto& one : history.series) {
        json::Json object;
        object["bundleID"] = one.bundleID;
        object["name"] = one.name;
        object["pid"] = one.pid;
        object["bundlePath"] = one.bundlePath;
        if (one.launchedAt) object["launchedAt"] = one.launchedAt->secondsSince1970();
        object["firstSeen"] = one.firstSeen.secondsSince1970();
        if (one.alertedAt) object["alertedAt"] = one.alertedAt->secondsSince1970();
        object["samples"] = json::Json::array();
        for (const auto& sample : one.samples) {
            object["samples"].push_back({{"at", sample.at.secondsSince1970()}, {"bytes", sample.bytes}});
        }
        reference["series"].push_back(object);
    }
    EXPECT_EQ(LeakStore::encode(history), json::write(reference));
    EXPECT_EQ(LeakStore::decode(LeakStore::encode(history)), history);

    // A NaN sample time must fail the buffer encoder just as it fails json::write.
    history.series[0].samples[0].at = Date(std::nan(""));
    EXPECT_THROW(LeakStore::encode(history), json::EncodeError);
}

// load reads any text that fails to decode as an empty history, even when only one series of
// several is bad. A missing path or a directory also reads as empty.
TEST(LeakStoreTest, DamagedEmptyOrMissingFilesReadAsEmptyAndAreLeftAlone) {
    test::TemporaryFolder folder;
    const std::string good =
        R"({"series":[{"bundleID":"a","bundlePath":"/a","firstSeen":1,"name":"A","pid":1,"samples":[{"at":1,"bytes":7}]}]})";
    ASSERT_EQ(LeakStore::decode(good).series.size(), 1u);
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not JSON", "{\"series\":["},
        {"not an object", "[]"},
        {"no series key", "{}"},
        {"series not an array", R"({"series":{}})"},
        {"one series without samples", R"({"series":[{"bundleID":"a","bundlePath":"/a","firstSeen":1,"name":"A","pid":1,"samples":[{"at":1,"bytes":7}]},{"bundleID":"b","bundlePath":"/b","firstSeen":1,"name":"B","pid":2}]})"},
        {"negative bytes", R"({"series":[{"bundleID":"a","bundlePath":"/a","firstSeen":1,"name":"A","pid":1,"samples":[{"at":1,"bytes":-7}]}]})"},
        {"fractional pid", R"({"series":[{"bundleID":"a","bundlePath":"/a","firstSeen":1,"name":"A","pid":1.5,"samples":[]}]})"},
        {"date as text", R"({"series":[{"bundleID":"a","bundlePath":"/a","firstSeen":"1","name":"A","pid":1,"samples":[]}]})"},
        {"invalid UTF-8", "\xff\xfe"},
    };
    for (const auto& [name, bytes] : cases) {
        const auto file = folder.write("memory-history.json", bytes);
        EXPECT_EQ(LeakStore::load(file), FootprintHistory()) << name;
        // Reading the bytes back confirms load left the damaged file untouched.
        EXPECT_EQ(test::TemporaryFolder::read(file), bytes) << name;
    }
    EXPECT_EQ(LeakStore::load(folder / "missing.json"), FootprintHistory());
    std::filesystem::create_directory(folder / "folder.json");
    EXPECT_EQ(LeakStore::load(folder / "folder.json"), FootprintHistory());
}

// A regular file stands where the folder should go, so making the folder fails and save throws;
// the file keeps its content.
TEST(LeakStoreTest, SaveFailsWithThePlatformErrorWhenTheFolderCannotBeMade) {
    test::TemporaryFolder folder;
    const auto blocker = folder.write("file", "x");
    EXPECT_THROW(LeakStore::save(FootprintHistory(), blocker / "memory-history.json"), std::exception);
    EXPECT_EQ(test::TemporaryFolder::read(blocker), "x");
}

}  // namespace
}  // namespace vornell
