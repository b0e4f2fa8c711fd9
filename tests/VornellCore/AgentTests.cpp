#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Platform/Volumes.hpp"
#include "VornellCore/Agent.hpp"
#include "VornellCore/AppTracker.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakePowerSource.hpp"
#include "support/FakeWorkspaceEvents.hpp"
#include "support/LogCapture.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SpecialFiles.hpp"
#include "support/SubstituteMachine.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t mib = 1024ull * 1024ull;
constexpr uint64_t gib = 1024ull * mib;

TEST(AgentAlertsTest, OneShortTextPerFindingKindNamingTheAppAndTheFigure) {
    LeakFinding leak;
    leak.bundleID = "org.example.Editor";
    leak.name = "Editor";
    leak.fromBytes = 1 * gib;
    leak.toBytes = 3 * gib;
    leak.hours = 5.5;
    LeakFinding unnamedLeak = leak;
    unnamedLeak.name.clear();
    unnamedLeak.hours = 0.5;

    RunawayFinding runaway;
    runaway.name = "indexer";
    runaway.path = "/usr/lib/tracker/indexer";
    runaway.averagePercent = 97.8;
    runaway.minutes = 12;
    RunawayFinding helper = runaway;
    helper.name = "WebContent";
    helper.appName = "Firefox";
    helper.minutes = 1;

    PressureAlert pressure;
    pressure.bundleID = "org.example.Browser";
    pressure.name = "Browser";
    pressure.footprintBytes = 2 * gib + gib / 2;

    ThrashAlert thrash;
    thrash.rateBytesPerMinute = 300.0 * mib;
    thrash.minutes = 3;
    thrash.culprit.name = "Builder";
    thrash.culprit.footprintBytes = 12 * gib;

    const std::vector<std::pair<DesktopNotification, DesktopNotification>> cases = {
        {AgentAlerts::notification(leak, true),
         {"Possible memory leak", "Editor grew from 1.0 GB to 3.0 GB in 5 hours.", true}},
        {AgentAlerts::notification(unnamedLeak, false),
         {"Possible memory leak", "org.example.Editor grew from 1.0 GB to 3.0 GB in 30 minutes.", false}},
        {AgentAlerts::notification(runaway, false),
         {"Process using a lot of CPU", "indexer has used 97% of a CPU core for 12 minutes.", false}},
        {AgentAlerts::notification(helper, true),
         {"Process using a lot of CPU", "WebContent (Firefox) has used 97% of a CPU core for 1 minute.", true}},
        {AgentAlerts::notification(pressure, true),
         {"Memory pressure is high", "Browser is using 2.5 GB. Quitting it would free memory.", true}},
        {AgentAlerts::notification(thrash, false),
         {"The system is swapping heavily",
          "300 MB a minute read back from swap for 3 minutes; Builder is using 12 GB.", false}},
    };
    for (const auto& [made, expected] : cases) EXPECT_EQ(made, expected) << made.body;
}

// A notifier that answers what it is told and records what it was asked.
class RecordingNotifier final : public Notifier {
public:
    std::optional<uint32_t> post(const DesktopNotification& notification) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(notification);
        return answer;
    }
    std::vector<DesktopNotification> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    std::optional<uint32_t> answer;

private:
    mutable std::mutex mutex_;
    std::vector<DesktopNotification> posted_;
};

TEST(AgentAlertsTest, CallbacksAnswerShownOnlyWhenTheNotifierAcceptedAndLogWhatWasNotShown) {
    test::TemporaryFolder folder;
    test::LogCapture log;
    RecordingNotifier notifier;
    Platform::Override<Notifier> guard(notifier);
    test::VirtualTime time;
    Evaluator evaluator(folder / "activity.json", 60, std::nullopt);
    AgentAlerts::install(evaluator);
    ASSERT_TRUE(evaluator.leakAlert() && evaluator.runawayAlert() && evaluator.pressureAlert() &&
                evaluator.thrashAlert());

    PressureAlert pressure;
    pressure.name = "Browser";
    pressure.footprintBytes = 2 * gib;
    ThrashAlert thrash;
    thrash.culprit.name = "Builder";

    std::vector<bool> answers;
    auto ask = [&](asio::awaitable<bool> call) {
        const size_t before = answers.size();
        time.loop().spawn([](asio::awaitable<bool> call, std::vector<bool>* answers) -> asio::awaitable<void> {
            answers->push_back(co_await std::move(call));
        }(std::move(call), &answers));
        ASSERT_TRUE(time.advanceUntil([&] { return answers.size() > before; }, 60));
    };

    notifier.answer = std::nullopt;  // no service
    ask((*evaluator.pressureAlert())(pressure, true));
    notifier.answer = 42;
    ask((*evaluator.thrashAlert())(thrash, false));
    ask((*evaluator.leakAlert())(LeakFinding{}, true));
    ask((*evaluator.runawayAlert())(RunawayFinding{}, false));

    EXPECT_EQ(answers, (std::vector<bool>{false, true, true, true}));
    const std::vector<DesktopNotification> posted = notifier.posted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0], AgentAlerts::notification(pressure, true));
    EXPECT_EQ(posted[1], AgentAlerts::notification(thrash, false));
    EXPECT_TRUE(posted[2].sound);
    EXPECT_FALSE(posted[3].sound);

    const std::vector<std::string> lines = log.texts("agent");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("alert not shown"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("Browser is using 2.0 GB"), std::string::npos) << lines.front();
}

TEST(AgentTest, EvalIntervalIsSixtyWhenAbsentAndRefusedUnlessANumberAboveZeroTheTimersHold) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<double> interval;
    };
    const std::vector<Case> cases = {
        {{}, 60},
        {{"--store", "/tmp/x/activity.json"}, 60},
        {{"--eval-interval", "1"}, 1},
        {{"--eval-interval", "0.25"}, 0.25},
        {{"--eval-interval", "0"}, std::nullopt},
        {{"--eval-interval", "-5"}, std::nullopt},
        {{"--eval-interval", "nan"}, std::nullopt},
        {{"--eval-interval", "inf"}, std::nullopt},
        {{"--eval-interval", "1e400"}, std::nullopt},
        {{"--eval-interval", "1000000000"}, 1e9},
        // Beyond what a nanosecond timer holds: it would wrap round and fire without pause.
        {{"--eval-interval", "1e10"}, std::nullopt},
        {{"--eval-interval", "ten"}, std::nullopt},
        {{"--eval-interval", ""}, std::nullopt},
        {{"--eval-interval"}, std::nullopt},
        // The option takes the next argument as its value even when it looks like an option.
        {{"--eval-interval", "--compact"}, std::nullopt},
        {{"--eval-interval", "5", "--eval-interval", "x"}, std::nullopt},
        {{"--eval-interval", "x", "--eval-interval", "5"}, 5},
        // Here the option text is the value of "--store", not an option.
        {{"--store", "--eval-interval", "x"}, 60},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"vornell"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Agent::evalInterval(arguments), c.interval) << ::testing::PrintToString(c.arguments);
    }
}

TEST(AgentTest, ARefusedIntervalExitsWithTwoBeforeTouchingTheStore) {
    test::TemporaryFolder folder;
    const fs::path store = folder / "Vornell" / "activity.json";
    std::string error;
    const int code = Agent::run({"vornell", "--store", store.string(), "--eval-interval", "0"},
                                [&](const std::string& text) { error += text; });
    EXPECT_EQ(code, 2);
    EXPECT_EQ(error, "vornell: --eval-interval needs a number of seconds above zero, at most 1000000000\n");
    EXPECT_FALSE(fs::exists(store.parent_path()));
}

class FixedVolumes final : public Volumes {
public:
    std::optional<VolumeCapacity> capacity(const fs::path&) override {
        return VolumeCapacity{500 * int64_t(gib), 1000 * int64_t(gib)};
    }
};

// A machine of substitutes under virtual time: nothing the agent's loop asks reaches the real one.
struct AgentMachine : test::SubstituteMachine {
    test::FakeWorkspaceEvents events;
    Platform::Override<WorkspaceEvents> eventsGuard{events};
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard{profile};
    test::FakePowerSource power;
    Platform::Override<PowerSource> powerGuard{power};
    FixedVolumes volumes;
    Platform::Override<Volumes> volumesGuard{volumes};
    test::TemporaryFolder folder;
    fs::path store = folder / "Vornell" / "activity.json";
    test::LogCapture log;
    // Last, so that it goes first: background work ends before the substitutes do.
    test::VirtualTime time;

    AgentMachine() {
        bundle.installed = false;
        fs::create_directories(store.parent_path());
    }
};

TEST(AgentTest, ShutDownLetsTheTickInProgressFinishThenSavesTheTrackersLastHeartbeat) {
    AgentMachine machine;

    AppTracker tracker(machine.store);
    tracker.start(machine.time.wall().now());
    Evaluator evaluator(machine.store, 10, std::nullopt);
    evaluator.micCheck() = MicCheck::fixed({});
    evaluator.start();
    evaluator.tick();
    ASSERT_TRUE(evaluator.isRunning());

    std::optional<bool> idle;
    machine.time.loop().spawn(
        [](Evaluator* evaluator, AppTracker* tracker, std::optional<bool>* idle) -> asio::awaitable<void> {
            *idle = co_await Agent::shutDown(*evaluator, *tracker);
        }(&evaluator, &tracker, &idle));
    ASSERT_TRUE(machine.time.advanceUntil([&] { return idle.has_value(); }, 60, 0.01));
    EXPECT_TRUE(*idle);
    EXPECT_FALSE(evaluator.isRunning());
    auto evaluated = [&] {
        size_t count = 0;
        for (const std::string& text : machine.log.texts("evaluator")) count += text.starts_with("evaluate ");
        return count;
    };
    EXPECT_EQ(evaluated(), 1u);

    // The heartbeat of the way out is on disk, taken after the tick had ended.
    const std::optional<AppActivityState> saved = AppTracker::load(machine.store);
    ASSERT_TRUE(saved && saved->lastHeartbeat);
    EXPECT_EQ(*saved->lastHeartbeat, machine.time.wall().now());

    // The timers are gone: no tick follows.
    machine.time.advance(100);
    EXPECT_EQ(evaluated(), 1u);
}

TEST(AgentLockTest, OneHolderPerStoreFolderUntilReleased) {
    test::TemporaryFolder folder;
    const fs::path store = folder / "Vornell" / "activity.json";
    std::string problem;
    std::optional<AgentLock> first = AgentLock::acquire(store, problem);
    ASSERT_TRUE(first) << problem;
    EXPECT_TRUE(fs::exists(folder / "Vornell" / "agent.lock"));
    EXPECT_EQ(fs::status(folder / "Vornell" / "agent.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // flock locks belong to the open file, so a second open in this process is refused like a second agent.
    EXPECT_FALSE(AgentLock::acquire(store, problem));
    EXPECT_NE(problem.find("another vornell agent is already running"), std::string::npos) << problem;
    // Another store in another folder has a lock of its own.
    EXPECT_TRUE(AgentLock::acquire(folder / "Other" / "activity.json", problem));

    first.reset();
    EXPECT_TRUE(AgentLock::acquire(store, problem)) << problem;
}

TEST(AgentLockTest, ALinkPlantedAtTheLockIsNotFollowed) {
    test::TemporaryFolder folder;
    fs::create_directories(folder / "Vornell");
    const fs::path target = folder / "elsewhere";
    fs::create_symlink(target, folder / "Vornell" / "agent.lock");
    std::string problem;
    EXPECT_FALSE(AgentLock::acquire(folder / "Vornell" / "activity.json", problem));
    EXPECT_NE(problem.find("cannot open the agent lock"), std::string::npos) << problem;
    EXPECT_FALSE(fs::exists(target));
}

// A folder, a FIFO, a socket or a device at the lock's name, or a link to one, is no lock: it is only looked at,
// and no agent takes it, neither one starting nor one whose lock file was replaced by it.
TEST(AgentLockTest, SomethingOtherThanAFileAtTheLockIsNotTaken) {
    test::TemporaryFolder targets;
    for (const test::SpecialFile& special : test::specialFiles(targets.path())) {
        SCOPED_TRACE(special.name);
        test::TemporaryFolder folder;
        const fs::path store = folder / "Vornell" / "activity.json";
        const fs::path lockFile = store.parent_path() / AgentLock::fileName;
        const std::string refusal =
            "cannot open the agent lock " + lockFile.string() + ": it is " + special.name + ", not a regular file";
        fs::create_directories(store.parent_path());
        special.make(lockFile);
        std::string problem;
        EXPECT_FALSE(AgentLock::acquire(store, problem));
        EXPECT_EQ(problem, refusal);

        fs::remove(lockFile);
        std::optional<AgentLock> lock = AgentLock::acquire(store, problem);
        ASSERT_TRUE(lock) << problem;
        fs::remove(lockFile);
        special.make(lockFile);
        const std::string planted = test::identity(lockFile);
        problem.clear();
        EXPECT_EQ(lock->keep(problem), AgentLock::Hold::failed);
        EXPECT_EQ(problem, refusal);
        EXPECT_EQ(test::identity(lockFile), planted);
    }
}

// A lock on a file that is no longer at the lock's path keeps no second agent out; keeping it takes the
// lock on the file now there, whichever way the old one went.
TEST(AgentLockTest, ALockWhoseFileWasDeletedOrReplacedIsTakenAgainOnTheFileNowThere) {
    test::TemporaryFolder folder;
    const fs::path store = folder / "Vornell" / "activity.json";
    const fs::path lockFile = folder / "Vornell" / "agent.lock";
    std::string problem;
    std::optional<AgentLock> lock = AgentLock::acquire(store, problem);
    ASSERT_TRUE(lock) << problem;
    EXPECT_EQ(lock->keep(problem), AgentLock::Hold::held);

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"folder deleted", [&] { fs::remove_all(folder / "Vornell"); }},
        {"file deleted", [&] { fs::remove(lockFile); }},
        {"file replaced", [&] { fs::rename(folder.write("stranger", ""), lockFile); }},
    };
    for (const Case& c : cases) {
        c.change();
        problem.clear();
        EXPECT_EQ(lock->keep(problem), AgentLock::Hold::retaken) << c.name << ": " << problem;
        EXPECT_TRUE(fs::is_regular_file(lockFile)) << c.name;
        EXPECT_FALSE(AgentLock::acquire(store, problem)) << c.name << ": a second agent was let in";
        EXPECT_NE(problem.find("another vornell agent is already running"), std::string::npos) << problem;
        EXPECT_EQ(lock->keep(problem), AgentLock::Hold::held) << c.name;
    }
}

TEST(AgentLockTest, ALockAnotherTookMeanwhileOrAFolderThatCannotBeMadeIsNotKept) {
    test::TemporaryFolder folder;
    const fs::path store = folder / "Vornell" / "activity.json";
    std::string problem;
    std::optional<AgentLock> lock = AgentLock::acquire(store, problem);
    ASSERT_TRUE(lock) << problem;

    // Another agent came in while the file was gone.
    fs::remove_all(folder / "Vornell");
    std::optional<AgentLock> other = AgentLock::acquire(store, problem);
    ASSERT_TRUE(other) << problem;
    EXPECT_EQ(lock->keep(problem), AgentLock::Hold::heldByAnother);
    EXPECT_EQ(problem, "another vornell agent is already running for " + (folder / "Vornell").string());
    other.reset();

    // The folder's place is taken by a file: nothing is written over it, and the lock is taken once it can be.
    fs::remove_all(folder / "Vornell");
    const fs::path blocker = folder.write("Vornell", "not a folder");
    problem.clear();
    EXPECT_EQ(lock->keep(problem), AgentLock::Hold::failed);
    EXPECT_NE(problem.find("cannot open the agent lock"), std::string::npos) << problem;
    EXPECT_EQ(test::TemporaryFolder::read(blocker), "not a folder");
    fs::remove(blocker);
    EXPECT_EQ(lock->keep(problem), AgentLock::Hold::retaken) << problem;
    EXPECT_FALSE(AgentLock::acquire(store, problem));
}

// A slow notification service on a private bus: it holds its answers until told to give them, and each
// post stops waiting for one after a tenth of a second. The agent's alerts are installed on an evaluator
// that runs in virtual time.
class AgentAlertsSlowServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
        environment.emplace("DBUS_SESSION_BUS_ADDRESS", bus.address());
        service.emplace(bus);
        ASSERT_TRUE(service->ready());
        service->hold(true);
        notifier.emplace(100'000);
        guard.emplace(*notifier);
        time.emplace();
        evaluator.emplace(folder / "activity.json", 60, std::nullopt);
        AgentAlerts::install(*evaluator);
    }

    // Offers an alert and lets the loop run until it is answered: whether it counts as shown.
    bool offer(asio::awaitable<bool> call) {
        auto answer = std::make_shared<std::optional<bool>>();
        time->loop().spawn([](asio::awaitable<bool> call,
                              std::shared_ptr<std::optional<bool>> answer) -> asio::awaitable<void> {
            *answer = co_await std::move(call);
        }(std::move(call), answer));
        EXPECT_TRUE(time->advanceUntil([&] { return answer->has_value(); }, 60));
        return answer->value_or(false);
    }

    long posted(const std::string& title) const {
        const std::vector<test::NotificationService::Call> calls = service->calls();
        return std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.summary == title; });
    }

    // Built in this order, and taken down in the reverse one.
    test::PrivateSessionBus bus;
    std::optional<test::ScopedEnvironment> environment;
    std::optional<test::NotificationService> service;
    std::optional<SessionBusNotifier> notifier;
    std::optional<Platform::Override<Notifier>> guard;
    test::TemporaryFolder folder;
    test::LogCapture log;
    std::optional<test::VirtualTime> time;
    std::optional<Evaluator> evaluator;
};

// Each post stops waiting before the service answers, and the service shows the notification later. An
// alert is on its way once whatever the offers meanwhile; the late answer counts as shown when the alert
// comes back, and a thrash alert, which never comes back, is posted afresh.
TEST_F(AgentAlertsSlowServiceTest, APostTheServiceHasNotAnsweredIsNotRepeatedAndALateAnswerCountsAsShown) {
    PressureAlert pressure;
    pressure.name = "Browser";
    pressure.footprintBytes = 2 * gib;
    ThrashAlert thrash;
    thrash.culprit.name = "Builder";
    auto offerPressure = [&] { return offer((*evaluator->pressureAlert())(pressure, true)); };
    auto offerThrash = [&] { return offer((*evaluator->thrashAlert())(thrash, true)); };
    // Offers until one is answered shown; an answer on its way over the bus may take a few.
    auto shownSoon = [](const std::function<bool()>& offering) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (offering()) return true;
        }
        return false;
    };

    EXPECT_FALSE(offerPressure());
    EXPECT_FALSE(offerThrash());
    // Offered again while the service has not answered: nothing goes out.
    EXPECT_FALSE(offerPressure());
    EXPECT_FALSE(offerThrash());

    service->hold(false);  // the service wakes and answers both
    EXPECT_TRUE(shownSoon(offerPressure));  // counted as shown, not posted again
    EXPECT_TRUE(shownSoon(offerThrash));    // a new thrash alert: posted
    EXPECT_EQ(posted("Memory pressure is high"), 1);
    EXPECT_EQ(posted("The system is swapping heavily"), 2);

    // Once counted, the alert's next offer is a post of its own again.
    EXPECT_TRUE(offerPressure());
    EXPECT_EQ(posted("Memory pressure is high"), 2);
}

// Two offers of one alert while its first post is still on its way to the service: one post goes out.
TEST_F(AgentAlertsSlowServiceTest, TwoOffersOfOneAlertWhileItsPostIsOnItsWayPostItOnce) {
    PressureAlert pressure;
    pressure.name = "Browser";
    pressure.footprintBytes = 2 * gib;
    // Both offers start before the loop runs on: the second finds the first on its way.
    std::vector<std::optional<bool>> answers(2);
    for (std::optional<bool>& answer : answers) {
        time->loop().spawn([](asio::awaitable<bool> call, std::optional<bool>* answer) -> asio::awaitable<void> {
            *answer = co_await std::move(call);
        }((*evaluator->pressureAlert())(pressure, true), &answer));
    }
    ASSERT_TRUE(time->advanceUntil([&] { return answers[0].has_value() && answers[1].has_value(); }, 60));
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{false, false}));
    const std::vector<test::NotificationService::Call> calls = service->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Memory pressure is high");
    const std::vector<std::string> lines = log.texts("agent");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "alert already being posted: Memory pressure is high"), 1)
        << fmt::format("{}", fmt::join(lines, "\n"));
}

// A thrash alert does not come back: a late answer to its post leaves its next offer a post of its own, also
// when no other alert was offered in between.
TEST_F(AgentAlertsSlowServiceTest, ALateAnswerToAThrashAlertLeavesItsNextOfferAPostOfItsOwn) {
    ThrashAlert thrash;
    thrash.culprit.name = "Builder";
    auto offerThrash = [&] { return offer((*evaluator->thrashAlert())(thrash, true)); };
    auto posts = [&] { return service->calls().size(); };

    EXPECT_FALSE(offerThrash());
    ASSERT_EQ(posts(), 1u);
    service->hold(false);  // the service wakes and shows it
    bool shown = false;
    for (int attempt = 0; attempt < 50 && !shown; ++attempt) shown = offerThrash();
    EXPECT_TRUE(shown);
    // Posted afresh (at least once more: a post of its own may itself be answered late).
    EXPECT_GE(posts(), 2u);
}

// Each entry of the folder, at any depth: its inode, the time of its last write and, for a file, its bytes.
std::map<std::string, std::string> folderState(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) continue;
        std::string state = std::to_string(status.st_ino) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                            std::to_string(status.st_mtim.tv_nsec);
        if (S_ISREG(status.st_mode)) state += " " + test::TemporaryFolder::read(entry.path());
        entries[fs::relative(entry.path(), folder).string()] = state;
    }
    return entries;
}

// Another agent takes the store while this one runs: it deletes the lock file and locks a new one at its
// place. This agent must write nothing more into the store folder from then on, the tick that is due or in
// progress included, and give way. The lock is taken just before a tick (the first, or one after a tick
// that wrote the store's files), while a tick takes its snapshot, just before the tracker's heartbeat
// when that comes before the first tick, or between the agent's taking it and its first save (the stop is
// then asked for before the agent begins to wait for one, and must end it all the same).
TEST(AgentTest, AnAgentWhoseLockAnotherTookWritesNothingMoreIntoTheStoreAndGivesWay) {
    enum class Moment {
        beforeTheFirstSave,
        beforeTheFirstTick,
        betweenTwoTicks,
        duringTheSnapshot,
        beforeTheTrackersHeartbeat
    };
    for (const Moment moment : {Moment::beforeTheFirstSave, Moment::beforeTheFirstTick, Moment::betweenTwoTicks,
                                Moment::duringTheSnapshot, Moment::beforeTheTrackersHeartbeat}) {
        SCOPED_TRACE(static_cast<int>(moment));
        const double interval = moment == Moment::beforeTheTrackersHeartbeat ? 100 : 10;
        AgentMachine machine;
        const fs::path folder = machine.store.parent_path();
        std::string problem;
        std::optional<AgentLock> lock = AgentLock::acquire(machine.store, problem);
        ASSERT_TRUE(lock) << problem;
        asio::signal_set signals(machine.time.loop().context());
        std::optional<int> code;
        std::string error;

        std::optional<AgentLock> other;
        std::atomic<bool> takeNow{true};
        const auto take = [&] {
            if (!takeNow.exchange(false)) return;
            fs::remove(folder / AgentLock::fileName);
            std::string refusal;
            if (std::optional<AgentLock> taken = AgentLock::acquire(machine.store, refusal)) other.emplace(std::move(*taken));
        };
        std::map<std::string, std::string> before;
        if (moment == Moment::beforeTheFirstSave) {
            take();
            before = folderState(folder);
        }

        machine.time.loop().spawn(
            [](fs::path store, double interval, AgentLock lock, asio::signal_set* signals, std::string* error,
               std::optional<int>* code) -> asio::awaitable<void> {
                asio::awaitable<int> serving = Agent::serve(store, interval, std::move(lock), signals,
                                                            [error](const std::string& text) { *error += text; });
                *code = co_await std::move(serving);
            }(machine.store, interval, std::move(*lock), &signals, &error, &code));

        if (moment != Moment::beforeTheFirstSave) {
            // The tracker saved the store as the agent started; the first tick, or the heartbeat, is due next.
            machine.time.advance(std::min(interval, AppTracker::heartbeatInterval) - 0.1);
            ASSERT_TRUE(fs::exists(machine.store));
            if (moment == Moment::betweenTwoTicks) {
                const std::map<std::string, std::string> started = folderState(folder);
                machine.time.advance(2);
                ASSERT_NE(folderState(folder), started) << "the first tick wrote nothing: the test would prove nothing";
                ASSERT_TRUE(fs::exists(folder / "runaways.json"));
                machine.time.advance(7.9);
            }
            ASSERT_FALSE(code.has_value()) << error;
            before = folderState(folder);

            if (moment == Moment::duringTheSnapshot) {
                // The tick's snapshot lists the running apps on the loop's pool.
                machine.workspace.onList = take;
            } else {
                take();
            }
        }
        EXPECT_TRUE(machine.time.advanceUntil([&] { return code.has_value(); }, 60, 0.01)) << "the agent did not give way";
        machine.workspace.onList = nullptr;
        ASSERT_TRUE(other) << "the lock was not taken from the agent";
        EXPECT_EQ(code, 1);
        EXPECT_EQ(error, "vornell: another vornell agent is already running for " + folder.string() + "\n");

        // Nothing but the other agent's lock file changed, then or later.
        auto written = [&] {
            std::map<std::string, std::string> now = folderState(folder);
            now.erase(AgentLock::fileName);
            std::map<std::string, std::string> then = before;
            then.erase(AgentLock::fileName);
            return now == then ? std::string() : ::testing::PrintToString(now) + " after " + ::testing::PrintToString(then);
        };
        EXPECT_EQ(written(), "");
        machine.time.advance(700);
        EXPECT_EQ(written(), "");
        std::string refusal;
        EXPECT_FALSE(AgentLock::acquire(machine.store, refusal)) << "the other agent's lock was let go";
    }
}

}  // namespace
}  // namespace vornell
