/*
 * Runs real child processes through Subprocess::run, which starts a program with an argument list,
 * a time-out in seconds and a flag for capturing standard output, and returns an optional Result
 * with the status and output. The tests expect the result to be absent when the program cannot
 * start, overruns its time-out, or leaves its output open past outputGrace. On time-out the child
 * gets SIGTERM, then SIGKILL once termGrace has passed, and is reaped. Timings use the real steady
 * clock and process states are read from /proc, so these tests need Linux; the last test drives
 * BlockingSleep under a VirtualTime.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"
#include "VornellCore/Subprocess.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// These tests run real children, so they measure real time.
double seconds() {
    // Steady clock, so changes to the wall clock cannot distort the elapsed times the tests bound.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<Subprocess::Result> shell(const std::string& script, double timeout, bool capture = true) {
    // The whole script travels as the single argument after -c, so only /bin/sh interprets it.
    return Subprocess::run("/bin/sh", {"-c", script}, timeout, capture);
}

// Waits (briefly, in real time) for a file that a child writes.
std::string readWhenWritten(const fs::path& file) {
    // At most 200 tries 10 ms apart, about two seconds; an empty result means the child never
    // wrote a non-empty first line.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        std::string text;
        if (in && std::getline(in, text) && !text.empty()) return text;
        usleep(10'000);
    }
    return {};
}

// The single-letter state of a process, or nothing when it no longer exists at all.
std::string processState(pid_t pid) {
    // The stat line starts "pid (comm) state".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!in || !std::getline(in, all)) return {};
    // The command name may hold blanks or parentheses, so the last ')' marks its end; the state is
    // the character two places after it, past the blank.
    const auto close = all.rfind(')');
    // A missing file and a line too short to hold a state both give the empty text that stands for
    // a gone process.
    if (close == std::string::npos || close + 2 >= all.size()) return {};
    return all.substr(close + 2, 1);
}

// True when the process is gone or a zombie, allowing a moment for a SIGKILL that was just sent to land:
// the kill is asynchronous, and only our direct child is waited for.
bool stopsRunning(pid_t pid) {
    // Up to 100 checks 10 ms apart, about one second; Z is a zombie, X a process being torn down.
    for (int i = 0; i < 100; ++i) {
        const std::string state = processState(pid);
        if (state.empty() || state == "Z" || state == "X") return true;
        usleep(10'000);
    }
    return false;
}

// status is the exit code, or the signal number when a signal ended the child, as the SIGKILL and
// SIGTERM rows show.
struct StatusCase {
    const char* name;
    std::string script;
    bool capture;
    int32_t status;
    std::string output;
};

TEST(SubprocessTest, StatusAndOutputOfChildrenThatEndInTime) {
    const std::vector<StatusCase> cases = {
        {"exit 3, no output", "exit 3", true, 3, ""},
        {"output in order", "printf 'a\\n'; printf 'b'", true, 0, "a\nb"},
        {"output with a non-zero exit", "echo hi; exit 5", true, 5, "hi\n"},
        {"not captured", "echo hi; exit 0", false, 0, ""},
        {"not captured, much output", "yes x | head -c 200000", false, 0, ""},
        {"standard error is not output", "echo oops >&2; exit 0", true, 0, ""},
        {"killed by a signal", "kill -KILL $$", true, SIGKILL, ""},
        {"terminated by a signal", "echo partial; kill -TERM $$", true, SIGTERM, "partial\n"},
        {"zero bytes pass through", "printf 'a\\000b'", true, 0, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1.5 seconds is far beyond what any of these scripts takes, so each result must be
        // present.
        const auto result = shell(c.script, 1.5, c.capture);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, c.status);
        // Uncaptured output comes back empty; the 200000-byte row also shows that such output does
        // not keep the child from finishing in time.
        EXPECT_EQ(result->output, c.output);
    }
}

TEST(SubprocessTest, RunsWithoutAShellInTheCallersEnvironmentAndFolder) {
    test::TemporaryFolder folder;
    const fs::path previous = fs::current_path();
    // The folder and environment change for the whole test process and are restored before any
    // assertion can return early.
    fs::current_path(folder.path());
    ASSERT_EQ(setenv("VORNELL_PROBE_VALUE", "probe value", 1), 0);
    // printf gets its arguments untouched: "$HOME" and "*" stay literal and the empty argument
    // survives, so "%s|" over four arguments gives "a b|$HOME|*||".
    const auto direct = Subprocess::run("/bin/printf", {"%s|", "a b", "$HOME", "*", ""}, 1.5, true);
    // The shell prints the inherited variable, then its own working folder as the kernel reports
    // it.
    const auto inherited = shell("printf '%s|' \"$VORNELL_PROBE_VALUE\"; readlink /proc/$$/cwd", 1.5);
    unsetenv("VORNELL_PROBE_VALUE");
    fs::current_path(previous);

    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->output, "a b|$HOME|*||");
    ASSERT_TRUE(inherited.has_value());
    // canonical resolves links in the temporary folder's path, since /proc shows the resolved
    // folder.
    EXPECT_EQ(inherited->output, "probe value|" + fs::canonical(folder.path()).string() + "\n");
}

TEST(SubprocessTest, TimeOutSendsTheTerminateSignalAndGivesAbsent) {
    test::TemporaryFolder folder;
    const auto marker = folder / "terminated";
    const auto pidFile = folder / "pid";
    // `wait` (unlike a foreground command) lets the trap run as soon as the signal arrives.
    const std::string script = "trap 'echo TERM > \"" + marker.string() + "\"; exit 0' TERM; echo $$ > \"" +
                               pidFile.string() + "\"; sleep 5 & wait";
    const double start = seconds();
    // A 0.3-second time-out against a child that would otherwise wait five seconds for its sleep.
    const auto result = shell(script, 0.3);
    const double elapsed = seconds() - start;

    EXPECT_FALSE(result.has_value());
    EXPECT_GE(elapsed, 0.3);
    // The trap exits at once, so run returns well before the whole termGrace has passed.
    EXPECT_LT(elapsed, 0.3 + Subprocess::termGrace);  // it obeyed at once: no need for the whole grace
    // The marker shows that SIGTERM, not SIGKILL, ended the child.
    EXPECT_EQ(test::TemporaryFolder::read(marker), "TERM\n");
    const std::string pid = readWhenWritten(pidFile);
    ASSERT_FALSE(pid.empty());
    // When run returns the child must already be reaped: an empty state means no process and no
    // zombie.
    EXPECT_EQ(processState(std::stoi(pid)), "") << "the child must be reaped";
}

TEST(SubprocessTest, ChildIgnoringTerminateIsKilledAndReapedWithWhatItStarted) {
    test::TemporaryFolder folder;
    const auto pidFile = folder / "pid";
    const auto startedFile = folder / "started";
    // The child ignores SIGTERM and starts a sleep as a grandchild, recording both pids.
    const std::string script = "trap '' TERM; echo $$ > \"" + pidFile.string() + "\"; sleep 5 & echo $! > \"" +
                               startedFile.string() + "\"; wait";
    const double start = seconds();
    const auto result = shell(script, 0.2);
    const double elapsed = seconds() - start;

    EXPECT_FALSE(result.has_value());
    // Ignoring SIGTERM costs the full termGrace before SIGKILL; the bounds allow 50 ms below and a
    // second above.
    EXPECT_GE(elapsed, 0.2 + Subprocess::termGrace - 0.05);
    EXPECT_LT(elapsed, 0.2 + Subprocess::termGrace + 1.0);
    const std::string pid = readWhenWritten(pidFile);
    const std::string started = readWhenWritten(startedFile);
    ASSERT_FALSE(pid.empty());
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(processState(std::stoi(pid)), "") << "no zombie, no process left";
    // The grandchild belongs to whoever adopted it; it must not be running, whether reaped yet or not.
    EXPECT_TRUE(stopsRunning(std::stoi(started))) << "grandchild state " << processState(std::stoi(started));
}

TEST(SubprocessTest, ChildThatCannotStartGivesAbsentWithoutWaiting) {
    test::TemporaryFolder folder;
    const auto notExecutable = folder.write("plain.txt", "echo hi\n");
    // A missing file, a folder, a file without execute permission and an empty path: none can
    // start.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"missing", (folder / "missing-tool").string()},
        {"a folder", folder.path().string()},
        {"not executable", notExecutable.string()},
        {"empty path", ""},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        const double start = seconds();
        // The five-second time-out is never waited out: a failed start must come back within half
        // a second.
        EXPECT_FALSE(Subprocess::run(path, {}, 5, true).has_value());
        EXPECT_LT(seconds() - start, 0.5);
    }
}

TEST(SubprocessTest, ArgumentWithZeroByteIsNotRunCutShort) {
    test::TemporaryFolder folder;
    const auto marker = folder / "ran";
    // The NUL byte splits the script; passed as a C string, only the part before it would run.
    const std::string script = "touch \"" + marker.string() + "\"" + std::string(1, '\0') + "; exit 0";
    // The result is absent and the marker never appears, so the cut-short command did not run.
    EXPECT_FALSE(shell(script, 1.5).has_value());
    EXPECT_FALSE(fs::exists(marker));
}

TEST(SubprocessTest, OutputLargerThanThePipeBufferComesBackWhole) {
    // 1 << 20 = 1048576 bytes, more than a pipe buffers; the 16-byte line divides it exactly,
    // 65536 times.
    constexpr size_t size = 1 << 20;
    // The child blocks on a full pipe unless it is drained while it runs.
    const auto result = shell("yes 0123456789abcde | head -c 1048576", 1.5);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    ASSERT_EQ(result->output.size(), size);
    std::string expected;
    expected.reserve(size);
    while (expected.size() < size) expected += "0123456789abcde\n";
    // Compared as a boolean so a failure does not print a megabyte of text twice.
    EXPECT_TRUE(result->output == expected);
}

TEST(SubprocessTest, OutputGetsItsGraceAfterAnEarlyEndEvenBeyondTheTimeOut) {
    // The child ends at once; what it started writes the output half a second later, past the time-out.
    const double start = seconds();
    // The shell exits at once while a background subshell keeps the output pipe open and writes
    // half a second later.
    const auto result = shell("(sleep 0.5; echo late) & exit 0", 0.2);
    const double elapsed = seconds() - start;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->output, "late\n");
    // At least 0.45 s shows run waited for the late output; the upper bound keeps the wait within
    // 0.2 s plus outputGrace.
    EXPECT_GE(elapsed, 0.45);
    EXPECT_LT(elapsed, 0.2 + Subprocess::outputGrace);
}

TEST(SubprocessTest, OutputThatNeverEndsGivesAbsentAfterTheGraceAndStopsItsWriter) {
    test::TemporaryFolder folder;
    const auto startedFile = folder / "started";
    const double start = seconds();
    // The background sleep inherits the output pipe and holds it open for five seconds after the
    // shell exits.
    const auto result = shell("sleep 5 & echo $! > \"" + startedFile.string() + "\"; exit 0", 0.2);
    const double elapsed = seconds() - start;
    EXPECT_FALSE(result.has_value());
    // Elapsed time sits around outputGrace, far short of the sleep's five seconds.
    EXPECT_GE(elapsed, Subprocess::outputGrace - 0.05);
    EXPECT_LT(elapsed, Subprocess::outputGrace + 1.0);
    const std::string started = readWhenWritten(startedFile);
    ASSERT_FALSE(started.empty());
    // The sleep that held the pipe open must no longer run.
    EXPECT_TRUE(stopsRunning(std::stoi(started))) << "the writer still runs: " << processState(std::stoi(started));
}

TEST(SubprocessTest, ChildInheritsOnlyItsStandardDescriptors) {
    // Descriptors opened carelessly (without close-on-exec) elsewhere in the process.
    const int stray = ::open("/dev/null", O_RDONLY);
    int strayPipe[2];
    ASSERT_GE(stray, 0);
    ASSERT_EQ(::pipe(strayPipe), 0);
    // ls lists the shell's own descriptors: only 0, 1 and 2 may exist, and readlink must show
    // standard input and error on /dev/null; 1 is the capture pipe.
    const auto result = shell("ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/2", 1.5);
    ::close(stray);
    ::close(strayPipe[0]);
    ::close(strayPipe[1]);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, "0\n1\n2\n/dev/null\n/dev/null\n");
}

// Returns the value of a "name:" line in a /proc status text without its leading blanks;
// "<missing>" marks an absent field, distinct from an empty value.
std::string statusField(const std::string& status, const std::string& name) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) {
            const auto value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "<missing>";
}

TEST(SubprocessTest, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
    sigset_t block, previousMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // The caller's thread blocks SIGUSR1 and SIGTERM and ignores SIGUSR2 and SIGPIPE; the child
    // must start with none of this.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previousMask), 0);
    struct sigaction ignore{}, previousUsr2{}, previousPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &previousUsr2);
    sigaction(SIGPIPE, &ignore, &previousPipe);

    // cat reads its own status, so the fields describe the spawned program itself.
    const auto result = Subprocess::run("/bin/cat", {"/proc/self/status"}, 1.5, true);

    // Restored before the assertions, so a failing assertion cannot leave the test process
    // altered.
    sigaction(SIGPIPE, &previousPipe, nullptr);
    sigaction(SIGUSR2, &previousUsr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    ASSERT_TRUE(result.has_value());
    // Sixteen hex zeros: no signal blocked.
    EXPECT_EQ(statusField(result->output, "SigBlk"), "0000000000000000");
    // glibc's posix_spawn leaves its own two reserved signals (32 and 33) ignored in the child; every glibc
    // program installs its handlers for them at start-up. No other signal may stay ignored.
    const std::string ignored = statusField(result->output, "SigIgn");
    ASSERT_EQ(ignored.size(), 16u) << ignored;
    // Signal n is bit n − 1 of the mask, so signals 32 and 33 are bits 31 and 32.
    const uint64_t glibcReserved = (uint64_t{1} << 31) | (uint64_t{1} << 32);
    // Beyond those two bits nothing may be ignored, so SIGUSR2 and SIGPIPE must be back at their
    // defaults.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~glibcReserved, 0u) << ignored;
}

TEST(SubprocessTest, ChildLeadsItsOwnProcessGroup) {
    // read and echo are shell builtins, so $$ and the stat line both describe the child itself.
    const auto result = shell("read -r line < /proc/$$/stat; echo \"$line\"", 1.5);
    ASSERT_TRUE(result.has_value());
    // pid (comm) state ppid pgrp ...
    const auto close = result->output.rfind(')');
    ASSERT_NE(close, std::string::npos) << result->output;
    // Splitting at the last ')' keeps a command name with blanks from shifting the fields.
    std::istringstream head(result->output.substr(0, close));
    std::istringstream tail(result->output.substr(close + 1));
    long pid = 0, parent = 0, group = 0;
    std::string state;
    ASSERT_TRUE(head >> pid);
    ASSERT_TRUE(tail >> state >> parent >> group) << result->output;
    // The child's parent is this test process, so run spawns it directly.
    EXPECT_EQ(parent, static_cast<long>(getpid()));
    // Its group id equals its own pid: it leads a new process group, apart from the test's.
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, static_cast<long>(getpgrp()));
}

// advanced is how far the monotonic clock should move.
struct SleepCase {
    const char* name;
    double seconds;
    double advanced;
};

TEST(BlockingSleepTest, BlocksOnTheMonotonicClockForTheGivenTime) {
    // Zero, negative and NaN waits leave the clock where it was.
    const std::vector<SleepCase> cases = {
        {"two and a half seconds", 2.5, 2.5},
        {"zero", 0, 0},
        {"negative", -3, 0},
        {"not a number", std::nan(""), 0},
        {"infinite, capped at decades", INFINITY, 1e9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh VirtualTime per case; the capped infinite case moves 1e9 seconds, about 31.7
        // years, which can only pass if the wait advances this clock rather than real time.
        test::VirtualTime time;
        const double before = Clock::monotonicSeconds();
        BlockingSleep::wait(c.seconds);
        EXPECT_NEAR(Clock::monotonicSeconds() - before, c.advanced, 1e-6);
    }
}

}  // namespace
}  // namespace vornell
