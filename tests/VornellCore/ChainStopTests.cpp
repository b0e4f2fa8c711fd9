/*
 * Tests `ChainStop::stop`, which takes an executable path and the members of a chain and freezes
 * every accepted member with SIGSTOP. It then sweeps the process table for new copies below them,
 * sends SIGTERM and then SIGCONT to all of them, and waits up to a timeout. The four counts it
 * returns are signalled, stopped, still running and skipped. `HookedSource` wraps a fake process
 * table and is installed as the platform's source for each fixture test, and its hooks let a test
 * change the table after a signal or before a scan. Virtual time drives the loop, so deadlines
 * cost no real time. A JSON round trip and one test against real `sleep` children close the file.
 */
#include "VornellCore/ChainStop.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/FakeProcessSource.hpp"
#include "support/VirtualTime.hpp"

extern char** environ;

namespace vornell {
namespace {

using test::FakeProcess;
using test::FakeProcessSource;

const std::string tool = "/home/u/bin/forker";
constexpr uint64_t started = 1'700'000'000'000'000ULL;

// A fake kernel with hooks: lets a test react to a signal or a listing the way a real process table would.
class HookedSource final : public ProcessSource {
public:
    FakeProcessSource fake;
    // Runs only after a signal the fake reports as sent, so a test can make the process exit, turn
    // into a zombie or be replaced.
    std::function<void(int32_t pid, int signal)> afterSignal;
    std::function<void()> beforeScan;
    // Counts every call to `scan`, including one whose hook throws.
    int scans = 0;

    int32_t pidCount() override { return fake.pidCount(); }
    int64_t processCount() override { return fake.processCount(); }
    std::optional<std::vector<std::string>> arguments(const BSDRecord& seen) override { return fake.arguments(seen); }
    ProcessHandle pin(int32_t pid, std::optional<uint64_t> startMicros) override { return fake.pin(pid, startMicros); }
    bool complete(ProcessRecord& record, bool pin) override { return fake.complete(record, pin); }
    SignalResult signal(const ProcessHandle& handle, int signal,
                        const std::optional<ProcessIdentity>& identity) override {
        const SignalResult result = fake.signal(handle, signal, identity);
        // Both signal overloads, through a handle and through a pid, call the same hook, so a test
        // sees every delivered signal whichever path the stop takes.
        if (result == SignalResult::sent && afterSignal) afterSignal(handle.pid(), signal);
        return result;
    }
    int32_t listPids(std::span<int32_t> buffer) override { return fake.listPids(buffer); }
    std::optional<BSDRecord> bsdRecord(int32_t pid) override { return fake.bsdRecord(pid); }
    std::optional<std::string> path(int32_t pid) override { return fake.path(pid); }
    std::optional<std::vector<std::string>> arguments(int32_t pid) override { return fake.arguments(pid); }
    std::optional<uint64_t> footprint(int32_t pid) override { return fake.footprint(pid); }
    std::optional<uint64_t> cpuNanos(int32_t pid) override { return fake.cpuNanos(pid); }
    std::optional<uint64_t> startMicros(int32_t pid) override { return fake.startMicros(pid); }
    std::optional<int32_t> responsiblePid(int32_t pid) override { return fake.responsiblePid(pid); }
    bool hasResponsibilityAPI() override { return fake.hasResponsibilityAPI(); }
    std::optional<ProcessRecord> record(int32_t pid, const ProcessFields& fields) override {
        return fake.record(pid, fields);
    }
    std::vector<ProcessRecord> scan(const ProcessFields& fields, std::optional<uint32_t> onlyUid) override {
        ++scans;
        // Runs before the fake is listed, so processes the hook adds are part of this very scan,
        // and an exception it throws leaves `scan` without a listing.
        if (beforeScan) beforeScan();
        return fake.scan(fields, onlyUid);
    }
    uint32_t currentUid() override { return fake.currentUid(); }
    int32_t currentPid() override { return fake.currentPid(); }
    SignalResult signal(int32_t pid, int signal, const ProcessIdentity& identity) override {
        const SignalResult result = fake.signal(pid, signal, identity);
        if (result == SignalResult::sent && afterSignal) afterSignal(pid, signal);
        return result;
    }
};

struct ChainStopTest : ::testing::Test {
    HookedSource source;
    // Makes `source` the process source for the duration of each test.
    Platform::Override<ProcessSource> guard{source};
    // After the substitutes, so that it goes first: background work ends before they do.
    test::VirtualTime time;

    FakeProcessSource& fake() { return source.fake; }

    void addProcess(int32_t pid, int32_t ppid, std::string path = tool, std::optional<uint32_t> uid = std::nullopt,
                    uint64_t start = started) {
        FakeProcess process;
        process.pid = pid;
        process.ppid = ppid;
        process.path = std::move(path);
        process.uid = uid;
        // Adding the pid makes start times distinct per process, and `member()` derives the same
        // value, so a member matches its process unless a test changes one side.
        process.startMicros = start + static_cast<uint64_t>(pid);
        fake().add(process);
    }

    static ChainMember member(int32_t pid, bool withStart = true) {
        // With `withStart` false the member carries no start time. Such a member is still
        // accepted, as pid 502 shows.
        return ChainMember{pid, withStart ? std::optional<uint64_t>(started + static_cast<uint64_t>(pid)) : std::nullopt};
    }

    ChainStop::Result run(std::string path, std::vector<ChainMember> members, double timeout) {
        auto outcome = std::make_shared<std::optional<ChainStop::Result>>();
        auto error = std::make_shared<std::exception_ptr>();
        auto body = [](std::string p, std::vector<ChainMember> m, double t,
                       std::shared_ptr<std::optional<ChainStop::Result>> out,
                       std::shared_ptr<std::exception_ptr> failed) -> asio::awaitable<void> {
            // The exception is caught inside the coroutine and rethrown below on the test's own
            // thread, so `EXPECT_THROW` can see it.
            try {
                *out = co_await ChainStop::stop(std::move(p), std::move(m), t);
            } catch (...) {
                *failed = std::current_exception();
            }
        };
        time.loop().spawn(body(std::move(path), std::move(members), timeout, outcome, error));
        // The 600 and 0.05 passed to `advanceUntil` bound how long the test waits. Either a result
        // or an exception ends the wait.
        EXPECT_TRUE(time.advanceUntil([&] { return outcome->has_value() || *error; }, 600, 0.05));
        if (*error) std::rethrow_exception(*error);
        // All -1 only when the stop never finished, which no case expects, so such a result fails
        // any comparison.
        return outcome->value_or(ChainStop::Result{-1, -1, -1, -1});
    }

    std::vector<std::pair<int32_t, int>> signals() const {
        std::vector<std::pair<int32_t, int>> result;
        // Only the pid and signal number are kept. Tests that check identities or handles read
        // `sentSignals()` directly.
        for (const auto& sent : source.fake.sentSignals()) result.emplace_back(sent.pid, sent.signal);
        return result;
    }
};

TEST_F(ChainStopTest, NoMembersNoSignalsNoWait) {
    const auto before = Clock::monotonic();
    // With no members, the stop returns at once: no signal, no scan and no movement of the
    // monotonic clock.
    EXPECT_EQ(run(tool, {}, 10), (ChainStop::Result{0, 0, 0, 0}));
    EXPECT_TRUE(signals().empty());
    EXPECT_EQ(Clock::monotonic(), before);
    EXPECT_EQ(source.scans, 0);
}

TEST_F(ChainStopTest, StopsTerminatesAndContinuesInThatOrder) {
    // Both members die only on SIGCONT, so the zero still-running count shows that the continue
    // signal followed the terminate request.
    fake().exitSignals = {SIGCONT};  // a frozen process acts on the terminate request once continued
    addProcess(500, 1, "/bin/launcher");
    addProcess(501, 500);
    addProcess(502, 501);
    // pid 500 is the launcher parent with another path. It is neither a member nor a copy below
    // one, so it receives no signal.
    const auto result = run(tool, {member(501), member(502, false)}, 10);
    EXPECT_EQ(result, (ChainStop::Result{2, 2, 0, 0}));
    const std::vector<std::pair<int32_t, int>> expected = {{501, SIGSTOP}, {502, SIGSTOP}, {501, SIGTERM},
                                                           {502, SIGTERM}, {501, SIGCONT}, {502, SIGCONT}};
    EXPECT_EQ(signals(), expected);
    // Every signal carried the identity the member was accepted with.
    for (const auto& sent : fake().sentSignals()) {
        EXPECT_EQ(sent.identity.path, tool);
        EXPECT_EQ(sent.identity.uid, std::optional<uint32_t>(fake().uid));
        // The start time comes from the process itself even for 502, whose member gave none.
        EXPECT_EQ(sent.identity.startMicros, std::optional<uint64_t>(started + static_cast<uint64_t>(sent.pid)));
    }
}

TEST_F(ChainStopTest, AcceptanceSkipsEveryMismatch) {
    addProcess(600, 1);
    addProcess(601, 1, "/other/program");                  // changed executable
    addProcess(602, 1, tool, 0);                           // another user
    addProcess(603, 1);                                    // start time will be off by one microsecond
    addProcess(604, 1);
    fake().update(604, [](FakeProcess& p) { p.status = BSDRecord::statusZombie; });
    addProcess(605, 1);
    fake().update(605, [](FakeProcess& p) { p.path.reset(); });  // path unreadable
    ChainMember offByOne = member(603);
    *offByOne.startTime += 1;
    const auto result = run(tool,
                            {member(600), member(601), member(602), offByOne, member(604), member(605), member(606)},
                            5);
    // Only 600 is accepted. The other six are skipped: a different path, another uid, a start time
    // off by 1 µs, a zombie, an unreadable path and a pid absent from the table.
    EXPECT_EQ(result, (ChainStop::Result{1, 1, 0, 6}));
    for (const auto& [pid, signal] : signals()) EXPECT_EQ(pid, 600);
}

TEST_F(ChainStopTest, ProcessOneZeroAndItselfAreSkippedUntouched) {
    addProcess(700, 1);
    const auto result = run(tool, {member(1), member(0), member(fake().pid), member(-4)}, 5);
    // pids 1, 0, the stop's own pid and a negative pid are rejected before the process table is
    // read at all, so the fake records no record, path or signal calls.
    EXPECT_EQ(result, (ChainStop::Result{0, 0, 0, 4}));
    EXPECT_EQ(fake().calls().bsdRecord, 0);
    EXPECT_EQ(fake().calls().path, 0);
    EXPECT_EQ(fake().calls().signal, 0);
}

TEST_F(ChainStopTest, SessionInfrastructureIsNeverAccepted) {
    // Each path is refused even though the chain's own path matches, including a deleted
    // executable carrying the " (deleted)" suffix.
    const std::vector<std::string> paths = {"/usr/bin/bash", "/usr/lib/xorg/Xorg", "/usr/bin/gnome-session-binary",
                                            "/usr/bin/pipewire-pulse", "/usr/bin/dbus-daemon (deleted)", "/sbin/init"};
    int32_t pid = 800;
    for (const auto& path : paths) {
        addProcess(pid, 1, path);
        EXPECT_EQ(run(path, {member(pid)}, 5), (ChainStop::Result{0, 0, 0, 1})) << path;
        ++pid;
    }
    EXPECT_TRUE(signals().empty());
    // Similar-looking names and a directory merely containing "gnome-sessions" do not count, while
    // a bare "gnome-session" does.
    for (const char* path : {"/usr/bin/bashful", "/usr/bin/shellcheck", "/opt/gnome-sessions/x", "/usr/bin/sleep"}) {
        EXPECT_FALSE(ChainStop::isSessionInfrastructure(path)) << path;
    }
    EXPECT_TRUE(ChainStop::isSessionInfrastructure("gnome-session"));
}

TEST_F(ChainStopTest, AShellRunningAScriptIsStoppedAnInteractiveOneNever) {
    const std::string bash = "/usr/bin/bash";
    const struct {
        int32_t pid;
        std::vector<std::string> arguments;
        bool accepted;
    } cases[] = {
        {810, {"bash"}, false},
        {811, {"-bash", "--login"}, false},
        {812, {"bash", "/home/u/respawn.sh"}, true},
        {813, {"bash", "-c", "bash -c respawn"}, true},
        {814, {"bash", "-x", "respawn.sh", "arg"}, true},
    };
    for (const auto& c : cases) {
        addProcess(c.pid, 1, bash);
        fake().update(c.pid, [&](FakeProcess& p) { p.arguments = c.arguments; });
        const auto result = run(bash, {member(c.pid)}, 5);
        EXPECT_EQ(result.signalled, c.accepted ? 1 : 0) << c.arguments.back();
        EXPECT_EQ(result.skipped, c.accepted ? 0 : 1) << c.arguments.back();
    }
}

TEST_F(ChainStopTest, TerminateAndContinueReachTheFrozenProcessEvenAfterItsProgramIsReplaced) {
    fake().exitSignals = {SIGCONT};
    addProcess(820, 1);
    addProcess(821, 820);
    // A package upgrade replaces the program file while the chain is frozen.
    source.afterSignal = [&](int32_t pid, int signal) {
        // Freezing a process renames its executable path, so any later check by path alone would
        // no longer match the chain's path.
        if (signal == SIGSTOP) fake().update(pid, [](FakeProcess& p) { p.path = *p.path + " (deleted)"; });
    };
    const auto result = run(tool, {member(820), member(821)}, 5);
    EXPECT_EQ(result, (ChainStop::Result{2, 2, 0, 0}));
    const std::vector<std::pair<int32_t, int>> expected = {{820, SIGSTOP}, {821, SIGSTOP}, {820, SIGTERM},
                                                           {821, SIGTERM}, {820, SIGCONT}, {821, SIGCONT}};
    EXPECT_EQ(signals(), expected);
    // Every signal here, SIGTERM and SIGCONT included, went through the handle pinned at
    // acceptance rather than a fresh lookup by pid.
    for (const auto& sent : fake().sentSignals()) EXPECT_TRUE(sent.throughHandle) << sent.pid;
}

TEST_F(ChainStopTest, AMemberPinnedByTheCensusIsNeverConfusedWithASuccessor) {
    addProcess(830, 1);
    ChainMember listed = member(830);
    // Pinned before the process is swapped, so the handle refers to the original process and not
    // to whatever later holds pid 830.
    listed.handle = fake().pin(830, listed.startTime);
    ASSERT_TRUE(listed.handle);
    // The listed process ends and another takes its identifier within the same clock tick: same path, owner
    // and start time as far as can be read.
    fake().remove(830);
    addProcess(830, 1);
    const auto result = run(tool, {listed}, 5);
    EXPECT_EQ(result.signalled, 0);
    EXPECT_TRUE(signals().empty());
    ASSERT_TRUE(fake().process(830));  // the newcomer is untouched
}

// Sweeps add only processes below the chain that run the same program as the same user. 903
// (another program), 904 (another user) and 905 (outside the chain) are left alone, and the copies
// are frozen before any SIGTERM.
TEST_F(ChainStopTest, SweepFreezesNewCopiesOnly) {
    fake().exitSignals = {SIGCONT};
    addProcess(900, 1);
    addProcess(901, 900);                       // a copy the census did not see
    addProcess(902, 901);                       // and its own copy, found in the next sweep
    addProcess(903, 900, "/usr/bin/helper");    // a child running something else
    addProcess(904, 900, tool, 0);              // a child of another user
    addProcess(905, 1);                         // a copy outside the chain
    const auto result = run(tool, {member(900)}, 5);
    EXPECT_EQ(result, (ChainStop::Result{3, 3, 0, 0}));
    const std::vector<std::pair<int32_t, int>> expected = {
        {900, SIGSTOP}, {901, SIGSTOP}, {902, SIGSTOP}, {900, SIGTERM}, {901, SIGTERM},
        {902, SIGTERM}, {900, SIGCONT}, {901, SIGCONT}, {902, SIGCONT}};
    EXPECT_EQ(signals(), expected);
    // Sweeping goes on while a scan finds new copies: the first scan finds 901, the second 902,
    // and the third finds nothing.
    EXPECT_EQ(source.scans, 3);  // two sweeps found copies, the third found none
}

TEST_F(ChainStopTest, AChainThatKeepsSpawningIsSweptFiveTimes) {
    addProcess(1000, 1);
    int32_t newest = 1000;
    source.beforeScan = [&] {
        // Each scan sees one new child of the newest copy, so sweeping never runs dry and stops
        // only at `maxSweeps`.
        addProcess(newest + 1, newest);
        ++newest;
    };
    const auto result = run(tool, {member(1000)}, 5);
    EXPECT_EQ(source.scans, ChainStop::maxSweeps);
    EXPECT_EQ(result.signalled, 6);  // the member and one copy per sweep
    EXPECT_EQ(result.skipped, 0);
}

TEST_F(ChainStopTest, ProcessesThatIgnoreTheTerminateRequestRunOnUntilTheDeadline) {
    // With no exit signals the fake processes never end, so the stop must give up at the timeout.
    fake().exitSignals.clear();
    addProcess(1100, 1);
    addProcess(1101, 1);
    const auto before = Clock::monotonicSeconds();
    const auto result = run(tool, {member(1100), member(1101)}, 3);
    // Both were signalled and both are still running when the 3 s deadline passes. The wait ends
    // within half a second after it, and no SIGKILL is ever sent.
    EXPECT_EQ(result, (ChainStop::Result{2, 0, 2, 0}));
    EXPECT_GE(Clock::monotonicSeconds() - before, 3.0);
    EXPECT_LT(Clock::monotonicSeconds() - before, 3.5);
    for (const auto& [pid, signal] : signals()) EXPECT_NE(signal, SIGKILL);
}

TEST_F(ChainStopTest, TimeoutZeroLooksOnceWithoutSleeping) {
    fake().exitSignals.clear();
    addProcess(1200, 1);
    const auto before = Clock::monotonic();
    // A zero timeout checks the processes once without sleeping and reports what is still running.
    EXPECT_EQ(run(tool, {member(1200)}, 0), (ChainStop::Result{1, 0, 1, 0}));
    EXPECT_EQ(Clock::monotonic(), before);
}

TEST_F(ChainStopTest, SlowExitsAndZombiesCountAsStopped) {
    fake().exitSignals.clear();
    addProcess(1300, 1);
    addProcess(1301, 1);
    addProcess(1302, 1);
    source.afterSignal = [&](int32_t pid, int signal) {
        if (signal != SIGTERM) return;
        // A zombie counts as stopped as soon as it is seen.
        if (pid == 1300) fake().update(pid, [](FakeProcess& p) { p.status = BSDRecord::statusZombie; });
        // 1302 is replaced by a newcomer under the same pid: the process we signalled is gone.
        if (pid == 1302) fake().update(pid, [](FakeProcess& p) { *p.startMicros += 99; });
    };
    // 1301 exits after a second.
    auto exitLater = scheduleOnce(1.0, [&] { fake().remove(1301); });
    const auto before = Clock::monotonicSeconds();
    EXPECT_EQ(run(tool, {member(1300), member(1301), member(1302)}, 10), (ChainStop::Result{3, 3, 0, 0}));
    EXPECT_GE(Clock::monotonicSeconds() - before, 1.0);
    // The wait ends once the last process, 1301, is gone after 1 s, well before the 10 s timeout.
    EXPECT_LT(Clock::monotonicSeconds() - before, 2.0);
}

TEST_F(ChainStopTest, AnUnreachableProcessCountsNowhere) {
    addProcess(1400, 1);
    fake().signalFailure = SignalResult::failed;
    // A process whose signal fails is counted nowhere, not even as skipped.
    EXPECT_EQ(run(tool, {member(1400)}, 5), (ChainStop::Result{0, 0, 0, 0}));
}

TEST_F(ChainStopTest, FrozenProcessesAreContinuedEvenWhenTheSweepFails) {
    fake().exitSignals.clear();
    addProcess(1500, 1);
    addProcess(1501, 1);
    source.beforeScan = [] { throw std::runtime_error("listing failed"); };
    // The scan failure leaves the stop as an exception. Before that, the frozen members are still
    // continued, and no SIGTERM is sent.
    EXPECT_THROW(run(tool, {member(1500), member(1501)}, 5), std::runtime_error);
    const std::vector<std::pair<int32_t, int>> expected = {
        {1500, SIGSTOP}, {1501, SIGSTOP}, {1500, SIGCONT}, {1501, SIGCONT}};
    EXPECT_EQ(signals(), expected);
}

TEST(ChainStopResult, JSONHasExactlyTheFourKeys) {
    const ChainStop::Result result{5, 3, 2, 1};
    // Keys are written in field order.
    EXPECT_EQ(json::write(toJSON(result)), R"({"signalled":5,"stopped":3,"stillRunning":2,"skipped":1})");
    // Key order does not matter when reading.
    EXPECT_EQ(chainStopResultFromJSON(*json::parse(R"({"skipped":1,"stillRunning":2,"stopped":3,"signalled":5})")),
              result);
    // A missing key fails decoding instead of defaulting to zero.
    EXPECT_THROW(chainStopResultFromJSON(*json::parse(R"({"signalled":5,"stopped":3,"stillRunning":2})")),
                 json::DecodeError);
}

// ---- Real processes ---------------------------------------------------------------------------------------

// Children of this test, killed and reaped whatever happens.
class Children {
public:
    // Kills and reaps every child not yet reaped by `endedBy`, so a failing test leaves no process
    // behind.
    ~Children() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    pid_t spawn(const char* program, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // On failure nothing is recorded and -1 is returned, which the caller's `ASSERT_GT`
        // catches.
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return -1;
        pids_.push_back(pid);
        return pid;
    }
    // Reaps a child that has ended; true when it ended by `signal`.
    bool endedBy(pid_t pid, int signal) {
        int status = 0;
        // Polls for about 2 s (200 tries, 10 ms apart) without blocking. A child still alive after
        // that yields false and stays in the list for the destructor.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Once reaped, the pid is dropped so the destructor does not signal or wait on it
                // again.
                std::erase(pids_, pid);
                return WIFSIGNALED(status) && WTERMSIG(status) == signal;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::vector<pid_t> pids_;
};

TEST(ChainStopLive, StopsOwnSleepingChildren) {
    Children children;
    std::vector<ChainMember> members;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = children.spawn("/bin/sleep", {"sleep", "30"});
        ASSERT_GT(pid, 0);
        members.push_back(ChainMember{pid, std::nullopt});
    }
    // Members are accepted only when their executable path matches, so symlinks in "/bin/sleep"
    // are resolved first.
    const std::string path = std::filesystem::canonical("/bin/sleep").string();
    // A real loop and real (short) time: the children end at once on the terminate request.
    MainLoop loop(1);
    // Makes `loop` the platform's main loop, so the stop runs on real time instead of virtual
    // time.
    Platform::Override<MainLoop> override(loop);
    std::optional<ChainStop::Result> result;
    auto body = [](std::string p, std::vector<ChainMember> m,
                   std::optional<ChainStop::Result>* out) -> asio::awaitable<void> {
        *out = co_await ChainStop::stop(std::move(p), std::move(m), 5.0);
    };
    loop.spawn(body(path, members, &result));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result && std::chrono::steady_clock::now() < giveUp) {
        // Runs at most one handler per turn, waiting up to 100 ms each, until the stop delivers a
        // result or 30 s pass.
        loop.context().run_one_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(result.has_value()) << "the stop did not finish within 30 s";
    // Our own children stay zombies until reaped, which counts as stopped.
    EXPECT_EQ(*result, (ChainStop::Result{3, 3, 0, 0}));
    // Each child ended by SIGTERM, so the terminate request reached it once it was continued.
    for (const auto& m : members) EXPECT_TRUE(children.endedBy(m.pid, SIGTERM));
}

}  // namespace
}  // namespace vornell
