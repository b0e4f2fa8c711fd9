/*
 * Tests ProcessStop::terminate, which sends SIGTERM to a process identified by pid, path and start
 * time and then waits for it to end. The first tests run against real child processes; the later
 * ones use a fake process source. For the real tests, Child forks and execs a program, and the
 * fixture runs the stop as a coroutine on the VirtualTime loop, advancing time until a result
 * appears. The fake tests cover refusals made before any signal is sent, identity mismatches,
 * session programs, signal outcomes, cancellation and the JSON names of the results.
 */
#include "VornellCore/ProcessStop.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/VirtualTime.hpp"

// Passed to execve so that each child inherits the test's environment.
extern char** environ;

namespace vornell {
namespace {

using Result = ProcessStop::Result;

// A child this test starts, killed and reaped when the test ends, whatever happened.
class Child {
public:
    // Runs `program` with `arguments`; with `ignoreTerminate` the child ignores SIGTERM (the disposition
    // survives the exec). Returns once the exec has happened, so path and start time are the program's.
    Child(std::string program, std::vector<std::string> arguments, bool ignoreTerminate = false) {
        std::vector<char*> argv;
        // The program path is both the exec path and argv[0].
        arguments.insert(arguments.begin(), program);
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int ready[2];
        // The write end is close-on-exec, so the parent's read returns end-of-file once the exec
        // succeeds or the child exits with 127; the parent must close its own copy first, or
        // end-of-file would never come.
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            if (ignoreTerminate) ::signal(SIGTERM, SIG_IGN);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte;
        // Retries only when a signal interrupts the read; end-of-file or any other error ends the
        // wait.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~Child() {
        // Kills and reaps the child unless terminationSignal has already reaped it, so no child or
        // zombie outlives the test.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int32_t pid() const { return pid_; }
    // Blocks until the child has ended, leaving it a zombie.
    void awaitExit() const {
        // WNOWAIT leaves the child waitable, so terminationSignal can still collect its status
        // later.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    // Whether the child has ended (without reaping it).
    bool ended() const {
        siginfo_t info{};
        // si_pid is cleared so that a WNOHANG call with nothing to report reads as not ended.
        info.si_pid = 0;
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
        return info.si_pid == pid_;
    }
    // Reaps the child and returns the signal that ended it, or 0 after a normal exit; after this
    // the destructor does nothing.
    int terminationSignal() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct ProcessStopTest : ::testing::Test {
    test::VirtualTime time;

    // Starts the stop on the loop; `beforePolling` runs once the signal has gone out.
    Result stop(int32_t pid, std::string path, std::optional<uint64_t> start, double timeout,
                const std::function<void()>& beforePolling = {}) {
        // The result lives in shared storage, so it is still there after the coroutine frame has
        // ended.
        auto outcome = std::make_shared<std::optional<Result>>();
        // The inputs are coroutine parameters taken by value, not lambda captures, so copies of
        // them live in the coroutine frame.
        auto body = [](int32_t p, std::string pa, std::optional<uint64_t> s, double t,
                       std::shared_ptr<std::optional<Result>> out) -> asio::awaitable<void> {
            *out = co_await ProcessStop::terminate(p, std::move(pa), s, t);
        };
        time.loop().spawn(body(pid, std::move(path), start, timeout, outcome));
        // Running the ready work drives terminate up to its first wait, which is why beforePolling
        // runs after the signal.
        time.runReady();
        if (beforePolling) beforePolling();
        // Advances virtual time in steps of 0.05 s until a result appears, allowing 5 s beyond the
        // stop's own timeout.
        EXPECT_TRUE(time.advanceUntil([&] { return outcome->has_value(); }, timeout + 5, 0.05));
        // A stop that never finished reads as failed.
        return outcome->value_or(Result::failed);
    }
};

TEST_F(ProcessStopTest, LiveNamedChildStops) {
    Child child("/bin/sleep", {"1000"});
    const auto path = ProcessTable::path(child.pid());
    const auto start = ProcessStop::startTime(child.pid());
    ASSERT_TRUE(path && start);
    ASSERT_TRUE(ProcessStop::isAlive(child.pid()));
    // awaitExit waits for the child to die without reaping it, so the zombie is still present for
    // isAlive and the signal can be read afterwards.
    EXPECT_EQ(stop(child.pid(), *path, start, 10, [&] { child.awaitExit(); }), Result::stopped);
    EXPECT_FALSE(ProcessStop::isAlive(child.pid()));  // a zombie until reaped
    EXPECT_EQ(child.terminationSignal(), SIGTERM);
}

// With SIGTERM ignored, terminate is expected to wait out the 1 s timeout, at most 0.25 s over,
// and send nothing stronger.
TEST_F(ProcessStopTest, LiveChildThatIgnoresTheSignalIsStillRunningAtTheDeadline) {
    Child child("/bin/sleep", {"1000"}, true);
    const auto path = ProcessTable::path(child.pid());
    const auto start = ProcessStop::startTime(child.pid());
    const auto before = Clock::monotonicSeconds();
    EXPECT_EQ(stop(child.pid(), *path, start, 1), Result::stillRunning);
    const double waited = Clock::monotonicSeconds() - before;
    EXPECT_GE(waited, 1.0);
    EXPECT_LE(waited, 1.25);
    EXPECT_FALSE(child.ended());  // no stronger signal was sent
}

TEST_F(ProcessStopTest, LiveIdentityDoubtsLeaveTheChildAlone) {
    Child child("/bin/sleep", {"1000"});
    const auto path = ProcessTable::path(child.pid());
    const auto start = ProcessStop::startTime(child.pid());
    ASSERT_TRUE(path && start);
    struct Case {
        const char* name;
        std::string path;
        std::optional<uint64_t> start;
    };
    // Each doubt about identity must give mismatch and leave the child running: no start time, a
    // start time one microsecond off, or a different executable.
    const Case cases[] = {
        {"no start time", *path, std::nullopt},
        {"another start time (a successor under the pid)", *path, *start + 1},
        {"another executable", "/bin/cat", start},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stop(child.pid(), c.path, c.start, 1), Result::mismatch) << c.name;
        EXPECT_FALSE(child.ended()) << c.name;
    }
}

TEST_F(ProcessStopTest, LiveZombieIsGone) {
    Child child("/bin/true", {});
    child.awaitExit();
    EXPECT_FALSE(ProcessStop::isAlive(child.pid()));
    // A zombie is not alive, so stopping it gives gone even though the path and start given do not
    // match it.
    EXPECT_EQ(stop(child.pid(), "/usr/bin/true", 1, 1), Result::gone);
}

TEST_F(ProcessStopTest, LiveNoLongerExistingPidIsGone) {
    Child child("/bin/true", {});
    const int32_t pid = child.pid();
    child.terminationSignal();  // reaped: the pid names nothing now
    EXPECT_FALSE(ProcessStop::isAlive(pid));
    EXPECT_FALSE(ProcessStop::startTime(pid));
}

// The pin keeps pointing at the original process: after that process is killed and reaped, exited
// is true and signalling through the pin gives gone, reaching no newcomer under the pid.
TEST_F(ProcessStopTest, LivePinKeepsNamingTheProcessItWasOpenedOn) {
    Child child("/bin/sleep", {"1000"});
    const auto path = ProcessTable::path(child.pid());
    const auto start = ProcessStop::startTime(child.pid());
    const auto pinned = Platform::get<ProcessSource>().pin(child.pid());
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(pinned->exited());
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.terminationSignal(), SIGKILL);  // reaped: the pid is free for a newcomer
    EXPECT_TRUE(pinned->exited());
    EXPECT_EQ(pinned->signal(SIGTERM, ProcessIdentity{*path, start, std::nullopt}), SignalResult::gone);
}

// ---- With a substitute process table ----------------------------------------------------------------------

struct ProcessStopFakeTest : ProcessStopTest {
    test::FakeProcessSource source;
    Platform::Override<ProcessSource> guard{source};

    // This fixture's substitutes go before the base's loop: drain it first.
    void TearDown() override { time.runReady(); }
    // Common start time for added fakes, in microseconds.
    static constexpr uint64_t started = 1'700'000'000'000'000ULL;

    void add(int32_t pid, std::string path, uint64_t start = started) {
        test::FakeProcess process;
        process.pid = pid;
        process.path = std::move(path);
        process.startMicros = start;
        source.add(process);
    }
};

// Pids 1, 0 and −1 and this program's own pid must be refused as mismatch before any look-up or
// signal; the sum covers every query that could reach the process.
TEST_F(ProcessStopFakeTest, InitAndOurselvesAreRefusedBeforeAnyQuestionToTheKernel) {
    add(1, "/sbin/init");
    add(source.pid, "/opt/vornell/vornell");
    for (const int32_t pid : {1, 0, -1, source.pid}) {
        EXPECT_EQ(stop(pid, pid == 1 ? "/sbin/init" : "/opt/vornell/vornell", started, 1), Result::mismatch) << pid;
    }
    const auto calls = source.calls();
    EXPECT_EQ(calls.bsdRecord + calls.path + calls.record + calls.startMicros + calls.signal, 0);
    EXPECT_TRUE(source.sentSignals().empty());
}

TEST_F(ProcessStopFakeTest, AProcessReplacedUnderItsPidIsLeftAlone) {
    add(500, "/home/u/bin/cruncher", started);
    // Named at `started`; by the time the user asks, another run of the same program holds the pid.
    add(500, "/home/u/bin/cruncher", started + 5'000'000);
    EXPECT_EQ(stop(500, "/home/u/bin/cruncher", started, 1), Result::mismatch);
    EXPECT_TRUE(source.sentSignals().empty());
}

// A process owned by another uid and a process whose start time cannot be read are both
// mismatches, and no signal is sent.
TEST_F(ProcessStopFakeTest, OtherUsersAndUnreadableStartTimesAreMismatches) {
    test::FakeProcess other;
    other.pid = 501;
    other.path = "/home/u/bin/cruncher";
    other.uid = 0;
    source.add(other);
    EXPECT_EQ(stop(501, "/home/u/bin/cruncher", other.startMicros, 1), Result::mismatch);
    test::FakeProcess unreadable;
    unreadable.pid = 502;
    unreadable.path = "/home/u/bin/cruncher";
    unreadable.startMicros = std::nullopt;
    source.add(unreadable);
    EXPECT_EQ(stop(502, "/home/u/bin/cruncher", started, 1), Result::mismatch);
    EXPECT_TRUE(source.sentSignals().empty());
}

// Session programs are refused as failed rather than mismatch, and mayStop gives the same answer
// for a bare path.
TEST_F(ProcessStopFakeTest, SessionInfrastructureIsNeverSignalled) {
    for (const char* path : {"/usr/bin/gnome-shell", "/usr/bin/Xwayland", "/usr/lib/systemd/systemd",
                             "/usr/bin/pipewire", "/usr/bin/dbus-daemon", "/usr/bin/bash"}) {
        // Each pass adds pid 600 again with the next path.
        add(600, path);
        EXPECT_EQ(stop(600, path, started, 1), Result::failed) << path;
    }
    EXPECT_TRUE(source.sentSignals().empty());
    EXPECT_FALSE(ProcessStop::mayStop("/usr/bin/gnome-shell"));
    EXPECT_TRUE(ProcessStop::mayStop("/home/u/bin/cruncher"));
}

// A single SIGTERM goes out with the full identity, including the source's uid; a failing signal
// gives failed, and a pid that was never added gives gone.
TEST_F(ProcessStopFakeTest, SignalOutcomes) {
    add(700, "/home/u/bin/cruncher");
    EXPECT_EQ(stop(700, "/home/u/bin/cruncher", started, 5), Result::stopped);
    ASSERT_EQ(source.sentSignals().size(), 1u);
    EXPECT_EQ(source.sentSignals()[0].signal, SIGTERM);
    EXPECT_EQ(source.sentSignals()[0].identity, (ProcessIdentity{"/home/u/bin/cruncher", started, source.uid}));

    add(701, "/home/u/bin/cruncher");
    source.signalFailure = SignalResult::failed;
    EXPECT_EQ(stop(701, "/home/u/bin/cruncher", started, 5), Result::failed);
    EXPECT_EQ(stop(702, "/home/u/bin/cruncher", started, 5), Result::gone);
}

TEST_F(ProcessStopFakeTest, ANewcomerUnderThePidAfterTheSignalDoesNotCountAsStillRunning) {
    // An empty exitSignals set means the fake process does not exit on the signal, so only the
    // replacement under pid 800 during polling can end the wait.
    source.exitSignals = {};
    add(800, "/home/u/bin/cruncher");
    const Result result = stop(800, "/home/u/bin/cruncher", started, 5, [&] {
        ASSERT_EQ(source.sentSignals().size(), 1u);
        add(800, "/home/u/bin/cruncher", started + 1);  // exited, and the pid went to another run
    });
    // The process that was signalled no longer holds the pid, so the newcomer counts as stopped,
    // not stillRunning, and gets no signal of its own.
    EXPECT_EQ(result, Result::stopped);
    EXPECT_EQ(source.sentSignals().size(), 1u);
}

// Each result encodes as its case name and decodes back to itself; an unknown name throws.
TEST(ProcessStopResultTest, StoredAsItsCaseName) {
    const std::pair<Result, const char*> cases[] = {{Result::stopped, "stopped"},
                                                    {Result::stillRunning, "stillRunning"},
                                                    {Result::gone, "gone"},
                                                    {Result::mismatch, "mismatch"},
                                                    {Result::failed, "failed"}};
    for (const auto& [result, text] : cases) {
        EXPECT_EQ(toJSON(result), json::Json(text));
        EXPECT_EQ(processStopResultFromJSON(json::Json(text)), result);
    }
    EXPECT_THROW(processStopResultFromJSON(json::Json("killed")), json::DecodeError);
}

// A stop whose wait is cancelled (the caller gave up on it) ends at once, saying the process did not end,
// and the loop's other timers keep their pace.
TEST_F(ProcessStopFakeTest, ACancelledWaitEndsAtOnceAndLeavesTheLoopToItsTimers) {
    source.exitSignals = {};  // the process ignores the request
    add(900, "/home/u/bin/cruncher");
    int firings = 0;
    RepeatingTimer other;
    // A repeating timer every 0.5 s on the same loop, used to show the loop keeps its pace.
    other.start(0.5, [&] { ++firings; });

    auto outcome = std::make_shared<std::optional<Result>>();
    auto body = [](std::shared_ptr<std::optional<Result>> out) -> asio::awaitable<void> {
        *out = co_await ProcessStop::terminate(900, "/home/u/bin/cruncher", started, 120);
    };
    asio::cancellation_signal cancel;
    time.loop().spawn(body(outcome), cancel.slot());
    time.advance(1.0);
    ASSERT_FALSE(outcome->has_value());
    ASSERT_EQ(source.sentSignals().size(), 1u);
    // The number of status look-ups so far, to show that polling stops once the wait is cancelled.
    const int looks = source.calls().bsdRecord;

    // Terminal cancellation is expected to make terminate return stillRunning at once, with at
    // most one more look-up.
    cancel.emit(asio::cancellation_type::terminal);
    time.runReady();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, Result::stillRunning);
    EXPECT_LE(source.calls().bsdRecord, looks + 1);

    firings = 0;
    time.advance(2.0);
    // 2 s at a 0.5 s period gives 4 firings; the cancelled stop adds no further look-ups or
    // signals.
    EXPECT_EQ(firings, 4);
    EXPECT_LE(source.calls().bsdRecord, looks + 1);
    EXPECT_EQ(source.sentSignals().size(), 1u);
}

TEST_F(ProcessStopFakeTest, OurOwnPidIsRefusedBeforeAnyCallToTheSourcePinsIncluded) {
    // The sum covers every call the fake counts, pins included, so a refused own pid must leave it
    // at 0.
    const auto callCount = [this] {
        const test::FakeProcessSource::Calls c = source.calls();
        return c.pidCount + c.listPids + c.bsdRecord + c.path + c.arguments + c.footprint + c.cpuNanos +
               c.startMicros + c.responsiblePid + c.record + c.scan + c.signal + c.processCount + c.pin + c.complete;
    };
    add(source.pid, "/opt/vornell/vornell");
    EXPECT_EQ(stop(source.pid, "/opt/vornell/vornell", started, 1), Result::mismatch);
    EXPECT_EQ(callCount(), 0);
    EXPECT_TRUE(source.sentSignals().empty());

    // Another process of ours is pinned before it is signalled, and the count sees the pin.
    add(700, "/home/u/bin/cruncher");
    EXPECT_EQ(stop(700, "/home/u/bin/cruncher", started, 5), Result::stopped);
    // At least one pin is counted for a stop that goes ahead.
    EXPECT_GE(source.calls().pin, 1);
}

}  // namespace
}  // namespace vornell
