/*
 * Tests for the Executor, which turns a run's decisions into outcomes, and for how
 * ExecutionOutcome reads and writes JSON and how LiveTerminator probes processes. Each Executor
 * test builds the executor from a FakeTerminator, an initial ControlState, an optional control
 * file, a wait limit in seconds and a re-check callback, and can add an asker and an outcome sink.
 * runAll then drives the run coroutine on a virtual-time loop. The tests check the order of the
 * executor's steps. Protected identifiers abort first. Watch-only mode records what would happen
 * without any calls. The re-check comes before asking or quitting. A refused quit records a
 * one-day skip and merges it into the control file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "support/FakeProcessSource.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"
#include "VornellCore/Executor.hpp"

namespace vornell {
namespace {

using Kind = ExecutionOutcome::Kind;
using Reason = Decision::Reason;
using Action = Decision::Action;

// Builds a decision whose fields can be told apart: the name is the bundle ID plus " app", the
// idle time is fixed at 20000 and the reason defaults to idleTimeout.
Decision decision(std::string bundleID, int32_t pid, Action action, Reason reason = Reason::idleTimeout) {
    Decision d;
    d.bundleID = std::move(bundleID);
    d.name = d.bundleID + " app";
    d.pid = pid;
    d.action = action;
    d.reason = reason;
    // The footprint comes from the pid, so each decision carries its own figure: pid 10 gives 1010
    // bytes and pid 4242 gives 5242.
    d.footprintBytes = 1000u + static_cast<uint64_t>(pid);
    d.idleSeconds = 20000;
    return d;
}

// Default settings are watch-only (dryRun on), so any test that expects the terminator to be
// called must start from these.
VornellSettings liveSettings() {
    VornellSettings settings;
    settings.dryRun = false;
    return settings;
}

// A terminator whose answers the test sets; it counts every platform call.
class FakeTerminator final : public AppTerminating {
public:
    // Sets what requestTerminate returns; false makes every quit request count as refused.
    bool acceptRequests = true;
    // pid → how many isRunning looks it stays running for (absent: forever)
    std::map<int32_t, int> runningLooks;
    // Counts requestTerminate calls, so a test can prove the executor never asked anything to
    // quit.
    int requests = 0;
    // Counts isRunning calls, which shows how often the executor polled while it waited.
    int looks = 0;

    bool requestTerminate(int32_t) override {
        ++requests;
        return acceptRequests;
    }
    // A pid missing from runningLooks reads as running on every look. A stored count n reads as
    // running for n looks and gone from then on, because the old value is compared before it is
    // decremented. With 0 the first look says gone. With 5 looks one to five say running and the
    // sixth says gone.
    bool isRunning(int32_t pid) override {
        ++looks;
        auto it = runningLooks.find(pid);
        if (it == runningLooks.end()) return true;
        return it->second-- > 0;
    }
};

// Runs the executor to completion in virtual time.
std::vector<ExecutionOutcome> runAll(test::VirtualTime& time, Executor& executor, std::vector<Decision> decisions,
                                     VornellSettings settings, Date now) {
    // Stays empty until the coroutine finishes, so an empty optional after the wait means the run
    // never completed.
    std::optional<std::vector<ExecutionOutcome>> result;
    // The coroutine captures the locals by reference and runs only while advanceUntil steps the
    // loop below.
    auto task = [&]() -> asio::awaitable<void> { result = co_await executor.run(decisions, settings, now); };
    time.loop().spawn(task());
    // Gives the run up to 120 virtual seconds. If it does not finish, the expectation fails and an
    // empty vector is returned, so the tests' size checks fail too.
    EXPECT_TRUE(time.advanceUntil([&] { return result.has_value(); }, 120.0));
    return result.value_or(std::vector<ExecutionOutcome>{});
}

// A re-check that returns the decision it was given, so the executor goes ahead with it.
Executor::Recheck agreeing() {
    return [](const Decision& d, const VornellSettings&, const ControlState&) { return std::optional(d); };
}

// Keep decisions are dropped entirely: no outcome, no executor log line and no quit request.
TEST(ExecutorTest, KeepDecisionsLeaveNoOutcomeAndNoLogLine) {
    test::VirtualTime time;
    test::LogCapture logs;
    FakeTerminator terminator;
    // The arguments are the terminator, an empty starting ControlState, no control file and a
    // 10-second wait limit.
    Executor executor(terminator, {}, std::nullopt, 10, agreeing());
    const auto outcomes = runAll(time, executor, {decision("a", 10, Action::keep), decision("b", 11, Action::keep)},
                                 liveSettings(), Date(1000));
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(logs.texts("executor").empty());
    EXPECT_EQ(terminator.requests, 0);
}

// Protected identifiers are aborted even in watch-only mode, and the Finder and the executor's own
// app each get their own abort reason.
TEST(ExecutorTest, OwnAppAndFinderAbortBeforeAnythingElse) {
    test::VirtualTime time;
    FakeTerminator terminator;
    int rechecks = 0;
    Executor executor(terminator, {}, std::nullopt, 10,
                      [&](const Decision& d, const VornellSettings&, const ControlState&) {
                          ++rechecks;
                          return std::optional(d);
                      });
    VornellSettings watchOnly;  // dryRun by default
    const auto outcomes = runAll(time, executor,
                                 {decision("com.apple.finder", 10, Action::close),
                                  decision("com.tarnwick.vornell", 11, Action::ask),
                                  decision("com.apple.Finder", 12, Action::close)},
                                 watchOnly, Date(1000));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].kind, Kind::aborted);
    EXPECT_EQ(outcomes[0].abortReason, Reason::finder);
    EXPECT_EQ(outcomes[1].kind, Kind::aborted);
    EXPECT_EQ(outcomes[1].abortReason, Reason::vornellItself);
    // The third decision differs from the first only in letter case, so the match is
    // case-sensitive and that app is treated like any other.
    EXPECT_EQ(outcomes[2].kind, Kind::wouldClose) << "only the exact identifier is caught";
    // The re-check never ran, so the protected check comes before it.
    EXPECT_EQ(rechecks, 0);
}

// In watch-only mode, a close for an always-ask app is recorded as wouldAsk, and an ask stays
// wouldAsk.
TEST(ExecutorTest, WatchOnlyRecordsWithoutTouchingAnything) {
    struct Case {
        Action action;
        bool alwaysAsk;
        Kind expected;
    };
    const Case cases[] = {
        {Action::close, false, Kind::wouldClose},
        {Action::close, true, Kind::wouldAsk},
        {Action::ask, false, Kind::wouldAsk},
    };
    for (const auto& c : cases) {
        test::VirtualTime time;
        test::LogCapture logs;
        FakeTerminator terminator;
        int calls = 0;
        // The re-check and the asker both bump the same counter, so a single zero check proves
        // neither was called.
        Executor executor(
            terminator, {}, std::nullopt, 10,
            [&](const Decision& d, const VornellSettings&, const ControlState&) {
                ++calls;
                return std::optional(d);
            },
            [&](Decision) -> asio::awaitable<bool> {
                ++calls;
                co_return true;
            });
        VornellSettings settings;
        if (c.alwaysAsk) settings.alwaysAskBundleIDs.insert("com.example.editor");
        // The fractional time checks that the outcome's timestamp is the run's own now, carried
        // through exactly.
        const Date now(5000.5);
        const auto outcomes =
            runAll(time, executor, {decision("com.example.editor", 4242, c.action)}, settings, now);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].kind, c.expected);
        EXPECT_EQ(outcomes[0].at, now);
        EXPECT_EQ(outcomes[0].reason, Reason::idleTimeout);
        // Nothing was waited for, so waitedSeconds is left empty rather than set to zero.
        EXPECT_FALSE(outcomes[0].waitedSeconds);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(terminator.requests + terminator.looks, 0);
        // The single log line is the kind's raw value, then the bundle ID, the pid and the reason.
        EXPECT_EQ(logs.texts("executor"),
                  std::vector<std::string>{std::string(rawValue(c.expected)) +
                                           " com.example.editor pid=4242 reason=idleTimeout"});
    }
}

TEST(ExecutorTest, RecheckDisagreementAborts) {
    test::VirtualTime time;
    FakeTerminator terminator;
    // A re-check that finds nothing aborts with no abortReason, and the JSON then leaves out the
    // abortReason key entirely.
    Executor gone(terminator, {}, std::nullopt, 10,
                  [](const Decision&, const VornellSettings&, const ControlState&) { return std::optional<Decision>(); });
    auto outcomes = runAll(time, gone, {decision("a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::aborted);
    EXPECT_FALSE(outcomes[0].abortReason);
    EXPECT_FALSE(toJSON(outcomes[0], json::DateEncoding::secondsSince1970).contains("abortReason"));

    // A re-check that now says keep aborts and reports its own reason as abortReason, while reason
    // keeps the original decision's value.
    Executor kept(terminator, {}, std::nullopt, 10, [](const Decision& d, const VornellSettings&, const ControlState&) {
        Decision fresh = d;
        fresh.action = Action::keep;
        fresh.reason = Reason::frontmost;
        return std::optional(fresh);
    });
    outcomes = runAll(time, kept, {decision("a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::aborted);
    EXPECT_EQ(outcomes[0].abortReason, Reason::frontmost);
    EXPECT_EQ(outcomes[0].reason, Reason::idleTimeout);

    // Same action, other reason: carried on with the original decision.
    Executor sameAction(terminator, {}, std::nullopt, 10,
                        [](const Decision& d, const VornellSettings&, const ControlState&) {
                            Decision fresh = d;
                            fresh.reason = Reason::pressureLargestIdle;
                            return std::optional(fresh);
                        });
    // Pid 10 is gone at the first look, so the close finishes at once.
    terminator.runningLooks[10] = 0;
    outcomes = runAll(time, sameAction, {decision("a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::closed);
    // Only the action is compared: a re-check with a different reason still leads to a close, and
    // the outcome keeps the original reason.
    EXPECT_EQ(outcomes[0].reason, Reason::idleTimeout);
}

// With no asker, or with an asker that says no, the outcome is askDeferred. Only a yes gives
// asked, and even then nothing is asked to quit.
TEST(ExecutorTest, AskingUsesTheAskerAndTheEffectiveAction) {
    struct Case {
        bool hasAsker;
        bool answer;
        Kind expected;
    };
    for (const Case c : {Case{false, false, Kind::askDeferred}, Case{true, false, Kind::askDeferred},
                         Case{true, true, Kind::asked}}) {
        test::VirtualTime time;
        FakeTerminator terminator;
        std::optional<Decision> asked, rechecked;
        std::optional<Executor::Asker> asker;
        if (c.hasAsker) {
            // The answer is captured by value, so each loop pass's asker keeps its own case's
            // answer.
            asker = [&, answer = c.answer](Decision d) -> asio::awaitable<bool> {
                asked = d;
                // The asked case still passes after this 30-second delay, so askTimeLimit must be
                // longer than 30 seconds.
                co_await sleepFor(30);  // the user takes their time
                co_return answer;
            };
        }
        Executor executor(
            terminator, {}, std::nullopt, 10,
            [&](const Decision& d, const VornellSettings&, const ControlState&) {
                rechecked = d;
                return std::optional(d);
            },
            asker);
        VornellSettings settings = liveSettings();
        settings.alwaysAskBundleIDs.insert("com.example.mail");
        const auto outcomes = runAll(time, executor, {decision("com.example.mail", 7, Action::close)}, settings, Date(9));
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].kind, c.expected);
        ASSERT_TRUE(rechecked);
        // The always-ask conversion from close to ask happens before the re-check, and the asker
        // receives the same converted decision.
        EXPECT_EQ(rechecked->action, Action::ask) << "the re-check sees the always-ask conversion";
        if (c.hasAsker) {
            ASSERT_TRUE(asked);
            EXPECT_EQ(asked->action, Action::ask);
        }
        EXPECT_EQ(terminator.requests, 0);
    }
}

// A refused request gives a refused outcome with zero wait and no freed bytes. It skips the app
// for 86400 seconds, for example now 100000 gives 186400, both in memory and in the saved file.
TEST(ExecutorTest, RefusedRequestSkipsForADayAndSavesTheControlFile) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    FakeTerminator terminator;
    terminator.acceptRequests = false;
    const auto controlURL = folder / "control.json";
    Executor executor(terminator, {}, controlURL, 10, agreeing());
    const Date now(100000);
    const auto outcomes = runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), now);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::refused);
    EXPECT_EQ(outcomes[0].waitedSeconds, 0.0);
    EXPECT_FALSE(outcomes[0].freedBytes);
    EXPECT_EQ(executor.control().skipUntil.at("com.example.a"), now + 86400);
    EXPECT_EQ(ControlState::load(controlURL).skipUntil.at("com.example.a"), now + 86400);
}

// The executor holds a stale copy while the shell writes a pause and a snooze to the file. Saving
// merges the run's skips into what is on disk, so the shell's fields and the old skip all survive.
TEST(ExecutorTest, RefusalsKeepWhatTheShellWroteMeanwhileAndEverySkipOfTheRun) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    FakeTerminator terminator;
    terminator.acceptRequests = false;
    const auto controlURL = folder / "control.json";
    ControlState stale;
    stale.skipUntil["com.example.old"] = Date(500000);
    stale.save(controlURL);

    // The shell pauses and snoozes after the executor took its copy.
    ControlState shell = stale;
    shell.pausedUntil = Date(300000);
    shell.snoozedUntil["com.example.mail"] = Date(200000);
    shell.save(controlURL);

    Executor executor(terminator, stale, controlURL, 10, agreeing());
    const Date now(100000);
    const auto outcomes = runAll(
        time, executor, {decision("com.example.a", 10, Action::close), decision("com.example.b", 11, Action::close)},
        liveSettings(), now);
    ASSERT_EQ(outcomes.size(), 2u);
    const ControlState saved = ControlState::load(controlURL);
    EXPECT_EQ(saved.pausedUntil, Date(300000));
    EXPECT_EQ(saved.snoozedUntil.at("com.example.mail"), Date(200000));
    EXPECT_EQ(saved.skipUntil.at("com.example.old"), Date(500000));
    EXPECT_EQ(saved.skipUntil.at("com.example.a"), now + 86400);
    EXPECT_EQ(saved.skipUntil.at("com.example.b"), now + 86400);
    // The in-memory copy gains the old skip and both new ones but does not take on the shell's
    // pause from the file.
    EXPECT_EQ(executor.control().skipUntil.size(), 3u) << "the copy holds the run's skips";
    EXPECT_FALSE(executor.control().pausedUntil);
}

// If the existing control file cannot be read as a whole, whether it is broken JSON or has a
// wrongly typed field, it is left byte for byte unchanged. The skip is kept in memory only and the
// problem is logged.
TEST(ExecutorTest, RefusalLeavesAControlFileThatDoesNotReadAlone) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"wrongly typed skip", R"({"pausedUntil":900000,"skipUntil":{"com.example.x":"soon"},"snoozedUntil":{}})"},
        {"not JSON", R"({"pausedUntil":900000,"skipUntil":)"},
        {"wrongly typed pause", R"({"pausedUntil":"later","skipUntil":{},"snoozedUntil":{"com.example.m":1e6}})"},
    };
    for (const auto& [name, content] : cases) {
        test::VirtualTime time;
        test::TemporaryFolder folder;
        test::LogCapture logs;
        FakeTerminator terminator;
        terminator.acceptRequests = false;
        const auto controlURL = folder.write("control.json", content);
        Executor executor(terminator, {}, controlURL, 10, agreeing());
        const Date now(100000);
        const auto outcomes =
            runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), now);
        ASSERT_EQ(outcomes.size(), 1u) << name;
        EXPECT_EQ(outcomes[0].kind, Kind::refused) << name;
        EXPECT_EQ(test::TemporaryFolder::read(controlURL), content) << name << ": the file is left as it was";
        EXPECT_EQ(executor.control().skipUntil.at("com.example.a"), now + 86400) << name << ": skipped in memory";
        EXPECT_FALSE(logs.texts("executor").empty()) << name;
    }
}

// With no control URL, the skip lives only in memory and nothing is written to the folder.
TEST(ExecutorTest, RefusalWithoutControlURLWritesNoFile) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    FakeTerminator terminator;
    terminator.acceptRequests = false;
    Executor executor(terminator, {}, std::nullopt, 10, agreeing());
    runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), Date(1));
    EXPECT_EQ(executor.control().skipUntil.count("com.example.a"), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(ExecutorTest, FailedControlSaveIsLoggedAndTheOutcomeStaysRefused) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    test::LogCapture logs;
    FakeTerminator terminator;
    terminator.acceptRequests = false;
    // A plain file named blocker makes blocker/control.json impossible to create, which forces the
    // save to fail.
    const auto blocker = folder.write("blocker", "x");
    Executor executor(terminator, {}, blocker / "control.json", 10, agreeing());
    const auto outcomes = runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::refused);
    bool logged = false;
    // The failure has to show up as an error-level executor line with the stated prefix; the
    // refusal itself is not changed by it.
    for (const auto& line : logs.lines()) {
        if (line.category == "executor" && line.level == LogLevel::error &&
            line.text.starts_with("control save failed: ")) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

// Gone at the first look: the outcome is closed, the freed bytes equal the footprint, the wait is
// zero and there is exactly one look.
TEST(ExecutorTest, QuitThatSucceedsAtTheFirstLook) {
    test::VirtualTime time;
    FakeTerminator terminator;
    terminator.runningLooks[10] = 0;
    Executor executor(terminator, {}, std::nullopt, 10, agreeing());
    const auto outcomes = runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::closed);
    EXPECT_EQ(outcomes[0].freedBytes, outcomes[0].footprintBytes);
    EXPECT_NEAR(*outcomes[0].waitedSeconds, 0, 1e-9);
    EXPECT_EQ(terminator.looks, 1);
}

TEST(ExecutorTest, QuitThatTakesAFewLooksIsMeasuredOnTheMonotonicClock) {
    test::VirtualTime time;
    FakeTerminator terminator;
    // Five looks at about 0.5 seconds in total means roughly 0.1 seconds between looks, which
    // matches the 95 to 102 looks in a 10-second wait below.
    terminator.runningLooks[10] = 5;  // gone at the sixth look, about 0.5 s later
    Executor executor(terminator, {}, std::nullopt, 10, agreeing());
    // A wall-clock step backwards must not stretch the wait.
    time.wall().advance(-3600);
    const auto outcomes = runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::closed);
    EXPECT_NEAR(*outcomes[0].waitedSeconds, 0.5, 0.06);
    EXPECT_EQ(outcomes[0].at, Date(1));
}

// An app that never quits is refused once the 10-second limit has passed, and the refusal records
// a skip just like a refused request does.
TEST(ExecutorTest, AppThatNeverQuitsIsRefusedAfterTheWait) {
    test::VirtualTime time;
    FakeTerminator terminator;
    Executor executor(terminator, {}, std::nullopt, 10, agreeing());
    const auto outcomes = runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::refused);
    EXPECT_GE(*outcomes[0].waitedSeconds, 10.0);
    EXPECT_LT(*outcomes[0].waitedSeconds, 10.2);
    EXPECT_GE(terminator.looks, 95);
    EXPECT_LE(terminator.looks, 102);
    EXPECT_EQ(executor.control().skipUntil.count("com.example.a"), 1u);
}

// The keep decision gives no outcome. The ask with no asker is deferred and the close succeeds,
// and the sink gets each outcome in order, as the pids show.
TEST(ExecutorTest, OutcomesComeInDecisionOrderAndReachTheSink) {
    test::VirtualTime time;
    FakeTerminator terminator;
    terminator.runningLooks[2] = 0;
    std::vector<int32_t> sunk;
    // The asker is nullopt and the last argument is the sink, which is called once for each
    // outcome.
    Executor executor(terminator, {}, std::nullopt, 10, agreeing(), std::nullopt,
                      [&](const ExecutionOutcome& o) { sunk.push_back(o.pid); });
    const auto outcomes = runAll(time, executor,
                                 {decision("a", 1, Action::ask), decision("k", 5, Action::keep),
                                  decision("b", 2, Action::close)},
                                 liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].kind, Kind::askDeferred);
    EXPECT_EQ(outcomes[1].kind, Kind::closed);
    EXPECT_EQ(sunk, (std::vector<int32_t>{1, 2}));
}

// A zero wait limit refuses right after the request, without a single look, even though the app
// would already read as gone.
TEST(ExecutorTest, ZeroWaitRefusesBeforeLookingEvenAtAnAppAlreadyGone) {
    test::VirtualTime time;
    FakeTerminator terminator;
    terminator.runningLooks[10] = 0;  // gone at the first look
    Executor executor(terminator, {}, std::nullopt, 0, agreeing());
    const auto outcomes = runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::refused);
    EXPECT_EQ(outcomes[0].waitedSeconds, std::optional<double>(0.0));
    EXPECT_FALSE(outcomes[0].freedBytes);
    EXPECT_EQ(terminator.requests, 1);
    EXPECT_EQ(terminator.looks, 0);
}

TEST(ExecutorTest, RecheckRunsOffTheMainThread) {
    test::VirtualTime time;
    FakeTerminator terminator;
    terminator.runningLooks[10] = 0;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id recheckThread;
    Executor executor(terminator, {}, std::nullopt, 10,
                      [&recheckThread](const Decision& d, const VornellSettings&, const ControlState&) {
                          recheckThread = std::this_thread::get_id();
                          return std::optional(d);
                      });
    const auto outcomes = runAll(time, executor, {decision("com.example.a", 10, Action::close)}, liveSettings(), Date(1));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, Kind::closed);
    // An unset id would mean the re-check never ran.
    EXPECT_NE(recheckThread, std::thread::id());
    // The re-check must run on a thread other than the one driving the loop.
    EXPECT_NE(recheckThread, mainThread) << "the snapshot of the re-check stalls the loop";
}

TEST(ExecutorTest, AskerThatNeverAnswersIsDeferredAtTheTimeLimit) {
    test::VirtualTime time;
    FakeTerminator terminator;
    int cancelled = 0;
    // The asker sleeps far longer than any limit. When the executor cancels it, the wait throws a
    // system_error, which is counted and rethrown so the cancellation goes on.
    Executor::Asker silent = [&cancelled](Decision) -> asio::awaitable<bool> {
        try {
            co_await sleepFor(1e8);
        } catch (const std::system_error&) {
            ++cancelled;
            throw;
        }
        co_return true;
    };
    Executor executor(terminator, {}, std::nullopt, 10, agreeing(), silent);
    std::optional<std::vector<ExecutionOutcome>> result;
    const std::vector<Decision> decisions{decision("a", 1, Action::ask)};
    auto task = [&]() -> asio::awaitable<void> { result = co_await executor.run(decisions, liveSettings(), Date(1)); };
    time.loop().spawn(task());
    // Not finished one second before askTimeLimit, but finished within the next two seconds, so
    // the deferral comes at the limit.
    EXPECT_FALSE(time.advanceUntil([&] { return result.has_value(); }, Executor::askTimeLimit - 1));
    ASSERT_TRUE(time.advanceUntil([&] { return result.has_value(); }, 2));
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].kind, Kind::askDeferred);
    // Exactly one cancellation: the executor cancels the asker's wait rather than leaving it
    // running.
    EXPECT_EQ(cancelled, 1);
}

TEST(ExecutionOutcomeTest, JSONRoundTripAndStrictReading) {
    ExecutionOutcome o;
    o.at = Date(1700000000.25);
    o.bundleID = "com.example.editor";
    o.name = "Editor";
    o.pid = 4242;
    o.kind = Kind::closed;
    o.reason = Reason::idleTimeout;
    o.abortReason = Reason::frontmost;
    // The largest uint64 value checks that the footprint survives the round trip without losing
    // precision.
    o.footprintBytes = 18446744073709551615u;
    o.freedBytes = 5;
    o.waitedSeconds = 0.5;
    // Keys are sorted before decoding, so the decoder cannot depend on key order.
    const json::Json encoded = json::sorted(toJSON(o, json::DateEncoding::secondsSince1970));
    EXPECT_EQ(ExecutionOutcome::fromJSON(encoded, json::DateEncoding::secondsSince1970), o);

    // Removing any one of these required keys must throw; abortReason, freedBytes and
    // waitedSeconds are optional and so are left out.
    for (const char* key : {"at", "bundleID", "name", "pid", "kind", "reason", "footprintBytes"}) {
        json::Json damaged = encoded;
        damaged.erase(key);
        EXPECT_THROW(ExecutionOutcome::fromJSON(damaged, json::DateEncoding::secondsSince1970), json::DecodeError)
            << key;
    }
    // Unknown enum strings for kind or abortReason are rejected rather than mapped to a default.
    json::Json unknownKind = encoded;
    unknownKind["kind"] = "exploded";
    EXPECT_THROW(ExecutionOutcome::fromJSON(unknownKind, json::DateEncoding::secondsSince1970), json::DecodeError);
    json::Json unknownAbort = encoded;
    unknownAbort["abortReason"] = "boredom";
    EXPECT_THROW(ExecutionOutcome::fromJSON(unknownAbort, json::DateEncoding::secondsSince1970), json::DecodeError);
}

TEST(LiveTerminatorTest, IsRunningProbe) {
    LiveTerminator terminator;
    // Pids 0, 1 and negative pids read as not running, while the test's own process does.
    EXPECT_FALSE(terminator.isRunning(0));
    EXPECT_FALSE(terminator.isRunning(1));
    EXPECT_FALSE(terminator.isRunning(-5));
    EXPECT_TRUE(terminator.isRunning(getpid()));
    // A child that has ended and been reaped names no process any more.
    const pid_t child = fork();
    // The child exits at once and the parent reaps it, so the pid no longer names any process.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(terminator.isRunning(child));
    // Asking the test's own process to quit is refused.
    EXPECT_FALSE(terminator.requestTerminate(getpid()));
}

TEST(LiveTerminatorTest, AZombieIsNotRunning) {
    LiveTerminator terminator;
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Exited but not reaped: only its zombie is left.
    siginfo_t info{};
    // WNOWAIT waits for the child to exit without reaping it, so only a zombie remains; it is
    // reaped after the check.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(terminator.isRunning(child));
    waitpid(child, nullptr, 0);
}

TEST(LiveTerminatorTest, AProcessThatReusedThePidIsNotTheOneAskedToQuit) {
    test::FakeProcessSource processes;
    // The guard installs the fake process list for the rest of the test.
    Platform::Override<ProcessSource> guard{processes};
    test::FakeProcess app;
    app.pid = 4000;
    app.path = "/opt/app/app";
    app.startMicros = 1'700'000'000'000'000ULL;
    processes.add(app);
    LiveTerminator terminator;
    EXPECT_TRUE(terminator.isRunning(4000));
    terminator.requestTerminate(4000);
    // A quit request alone does not change the answer while the same process, with the same start
    // time, is still listed.
    EXPECT_TRUE(terminator.isRunning(4000));
    // The app quits and a later process is given its pid.
    app.startMicros = *app.startMicros + 5'000'000;
    processes.add(app);
    EXPECT_FALSE(terminator.isRunning(4000));
    processes.remove(4000);
    EXPECT_FALSE(terminator.isRunning(4000));
}

// The control file may stop being the run's to write (another agent took the store): each refusal asks, and
// one that may not write keeps its skip in memory; a later one that may writes every skip of the run.
TEST(ExecutorTest, ARefusalThatMayNotWriteTheControlFileSkipsInMemoryOnly) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    FakeTerminator terminator;
    terminator.acceptRequests = false;
    const auto controlURL = folder / "control.json";
    Executor executor(terminator, {}, controlURL, 10, agreeing());
    std::vector<bool> answers = {false, true, false};
    // The gate is called once for each refusal and answers false, true, false in turn. The second
    // refusal writes both its own skip and the first one; the first and third stay in memory, so
    // the file holds two skips and memory holds three.
    executor.setControlGate([&answers] {
        const bool answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });
    const Date now(100000);
    const auto outcomes = runAll(time, executor,
                                 {decision("com.example.a", 10, Action::close), decision("com.example.b", 11, Action::close),
                                  decision("com.example.c", 12, Action::close)},
                                 liveSettings(), now);
    ASSERT_EQ(outcomes.size(), 3u);
    // An empty list shows the gate was called exactly three times, once for each refusal.
    EXPECT_TRUE(answers.empty()) << "not asked at each refusal";
    const ControlState saved = ControlState::load(controlURL);
    EXPECT_EQ(saved.skipUntil.size(), 2u);
    EXPECT_EQ(saved.skipUntil.at("com.example.a"), now + 86400);
    EXPECT_EQ(saved.skipUntil.at("com.example.b"), now + 86400);
    EXPECT_EQ(executor.control().skipUntil.size(), 3u);
}

}  // namespace
}  // namespace vornell
