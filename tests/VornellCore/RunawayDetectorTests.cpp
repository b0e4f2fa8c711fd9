/*
 * Tests CPUHistory, which keeps a short series of cumulative CPU-nanosecond samples for each pid,
 * and RunawayDetector::detect, which reads those series to report processes that were busy in
 * every interval of a full ten-minute window. record, or recordLive through the process source,
 * adds one sample per live process and starts a series again when the sample cannot continue it.
 * detect is given the history, the running apps and the process table, and ties each finding to an
 * owning app, deciding whether that app may be offered for quitting. RunawayAdvice turns a finding
 * into advice, and RunawayStore saves findings as JSON and reads them back.
 */
#include "VornellCore/RunawayDetector.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FakeProcessSource.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The fixed time every series starts from, also passed to detect as its current time.
const Date T = Date::fromSecondsSince1970(1'800'000'000);
// One second in nanoseconds, the unit of the CPU counters.
constexpr uint64_t second = 1'000'000'000;

// A series for `pid` with one sample per entry of `rates` (percent of one core over each `step`-second
// interval), starting at T with `start` nanoseconds.
CPUHistory::Proc series(int32_t pid, std::string path, const std::vector<double>& rates, double step = 60,
                        uint64_t start = 5 * second) {
    // The counter is cumulative. Each rate adds rate/100 * step seconds of CPU time, so 80 percent
    // over 60 seconds adds 48e9 nanoseconds to the previous sample.
    CPUHistory::Proc proc{pid, std::move(path), {{T, start}}};
    for (const double rate : rates) {
        const CPUHistory::Sample& last = proc.samples.back();
        proc.samples.push_back({last.at + step, last.cpuNanos + static_cast<uint64_t>(rate / 100 * step * 1e9)});
    }
    return proc;
}

CPUHistory historyOf(std::vector<CPUHistory::Proc> procs) {
    CPUHistory history;
    // Keyed by pid, like the history record() builds.
    for (auto& proc : procs) history.procs.emplace(proc.pid, std::move(proc));
    return history;
}

std::vector<RunawayFinding> detect(const CPUHistory& history, const std::vector<AppRef>& apps = {},
                                   const std::vector<ProcEntry>& processes = {}) {
    // Always uses the standard thresholds and time T, so each test varies only the history, the
    // apps and the table.
    return RunawayDetector::detect(history, apps, processes, T, RunawayThresholds::standard);
}

// ---- Recording -----------------------------------------------------------------------------------------

TEST(CPUHistory, RecordingKeepsLiveProcessesAndAddsOneSampleEach) {
    CPUHistory history;
    // pid 11 is missing from the second call, so its series is dropped. pid 12 is new and starts
    // with a single sample.
    history.record({{10, "/opt/a", 100}, {11, "/opt/b", 5}}, T);
    history.record({{10, "/opt/a", 300}, {12, "/opt/c", 7}}, T + 60);
    EXPECT_EQ(history, historyOf({
                           {10, "/opt/a", {{T, 100}, {T + 60, 300}}},
                           {12, "/opt/c", {{T + 60, 7}}},
                       }));
}

TEST(CPUHistory, ASeriesStartsAgainOnANewPathALowerCounterOrABackwardClock) {
    struct Case {
        const char* what;
        CPUHistory::Entry entry;
        Date at;
        size_t samples;
    };
    // The existing series has samples at T (50) and T + 30 (100). A sample at the same time or
    // later with a counter at least as high is appended; a new path, a lower counter or an earlier
    // time starts the series again with just the new sample.
    const Case cases[] = {
        {"same process, later", {10, "/opt/a", 200}, T + 60, 3},
        {"same time again", {10, "/opt/a", 200}, T + 30, 3},
        {"another executable", {10, "/opt/b", 200}, T + 60, 1},
        {"counter went down (reused pid)", {10, "/opt/a", 99}, T + 60, 1},
        {"clock set back", {10, "/opt/a", 200}, T + 29, 1},
    };
    for (const Case& c : cases) {
        CPUHistory history = historyOf({{10, "/opt/a", {{T, 50}, {T + 30, 100}}}});
        history.record({c.entry}, c.at);
        ASSERT_EQ(history.procs.size(), 1u) << c.what;
        const CPUHistory::Proc& proc = history.procs.at(10);
        EXPECT_EQ(proc.samples.size(), c.samples) << c.what;
        EXPECT_EQ(proc.samples.back(), (CPUHistory::Sample{c.at, c.entry.cpuNanos})) << c.what;
        EXPECT_EQ(proc.path, c.entry.path) << c.what;
    }
}

TEST(CPUHistory, TheThirtyFirstSampleDropsTheOldest) {
    CPUHistory history;
    // Thirty-one samples are recorded; with a limit of maxSamples the first (T, 0) is gone and the
    // series starts at T + 60.
    for (int i = 0; i < 31; ++i) history.record({{10, "/opt/a", static_cast<uint64_t>(i)}}, T + i * 60.0);
    const auto& samples = history.procs.at(10).samples;
    ASSERT_EQ(samples.size(), CPUHistory::maxSamples);
    EXPECT_EQ(samples.front(), (CPUHistory::Sample{T + 60, 1}));
    EXPECT_EQ(samples.back(), (CPUHistory::Sample{T + 30 * 60.0, 30}));
}

TEST(CPUHistory, RecordLiveReadsTheUsersProcessesAndSkipsUnreadableTimes) {
    test::FakeProcessSource source;
    // The override replaces the process source only while this object lives.
    const Platform::Override<ProcessSource> useSource(source);
    source.add({.pid = 10, .path = "/opt/a", .cpuNanos = 40});
    source.add({.pid = 11, .path = "/opt/b"});  // CPU time unreadable
    source.add({.pid = 12, .uid = 0, .path = "/usr/sbin/daemon", .cpuNanos = 1});  // another user's
    CPUHistory history;
    const std::vector<ProcEntry> table = history.recordLive(T);
    // Only pid 10 gets a sample: 11 has no readable CPU time and 12 has a different uid. The
    // returned table still lists 11, so an unreadable time does not hide a process from ownership
    // lookups.
    EXPECT_EQ(history, historyOf({{10, "/opt/a", {{T, 40}}}}));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].pid, 10);
    EXPECT_EQ(table[1].pid, 11);
}

// ---- Detection -----------------------------------------------------------------------------------------

TEST(RunawayDetector, FindsOnlySeriesBusyInEveryIntervalOfAFullWindow) {
    struct Case {
        const char* what;
        std::vector<double> rates;
        double step;
        std::optional<double> average;
    };
    // An interval at exactly 80 percent is busy; the threshold is inclusive.
    const std::vector<double> tenAt80(10, 80.0);
    std::vector<double> quietThenBusy{10, 10, 10, 10};
    quietThenBusy.insert(quietThenBusy.end(), 10, 100.0);
    // Nine minutes, or 29 ticks of 20 seconds (580 seconds), never span ten minutes. One interval
    // at 79 percent clears the process. Quiet intervals before the last ten minutes are ignored,
    // and a single 600-second interval counts as a full window. The average is in percent of one
    // core, so two busy cores give 200.
    const Case cases[] = {
        {"nine minutes of history", std::vector<double>(9, 100.0), 60, std::nullopt},
        {"one interval at 79", {95, 90, 79, 99, 95, 95, 95, 95, 95, 95}, 60, std::nullopt},
        {"every interval exactly 80", tenAt80, 60, 80.0},
        {"two cores busy", std::vector<double>(10, 200.0), 60, 200.0},
        {"twenty-second ticks never span the window", std::vector<double>(29, 100.0), 20, std::nullopt},
        {"quiet intervals before the window do not count", quietThenBusy, 60, 100.0},
        {"a single interval spanning the window", {90}, 600, 90.0},
    };
    for (const Case& c : cases) {
        const auto findings = detect(historyOf({series(10, "/opt/tool/bin/spin", c.rates, c.step)}));
        if (!c.average) {
            EXPECT_THAT(findings, IsEmpty()) << c.what;
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << c.what;
        EXPECT_NEAR(findings[0].averagePercent, *c.average, 1e-9) << c.what;
        EXPECT_DOUBLE_EQ(findings[0].minutes, 10) << c.what;
        EXPECT_EQ(findings[0].name, "spin");
        EXPECT_EQ(findings[0].path, "/opt/tool/bin/spin");
        EXPECT_EQ(findings[0].pid, 10);
    }
}

TEST(RunawayDetector, PairsWithoutElapsedTimeArePassedOver) {
    // Inserting a copy of sample 4 makes a pair with no elapsed time; it must be skipped without
    // lowering the average of 90.
    CPUHistory::Proc proc = series(10, "/opt/spin", std::vector<double>(10, 90.0));
    // A repeated sample in the middle of the window.
    proc.samples.insert(proc.samples.begin() + 5, {proc.samples[4].at, proc.samples[4].cpuNanos});
    const auto findings = detect(historyOf({proc}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NEAR(findings[0].averagePercent, 90, 1e-9);

    // The last pair has no elapsed time and an idle counter; it neither clears the process nor divides by zero.
    CPUHistory::Proc repeated{11, "/opt/repeated", {{T, 0}, {T + 600, 540 * second}, {T + 600, 540 * second}}};
    const auto again = detect(historyOf({repeated}));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NEAR(again[0].averagePercent, 90, 1e-9);
}

TEST(RunawayDetector, ACounterGoingDownInAHandBuiltHistoryNeverReadsAsAHugeRate) {
    CPUHistory::Proc proc = series(10, "/opt/spin", std::vector<double>(10, 95.0));
    // Setting one counter lower than the one before could wrap around as an unsigned difference;
    // the test expects no finding at all instead of a busy interval with an enormous rate.
    proc.samples[6].cpuNanos = 0;
    EXPECT_THAT(detect(historyOf({proc})), IsEmpty());
}

TEST(RunawayDetector, EmptyHistoryAndEmptySeriesGiveNoFindings) {
    EXPECT_THAT(detect(CPUHistory()), IsEmpty());
    EXPECT_THAT(detect(historyOf({{10, "/opt/a", {}}})), IsEmpty());
}

TEST(RunawayDetector, OwnersAndWhetherTheirAppMayBeOfferedForQuitting) {
    // A process is owned when its pid is an app's pid, when its path lies under the app's bundle
    // path, or through responsiblePid. An owned process still cannot be quit when the owner is
    // Finder or the program's own app, when its path is a system path, or when it is the
    // desktop-session process; pid 500 has no owner and gets no app fields.
    const std::vector<AppRef> apps = {
        {100, "org.example.Editor", "Editor", "/opt/editor"},
        {200, "com.apple.finder", "Finder", "/opt/finder"},
        {300, "com.tarnwick.vornell", "Vornell", "/opt/vornell"},
        {400, "org.example.Term", "Terminal", "/opt/term"},
    };
    const std::vector<ProcEntry> processes = {
        {.pid = 100, .path = "/opt/editor/bin/editor"},
        {.pid = 101, .path = "/opt/editor/lib/helper"},
        {.pid = 102, .path = "/usr/lib/editor/renderer", .responsiblePid = 100},
        {.pid = 201, .path = "/opt/finder/indexer"},
        {.pid = 301, .path = "/opt/vornell/worker"},
        {.pid = 401, .path = "/opt/term/bin/gnome-shell", .responsiblePid = 400},
        {.pid = 500, .path = "/home/u/bin/loop"},
    };
    struct Case {
        int32_t pid;
        std::string path;
        std::optional<int32_t> owner;
        bool canQuit;
    };
    const Case cases[] = {
        {100, "/opt/editor/bin/editor", 100, true},   // the app's own process
        {101, "/opt/editor/lib/helper", 100, true},   // inside its bundle
        {102, "/usr/lib/editor/renderer", 100, false},  // system path, owned through its responsible process
        {201, "/opt/finder/indexer", 200, false},
        {301, "/opt/vornell/worker", 300, false},
        {401, "/opt/term/bin/gnome-shell", 400, false},  // holds the desktop session together
        {500, "/home/u/bin/loop", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto findings = detect(historyOf({series(c.pid, c.path, std::vector<double>(10, 100.0))}), apps, processes);
        ASSERT_EQ(findings.size(), 1u) << c.path;
        const RunawayFinding& f = findings[0];
        EXPECT_EQ(f.canQuit, c.canQuit) << c.path;
        EXPECT_EQ(f.appPid, c.owner) << c.path;
        if (c.owner) {
            const AppRef& app = *std::find_if(apps.begin(), apps.end(), [&](const AppRef& a) { return a.pid == *c.owner; });
            EXPECT_EQ(f.appBundleID, app.bundleID);
            EXPECT_EQ(f.appName, app.name);
            EXPECT_EQ(f.appBundlePath, app.bundlePath);
        } else {
            EXPECT_FALSE(f.appBundleID || f.appName || f.appBundlePath);
        }
    }
}

TEST(RunawayDetector, FindingsComeHighestAverageFirst) {
    // Sorted by average, highest first, not by pid or input order.
    const auto findings = detect(historyOf({
        series(1, "/opt/a", std::vector<double>(10, 85.0)),
        series(2, "/opt/b", std::vector<double>(10, 250.0)),
        series(3, "/opt/c", std::vector<double>(10, 120.0)),
    }));
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(findings[0].pid, 2);
    EXPECT_EQ(findings[1].pid, 3);
    EXPECT_EQ(findings[2].pid, 1);
}

TEST(RunawayDetector, SystemPrefixesArePlainTextPrefixes) {
    // Plain prefix tests: "/usrlocal" does not match "/usr/", and a relative path matches nothing.
    // A developer-tools usr/bin inside an application bundle counts as system, while the app's own
    // executable does not.
    EXPECT_TRUE(RunawayDetector::isSystem("/usr/bin/python3"));
    EXPECT_TRUE(RunawayDetector::isSystem("/Applications/Xcode.app/Contents/Developer/usr/bin/clang"));
    EXPECT_FALSE(RunawayDetector::isSystem("/usrlocal/bin/x"));
    EXPECT_FALSE(RunawayDetector::isSystem("/Applications/Xcode.app/Contents/MacOS/Xcode"));
    EXPECT_FALSE(RunawayDetector::isSystem("usr/bin/x"));
}

// ---- Advice --------------------------------------------------------------------------------------------

TEST(RunawayAdvice, FromEachKindOfFinding) {
    struct Case {
        bool canQuit;
        std::optional<std::string> appName;
        std::string path;
        RunawayAdvice expected;
    };
    // canQuit wins and gives the quit button, even for a path inside the helper framework. An
    // ownerless framework helper gives tryQuitting with the app named in the expected advice. A
    // system-path process owned by another app gives tryQuitting with that owner's name.
    // Everything else gets restartIfPersists.
    const Case cases[] = {
        {true, "Editor", "/opt/editor/bin/editor", RunawayAdvice::quitButton()},
        {false, std::nullopt, "/System/Library/PrivateFrameworks/SafariPlatformSupport.framework/Helper",
         RunawayAdvice::tryQuitting("Safari")},
        {false, std::nullopt, "/home/u/bin/loop", RunawayAdvice::restartIfPersists()},
        {false, "Finder", "/opt/finder/indexer", RunawayAdvice::restartIfPersists()},
        {false, "Editor", "/usr/lib/editor/renderer", RunawayAdvice::tryQuitting("Editor")},
        {true, std::nullopt, "/x/SafariPlatformSupport.framework/y", RunawayAdvice::quitButton()},
    };
    for (const Case& c : cases) {
        RunawayFinding finding;
        finding.path = c.path;
        finding.appName = c.appName;
        finding.canQuit = c.canQuit;
        EXPECT_EQ(RunawayAdvice(finding), c.expected) << c.path;
    }
    // Advice carries the app name, so tryQuitting values differ when their names differ.
    EXPECT_NE(RunawayAdvice::tryQuitting("A"), RunawayAdvice::tryQuitting("B"));
    EXPECT_NE(RunawayAdvice::quitButton(), RunawayAdvice::restartIfPersists());
}

TEST(RunawayFinding, SafariHelperIsAnOwnerlessProcessOfThatFramework) {
    RunawayFinding finding;
    finding.path = "/System/Library/SafariPlatformSupport.framework/Versions/A/Helper";
    // The path alone is not enough: once an app name is set, the process is no longer treated as
    // the helper.
    EXPECT_TRUE(finding.isSafariHelper());
    finding.appName = "Safari";
    EXPECT_FALSE(finding.isSafariHelper());
}

// ---- The file ------------------------------------------------------------------------------------------

RunawayFinding owned() {
    // A finding with every app field set, used for the full JSON form.
    return {.pid = 101, .name = "helper", .path = "/opt/editor/lib/helper", .averagePercent = 97.5, .minutes = 10,
            .appBundleID = "org.example.Editor", .appPid = 100, .appName = "Editor",
            .appBundlePath = "/opt/editor", .canQuit = true};
}

RunawayFinding ownerless() {
    // No app fields and canQuit left at its default, so the saved form shows which keys are left
    // out.
    return {.pid = 500, .name = "loop", .path = "/home/u/bin/loop", .averagePercent = 85, .minutes = 10.5};
}

TEST(RunawayStore, WritesKeysInFieldOrderAndLeavesOutAbsentAppKeys) {
    test::TemporaryFolder folder;
    // The findings file lies next to the given file, under a fixed name.
    const auto path = RunawayStore::url(folder / "state/activity.json");
    EXPECT_EQ(path, folder / "state/runaways.json");
    RunawayStore::save({owned(), ownerless()}, path);
    // Absent app keys are left out instead of written as null. minutes 10 is written without a
    // fraction.
    EXPECT_EQ(test::TemporaryFolder::read(path),
              R"([{"pid":101,"name":"helper","path":"/opt/editor/lib/helper","averagePercent":97.5,"minutes":10,)"
              R"("appBundleID":"org.example.Editor","appPid":100,"appName":"Editor","appBundlePath":"/opt/editor",)"
              R"("canQuit":true},{"pid":500,"name":"loop","path":"/home/u/bin/loop","averagePercent":85,)"
              R"("minutes":10.5,"canQuit":false}])");
    EXPECT_THAT(RunawayStore::load(path), ElementsAre(owned(), ownerless()));

    RunawayStore::save({}, path);
    // An empty list is written as [] and reads back as no findings.
    EXPECT_EQ(test::TemporaryFolder::read(path), "[]");
    EXPECT_THAT(RunawayStore::load(path), IsEmpty());
}

TEST(RunawayStore, DamagedEmptyOrMissingFilesReadAsNoFindings) {
    test::TemporaryFolder folder;
    EXPECT_THAT(RunawayStore::load(folder / "runaways.json"), IsEmpty());
    // Any damage gives an empty result, not a partial one: the last case has a valid first finding
    // followed by a bare number, and still reads as empty.
    const char* damaged[] = {
        "",
        "[",
        "{}",
        R"([{"pid":1,"name":"a","path":"/a","averagePercent":90,"minutes":10}])",                   // no canQuit
        R"([{"pid":1.5,"name":"a","path":"/a","averagePercent":90,"minutes":10,"canQuit":false}])",  // fraction
        R"([{"pid":1,"name":"a","path":"/a","averagePercent":"90","minutes":10,"canQuit":false}])",
        R"([{"pid":1,"name":"a","path":"/a","averagePercent":90,"minutes":10,"canQuit":false,"appPid":"x"}])",
        R"([{"pid":1,"name":"a","path":"/a","averagePercent":90,"minutes":10,"canQuit":false},7])",
    };
    for (const char* content : damaged) {
        const auto path = folder.write("runaways.json", content);
        EXPECT_THAT(RunawayStore::load(path), IsEmpty()) << content;
    }
}

TEST(RunawayStore, SaveThrowsForANumberThatIsNotFiniteAndKeepsTheOldFile) {
    test::TemporaryFolder folder;
    const auto path = folder.write("runaways.json", "[]");
    RunawayFinding broken = ownerless();
    broken.averagePercent = std::numeric_limits<double>::quiet_NaN();
    // NaN cannot be encoded, so save throws before the existing file is replaced.
    EXPECT_THROW(RunawayStore::save({broken}, path), json::EncodeError);
    EXPECT_EQ(test::TemporaryFolder::read(path), "[]");
}

TEST(RunawayDetector, PairsThatDoNotMoveForwardInTimeInsideABusyWindowArePassedOver) {
    struct Case {
        const char* what;
        double step;        // from the sample before, in seconds
        double cpuSeconds;  // from the sample before
    };
    // Each case puts an extra sample after samples[5] that has zero or negative elapsed time, or a
    // counter gone back. The result must still be one finding with an average of 100 percent.
    const Case cases[] = {
        {"no time, a counter gone back", 0, -1},
        {"back in time, the counter unchanged", -10, 0},
        {"back in time, the counter on", -10, 1},
    };
    for (const Case& c : cases) {
        // Ten minutes of one busy core, and an odd sample after the fifth minute.
        CPUHistory::Proc proc = series(10, "/opt/spin", std::vector<double>(10, 100.0));
        const CPUHistory::Sample& before = proc.samples[5];
        const CPUHistory::Sample odd{before.at + c.step,
                                     static_cast<uint64_t>(static_cast<double>(before.cpuNanos) + c.cpuSeconds * 1e9)};
        proc.samples.insert(proc.samples.begin() + 6, odd);
        const auto findings = detect(historyOf({proc}));
        EXPECT_EQ(findings.size(), 1u) << c.what;
        if (!findings.empty()) {
            EXPECT_NEAR(findings[0].averagePercent, 100, 1e-9) << c.what;
        }
    }
}

}  // namespace
}  // namespace vornell
