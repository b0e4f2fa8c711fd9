/*
 * Tests the manual quit and the leak restart. A table first checks which blocking reason
 * `LeakActions::block` picks when several apply. The quit tests then run `ManualActions::quit` as
 * a coroutine on a virtual-time loop, with a scripted terminator, a launcher that records its
 * calls and an activity journal on disk. Each fixture member that wraps a fake in
 * `Platform::Override` swaps in that platform service for the test's lifetime. `start` spawns a
 * quit, and `quit` advances virtual time until the shared outcome is filled. The leak fixture adds
 * a fake kernel, safety sources and accessibility, so the restart's checks can be steered.
 */
#include "VornellCore/ManualActions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "Platform/AppLauncher.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Kernel.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakeKernel.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

using Kind = ExecutionOutcome::Kind;
using Reason = Decision::Reason;

// 2^20 bytes. The fake process and every quit call use 300 * MiB, so a successful quit is expected
// to journal exactly that many freed bytes.
constexpr uint64_t MiB = 1ULL << 20;

// ---- The safety test ------------------------------------------------------------------------------------

TEST(LeakActionsBlockTest, FirstReasonThatApplies) {
    // Sets only the bundle id and document state, leaving everything else at its default, so each
    // case differs from a clean entry in the one field under test.
    auto app = [](std::string bundleID, DocumentState documents) {
        Report::AppEntry entry;
        entry.bundleID = std::move(bundleID);
        entry.documents.state = documents;
        return entry;
    };
    Report::AppEntry both = app("a", DocumentState::clean);
    // Both audio flags are set and the expected reason is `playingAudio`, so output is checked
    // before input.
    both.safety.audioOutput = both.safety.audioInput = true;
    Report::AppEntry recording = app("a", DocumentState::clean);
    recording.safety.audioInput = true;
    // `notReported` documents block nothing on their own (see the row after this one's), so this
    // entry isolates the sleep assertion.
    Report::AppEntry awake = app("a", DocumentState::notReported);
    // A single assertion in the list is enough for `sleepAssertion`. The two trailing fields are
    // left empty.
    awake.safety.sleepAssertions = {PowerAssertion{"PreventUserIdleSystemSleep", "render", std::nullopt, std::nullopt}};
    // An edited document together with playing audio must give `unsavedDocument`, so documents
    // outrank audio.
    Report::AppEntry editedAndPlaying = app("a", DocumentState::edited);
    editedAndPlaying.safety.audioOutput = true;
    struct Case {
        const char* name;
        Report::AppEntry app;
        bool trusted;
        std::optional<Reason> expected;
    };
    // The rows list the reasons in priority order: own app, Finder, missing permission, edited
    // documents, unreadable documents, audio out, microphone, sleep assertion. The first three
    // rows pass false for the permission flag, so own app and Finder must be checked before it. An
    // empty expectation means nothing blocks.
    const Case cases[] = {
        {"our own app first of all", app("com.tarnwick.vornell", DocumentState::edited), false, Reason::vornellItself},
        {"Finder before the permission", app("com.apple.finder", DocumentState::edited), false, Reason::finder},
        {"no permission", app("a", DocumentState::clean), false, Reason::noAccessibility},
        {"edited documents before audio", editedAndPlaying, true, Reason::unsavedDocument},
        {"documents unreadable", app("a", DocumentState::unavailable), true, Reason::documentsUnknown},
        {"playing and recording", both, true, Reason::playingAudio},
        {"recording", recording, true, Reason::usingMicrophone},
        {"keeping the machine awake", awake, true, Reason::sleepAssertion},
        {"not reported documents do not block", app("a", DocumentState::notReported), true, std::nullopt},
        {"clean", app("a", DocumentState::clean), true, std::nullopt},
    };
    // The row name is streamed into the failure message so a mismatch points at its case.
    for (const auto& c : cases) EXPECT_EQ(LeakActions::block(c.app, c.trusted), c.expected) << c.name;
}

// ---- Quitting ------------------------------------------------------------------------------------------------

// A terminator under the test's control: accepts or refuses the request, and reports the process gone after
// a number of looks (never, when negative).
struct ScriptedTerminator final : AppTerminating {
    // Returned as-is by `requestTerminate`. False makes the quit end as `refused` before any look
    // at the process.
    bool accept = true;
    // `isRunning` answers true for the first N looks and false from look N+1. For example, 2 gives
    // true, true, false. 0 means gone at the first look, and a negative value means never gone.
    int goneAfterChecks = 0;
    int requests = 0;
    int checks = 0;
    // Runs inside each look before the answer is computed, so a test can change the clock in the
    // middle of the wait.
    std::function<void()> onCheck;

    bool requestTerminate(int32_t) override {
        ++requests;
        return accept;
    }
    bool isRunning(int32_t) override {
        ++checks;
        if (onCheck) onCheck();
        return goneAfterChecks < 0 || checks <= goneAfterChecks;
    }
};

// Records each `open` call's bundle and optional executable under the mutex, and answers `answer`.
struct RecordingLauncher final : AppLauncher {
    bool answer = true;
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> calls;

    bool open(const std::filesystem::path& bundle, const std::optional<std::filesystem::path>& executable) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(bundle, executable);
        return answer;
    }
};

// Members are destroyed in reverse order. Each `Override` follows its fake, so the service is
// restored before the fake goes away.
struct ManualActionsTest : ::testing::Test {
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceGuard{workspace};
    test::FakeProcessSource processes;
    Platform::Override<ProcessSource> processGuard{processes};
    RecordingLauncher launcher;
    Platform::Override<AppLauncher> launcherGuard{launcher};
    test::TemporaryFolder folder;
    // Tests check whether this file exists at all to tell whether anything was journaled.
    std::filesystem::path journalURL = folder / "activity-log.jsonl";
    ActivityLog journal{journalURL, ActivityLog::defaultMaxBytes};
    ScriptedTerminator terminator;
    // Last, so that it goes first: background work ends before the substitutes do.
    test::VirtualTime time;

    void SetUp() override {
        // Pid 100 is the Editor in both sources. The reopen test expects the executable path from
        // the process source and the bundle path from the workspace.
        workspace.add(100, "org.example.editor", "Editor", "/opt/Editor");
        processes.add(100, "/opt/Editor/bin/editor", 300 * MiB);
    }

    // Starts a quit on the loop without waiting for it.
    std::shared_ptr<std::optional<Kind>> start(int32_t pid, std::string bundleID, bool relaunch, double timeout,
                                               AppTerminating& with, ActivityLog* activity) {
        // Shared between the test and the coroutine frame. It stays empty until the quit returns,
        // which lets callers poll for completion.
        auto outcome = std::make_shared<std::optional<Kind>>();
        // A captureless lambda whose arguments are taken by value: the coroutine frame owns
        // copies, and nothing depends on the lambda object, which dies after the call.
        auto body = [](int32_t p, std::string id, bool r, double t, AppTerminating* term, ActivityLog* log,
                       std::shared_ptr<std::optional<Kind>> out) -> asio::awaitable<void> {
            *out = co_await ManualActions::quit(p, std::move(id), "Editor", "/opt/Editor", 300 * MiB, r, t, *term, log);
        };
        // `runReady` runs the quit up to its first suspension. `ASecondQuit...` relies on the pid
        // being marked in flight by the time `start` returns.
        time.loop().spawn(body(pid, std::move(bundleID), relaunch, timeout, &with, activity, outcome));
        time.runReady();
        return outcome;
    }

    Kind quit(int32_t pid = 100, std::string bundleID = "org.example.editor", bool relaunch = false,
              double timeout = 10, AppTerminating* with = nullptr, bool journaled = true) {
        // A null terminator means the fixture's own, and `journaled == false` passes no activity
        // log at all.
        auto outcome = start(pid, std::move(bundleID), relaunch, timeout, with ? *with : terminator,
                             journaled ? &journal : nullptr);
        // Steps virtual time in 0.01 s increments for up to 5 s past the timeout, so a quit that
        // hangs fails here rather than blocking.
        EXPECT_TRUE(time.advanceUntil([&] { return outcome->has_value(); }, timeout + 5, 0.01));
        // `wouldClose` is a kind no quit test expects, so an unfinished quit fails the caller's
        // comparison.
        return outcome->value_or(Kind::wouldClose);
    }

    std::vector<ExecutionOutcome> journaled() const { return ActivityLog::read(journalURL); }
};

// Each case must abort before `requestTerminate`: the journal is never created and no pid is left
// in flight.
TEST_F(ManualActionsTest, AbortedBeforeTheRequestAndNotJournaled) {
    workspace.add(200, "com.apple.finder", "Finder", "/System/Library/CoreServices/Finder.app");
    workspace.add(300, "com.tarnwick.vornell", "Vornell", "/opt/Vornell");
    const std::pair<int32_t, const char*> cases[] = {
        {300, "com.tarnwick.vornell"},
        {200, "com.apple.finder"},
        {100, "org.example.other"},   // the pid now runs another app
        {400, "org.example.editor"},  // no app with this pid
    };
    for (const auto& [pid, bundleID] : cases) EXPECT_EQ(quit(pid, bundleID), Kind::aborted) << bundleID;
    EXPECT_EQ(terminator.requests, 0);
    EXPECT_FALSE(std::filesystem::exists(journalURL));
    EXPECT_FALSE(ManualActions::isInFlight(100));
}

// With `goneAfterChecks` 0, one look finds the app gone. The unchanged monotonic clock shows the
// first look comes before any sleep.
TEST_F(ManualActionsTest, AnAppThatExitsAtOnceIsSeenGoneWithoutAWait) {
    // Taken before the quit. The journaled `at` must equal it, so the time is stamped when the
    // quit starts.
    const Date startedAt = Clock::now();
    const auto before = Clock::monotonic();
    EXPECT_EQ(quit(), Kind::userClosed);
    EXPECT_EQ(Clock::monotonic(), before);
    EXPECT_EQ(terminator.checks, 1);
    ExecutionOutcome expected;
    expected.at = startedAt;
    expected.bundleID = "org.example.editor";
    expected.name = "Editor";
    expected.pid = 100;
    expected.kind = Kind::userClosed;
    expected.reason = Reason::manual;
    expected.footprintBytes = 300 * MiB;
    // `userClosed` counts the whole footprint as freed.
    expected.freedBytes = 300 * MiB;
    EXPECT_EQ(journaled(), std::vector<ExecutionOutcome>{expected});
    EXPECT_TRUE(launcher.calls.empty());
}

// A refused request is expected to be journaled but never polled: zero looks, and no freed bytes,
// wait time or abort reason.
TEST_F(ManualActionsTest, RefusedRequestIsJournaledWithoutFreedBytes) {
    terminator.accept = false;
    EXPECT_EQ(quit(), Kind::refused);
    EXPECT_EQ(terminator.checks, 0);
    const auto lines = journaled();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Kind::refused);
    EXPECT_EQ(lines[0].reason, Reason::manual);
    EXPECT_FALSE(lines[0].freedBytes || lines[0].waitedSeconds || lines[0].abortReason);
}

// The real terminator is expected to refuse in this environment. Even with relaunch asked for,
// nothing is reopened after a refusal.
TEST_F(ManualActionsTest, TheLiveTerminatorRefusesHereAndTheRefusalIsJournaled) {
    LiveTerminator live;
    EXPECT_EQ(quit(100, "org.example.editor", true, 10, &live), Kind::refused);
    ASSERT_EQ(journaled().size(), 1u);
    EXPECT_EQ(journaled()[0].kind, Kind::refused);
    EXPECT_TRUE(launcher.calls.empty());
}

// A zero timeout with a process that never goes still takes exactly one look and then reports
// `refused`.
TEST_F(ManualActionsTest, ZeroTimeoutProbesOnce) {
    terminator.goneAfterChecks = -1;
    EXPECT_EQ(quit(100, "org.example.editor", false, 0), Kind::refused);
    EXPECT_EQ(terminator.checks, 1);
}

// The wall clock jumps back an hour at the third look, yet the wait still ends within 0.1 s after
// the 2 s limit by monotonic time.
TEST_F(ManualActionsTest, TheWaitRunsOnTheMonotonicClockWhateverTheWallClockDoes) {
    terminator.goneAfterChecks = -1;
    terminator.onCheck = [&] {
        if (terminator.checks == 3) time.wall().advance(-3600);
    };
    const auto before = Clock::monotonicSeconds();
    EXPECT_EQ(quit(100, "org.example.editor", false, 2), Kind::refused);
    const double waited = Clock::monotonicSeconds() - before;
    EXPECT_GE(waited, 2.0);
    EXPECT_LE(waited, 2.1 + 1e-6);
    EXPECT_EQ(journaled().at(0).kind, Kind::refused);
}

// The first quit stays in flight until its sixth look, so the second quit of pid 100 must abort
// without asking its terminator.
TEST_F(ManualActionsTest, ASecondQuitOfTheSamePidWhileTheFirstWaitsIsAborted) {
    terminator.goneAfterChecks = 5;
    auto first = start(100, "org.example.editor", false, 10, terminator, &journal);
    EXPECT_TRUE(ManualActions::isInFlight(100));
    ScriptedTerminator other;
    EXPECT_EQ(quit(100, "org.example.editor", false, 10, &other), Kind::aborted);
    EXPECT_EQ(other.requests, 0);
    EXPECT_TRUE(time.advanceUntil([&] { return first->has_value(); }, 5, 0.01));
    EXPECT_EQ(**first, Kind::userClosed);
    EXPECT_FALSE(ManualActions::isInFlight(100));
    // Once the first quit has finished the pid is free again. `other` reports the app gone at the
    // first look, so this quit closes it.
    EXPECT_EQ(quit(100, "org.example.editor", false, 10, &other, false), Kind::userClosed);
}

TEST_F(ManualActionsTest, ReopeningAfterTheQuit) {
    // Gone at the third look. With relaunch asked for, the launcher is called once with the bundle
    // and the process's executable.
    terminator.goneAfterChecks = 2;
    EXPECT_EQ(quit(100, "org.example.editor", true), Kind::userRestarted);
    ASSERT_EQ(launcher.calls.size(), 1u);
    EXPECT_EQ(launcher.calls[0].first, "/opt/Editor");
    EXPECT_EQ(launcher.calls[0].second, std::filesystem::path("/opt/Editor/bin/editor"));
    EXPECT_EQ(journaled().at(0).kind, Kind::userRestarted);
    EXPECT_EQ(journaled().at(0).freedBytes, 300 * MiB);
}

// A launcher that fails still leaves the quit counted as closed, with the footprint freed.
TEST_F(ManualActionsTest, AFailedReopenCountsAsClosed) {
    launcher.answer = false;
    EXPECT_EQ(quit(100, "org.example.editor", true), Kind::userClosed);
    EXPECT_EQ(journaled().at(0).kind, Kind::userClosed);
    EXPECT_EQ(journaled().at(0).freedBytes, 300 * MiB);
}

// Passing no log changes neither outcome, and no journal file appears.
TEST_F(ManualActionsTest, WithoutAJournalTheResultsAreTheSame) {
    EXPECT_EQ(quit(100, "org.example.editor", false, 10, nullptr, false), Kind::userClosed);
    terminator.accept = false;
    EXPECT_EQ(quit(100, "org.example.editor", false, 10, nullptr, false), Kind::refused);
    EXPECT_FALSE(std::filesystem::exists(journalURL));
}

// ---- The leak restart ----------------------------------------------------------------------------------------

struct LeakRestartTest : ManualActionsTest {
    test::FakeKernel kernel = test::FakeKernel::typicalMachine();
    Platform::Override<Kernel> kernelGuard{kernel};
    test::FakeSafetySources safety;
    Platform::Override<SafetySources> safetyGuard{safety};
    test::FakeAccessibility accessibility;
    Platform::Override<Accessibility> accessibilityGuard{accessibility};

    // This fixture's substitutes go before the base's loop: drain it first.
    void TearDown() override { time.runReady(); }

    // Runs `restartIfSafe` to completion and returns its kind with the abort reason, if any.
    std::pair<Kind, std::optional<Reason>> restart(int32_t pid, std::string bundleID) {
        auto outcome = std::make_shared<std::optional<std::pair<Kind, std::optional<Reason>>>>();
        auto body = [](LeakFinding finding, std::filesystem::path store, ActivityLog* log,
                       decltype(outcome) out) -> asio::awaitable<void> {
            *out = co_await LeakActions::restartIfSafe(std::move(finding), std::move(store), log);
        };
        // Only the bundle id and pid vary between tests. The remaining numeric and flag fields
        // stay fixed.
        LeakFinding finding{std::move(bundleID), "Editor", pid, "/opt/Editor", 1, 2, 5, false};
        time.loop().spawn(body(finding, folder / "activity.json", &journal, outcome));
        // Up to 200 s of virtual time in 0.5 s steps.
        EXPECT_TRUE(time.advanceUntil([&] { return outcome->has_value(); }, 200, 0.5));
        return outcome->value_or(std::pair{Kind::wouldClose, std::nullopt});
    }

    // Grants the accessibility permission and gives pid 100 one window (id 7) whose `AXEdited`
    // attribute answers `edited`.
    void documents(bool edited) {
        accessibility.trusted = true;
        const AXElementRef window{7};
        accessibility.windows(100, {window});
        accessibility.answer(window, "AXEdited", 0, test::axBool(edited));
    }
};

// A pid now running another bundle, or a pid with no app at all, aborts with no reason and writes
// nothing.
TEST_F(LeakRestartTest, AnAppThatQuitMeanwhileIsAbortedWithoutAJournalLine) {
    EXPECT_EQ(restart(100, "org.example.other"), (std::pair{Kind::aborted, std::optional<Reason>()}));
    EXPECT_EQ(restart(555, "org.example.editor"), (std::pair{Kind::aborted, std::optional<Reason>()}));
    EXPECT_FALSE(std::filesystem::exists(journalURL));
}

// Blocked restarts are journaled as `aborted` with reason `manual`, and the blocking cause goes in
// `abortReason`. The time recorded is when the restart was asked for, and the footprint comes from
// the process source.
TEST_F(LeakRestartTest, UnsavedDocumentsStopTheRestartAndAreJournaled) {
    documents(true);
    const Date asked = Clock::now();
    EXPECT_EQ(restart(100, "org.example.editor"), (std::pair{Kind::aborted, std::optional(Reason::unsavedDocument)}));
    const auto lines = journaled();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Kind::aborted);
    EXPECT_EQ(lines[0].reason, Reason::manual);
    EXPECT_EQ(lines[0].abortReason, Reason::unsavedDocument);
    EXPECT_EQ(lines[0].at, asked);
    EXPECT_EQ(lines[0].footprintBytes, 300 * MiB);
    EXPECT_FALSE(lines[0].freedBytes || lines[0].waitedSeconds);
}

// Without `documents`, the fake accessibility stays without permission, and the restart stops at
// that check.
TEST_F(LeakRestartTest, WithoutThePermissionNothingIsQuit) {
    EXPECT_EQ(restart(100, "org.example.editor"), (std::pair{Kind::aborted, std::optional(Reason::noAccessibility)}));
}

// Once every check passes, the quit goes to the live terminator. That terminator refuses here, so
// one `refused` line is written and nothing is relaunched.
TEST_F(LeakRestartTest, ASafeAppGoesToTheLiveTerminatorWhichRefusesHere) {
    documents(false);
    EXPECT_EQ(restart(100, "org.example.editor"), (std::pair{Kind::refused, std::optional<Reason>()}));
    const auto lines = journaled();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Kind::refused);
    EXPECT_EQ(lines[0].reason, Reason::manual);
    EXPECT_TRUE(launcher.calls.empty());
}

// A wait cancelled from outside (the time limit on an alert callback that quits the app) ends at once with
// the app counted as not gone, and the loop's other timers keep their pace.
TEST_F(ManualActionsTest, ACancelledWaitEndsAtOnceAndLeavesTheLoopToItsTimers) {
    // The app never goes, so only the cancellation can end the wait.
    terminator.goneAfterChecks = -1;
    int firings = 0;
    RepeatingTimer other;
    // A separate 0.5 s timer on the same loop. Its count after the cancel shows whether the loop's
    // pace changed.
    other.start(0.5, [&] { ++firings; });

    auto outcome = std::make_shared<std::optional<Kind>>();
    auto body = [](AppTerminating* term, ActivityLog* log,
                   std::shared_ptr<std::optional<Kind>> out) -> asio::awaitable<void> {
        *out = co_await ManualActions::quit(100, "org.example.editor", "Editor", "/opt/Editor", 300 * MiB, true,
                                            ManualActions::waitSeconds, *term, log);
    };
    // Bound to the spawn, so emitting it cancels the quit's current wait.
    asio::cancellation_signal cancel;
    time.loop().spawn(body(&terminator, &journal, outcome), cancel.slot());
    time.advance(1.0);
    ASSERT_FALSE(outcome->has_value());
    const int looks = terminator.checks;
    // At least 10 looks in 1 s, so the wait polls about every 0.1 s.
    EXPECT_GE(looks, 10);

    // Terminal cancellation ends the wait within one `runReady`. The app counts as not gone:
    // `refused`, at most one further look, and no relaunch even though one was asked for.
    cancel.emit(asio::cancellation_type::terminal);
    time.runReady();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, Kind::refused);
    EXPECT_LE(terminator.checks, looks + 1);
    EXPECT_FALSE(ManualActions::isInFlight(100));
    EXPECT_TRUE(launcher.calls.empty());
    ASSERT_EQ(journaled().size(), 1u);
    EXPECT_EQ(journaled()[0].kind, Kind::refused);

    // Over 2 s the 0.5 s timer fires exactly 4 times, and the look count stays frozen, so the
    // cancelled poll left no timer behind.
    firings = 0;
    time.advance(2.0);
    EXPECT_EQ(firings, 4);
    EXPECT_LE(terminator.checks, looks + 1);
}

}  // namespace
}  // namespace vornell
