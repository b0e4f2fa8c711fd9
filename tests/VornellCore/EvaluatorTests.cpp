#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Platform/HelperDaemonService.hpp"
#include "Platform/Volumes.hpp"
#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/AppTracker.hpp"
#include "VornellCore/ControlState.hpp"
#include "VornellCore/Evaluator.hpp"
#include "VornellCore/LeakDetector.hpp"
#include "VornellCore/MemoryRollup.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "VornellCore/Settings.hpp"
#include "support/CallLog.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakePowerSource.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/LogCapture.hpp"
#include "support/SubstituteMachine.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t GiB = 1ull << 30;

class FixedVolumes final : public Volumes {
public:
    std::optional<VolumeCapacity> capacity(const fs::path&) override {
        if (callLog) callLog->note("volumes.capacity");
        return VolumeCapacity{500 * int64_t(GiB), 1000 * int64_t(GiB)};
    }
    test::CallLog* callLog = nullptr;
};

// A machine of substitutes under virtual time: nothing the Evaluator asks reaches the real one.
struct Machine : test::SubstituteMachine {
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard{profile};
    test::FakePowerSource power;
    Platform::Override<PowerSource> powerGuard{power};
    FixedVolumes volumes;
    Platform::Override<Volumes> volumesGuard{volumes};
    test::TemporaryFolder folder;
    fs::path store = folder / "Vornell/activity.json";
    test::LogCapture log;
    // Last, so that it goes first: background work ends before the substitutes do.
    test::VirtualTime time;

    Machine() {
        bundle.installed = false;
        fs::create_directories(store.parent_path());
    }

    void addApp(int32_t pid, const std::string& id, uint64_t footprint) {
        const std::string path = "/opt/" + id;
        workspace.add(pid, id, id.substr(id.rfind('.') + 1), path);
        processes.add(pid, path + "/bin/main", footprint);
    }

    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& text : log.texts("evaluator")) {
            if (text.starts_with(prefix)) found.push_back(text);
        }
        return found;
    }

    // Runs the loop until the evaluator's tick (and culprit search) have finished.
    void settle(Evaluator& evaluator) {
        ASSERT_TRUE(time.advanceUntil([&] { return !evaluator.isRunning() && !evaluator.isThrashChecking(); }, 600, 0.01));
    }
};

std::unique_ptr<Evaluator> makeEvaluator(Machine& machine, double interval = 60,
                                         std::optional<Executor::Asker> asker = std::nullopt) {
    auto evaluator = std::make_unique<Evaluator>(machine.store, interval, std::move(asker));
    evaluator->micCheck() = MicCheck::fixed({});
    return evaluator;
}

// The helper daemon registered, enabled and running.
class EnabledHelperDaemon final : public HelperDaemonService {
public:
    explicit EnabledHelperDaemon(test::CallLog& calls) : calls_(calls) {}
    std::optional<std::map<std::string, std::string>> properties() override {
        calls_.note("daemon.properties");
        return std::map<std::string, std::string>{
            {"LoadState", "loaded"}, {"UnitFileState", "enabled"}, {"ActiveState", "active"}};
    }
    void registerDaemon() override { calls_.note("daemon.register"); }
    bool openApprovalSettings() override { return false; }

private:
    test::CallLog& calls_;
};

class RecordingPurgeCaller final : public PurgeCalling {
public:
    explicit RecordingPurgeCaller(test::CallLog& calls) : calls_(calls) {}
    asio::awaitable<PurgeReply> purge() override {
        calls_.note("purge.call");
        co_return PurgeReply{0, ""};
    }

private:
    test::CallLog& calls_;
};

// The busy machine's own substitutes: the log every collaborator notes itself in, and the helper daemon. A
// base listed before Machine, so that they go after Machine's loop has drained (a fixture's bases go after
// its members, the first listed last); as members of BusyMachine they would go before it.
struct BusyParts {
    test::CallLog calls;
    EnabledHelperDaemon daemon{calls};
    Platform::Override<HelperDaemonService> daemonGuard{daemon};
};

// Every collaborator a tick reaches notes itself in one log, the store's folder included; every step of the
// tick has something to do: an app idle long enough to be asked about, pressure held long enough for a smart
// purge and a pressure alert, a footprint that has grown for hours, a process that keeps a core busy.
struct BusyMachine : BusyParts, Machine {
    static constexpr int32_t appPid = 501;
    static constexpr int32_t spinnerPid = 700;

    uint64_t footprint = GiB;
    uint64_t spinnerNanos = 0;

    BusyMachine() {
        bundle.installed = true;
        accessibility.trusted = true;
        accessibility.windows(appPid, {});  // no unsaved documents
        kernel.setInt32("kern.memorystatus_vm_pressure_level", 4);
        addApp(appPid, "org.example.Big", footprint);
        processes.add(test::FakeProcess{.pid = spinnerPid, .path = "/usr/bin/spinner", .cpuNanos = 0});
        ControlState().save(machineFolder() / "control.json");
        folder.write("Vornell/purge-log.json", "[]");  // no purge yet
        writeSettings(100, /*dryRun=*/true);
        // The app has been seen since now; the store says so.
        AppTracker tracker(store);
        tracker.start(time.wall().now());
        tracker.stop();
    }

    fs::path machineFolder() const { return store.parent_path(); }

    void writeSettings(double idleHours, bool dryRun) {
        VornellSettings settings;
        settings.idleHours = idleHours;
        settings.mode = VornellSettings::Mode::ask;
        settings.purge = VornellSettings::Purge::smart;
        settings.dryRun = dryRun;
        settings.save(VornellSettings::url(store));
    }

    // Ten minutes on: the app a little bigger, the spinner a whole core busier.
    void passTenMinutes() {
        time.jump(600);
        footprint += 128ull << 20;
        spinnerNanos += 600'000'000'000ull;
        processes.update(appPid, [&](test::FakeProcess& process) { process.footprintBytes = footprint; });
        processes.update(spinnerPid, [&](test::FakeProcess& process) { process.cpuNanos = spinnerNanos; });
    }

    void record() {
        calls.watchFolder(machineFolder());
        workspace.callLog = &calls;
        processes.callLog = &calls;
        kernel.callLog = &calls;
        safety.callLog = &calls;
        accessibility.callLog = &calls;
        bundle.callLog = &calls;
        power.callLog = &calls;
        volumes.callLog = &calls;
        calls.clear();
    }
};

TEST(EvaluatorTest, ATickReachesItsCollaboratorsInTheOrderOfItsSteps) {
    BusyMachine machine;
    bool show = false;  // alerts are not shown while the machine warms up, so each stays due
    auto evaluator = std::make_unique<Evaluator>(machine.store, 600, Executor::Asker([&](Decision) -> asio::awaitable<bool> {
        machine.calls.note("asker");
        co_return false;
    }));
    evaluator->micCheck() = MicCheck([&] {
        machine.calls.note("mic");
        return std::vector<std::string>{};
    });
    evaluator->purgeCaller() = std::make_shared<RecordingPurgeCaller>(machine.calls);
    evaluator->pressureAlert() = [&](PressureAlert, bool) -> asio::awaitable<bool> {
        machine.calls.note("alert.pressure");
        co_return show;
    };
    evaluator->leakAlert() = [&](LeakFinding, bool) -> asio::awaitable<bool> {
        machine.calls.note("alert.leak");
        co_return show;
    };
    evaluator->runawayAlert() = [&](RunawayFinding, bool) -> asio::awaitable<bool> {
        machine.calls.note("alert.runaway");
        co_return show;
    };
    evaluator->thrashAlert() = [&](ThrashAlert, bool) -> asio::awaitable<bool> {
        machine.calls.note("alert.thrash");
        co_return show;
    };
    // Seven hours of ticks, ten minutes apart, with the user at the machine.
    machine.safety.idleTime = PlistValue::integer(0);
    for (int i = 0; i < 42; ++i) {
        machine.passTenMinutes();
        evaluator->tick();
        machine.settle(*evaluator);
    }
    ASSERT_EQ(machine.lines("evaluate ").size(), 42u);
    ASSERT_TRUE(machine.lines("leak suspect").size() > 0);

    // The user has left, the app has been idle past its threshold, and acting is allowed.
    machine.passTenMinutes();
    machine.safety.idleTime = PlistValue::integer(3'600'000'000'000);
    machine.writeSettings(1, /*dryRun=*/false);
    show = true;
    machine.record();
    evaluator->tick();
    machine.settle(*evaluator);

    // Each run of one repeated call counts once (see CallLog::steps).
    const std::vector<std::string> snapshot = {
        "workspace.runningApplications", "read activity.json", "workspace.frontmostApplicationPid",
        "safety.assertions", "safety.idleTime", "safety.windows", "accessibility.isProcessTrusted",
        "processes.scan"};
    std::vector<std::string> expected = {"read settings.json", "read control.json"};
    // The live snapshot.
    expected.insert(expected.end(), snapshot.begin(), snapshot.end());
    expected.insert(expected.end(), {"accessibility.copyAttributeValue", "kernel.readBatch"});
    // The Executor: the app's own re-check snapshot, then the question.
    expected.insert(expected.end(), snapshot.begin(), snapshot.end());
    expected.insert(expected.end(), {"processes.footprint", "accessibility.copyAttributeValue", "kernel.readBatch",
                                     "asker"});
    expected.insert(expected.end(), {
        // The journal.
        "write activity-log.jsonl",
        // Smart purge: the helper's status, the last purge, the power state, then the purge between its two
        // measurements, and its record added to the log.
        "bundle.isInstalledApp", "daemon.properties", "read purge-log.json", "power.current", "kernel.readBatch",
        "purge.call", "kernel.readBatch", "read purge-log.json", "write purge-log.json",
        // Pressure alert.
        "mic", "alert.pressure", "write alert-throttle.json",
        // Leak history with its alert, then the weekly rollup.
        "mic", "alert.leak", "write memory-history.json", "write memory-weekly.json",
        // Runaways: the sampling, the findings' file, the alert.
        "processes.scan", "workspace.runningApplications", "write runaways.json", "mic", "alert.runaway",
        "write alert-throttle.json",
        // Swap and disk warnings.
        "volumes.capacity", "write warnings.json"});
    const std::vector<std::string> steps = machine.calls.steps();
    EXPECT_EQ(steps, expected) << "reached: " << fmt::format("{}", fmt::join(steps, ", "));
    ASSERT_EQ(machine.lines("evaluate ").size(), 43u);
    EXPECT_EQ(machine.lines("evaluate ").back(), "evaluate apps=1 actions=1 logged=1 dryRun=false trusted=true");
}

// Unless purging is smart, a tick leaves the purge helper and the purge log alone: it neither asks the helper's
// status (the service manager may be slow to answer) nor reads the log, whatever the policy would then say. The
// pressure is still tracked.
TEST(EvaluatorTest, OnlyASmartPurgeSettingAsksTheHelpersStatusAndReadsThePurgeLog) {
    struct Case {
        const char* what;
        VornellSettings::Purge purge;
        bool asked;
    };
    const Case cases[] = {
        {"smart", VornellSettings::Purge::smart, true},
        {"off", VornellSettings::Purge::off, false},
        {"manual only", VornellSettings::Purge::manualOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BusyMachine machine;
        VornellSettings settings = VornellSettings::load(VornellSettings::url(machine.store));
        settings.purge = c.purge;
        settings.save(VornellSettings::url(machine.store));
        auto evaluator = makeEvaluator(machine, 600);
        evaluator->purgeCaller() = std::make_shared<RecordingPurgeCaller>(machine.calls);
        machine.record();
        evaluator->tick();
        machine.settle(*evaluator);
        ASSERT_EQ(machine.lines("evaluate ").size(), 1u);
        const std::vector<std::string> steps = machine.calls.steps();
        const auto reached = [&steps](const std::string& step) {
            return std::find(steps.begin(), steps.end(), step) != steps.end();
        };
        EXPECT_EQ(reached("daemon.properties"), c.asked) << fmt::format("{}", fmt::join(steps, ", "));
        EXPECT_EQ(reached("read purge-log.json"), c.asked) << fmt::format("{}", fmt::join(steps, ", "));
        EXPECT_FALSE(reached("purge.call"));
        EXPECT_EQ(machine.lines("pressure elevated=true level=4").size(), 1u);
    }
}

// The store may stop being this evaluator's (another agent took it). A tick due once that is known does not
// begin: it takes no snapshot, acts on no decision and posts no alert beside the agent that holds the store
// now. A tick in progress when it is learnt writes nothing more: neither the control file for an app that
// refused to quit, nor the record of a purge, which is then not made at all. The tick is one in which every
// step has something to do: an app idle past its threshold with closing allowed (it refuses), pressure held
// long enough for a smart purge with the user away, a pressure alert due.
TEST(EvaluatorTest, AStoreLostToAnotherAgentGetsNoTickAndNothingMoreFromTheTickInProgress) {
    enum class Lost { never, beforeTheTick, duringTheSnapshot };
    for (const Lost lost : {Lost::never, Lost::beforeTheTick, Lost::duringTheSnapshot}) {
        SCOPED_TRACE(lost == Lost::never           ? "never lost"
                     : lost == Lost::beforeTheTick ? "lost before the tick"
                                                   : "lost during the snapshot");
        BusyMachine machine;
        auto evaluator = makeEvaluator(machine, 600);
        evaluator->purgeCaller() = std::make_shared<RecordingPurgeCaller>(machine.calls);
        evaluator->pressureAlert() = [&](PressureAlert, bool) -> asio::awaitable<bool> {
            machine.calls.note("alert.pressure");
            co_return false;
        };
        std::atomic<bool> held{true};
        evaluator->storeGate() = [&held] { return held.load(); };

        // Ten minutes of elevated pressure with the user at the machine, only watching.
        machine.safety.idleTime = PlistValue::integer(0);
        machine.passTenMinutes();
        evaluator->tick();
        machine.settle(*evaluator);
        machine.passTenMinutes();

        // The user has left, and closing is allowed at once.
        machine.safety.idleTime = PlistValue::integer(3'600'000'000'000);
        VornellSettings settings;
        settings.idleHours = 0;
        settings.mode = VornellSettings::Mode::quiet;
        settings.purge = VornellSettings::Purge::smart;
        settings.dryRun = false;
        settings.save(VornellSettings::url(machine.store));
        machine.record();
        if (lost == Lost::beforeTheTick) held = false;
        if (lost == Lost::duringTheSnapshot) machine.workspace.onList = [&held] { held = false; };
        evaluator->tick();
        machine.settle(*evaluator);
        machine.workspace.onList = nullptr;

        const std::vector<std::string> steps = machine.calls.steps();
        const auto reached = [&steps](const std::string& step) {
            return std::find(steps.begin(), steps.end(), step) != steps.end();
        };
        std::vector<std::string> writes;
        for (const std::string& step : steps) {
            if (step.starts_with("write ")) writes.push_back(step);
        }
        const std::vector<std::string> refusals = machine.log.texts("executor");
        switch (lost) {
            case Lost::never:
                // What the two other cases must not do.
                EXPECT_TRUE(reached("purge.call"));
                EXPECT_TRUE(reached("alert.pressure"));
                EXPECT_TRUE(reached("write control.json"));
                EXPECT_TRUE(reached("write purge-log.json"));
                EXPECT_EQ(refusals, std::vector<std::string>{"refused org.example.Big pid=501 reason=idleTimeout"});
                EXPECT_EQ(machine.lines("evaluate ").size(), 2u);
                break;
            case Lost::beforeTheTick:
                EXPECT_EQ(steps, std::vector<std::string>{}) << fmt::format("{}", fmt::join(steps, ", "));
                EXPECT_EQ(refusals, std::vector<std::string>{});
                EXPECT_EQ(machine.lines("evaluate ").size(), 1u) << "the tick began";
                break;
            case Lost::duringTheSnapshot:
                // The tick went on to its decisions: the app refused, and the purge was due.
                EXPECT_EQ(refusals, std::vector<std::string>{"refused org.example.Big pid=501 reason=idleTimeout"});
                EXPECT_TRUE(reached("read purge-log.json"));
                EXPECT_FALSE(reached("purge.call")) << "a purge whose record cannot be kept was made";
                EXPECT_EQ(writes, std::vector<std::string>{}) << fmt::format("{}", fmt::join(steps, ", "));
                EXPECT_EQ(machine.lines("evaluate ").size(), 2u);
                break;
        }
    }
}

TEST(EvaluatorTest, TheFirstTickComesOneIntervalAfterStartAndTicksKeepTheirPeriod) {
    Machine machine;
    machine.addApp(501, "org.example.Editor", 300 << 20);
    auto evaluator = makeEvaluator(machine);
    evaluator->start();
    EXPECT_EQ(machine.lines("evaluator started interval=60.000000").size(), 1u);
    machine.time.advance(59.5);
    EXPECT_TRUE(machine.lines("evaluate ").empty());
    machine.time.advance(1.0);
    machine.settle(*evaluator);
    ASSERT_EQ(machine.lines("evaluate ").size(), 1u);
    EXPECT_EQ(machine.lines("evaluate ")[0], "evaluate apps=1 actions=0 logged=0 dryRun=true trusted=false");

    // A second start replaces the timers instead of adding a second pair.
    evaluator->start();
    machine.time.advance(60.5);
    machine.settle(*evaluator);
    machine.time.advance(60);
    machine.settle(*evaluator);
    EXPECT_EQ(machine.lines("evaluate ").size(), 3u);
}

TEST(EvaluatorTest, ATickWhileOneRunsDoesNothing) {
    Machine machine;
    auto evaluator = makeEvaluator(machine);
    evaluator->tick();
    EXPECT_TRUE(evaluator->isRunning());
    evaluator->tick();
    evaluator->tick();
    machine.settle(*evaluator);
    EXPECT_EQ(machine.lines("evaluate ").size(), 1u);
    EXPECT_FALSE(evaluator->isRunning());
}

TEST(EvaluatorTest, TheWatcherFilesAreWrittenBesideTheStore) {
    Machine machine;
    machine.addApp(501, "org.example.Editor", 300 << 20);
    auto evaluator = makeEvaluator(machine);
    evaluator->tick();
    machine.settle(*evaluator);
    const fs::path folder = machine.store.parent_path();
    EXPECT_TRUE(fs::exists(folder / "memory-history.json"));
    EXPECT_TRUE(fs::exists(folder / "memory-weekly.json"));
    EXPECT_TRUE(fs::exists(folder / "runaways.json"));
    EXPECT_TRUE(fs::exists(folder / "warnings.json"));
    EXPECT_EQ(test::TemporaryFolder::read(folder / "runaways.json"), "[]");
    EXPECT_FALSE(fs::exists(folder / "alert-throttle.json"));  // nothing was delivered
    EXPECT_FALSE(fs::exists(folder / "purge-log.json"));       // purging is off by default
}

TEST(EvaluatorTest, AForgetDuringATickSkipsTheJournalAndTheLeakAndWeeklySteps) {
    Machine machine;
    machine.addApp(501, "org.example.Editor", 300 << 20);
    // Watch-only with no idle threshold: every tick has a would-close of the app to journal.
    machine.accessibility.trusted = true;
    machine.accessibility.windows(501, {});  // no unsaved documents
    VornellSettings settings;
    settings.idleHours = 0;
    settings.mode = VornellSettings::Mode::quiet;
    settings.dryRun = true;
    settings.save(VornellSettings::url(machine.store));
    const fs::path journal = ActivityLog::url(machine.store);

    auto evaluator = makeEvaluator(machine);
    evaluator->tick();
    evaluator->forgetStoredData();  // while the tick awaits its snapshot
    machine.settle(*evaluator);
    const fs::path folder = machine.store.parent_path();
    EXPECT_TRUE(ActivityLog::read(journal).empty()) << "the would-close of the tick is not journaled";
    EXPECT_FALSE(fs::exists(folder / "memory-history.json"));
    EXPECT_FALSE(fs::exists(folder / "memory-weekly.json"));
    EXPECT_TRUE(fs::exists(folder / "runaways.json"));  // the other steps still run
    ASSERT_EQ(machine.lines("evaluate ").size(), 1u);
    EXPECT_EQ(machine.lines("evaluate ")[0], "evaluate apps=1 actions=1 logged=0 dryRun=true trusted=true");
    EXPECT_EQ(machine.lines("stored data forgotten").size(), 1u);

    // The next tick records normally, from empty histories, and journals its would-close.
    evaluator->tick();
    machine.settle(*evaluator);
    EXPECT_TRUE(fs::exists(folder / "memory-history.json"));
    EXPECT_TRUE(fs::exists(folder / "memory-weekly.json"));
    const std::vector<ExecutionOutcome> journaled = ActivityLog::read(journal);
    ASSERT_EQ(journaled.size(), 1u);
    EXPECT_EQ(journaled[0].kind, ExecutionOutcome::Kind::wouldClose);
    EXPECT_EQ(journaled[0].bundleID, "org.example.Editor");
}

// Memory pressure held critical, with one large app: a pressure alert is due ten minutes in.
struct PressureMachine : Machine {
    PressureMachine() {
        kernel.setInt32("kern.memorystatus_vm_pressure_level", 4);
        addApp(501, "org.example.Big", 2 * GiB);
    }
};

TEST(EvaluatorTest, AnAlertNotShownComesBackAndAShownOneIsThrottled) {
    PressureMachine machine;
    auto evaluator = makeEvaluator(machine, 60);
    std::vector<bool> sounds;
    bool answer = false;
    evaluator->pressureAlert() = [&](PressureAlert alert, bool sound) -> asio::awaitable<bool> {
        EXPECT_EQ(alert.bundleID, "org.example.Big");
        sounds.push_back(sound);
        co_return answer;
    };
    evaluator->start();
    int ticks = 0;
    while (sounds.empty() && ticks < 20) {
        machine.time.advance(60);
        machine.settle(*evaluator);
        ++ticks;
    }
    // Elevated at the first tick, due ten minutes later; offered, not shown.
    EXPECT_GE(ticks, 11);
    EXPECT_LE(ticks, 12);
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_TRUE(sounds[0]);
    EXPECT_EQ(machine.lines("pressure elevated=true level=4").size(), 1u);
    EXPECT_FALSE(fs::exists(machine.store.parent_path() / "alert-throttle.json"));

    answer = true;
    machine.time.advance(60);
    machine.settle(*evaluator);
    ASSERT_EQ(sounds.size(), 2u);  // offered again, shown now
    EXPECT_TRUE(fs::exists(machine.store.parent_path() / "alert-throttle.json"));
    for (int i = 0; i < 5; ++i) {
        machine.time.advance(60);
        machine.settle(*evaluator);
    }
    EXPECT_EQ(sounds.size(), 2u);  // throttled for a day
    EXPECT_EQ(machine.lines("pressure alert org.example.Big").size(), 2u);
}

TEST(EvaluatorTest, AForgetWhileAnAlertIsShownKeepsTheOldSamplesOutOfTheLeakAndWeeklyFiles) {
    PressureMachine machine;
    auto evaluator = makeEvaluator(machine, 60);
    const fs::path folder = machine.store.parent_path();
    bool forgetNow = false;
    evaluator->pressureAlert() = [&](PressureAlert, bool) -> asio::awaitable<bool> {
        if (forgetNow) {
            fs::remove(folder / "memory-history.json");
            fs::remove(folder / "memory-weekly.json");
            evaluator->forgetStoredData();
        }
        co_return false;
    };
    evaluator->start();
    int ticks = 0;
    while (machine.lines("pressure alert").empty() && ticks < 20) {
        machine.time.advance(60);
        machine.settle(*evaluator);
        ++ticks;
    }
    ASSERT_TRUE(fs::exists(folder / "memory-history.json"));
    forgetNow = true;
    machine.time.advance(60);
    machine.settle(*evaluator);
    EXPECT_EQ(machine.lines("pressure alert").size(), 2u);
    // The tick's leak and weekly steps came after the forget: nothing of the old samples is written back.
    EXPECT_FALSE(fs::exists(folder / "memory-history.json"));
    EXPECT_FALSE(fs::exists(folder / "memory-weekly.json"));
    EXPECT_TRUE(fs::exists(folder / "runaways.json"));
}

TEST(EvaluatorTest, ThrashAlertCooldownRunsFromTheStartOfTheCulpritSearch) {
    Machine machine;
    auto evaluator = makeEvaluator(machine);
    int alerts = 0;
    evaluator->thrashAlert() = [&](ThrashAlert, bool) -> asio::awaitable<bool> {
        ++alerts;
        co_return false;
    };
    // Heavy swapping: far above 200 MB a minute of swap-ins, every 30 seconds.
    uint64_t swapins = 1'000'000;
    auto sample = [&] {
        swapins += 2'000'000;
        auto record = machine.kernel.record;
        record->swapins = swapins;
        machine.kernel.record = record;
        evaluator->thrashTick(machine.time.wall().now());
        machine.settle(*evaluator);
        machine.time.advance(30);
    };
    for (int i = 0; i < 8; ++i) sample();
    EXPECT_EQ(machine.lines("thrash heavy=true").size(), 1u);
    // No process holds a gigabyte: the search finds nothing, and counts as an attempt.
    EXPECT_EQ(machine.lines("thrash: no culprit over 1 GB").size(), 1u);
    EXPECT_EQ(alerts, 0);
    for (int i = 0; i < 50; ++i) sample();  // 25 more minutes: still within the cooldown
    EXPECT_EQ(machine.lines("thrash: no culprit over 1 GB").size(), 1u);
    for (int i = 0; i < 12; ++i) sample();
    EXPECT_EQ(machine.lines("thrash: no culprit over 1 GB").size(), 2u);
}

// A thrash alert is always shown: with sound while the microphone is free, without sound (and a line naming who
// holds the microphone) while other programs record. Either way it tells how long the swapping has been heavy
// and how much swap is in use.
TEST(EvaluatorTest, AThrashAlertCarriesTheHeavyTimeAndTheSwapInUseAndIsSilentWhileTheMicrophoneIsInUse) {
    struct Case {
        const char* what;
        std::vector<std::string> micUsers;
        bool sound;
        std::vector<std::string> mutedLines;
    };
    const Case cases[] = {
        {"microphone free", {}, true, {}},
        {"microphone in use",
         {"org.example.Recorder", "pid 812"},
         false,
         {"alert sound off, mic in use: thrash mic=org.example.Recorder,pid 812"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        machine.processes.add(300, "/home/u/bin/cruncher", 2 * GiB);
        machine.kernel.setSwapUsage(8 * GiB, 5 * GiB, 3 * GiB);
        auto evaluator = makeEvaluator(machine);
        evaluator->micCheck() = MicCheck::fixed(c.micUsers);
        std::vector<ThrashAlert> alerts;
        std::vector<bool> sounds;
        evaluator->thrashAlert() = [&](ThrashAlert alert, bool sound) -> asio::awaitable<bool> {
            alerts.push_back(alert);
            sounds.push_back(sound);
            co_return true;
        };
        // Heavy swapping, one reading every 30 seconds: the baseline, then heavy readings until the alert,
        // which comes once the swapping has been heavy for two minutes.
        Date at = machine.time.wall().now();
        uint64_t swapins = 1'000'000;
        for (int i = 0; i < 10 && alerts.empty(); ++i) {
            swapins += 2'000'000;
            auto record = machine.kernel.record;
            record->swapins = swapins;
            machine.kernel.record = record;
            evaluator->thrashTick(at);
            machine.settle(*evaluator);
            at = at + 30;
        }
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].culprit.pid, 300);
        EXPECT_DOUBLE_EQ(alerts[0].minutes, 2.0);
        EXPECT_EQ(alerts[0].swapUsedBytes, 3 * GiB);
        EXPECT_EQ(sounds, std::vector<bool>{c.sound});
        EXPECT_EQ(machine.lines("alert sound off"), c.mutedLines);
    }
}

// Runaways are paced by their executable's path: two programs of one name in two places are two alerts, and
// showing one does not silence the other.
TEST(EvaluatorTest, TwoRunawaysOfOneNameInTwoPlacesArePacedApart) {
    Machine machine;
    const std::vector<std::string> paths = {"/opt/one/bin/spinner", "/opt/two/bin/spinner"};
    machine.processes.add(test::FakeProcess{.pid = 700, .path = paths[0], .cpuNanos = 0});
    machine.processes.add(test::FakeProcess{.pid = 701, .path = paths[1], .cpuNanos = 0});
    auto evaluator = makeEvaluator(machine);
    std::vector<std::string> offered;
    evaluator->runawayAlert() = [&](RunawayFinding finding, bool) -> asio::awaitable<bool> {
        offered.push_back(finding.path);
        co_return true;  // shown
    };
    evaluator->tick();
    machine.settle(*evaluator);
    // Ten minutes on, both have kept a whole core busy.
    machine.time.jump(600);
    for (const int32_t pid : {700, 701}) {
        machine.processes.update(pid, [](test::FakeProcess& process) { process.cpuNanos = 600'000'000'000ull; });
    }
    evaluator->tick();
    machine.settle(*evaluator);
    ASSERT_EQ(RunawayStore::load(RunawayStore::url(machine.store)).size(), 2u);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, paths);
    std::vector<std::string> stamped;
    for (const auto& [key, at] : AlertThrottle::load(AlertThrottle::url(machine.store)).lastAlert) stamped.push_back(key);
    EXPECT_EQ(stamped, paths);
}

TEST(EvaluatorTest, ADestroyedEvaluatorsTimersNeverFire) {
    Machine machine;
    {
        auto evaluator = makeEvaluator(machine, 10);
        evaluator->start();
        machine.time.advance(10.5);
        machine.settle(*evaluator);
    }
    const size_t before = machine.lines("evaluate ").size();
    EXPECT_EQ(before, 1u);
    machine.time.advance(100);
    EXPECT_EQ(machine.lines("evaluate ").size(), before);
}

TEST(EvaluatorTest, AStoppedEvaluatorLetsItsTickFinishAndTicksNoMore) {
    Machine machine;
    auto evaluator = makeEvaluator(machine, 10);
    evaluator->start();
    evaluator->tick();
    ASSERT_TRUE(evaluator->isRunning());
    evaluator->stop();
    machine.settle(*evaluator);
    machine.time.advance(100);
    EXPECT_EQ(machine.lines("evaluate ").size(), 1u);
}

TEST(EvaluatorTest, ATickInFlightWhenTheEvaluatorGoesAwayFinishesOnItsOwnState) {
    Machine machine;
    auto evaluator = makeEvaluator(machine);
    evaluator->tick();
    evaluator.reset();
    ASSERT_TRUE(machine.time.advanceUntil([&] { return !machine.lines("evaluate ").empty(); }, 60, 0.01));
}

// The helper daemon's registration as a test controls it: throws when told to, otherwise reports it enabled;
// notes the threads it was asked on.
class ScriptedHelperDaemon final : public HelperDaemonService {
public:
    std::optional<std::map<std::string, std::string>> properties() override {
        {
            std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
        }
        if (fail) throw std::runtime_error("service manager gone");
        return std::map<std::string, std::string>{
            {"LoadState", "loaded"}, {"UnitFileState", "enabled"}, {"ActiveState", "active"}};
    }
    void registerDaemon() override {}
    bool openApprovalSettings() override { return false; }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::atomic<bool> fail{false};

private:
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// Critical pressure with one large app, purging set to smart, the helper daemon under the test's control.
struct SmartPurgeMachine : PressureMachine {
    test::CallLog calls;
    ScriptedHelperDaemon daemon;
    Platform::Override<HelperDaemonService> daemonGuard{daemon};

    SmartPurgeMachine() {
        bundle.installed = true;
        VornellSettings settings;
        settings.purge = VornellSettings::Purge::smart;
        settings.save(VornellSettings::url(store));
    }
};

// A history in which the app at 501 has grown from half a gigabyte to its 2 GiB over hours: the tick's own
// sample shows a leak.
void writeGrownHistory(Machine& machine) {
    const Date now = machine.time.wall().now();
    FootprintHistory history;
    FootprintHistory::Series series;
    series.bundleID = "org.example.Big";
    series.name = "Big";
    series.pid = 501;
    series.bundlePath = "/opt/org.example.Big";
    series.firstSeen = now - 8 * 3600;
    series.samples = {{now - 7 * 3600, GiB / 2}, {now - 6 * 3600, GiB / 2}, {now - 2 * 3600, 2 * GiB},
                      {now - 3600, 2 * GiB}};
    history.series = {series};
    machine.folder.write("Vornell/memory-history.json", LeakStore::encode(history));
}

TEST(EvaluatorTest, AFailingStepIsLoggedAndTheTickGoesOnToItsLaterStepsAndItsSummaryLine) {
    struct Case {
        const char* name;
        bool daemonFails;
        bool alertFails;
        std::string line;
        bool leakAlertFails = false;
        bool askerFails = false;
        // What the steps after the failing one write in its tick.
        std::vector<std::string> laterFiles = {"memory-history.json", "runaways.json", "warnings.json"};
    };
    const std::vector<Case> cases = {
        {"the first tracker step", true, false, "smart purge step failed: service manager gone"},
        {"a step in the middle", false, true, "pressure step failed: shell gone"},
        {"the execution step", false, false, "execution step failed: asker gone", false, true},
        // The leak step writes the history itself; the runaway and swap-and-disk steps come after it.
        {"the leak step", false, false, "leak step failed: shell gone", true, false, {"runaways.json", "warnings.json"}},
    };
    for (const Case& c : cases) {
        SmartPurgeMachine machine;
        machine.daemon.fail = c.daemonFails;
        std::optional<Executor::Asker> asker;
        if (c.askerFails) {
            // Acting allowed, by asking, about an app idle past its threshold at once: asked at the first tick.
            machine.accessibility.trusted = true;
            machine.accessibility.windows(501, {});  // no unsaved documents
            VornellSettings settings = VornellSettings::load(VornellSettings::url(machine.store));
            settings.idleHours = 0;
            settings.mode = VornellSettings::Mode::ask;
            settings.dryRun = false;
            settings.save(VornellSettings::url(machine.store));
            asker = [](Decision) -> asio::awaitable<bool> {
                throw std::runtime_error("asker gone");
                co_return false;
            };
        }
        auto evaluator = makeEvaluator(machine, 60, std::move(asker));
        evaluator->purgeCaller() = std::make_shared<RecordingPurgeCaller>(machine.calls);
        bool alertFails = c.alertFails;
        evaluator->pressureAlert() = [alertFails](PressureAlert, bool) -> asio::awaitable<bool> {
            if (alertFails) throw std::runtime_error("shell gone");
            co_return false;
        };
        bool leakAlertFails = c.leakAlertFails;
        evaluator->leakAlert() = [leakAlertFails](LeakFinding, bool) -> asio::awaitable<bool> {
            if (leakAlertFails) throw std::runtime_error("shell gone");
            co_return false;
        };
        const fs::path folder = machine.store.parent_path();
        // Tick by tick until the step fails: the pressure alert is due some ten minutes in.
        for (int tick = 0; tick < 20 && machine.lines(c.line).empty(); ++tick) {
            for (const char* name : {"memory-history.json", "runaways.json", "warnings.json"}) fs::remove(folder / name);
            if (tick == 0 && c.leakAlertFails) writeGrownHistory(machine);  // read at the first tick's leak step
            machine.time.advance(60);
            evaluator->tick();
            machine.settle(*evaluator);
            ASSERT_EQ(machine.lines("evaluate ").size(), size_t(tick + 1)) << c.name;
        }
        ASSERT_EQ(machine.lines(c.line).size(), 1u) << c.name;
        // The steps after the failing one still ran in that tick.
        for (const std::string& name : c.laterFiles) EXPECT_TRUE(fs::exists(folder / name)) << c.name << ": " << name;
        EXPECT_FALSE(evaluator->isRunning()) << c.name;
        const std::vector<std::string> lines = machine.log.texts("evaluator");
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("evaluate apps=1 ")) << c.name << ": " << lines.back();
    }
}

// Every later step needs the snapshot: without one no step runs, and the tick's summary line is its last.
TEST(EvaluatorTest, ASnapshotThatCannotBeTakenEndsTheTickWithItsSummaryLineAndNoOtherStep) {
    Machine machine;
    machine.addApp(501, "org.example.Editor", 300 << 20);
    machine.workspace.onList = [] { throw std::runtime_error("workspace gone"); };
    auto evaluator = makeEvaluator(machine);
    evaluator->tick();
    machine.settle(*evaluator);
    EXPECT_FALSE(evaluator->isRunning());
    EXPECT_EQ(machine.log.texts("evaluator"),
              (std::vector<std::string>{"snapshot step failed: workspace gone",
                                        "evaluate apps=0 actions=0 logged=0 dryRun=true trusted=false"}));
    const fs::path folder = machine.store.parent_path();
    for (const char* name : {"memory-history.json", "memory-weekly.json", "runaways.json", "warnings.json"}) {
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
}

TEST(EvaluatorTest, TheSmartPurgeStepAsksTheHelpersStatusOffTheLoopThread) {
    SmartPurgeMachine machine;
    auto evaluator = makeEvaluator(machine);
    evaluator->purgeCaller() = std::make_shared<RecordingPurgeCaller>(machine.calls);
    evaluator->tick();
    machine.settle(*evaluator);
    ASSERT_EQ(machine.lines("evaluate ").size(), 1u);
    const std::vector<std::thread::id> threads = machine.daemon.threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());  // the test's thread runs the loop
}

// A history in which the app at 501 has grown from 1 GiB to 4 GiB over hours: with the tick's own sample
// (4 GiB) it shows a leak.
void writeLeakingHistory(Machine& machine, std::optional<Date> alertedAt) {
    const Date now = machine.time.wall().now();
    machine.addApp(501, "org.example.Big", 4 * GiB);
    FootprintHistory history;
    FootprintHistory::Series series;
    series.bundleID = "org.example.Big";
    series.name = "Big";
    series.pid = 501;
    series.bundlePath = "/opt/org.example.Big";
    series.firstSeen = now - 8 * 3600;
    series.samples = {{now - 7 * 3600, GiB}, {now - 6 * 3600, GiB}, {now - 2 * 3600, 3 * GiB}, {now - 3600, 4 * GiB}};
    series.alertedAt = alertedAt;
    history.series = {series};
    machine.folder.write("Vornell/memory-history.json", LeakStore::encode(history));
}

TEST(EvaluatorTest, ALeakAlreadyAlertedWithinItsCooldownIsPassedOverWithoutALineOrACallback) {
    struct Case {
        const char* what;
        std::optional<double> alertedAgo;
        size_t offered;
    };
    const Case cases[] = {
        {"never alerted", std::nullopt, 1},
        {"alerted an hour ago", 3600, 0},
        {"alerted a day ago: the cooldown is over", 86400, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        const Date now = machine.time.wall().now();
        writeLeakingHistory(machine, c.alertedAgo ? std::optional<Date>(now - *c.alertedAgo) : std::nullopt);
        auto evaluator = makeEvaluator(machine);
        size_t calls = 0;
        evaluator->leakAlert() = [&](LeakFinding finding, bool) -> asio::awaitable<bool> {
            EXPECT_EQ(finding.pid, 501);
            ++calls;
            co_return false;
        };
        evaluator->tick();
        machine.settle(*evaluator);
        ASSERT_EQ(machine.lines("evaluate ").size(), 1u);
        EXPECT_EQ(machine.lines("leak suspect org.example.Big").size(), c.offered);
        EXPECT_EQ(calls, c.offered);
    }
}

TEST(EvaluatorTest, ALeakAlertMutedForTheMicrophoneLeavesTheSeriesUnstamped) {
    struct Case {
        const char* what;
        std::vector<std::string> micUsers;
        bool sound;
        bool stamped;
    };
    const Case cases[] = {
        {"microphone free", {}, true, true},
        {"microphone in use", {"org.example.Recorder"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        const Date now = machine.time.wall().now();
        writeLeakingHistory(machine, std::nullopt);
        auto evaluator = makeEvaluator(machine);
        evaluator->micCheck() = MicCheck::fixed(c.micUsers);
        std::vector<bool> sounds;
        evaluator->leakAlert() = [&](LeakFinding, bool sound) -> asio::awaitable<bool> {
            sounds.push_back(sound);
            co_return true;  // shown
        };
        evaluator->tick();
        machine.settle(*evaluator);
        EXPECT_EQ(sounds, std::vector<bool>{c.sound});
        const FootprintHistory saved = LeakStore::load(LeakStore::url(machine.store));
        ASSERT_EQ(saved.series.size(), 1u);
        EXPECT_EQ(saved.series[0].alertedAt, c.stamped ? std::optional<Date>(now) : std::nullopt);
    }
}

TEST(EvaluatorTest, AThrashTickWhileTheCulpritSearchRunsStartsNoSecondSearchAndKeepsTheLastAlertTime) {
    Machine machine;
    machine.processes.add(300, "/home/u/bin/cruncher", 2 * GiB);
    auto evaluator = makeEvaluator(machine);
    // Heavy swapping: far above 200 MB a minute of swap-ins, one reading every 30 seconds.
    Date next = machine.time.wall().now();
    Date last = next;
    uint64_t swapins = 1'000'000;
    auto sample = [&] {
        swapins += 2'000'000;
        auto record = machine.kernel.record;
        record->swapins = swapins;
        machine.kernel.record = record;
        last = next;
        next = next + 30;
        evaluator->thrashTick(last);
    };
    int searches = 0;
    Date firstSearch;
    evaluator->thrashAlert() = [&](ThrashAlert, bool) -> asio::awaitable<bool> {
        if (++searches == 1) {
            firstSearch = last;
            // While this search still runs (its alert is on screen), the swapping goes on for over half an
            // hour: past the cooldown of the search that runs.
            for (int i = 0; i < 64; ++i) sample();
        }
        co_return false;
    };
    for (int i = 0; i < 20 && searches == 0; ++i) {
        sample();
        machine.settle(*evaluator);
    }
    machine.settle(*evaluator);
    ASSERT_EQ(searches, 1) << "no second search while the first runs";
    EXPECT_EQ(machine.lines("thrash alert").size(), 1u);

    // The first search has ended and began more than a cooldown ago: the next tick starts a search at once,
    // as it would not if the ticks during the search had moved the last alert's time.
    ASSERT_GE(next - firstSearch, ThrashThresholds::standard.cooldown);
    sample();
    machine.settle(*evaluator);
    EXPECT_EQ(searches, 2);
    EXPECT_EQ(machine.lines("thrash alert").size(), 2u);
}

}  // namespace
}  // namespace vornell
