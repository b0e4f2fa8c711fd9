/*
 * Tests swap and disk warnings. SwapTracker records when swap use first rose above a ratio of
 * physical memory. SwapDiskAdvisor::evaluate takes swap use, that start time, the current time,
 * optional disk space, an app snapshot and earlier decisions, and returns at most a swap warning
 * followed by a disk warning. DiskSpace::current reads capacity through the Volumes interface,
 * which tests replace with FakeVolumes through Platform::Override. SwapDiskStore writes warnings
 * as JSON and reads them back; any damage in the file reads as an empty list.
 */
#include "VornellCore/SwapDiskAdvisor.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Volumes.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Fixed reference time. Every period below is an offset from it, so T - 1800 is exactly thirty
// minutes before now.
const Date T = Date::fromSecondsSince1970(1'800'000'000);
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t physical = 16 * GiB;
// One byte above half of physical memory. With 8 GiB of 16 GiB counting as not high, this is the
// smallest swap value that still counts as high.
constexpr uint64_t highSwap = 8 * GiB + 1;

using Kind = SwapDiskWarning::Kind;

// Entries are clean and idle for an hour by default, so they pass every filter unless a test
// changes them. The name is the text after the last dot, so "a.Two" gives "Two" and "/opt/Two".
// With no dot, rfind returns npos and npos + 1 wraps to 0, so the whole ID is used.
Report::AppEntry app(int32_t pid, std::string bundleID, uint64_t footprint, double idle = 3600) {
    Report::AppEntry entry;
    entry.pid = pid;
    entry.bundleID = std::move(bundleID);
    entry.name = entry.bundleID.substr(entry.bundleID.rfind('.') + 1);
    entry.bundlePath = "/opt/" + entry.name;
    entry.footprintBytes = footprint;
    entry.idleSeconds = idle;
    entry.documents.state = DocumentState::clean;
    return entry;
}

Decision decision(int32_t pid, Decision::Reason reason) {
    Decision d;
    d.pid = pid;
    d.reason = reason;
    return d;
}

// Returns pids only when the first warning is the swap warning, and an empty list otherwise.
std::vector<int32_t> suggestedPids(const std::vector<SwapDiskWarning>& warnings) {
    std::vector<int32_t> pids;
    if (warnings.empty() || warnings[0].kind != Kind::swapHigh) return pids;
    for (const AppSuggestion& s : warnings[0].suggestions) pids.push_back(s.pid);
    return pids;
}

// The high period began exactly 1800 s before T and there is no disk data, so the result is always
// one swap warning and only the suggestions vary.
std::vector<SwapDiskWarning> swapOnly(const std::vector<Report::AppEntry>& apps,
                                      const std::vector<Decision>& decisions = {}) {
    return SwapDiskAdvisor::evaluate(highSwap, physical, T - 1800, T, std::nullopt, apps, decisions,
                                     SwapDiskThresholds::standard);
}

// ---- Tracker -------------------------------------------------------------------------------------------

TEST(SwapTracker, HighOnlyStrictlyAboveTheRatioOfKnownPhysicalMemory) {
    struct Case {
        uint64_t swapUsed, physical;
        bool high;
    };
    // The comparison is strict: 8 GiB of 16 GiB is exactly 0.5 and is not high. Zero physical
    // memory means unknown, so even 1 byte of swap is not high.
    const Case cases[] = {
        {8 * GiB, 16 * GiB, false}, {8 * GiB + 1, 16 * GiB, true}, {1, 0, false}, {0, 0, false},
    };
    for (const Case& c : cases) {
        SwapTracker tracker;
        // A start time that is already set must survive while swap stays high and must be cleared
        // once it drops. A fresh tracker takes the current time as its start.
        tracker.highSince = T - 100;
        tracker.update(c.swapUsed, c.physical, T, 0.5);
        EXPECT_EQ(tracker.highSince, c.high ? std::optional<Date>(T - 100) : std::nullopt) << c.swapUsed;
        SwapTracker fresh;
        fresh.update(c.swapUsed, c.physical, T, 0.5);
        EXPECT_EQ(fresh.highSince, c.high ? std::optional<Date>(T) : std::nullopt) << c.swapUsed;
    }
}

TEST(SwapTracker, JSONHasOnlyTheDateWhenSet) {
    EXPECT_EQ(json::write(toJSON(SwapTracker())), "{}");
    // An unset date writes no key. A set date is written as whole seconds since 1970.
    EXPECT_EQ(json::write(toJSON(SwapTracker{T})), R"({"highSince":1800000000})");
}

// ---- Advice --------------------------------------------------------------------------------------------

TEST(SwapDiskAdvisor, SwapWarningNeedsThirtyMinutesAndSwapStillHigh) {
    struct Case {
        const char* what;
        std::optional<Date> since;
        uint64_t swapUsed;
        uint64_t physical;
        bool warns;
    };
    // 1800 s is the inclusive boundary and 1799 s is too short. Swap must also still be high now,
    // with physical memory known.
    const Case cases[] = {
        {"exactly 1800 s", T - 1800, highSwap, physical, true},
        {"1799 s", T - 1799, highSwap, physical, false},
        {"no period", std::nullopt, highSwap, physical, false},
        {"no longer high", T - 7200, 8 * GiB, physical, false},
        {"physical memory unknown", T - 7200, highSwap, 0, false},
    };
    for (const Case& c : cases) {
        const auto warnings = SwapDiskAdvisor::evaluate(c.swapUsed, c.physical, c.since, T, std::nullopt, {}, {},
                                                        SwapDiskThresholds::standard);
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.what;
    }
    const auto warnings = swapOnly({});
    ASSERT_EQ(warnings.size(), 1u);
    // The minutes field is (T - (T - 1800)) / 60 = 30.0. The warning is still raised when there is
    // nothing to suggest.
    EXPECT_EQ(warnings[0], (SwapDiskWarning{Kind::swapHigh, highSwap, physical, 30.0, std::nullopt, std::nullopt, {}}))
        << "no suitable app still gives the warning";
}

TEST(SwapDiskAdvisor, SuggestsOnlyIdleAppsThatCanSafelyBeQuit) {
    std::vector<Report::AppEntry> apps;
    // Each footprint is 100 GiB minus the pid, so sizes are all different and a lower pid means a
    // larger app. This makes the expected order follow pid order.
    const auto add = [&](int32_t pid, const char* id, auto change) {
        Report::AppEntry entry = app(pid, id, 100 * GiB - static_cast<uint64_t>(pid));
        change(entry);
        apps.push_back(entry);
    };
    const auto same = [](Report::AppEntry&) {};
    add(1, "org.example.Front", [](Report::AppEntry& e) { e.frontmost = true; });
    // 599.9 s is below the idle minimum, while pid 12 at exactly 600 s qualifies.
    add(2, "org.example.Recent", [](Report::AppEntry& e) { e.idleSeconds = 599.9; });
    add(3, "org.example.Player", [](Report::AppEntry& e) { e.safety.audioOutput = true; });
    add(4, "org.example.Recorder", [](Report::AppEntry& e) { e.safety.audioInput = true; });
    add(5, "org.example.Awake", [](Report::AppEntry& e) { e.safety.sleepAssertions.push_back({"PreventSystemSleep", "x", {}, {}}); });
    add(6, "org.example.Edited", [](Report::AppEntry& e) { e.documents.state = DocumentState::edited; });
    add(7, "com.tarnwick.vornell", same);
    add(8, "com.apple.finder", same);
    add(9, "org.example.Protected", same);
    add(10, "org.example.Unknown", [](Report::AppEntry& e) { e.documents.state = DocumentState::unavailable; });
    add(11, "org.example.NotReported", [](Report::AppEntry& e) { e.documents.state = DocumentState::notReported; });
    add(12, "org.example.JustIdle", [](Report::AppEntry& e) { e.idleSeconds = 600; });
    add(13, "org.example.UnknownDocs", [](Report::AppEntry& e) { e.documents.state = DocumentState::unavailable; });
    add(14, "org.example.Visible", same);
    // Only the first decision for a pid counts. "protected_" and "documentsUnknown" exclude an
    // app, but "userActiveVisible" does not.
    const std::vector<Decision> decisions = {
        decision(9, Decision::Reason::protected_),
        decision(9, Decision::Reason::idleTimeout),  // a later decision for the same process is ignored
        decision(13, Decision::Reason::documentsUnknown),
        decision(14, Decision::Reason::userActiveVisible),
    };
    SwapDiskThresholds t = SwapDiskThresholds::standard;
    // Raised so that the usual limit of three drops none of the apps that qualify.
    t.maxSuggestions = 10;
    const auto warnings = SwapDiskAdvisor::evaluate(highSwap, physical, T - 1800, T, std::nullopt, apps, decisions, t);
    // Excluded are the frontmost app, apps idle too briefly, apps using audio, apps holding a
    // sleep assertion, apps with edited documents, the two listed bundle IDs, and pids 9 and 13
    // because of their decisions. Unavailable or unreported document state alone does not exclude
    // an app.
    EXPECT_THAT(suggestedPids(warnings), ElementsAre(10, 11, 12, 14));
}

TEST(SwapDiskAdvisor, SuggestsTheThreeLargestWithTiesInSnapshotOrder) {
    // Pids 2 and 3 tie at 5 GiB and keep their snapshot order, then pid 5 at 3 GiB follows. Pids 1
    // and 4 fall outside the top three.
    const auto warnings = swapOnly({app(1, "a.One", 2 * GiB), app(2, "a.Two", 5 * GiB), app(3, "a.Three", 5 * GiB),
                                    app(4, "a.Four", GiB), app(5, "a.Five", 3 * GiB)});
    EXPECT_THAT(suggestedPids(warnings), ElementsAre(2, 3, 5));
    ASSERT_EQ(warnings.size(), 1u);
    // A suggestion copies the pid, ID, name, path, footprint and idle seconds from the entry.
    EXPECT_EQ(warnings[0].suggestions[0],
              (AppSuggestion{2, "a.Two", "Two", "/opt/Two", 5 * GiB, 3600}));
}

TEST(SwapDiskAdvisor, DiskWarningBelowATenthFree) {
    struct Case {
        DiskSpace disk;
        bool warns;
    };
    // A warning needs a free ratio strictly below 0.1: 99/1000 warns and 100/1000 does not. With a
    // total of 0 the ratio is 1.0, so there is no warning, while 0 free of 1000 does warn.
    const Case cases[] = {
        {{99, 1000}, true}, {{100, 1000}, false}, {{0, 0}, false}, {{0, 1000}, true}, {{500, 1000}, false},
    };
    for (const Case& c : cases) {
        // Zero swap and no high period leave the disk as the only possible warning.
        const auto warnings = SwapDiskAdvisor::evaluate(0, physical, std::nullopt, T, c.disk, {}, {},
                                                        SwapDiskThresholds::standard);
        if (!c.warns) {
            EXPECT_THAT(warnings, IsEmpty()) << c.disk.freeBytes << "/" << c.disk.totalBytes;
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], (SwapDiskWarning{Kind::diskLow, std::nullopt, std::nullopt, std::nullopt,
                                                c.disk.freeBytes, c.disk.totalBytes, {}}));
    }
    EXPECT_EQ(DiskSpace({0, 0}).freeRatio(), 1.0);
}

TEST(SwapDiskAdvisor, SwapWarningComesBeforeTheDiskWarning) {
    const auto warnings = SwapDiskAdvisor::evaluate(highSwap, physical, T - 3600, T, DiskSpace{1, 100}, {}, {},
                                                    SwapDiskThresholds::standard);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].id(), "swapHigh");
    EXPECT_EQ(warnings[1].id(), "diskLow");
}

// ---- Disk space ----------------------------------------------------------------------------------------

class FakeVolumes final : public Volumes {
public:
    // Returns the preset answer and remembers which path DiskSpace::current asked about.
    std::optional<VolumeCapacity> answer;
    std::filesystem::path asked;
    std::optional<VolumeCapacity> capacity(const std::filesystem::path& path) override {
        asked = path;
        return answer;
    }
};

TEST(DiskSpace, FromTheVolumesCapacityValues) {
    struct Case {
        std::optional<VolumeCapacity> capacity;
        std::optional<DiskSpace> expected;
    };
    // Negative available space is clamped to 0. A missing value, or a total that is zero or below,
    // gives no disk space at all.
    const Case cases[] = {
        {VolumeCapacity{40, 1000}, DiskSpace{40, 1000}},
        {VolumeCapacity{-5, 1000}, DiskSpace{0, 1000}},
        {VolumeCapacity{40, 0}, std::nullopt},
        {VolumeCapacity{40, -1}, std::nullopt},
        {VolumeCapacity{std::nullopt, 1000}, std::nullopt},
        {VolumeCapacity{40, std::nullopt}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    FakeVolumes volumes;
    // From here on, DiskSpace::current queries the fake, as the recorded path confirms.
    const Platform::Override<Volumes> useVolumes(volumes);
    for (const Case& c : cases) {
        volumes.answer = c.capacity;
        EXPECT_EQ(DiskSpace::current("/home/u"), c.expected);
        EXPECT_EQ(volumes.asked, "/home/u");
    }
}

TEST(DiskSpace, LinuxCapacityFromBlocksStopsAtTheLargestValue) {
    // Bytes are blocks times block size: 10 × 4096 = 40960 available and 100 × 4096 = 409600
    // total. Products beyond the int64 range stop at int64 max.
    EXPECT_EQ(LinuxVolumes::fromBlocks(10, 100, 4096), (VolumeCapacity{40960, 409600}));
    const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
    EXPECT_EQ(LinuxVolumes::fromBlocks(huge, huge, 4096),
              (VolumeCapacity{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()}));
    EXPECT_EQ(LinuxVolumes::fromBlocks(0, 0, 0), (VolumeCapacity{0, 0}));
}

TEST(DiskSpace, LinuxAsksTheFileSystemAndFailsForAMissingPath) {
    test::TemporaryFolder folder;
    LinuxVolumes volumes;
    const auto capacity = volumes.capacity(folder.path());
    ASSERT_TRUE(capacity);
    ASSERT_TRUE(capacity->total && capacity->availableForImportantUsage);
    EXPECT_LE(*capacity->availableForImportantUsage, *capacity->total);
    // A path that does not exist gives no capacity rather than the capacity of its nearest
    // existing folder.
    EXPECT_EQ(volumes.capacity(folder / "missing/deeper"), std::nullopt);
}

// ---- The file ------------------------------------------------------------------------------------------

std::vector<SwapDiskWarning> sample() {
    return {
        {Kind::swapHigh, highSwap, physical, 31.5, std::nullopt, std::nullopt,
         {{7, "org.example.Big", "Big", "/opt/Big", 3 * GiB, 900.25}}},
        {Kind::diskLow, std::nullopt, std::nullopt, std::nullopt, 5, 100, {}},
    };
}

TEST(SwapDiskStore, WritesKeysInFieldOrderAndLeavesOutAbsentValues) {
    test::TemporaryFolder folder;
    const auto path = SwapDiskStore::url(folder / "state/activity.json");
    // The store file is warnings.json in the same folder as the given file.
    EXPECT_EQ(path, folder / "state/warnings.json");
    SwapDiskStore::save(sample(), path);
    // Keys follow field order. Absent optionals are left out, but suggestions is always written,
    // even when empty. 8 GiB + 1 is 8589934593.
    EXPECT_EQ(test::TemporaryFolder::read(path),
              R"([{"kind":"swapHigh","swapUsedBytes":8589934593,"physicalBytes":17179869184,"minutes":31.5,)"
              R"("suggestions":[{"pid":7,"bundleID":"org.example.Big","name":"Big","bundlePath":"/opt/Big",)"
              R"("footprintBytes":3221225472,"idleSeconds":900.25}]},)"
              R"({"kind":"diskLow","diskFreeBytes":5,"diskTotalBytes":100,"suggestions":[]}])");
    // Loading returns exactly what was saved.
    EXPECT_EQ(SwapDiskStore::load(path), sample());
    SwapDiskStore::save({}, path);
    EXPECT_EQ(test::TemporaryFolder::read(path), "[]");
}

TEST(SwapDiskStore, DamagedEmptyOrMissingFilesReadAsNoWarnings) {
    test::TemporaryFolder folder;
    EXPECT_THAT(SwapDiskStore::load(folder / "warnings.json"), IsEmpty());
    // Any fault rejects the whole file: an empty string, cut-off JSON, an object instead of an
    // array, a missing kind, an unknown kind, a negative byte count, or a suggestion without
    // idleSeconds.
    const char* damaged[] = {
        "",
        "[{",
        "{}",
        R"([{"kind":"swapHigh"}])",
        R"([{"suggestions":[]}])",
        R"([{"kind":"memoryHigh","suggestions":[]}])",
        R"([{"kind":"diskLow","diskFreeBytes":-1,"suggestions":[]}])",
        R"([{"kind":"swapHigh","suggestions":[{"pid":1,"bundleID":"a","name":"A","bundlePath":"/a","footprintBytes":1}]}])",
    };
    for (const char* content : damaged) {
        const auto path = folder.write("warnings.json", content);
        EXPECT_THAT(SwapDiskStore::load(path), IsEmpty()) << content;
    }
}

}  // namespace
}  // namespace vornell
