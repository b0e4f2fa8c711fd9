/*
 * Tests for the thrash watch. ThrashTracker turns successive page counters into a bytes-per-minute
 * rate and a heavy period, ThrashPolicy::pickCulprit chooses the app or process to blame, and
 * capture builds an alert on the substitute machine. The tracker tests feed update readings 30
 * seconds apart with 4096-byte pages, checking when the heavy period starts, ends and restarts and
 * when shouldAlert fires under the cooldown. The culprit tests build their inputs with the Table
 * helper, which counts argument lookups, and the record test fixes the JSON form of an alert.
 */
#include "VornellCore/ThrashWatch.hpp"

#include <gtest/gtest.h>

#include "Platform/Kernel.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/SubstituteMachine.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

constexpr uint64_t GiB = 1ULL << 30;
constexpr uint64_t MiB = 1ULL << 20;
// Fixed base time; every reading is given as an offset from it in seconds.
const Date t0(1'800'000'000);
const ThrashThresholds& standard = ThrashThresholds::standard;

// 51200 pages of 4096 bytes in 30 seconds: 419430400 bytes per minute, twice the heavy rate.
constexpr uint64_t heavyPages = 51200;

// ---- Tracker ----------------------------------------------------------------------------------------------

TEST(ThrashTrackerTest, FirstReadingIsOnlyABaseline) {
    // update takes the counter, page size, time and thresholds. After a first reading the tracker
    // holds two empty optionals plus the counter and time as its baseline, and it never alerts.
    ThrashTracker tracker;
    tracker.update(1000, 4096, t0, standard);
    EXPECT_EQ(tracker, (ThrashTracker{std::nullopt, std::nullopt, 1000, t0}));
    EXPECT_FALSE(tracker.shouldAlert(t0, std::nullopt, standard));
}

// At twice the heavy rate the period is backdated to the earlier reading, t0, rather than the
// reading that measured it, so heavyFor is already 30 at t0 + 30.
TEST(ThrashTrackerTest, HeavyRateStartsAtThePreviousReading) {
    ThrashTracker tracker;
    tracker.update(1000, 4096, t0, standard);
    tracker.update(1000 + heavyPages, 4096, t0 + 30, standard);
    EXPECT_EQ(tracker.rate, 419430400.0);
    EXPECT_EQ(tracker.heavySince, t0);
    EXPECT_EQ(tracker.heavyFor(t0 + 30), 30);
}

// Entering and leaving use different bounds. Once heavy, 0.6 or exactly 0.5 of the heavy rate
// keeps the period, and only 0.4 ends it, leaving the measured rate in place.
TEST(ThrashTrackerTest, HeavyPeriodEndsOnlyBelowHalfTheRate) {
    ThrashTracker tracker;
    uint64_t counter = 0;
    Date at = t0;
    auto reading = [&](double fractionOfHeavy) {
        // Converts a fraction of the heavy rate into pages per 30 seconds: 1.0 gives 209715200 / 2
        // / 4096 = 25600 pages, half a minute's worth.
        counter += static_cast<uint64_t>(fractionOfHeavy * 209715200.0 / 2 / 4096);  // per 30 s
        at = at + 30;
        tracker.update(counter, 4096, at, standard);
    };
    // Baseline reading of counter 0 at t0.
    tracker.update(counter, 4096, at, standard);
    reading(1.0);
    ASSERT_EQ(tracker.heavySince, t0);
    reading(0.6);
    EXPECT_EQ(tracker.heavySince, t0);
    reading(0.5);  // exactly half: still between the two bounds
    EXPECT_EQ(tracker.heavySince, t0);
    reading(0.4);
    EXPECT_FALSE(tracker.heavySince);
    EXPECT_EQ(tracker.heavyFor(at), 0);
    EXPECT_TRUE(tracker.rate);
}

// Each case breaks the measurement after a heavy period: a 130 s or 2 s gap, a counter that went
// down, a clock stepped back, or no time passing. update must then drop both the rate and the
// heavy period and keep only the new reading as its baseline.
TEST(ThrashTrackerTest, BrokenMeasurementsRestartFromTheNewReading) {
    struct Case {
        const char* name;
        double gap;
        int64_t pages;
    };
    const Case cases[] = {
        {"130 seconds later", 130, static_cast<int64_t>(heavyPages)},
        {"2 seconds later", 2, static_cast<int64_t>(heavyPages)},
        {"counter went back", 30, -1},
        {"clock stepped back", -30, static_cast<int64_t>(heavyPages)},
        {"same time", 0, static_cast<int64_t>(heavyPages)},
    };
    for (const auto& c : cases) {
        ThrashTracker tracker;
        tracker.update(1'000'000, 4096, t0, standard);
        tracker.update(1'000'000 + heavyPages, 4096, t0 + 30, standard);
        ASSERT_TRUE(tracker.heavySince) << c.name;
        // Adds the signed change to the counter, so the -1 case ends one page below the previous
        // reading.
        const uint64_t counter = static_cast<uint64_t>(1'000'000 + static_cast<int64_t>(heavyPages) + c.pages);
        tracker.update(counter, 4096, t0 + 30 + c.gap, standard);
        EXPECT_EQ(tracker, (ThrashTracker{std::nullopt, std::nullopt, counter, t0 + 30 + c.gap})) << c.name;
        // The next regular reading measures from the fresh baseline.
        tracker.update(counter + heavyPages, 4096, t0 + 60 + c.gap, standard);
        EXPECT_EQ(tracker.rate, 419430400.0) << c.name;
        EXPECT_EQ(tracker.heavySince, t0 + 30 + c.gap) << c.name;
    }
}

// 120 s is four 30-second intervals and still counts: 4 * 51200 pages over two minutes gives the
// same 419430400 bytes a minute. Together with the 130 s case, this places the cutoff between 120
// and 130 s.
TEST(ThrashTrackerTest, GapOfExactlyFourIntervalsStillMeasures) {
    ThrashTracker tracker;
    tracker.update(0, 4096, t0, standard);
    tracker.update(4 * heavyPages, 4096, t0 + 120, standard);
    EXPECT_EQ(tracker.rate, 419430400.0);
}

// 2^30 pages of 2^40 bytes is 2^70 bytes, more than uint64_t holds. The byte count must clamp to
// the 64-bit maximum before it is divided by 30 seconds and scaled to a minute.
TEST(ThrashTrackerTest, AByteCountBeyondSixtyFourBitsSaturates) {
    ThrashTracker tracker;
    tracker.update(0, 1ULL << 40, t0, standard);
    tracker.update(1ULL << 30, 1ULL << 40, t0 + 30, standard);
    ASSERT_TRUE(tracker.rate);
    EXPECT_DOUBLE_EQ(*tracker.rate, 18446744073709551615.0 / 30 * 60);
}

// heavySince is set directly. An alert needs 120 s of heavy time, and a previous alert blocks a
// new one until 1800 s have passed since it, so 1799 s is too soon.
TEST(ThrashTrackerTest, AlertAfterSustainedPeriodAndCooldown) {
    ThrashTracker tracker;
    tracker.heavySince = t0;
    EXPECT_FALSE(tracker.shouldAlert(t0 + 119, std::nullopt, standard));
    EXPECT_TRUE(tracker.shouldAlert(t0 + 120, std::nullopt, standard));
    EXPECT_FALSE(tracker.shouldAlert(t0 + 120, t0 + 120 - 1799, standard));
    EXPECT_TRUE(tracker.shouldAlert(t0 + 120, t0 + 120 - 1800, standard));
}

// With readings every 30 s from t0, heavySince stays t0, so the 120 s threshold is first reached
// by the fourth heavy reading at t0 + 120.
TEST(ThrashTrackerTest, FirstAlertComesWithTheFourthHeavyReading) {
    ThrashTracker tracker;
    tracker.update(0, 4096, t0, standard);
    for (int i = 1; i <= 4; ++i) {
        tracker.update(heavyPages * static_cast<uint64_t>(i), 4096, t0 + 30.0 * i, standard);
        EXPECT_EQ(tracker.shouldAlert(t0 + 30.0 * i, std::nullopt, standard), i == 4) << i;
    }
}

// ---- Culprit ----------------------------------------------------------------------------------------------

struct Table {
    // Running apps, each with pid, bundle ID, a short name taken after the bundle ID's last dot,
    // and bundle path.
    std::vector<AppRef> apps;
    std::vector<ProcEntry> processes;
    // Footprint bytes by pid; a process added without bytes has no entry, which stands for an
    // unmeasured process.
    std::unordered_map<int32_t, uint64_t> footprints;
    // Argument lists handed out by the lookup passed to pickCulprit; argumentCalls counts how
    // often that lookup is asked.
    std::map<int32_t, std::vector<std::string>> arguments;
    int argumentCalls = 0;

    void app(int32_t pid, std::string bundleID, std::string bundlePath) {
        // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole bundle ID becomes
        // the name.
        apps.push_back({pid, bundleID, bundleID.substr(bundleID.rfind('.') + 1), std::move(bundlePath)});
    }
    void process(int32_t pid, std::string path, std::optional<uint64_t> bytes, std::vector<std::string> args = {}) {
        processes.push_back({pid, 1, 1000, path, std::nullopt});
        if (bytes) footprints[pid] = *bytes;
        // Without explicit arguments, the process's only argument is its path.
        arguments[pid] = args.empty() ? std::vector<std::string>{path} : std::move(args);
    }
    // self defaults to pid 1; passing another pid checks that the picking process is never blamed.
    std::optional<ThrashCulprit> pick(int32_t self = 1) {
        return ThrashPolicy::pickCulprit(
            apps, processes, footprints,
            [this](int32_t pid) {
                ++argumentCalls;
                return arguments[pid];
            },
            self, standard);
    }
};

// An app is ranked by the footprints of its processes summed. The helper's 500 MiB counts toward
// the app although only pid 100 is registered, so 1200 MiB beats a single 1 GiB process, and no
// arguments are looked up for an app culprit.
TEST(ThrashPolicyTest, AppWinsBySummedFootprintOverALargerSingleProcess) {
    Table table;
    table.app(100, "org.example.editor", "/opt/Editor");
    table.process(100, "/opt/Editor/editor", 700 * MiB);
    table.process(101, "/opt/Editor/helper", 500 * MiB);
    table.process(200, "/home/u/bin/cruncher", GiB);
    const auto culprit = table.pick();
    ASSERT_TRUE(culprit);
    EXPECT_EQ(*culprit, (ThrashCulprit{ThrashCulprit::Kind::app, 100, "editor", std::nullopt, "org.example.editor",
                                       "/opt/Editor", "/opt/Editor", 1200 * MiB, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(table.argumentCalls, 0);
}

// A tie between an app and a process goes to the app; one extra byte on the process flips the
// result.
TEST(ThrashPolicyTest, EqualSizesGoToTheApp) {
    Table table;
    table.app(100, "org.example.editor", "/opt/Editor");
    table.process(100, "/opt/Editor/editor", 2 * GiB);
    table.process(200, "/home/u/bin/cruncher", 2 * GiB);
    EXPECT_EQ(table.pick()->kind, ThrashCulprit::Kind::app);
    table.footprints[200] = 2 * GiB + 1;
    EXPECT_EQ(table.pick()->kind, ThrashCulprit::Kind::process);
}

// None of these tables has an eligible candidate. They hold the Finder, the program's own app,
// system paths, a process just under 1 GiB plus one unmeasured, and the picking process itself
// (pid 7). The exact table shows that 1 GiB itself qualifies.
TEST(ThrashPolicyTest, NothingAboveTheLeastFootprint) {
    struct Case {
        const char* name;
        Table table;
    };
    std::vector<Case> cases;
    {
        Table t;
        t.app(100, "com.apple.finder", "/System/Library/CoreServices/Finder.app");
        t.process(100, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", 3 * GiB);
        cases.push_back({"only Finder is large", t});
    }
    {
        Table t;
        t.app(100, "com.tarnwick.vornell", "/opt/Vornell");
        t.process(100, "/opt/Vornell/vornell-helper", 3 * GiB);
        cases.push_back({"only our own app is large", t});
    }
    {
        Table t;
        t.process(300, "/usr/libexec/indexer", 2 * GiB);
        t.process(301, "/usr/sbin/daemon", 2 * GiB);
        cases.push_back({"only system software is large", t});
    }
    {
        Table t;
        t.process(300, "/home/u/bin/cruncher", GiB - 1);
        t.process(301, "/home/u/bin/nomeasure", std::nullopt);
        cases.push_back({"just below 1 GiB; one unmeasured", t});
    }
    {
        Table t;
        t.process(7, "/home/u/bin/us", 5 * GiB);
        cases.push_back({"only ourselves", t});
    }
    for (auto& c : cases) EXPECT_FALSE(c.table.pick(7)) << c.name;

    Table exact;
    exact.process(300, "/home/u/bin/cruncher", GiB);
    EXPECT_TRUE(exact.pick());
}

// A large process with no app is blamed as a process. Inside a bundle, the bundle name becomes the
// display name and a module run with -m becomes the detail. A renderer cannot be stopped, and the
// desktop shell and audio server are named but never offered. Each case needs exactly one argument
// lookup and leaves the bundle fields, start time and blockedBy empty.
TEST(ThrashPolicyTest, OwnerlessProcessCulprits) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        std::optional<std::string> detail;
        std::string displayName;
        bool canStop;
    };
    const Case cases[] = {
        {"script inside an app bundle", "/Applications/Tool.app/Contents/Resources/python3",
         {"python3", "-m", "http.server"}, "http.server", "Tool (http.server)", true},
        {"renderer inside an app bundle nobody runs", "/Applications/Browser.app/Contents/Frameworks/Renderer",
         {"Renderer", "--type=renderer"}, std::nullopt, "Browser", false},
        {"plain program", "/home/u/bin/cruncher", {"cruncher", "--fast"}, std::nullopt, "cruncher", true},
        {"the desktop shell is named but never offered", "/usr/bin/gnome-shell", {}, std::nullopt, "gnome-shell",
         false},
        {"the audio server", "/usr/bin/pipewire", {}, std::nullopt, "pipewire", false},
    };
    for (const auto& c : cases) {
        Table table;
        table.app(100, "org.example.editor", "/opt/Editor");
        table.process(100, "/opt/Editor/editor", GiB);
        // 1.5 GiB outranks the 1 GiB app, so the ownerless process is the one picked.
        table.process(300, c.path, 1536 * MiB, c.args);
        const auto culprit = table.pick();
        ASSERT_TRUE(culprit) << c.name;
        EXPECT_EQ(culprit->kind, ThrashCulprit::Kind::process) << c.name;
        EXPECT_EQ(culprit->pid, 300) << c.name;
        EXPECT_EQ(culprit->detail, c.detail) << c.name;
        EXPECT_EQ(culprit->displayName(), c.displayName) << c.name;
        EXPECT_EQ(culprit->canStop, c.canStop) << c.name;
        EXPECT_EQ(culprit->path, c.path) << c.name;
        EXPECT_FALSE(culprit->bundleID || culprit->bundlePath || culprit->startTime || culprit->blockedBy) << c.name;
        EXPECT_EQ(table.argumentCalls, 1) << c.name;
    }
}

// Among equal candidates the first listed wins. Processes are compared first; the apps then win
// once given 3 GiB each.
TEST(ThrashPolicyTest, FirstOfEqualCandidatesWins) {
    Table table;
    table.process(300, "/home/u/bin/first", 2 * GiB);
    table.process(301, "/home/u/bin/second", 2 * GiB);
    table.app(100, "org.example.a", "/opt/A");
    table.app(101, "org.example.b", "/opt/B");
    EXPECT_EQ(table.pick()->pid, 300);
    table.process(100, "/opt/A/a", 3 * GiB);
    table.process(101, "/opt/B/b", 3 * GiB);
    EXPECT_EQ(table.pick()->pid, 100);
}

// toJSON writes fields in declaration order and leaves out empty optionals such as bundleID,
// bundlePath and blockedBy. The text round-trips through fromJSON, including with blockedBy set,
// and an unknown kind throws json::DecodeError.
TEST(ThrashRecordsTest, JSONInFieldOrderWithAbsentValuesLeftOut) {
    ThrashAlert alert{419430400, 2.5, 123,
                      ThrashCulprit{ThrashCulprit::Kind::process, 300, "python", "job.py", std::nullopt, std::nullopt,
                                    "/usr/bin/python3", 5, 17, std::nullopt, true}};
    const std::string text = json::write(toJSON(alert));
    EXPECT_EQ(text,
              R"({"rateBytesPerMinute":419430400,"minutes":2.5,"swapUsedBytes":123,"culprit":{"kind":"process","pid":300,"name":"python","detail":"job.py","path":"/usr/bin/python3","footprintBytes":5,"startTime":17,"canStop":true}})");
    EXPECT_EQ(ThrashAlert::fromJSON(json::parse(text).value()), alert);
    alert.culprit.blockedBy = Decision::Reason::playingAudio;
    EXPECT_EQ(ThrashAlert::fromJSON(json::parse(json::write(toJSON(alert))).value()), alert);
    EXPECT_THROW(ThrashCulprit::fromJSON(json::parse(R"({"kind":"daemon","pid":1,"name":"x","path":"/x","footprintBytes":1,"canStop":false})").value()),
                 json::DecodeError);
}

// ---- Capture ----------------------------------------------------------------------------------------------

struct Machine : test::SubstituteMachine {
    // Folder for the activity file passed to capture.
    test::TemporaryFolder folder;
};

// capture turns 150 seconds into 2.5 minutes and reports 0 swap on the substitute machine. A
// process culprit keeps its start time in microseconds and can be stopped.
TEST(ThrashCaptureTest, ProcessCulpritCarriesItsStartTime) {
    Machine machine;
    test::FakeProcess process;
    process.pid = 300;
    process.path = "/home/u/bin/cruncher";
    process.footprintBytes = 2 * GiB;
    process.startMicros = 1'700'000'123'000'000ULL;
    process.arguments = std::vector<std::string>{"cruncher"};
    machine.processes.add(process);
    const auto alert = ThrashPolicy::capture(419430400, 150, std::nullopt, machine.folder / "activity.json", standard);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->minutes, 2.5);
    EXPECT_EQ(alert->swapUsedBytes, 0u);
    EXPECT_EQ(alert->culprit.startTime, 1'700'000'123'000'000ULL);
    EXPECT_TRUE(alert->culprit.canStop);
}

// An app culprit goes through the safety decision. On the substitute machine it is blocked for
// lacking accessibility, so canStop is false.
TEST(ThrashCaptureTest, AppCulpritIsCheckedForSafety) {
    Machine machine;
    machine.workspace.add(100, "org.example.editor", "Editor", "/opt/Editor");
    machine.processes.add(100, "/opt/Editor/editor", 2 * GiB);
    const auto alert = ThrashPolicy::capture(1, 60, std::nullopt, machine.folder / "activity.json", standard);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->culprit.kind, ThrashCulprit::Kind::app);
    EXPECT_EQ(alert->culprit.blockedBy, Decision::Reason::noAccessibility);  // not trusted here
    EXPECT_FALSE(alert->culprit.canStop);
}

// A 10 MiB process is below the least footprint, so capture returns no alert at all.
TEST(ThrashCaptureTest, NoCulpritNoAlert) {
    Machine machine;
    machine.processes.add(300, "/home/u/bin/small", 10 * MiB);
    EXPECT_FALSE(ThrashPolicy::capture(1, 60, std::nullopt, machine.folder / "activity.json", standard));
}

}  // namespace
}  // namespace vornell
