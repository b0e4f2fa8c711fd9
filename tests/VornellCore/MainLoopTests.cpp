/*
 * Tests the event-loop helpers under VirtualTime, which drives a MainLoop with fake monotonic and
 * wall clocks: advance moves both clocks and runs whatever falls due, jump moves them in one step,
 * and runReady runs only what is ready now. RepeatingTimer, scheduleOnce and DescriptorWatch are
 * checked for when their handlers run and that they never run once their owner is gone or stopped.
 * The coroutine helpers inBackground, sleepFor, withTimeout and TaskGroup are checked for thread
 * hand-off, virtual sleeping, cancellation and timeouts. One test uses a real loop on the real
 * clock to show that destroying it does not wait for a long subprocess.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VornellCore/Subprocess.hpp"

#include "support/VirtualTime.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

TEST(RepeatingTimerTest, FirstFiringComesOnePeriodAfterStart) {
    test::VirtualTime time;
    RepeatingTimer timer;
    int fired = 0;
    timer.start(60.0, [&] { ++fired; });
    // With a 60 s period, 59.9 s is short of the first firing, 60.1 s is past it, and a further 60
    // s reaches 120.1 s for one more.
    time.advance(59.9);
    EXPECT_EQ(fired, 0);
    time.advance(0.2);
    EXPECT_EQ(fired, 1);
    time.advance(60);
    EXPECT_EQ(fired, 2);
}

TEST(RepeatingTimerTest, MissedPeriodsAreSkippedNotBurst) {
    test::VirtualTime time;
    RepeatingTimer timer;
    std::vector<double> firedAt;
    // Records the monotonic time of each firing, to measure it against the 10 s grid.
    timer.start(10.0, [&] { firedAt.push_back(Clock::monotonicSeconds()); });
    const double start = Clock::monotonicSeconds();
    // The loop is stuck for 35 seconds: one late firing, then back on the original grid.
    time.monotonic().advance(std::chrono::seconds(35));
    time.runReady();
    ASSERT_EQ(firedAt.size(), 1u);
    // The grid points are 10, 20, 30 and 40 s, so after the late firing at 35 s the next is due at
    // 40 s, not at 45 s: at 39.9 s nothing fires, and at 40.1 s it does.
    time.advance(4.9);
    EXPECT_EQ(firedAt.size(), 1u);
    time.advance(0.2);
    ASSERT_EQ(firedAt.size(), 2u);
    EXPECT_NEAR(firedAt[1] - start, 40.0, 0.02);
}

TEST(RepeatingTimerTest, StopFromInsideTheHandlerEndsFirings) {
    test::VirtualTime time;
    RepeatingTimer timer;
    int fired = 0;
    timer.start(1.0, [&] {
        ++fired;
        // Stopping inside the handler must prevent any further firing in the remaining 4 s.
        timer.stop();
    });
    time.advance(5);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isRunning());
}

TEST(RepeatingTimerTest, DestroyedTimerNeverFires) {
    test::VirtualTime time;
    int fired = 0;
    {
        RepeatingTimer timer;
        timer.start(1.0, [&] { ++fired; });
    }
    time.advance(5);
    EXPECT_EQ(fired, 0);
}

TEST(MainLoopTest, BackgroundWorkResumesOnTheMainThread) {
    test::VirtualTime time;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id workerThread, resumedThread;
    int result = 0;
    // The coroutine lambda must outlive its coroutine: captures live in the lambda object, not the frame.
    auto task = [&]() -> asio::awaitable<void> {
        // The lambda runs on another thread, and its return value becomes the result of co_await.
        result = co_await inBackground([&workerThread] {
            workerThread = std::this_thread::get_id();
            return 42;
        });
        resumedThread = std::this_thread::get_id();
    };
    time.loop().spawn(task());
    // The background step runs on a real thread, so the test advances until result changes, within
    // a 1 s limit, rather than by a fixed amount.
    ASSERT_TRUE(time.advanceUntil([&] { return result != 0; }, 1.0));
    EXPECT_EQ(result, 42);
    EXPECT_NE(workerThread, mainThread);
    EXPECT_EQ(resumedThread, mainThread);
}

TEST(MainLoopTest, SleepForUsesVirtualTime) {
    test::VirtualTime time;
    bool woke = false;
    auto task = [&]() -> asio::awaitable<void> {
        co_await sleepFor(600);
        woke = true;
    };
    time.loop().spawn(task());
    // 599 s is short of the 600 s sleep, and 1.05 s more passes it.
    time.advance(599);
    EXPECT_FALSE(woke);
    time.advance(1.05);
    EXPECT_TRUE(woke);
}


TEST(ScheduleOnceTest, FiresOnceAfterItsDelay) {
    test::VirtualTime time;
    int fired = 0;
    // Fires once at 30 s; the handle reports pending until then and not afterwards.
    ScheduledCall call = scheduleOnce(30, [&] { ++fired; });
    time.advance(29.99);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(call.isPending());
    time.advance(0.02);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(call.isPending());
    // A further 60 s shows the call does not repeat.
    time.advance(60);
    EXPECT_EQ(fired, 1);
}

TEST(ScheduleOnceTest, DestroyedHandleNeverFires) {
    test::VirtualTime time;
    int fired = 0;
    { auto dropped = scheduleOnce(1, [&] { ++fired; }); }
    time.advance(5);
    EXPECT_EQ(fired, 0);
}

TEST(ScheduleOnceTest, CallDroppedByAnotherDueAtTheSameMomentNeverFires) {
    // Both deadlines pass in one poll: the first handler drops the second call, whose completion is
    // already queued as a success.
    test::VirtualTime time;
    int secondFired = 0;
    std::optional<ScheduledCall> second;
    // The first handler destroys the second handle by resetting the optional.
    ScheduledCall first = scheduleOnce(1, [&] { second.reset(); });
    second = scheduleOnce(1, [&] { ++secondFired; });
    // jump passes both deadlines in one step, so both completions are ready in the same poll.
    time.jump(1);
    time.advance(5);
    // The destroyed handle must suppress a completion that was already queued.
    EXPECT_EQ(secondFired, 0);
}

TEST(TaskGroupTest, DestroyingTheOwnerCancelsItsTasks) {
    test::VirtualTime time;
    bool finished = false, cancelled = false;
    auto task = [&]() -> asio::awaitable<void> {
        try {
            // A cancelled sleep ends with std::system_error, which the catch turns into cancelled.
            co_await sleepFor(3600);
            finished = true;
        } catch (const std::system_error&) {
            cancelled = true;
        }
    };
    {
        TaskGroup group;
        group.spawn(task());
        time.advance(1);
        // running counts tasks that have not finished: the task is still asleep here.
        EXPECT_EQ(group.running(), 1);
    }
    // After the group is gone, runReady lets the cancelled sleep deliver its error into the
    // coroutine.
    time.runReady();
    EXPECT_TRUE(cancelled);
    // Advancing past the hour shows the task never resumes as if the sleep had finished.
    time.advance(3600);
    EXPECT_FALSE(finished);
}

TEST(MainLoopTest, SpawnWithASlotEndsTheTaskOnTerminalCancellation) {
    test::VirtualTime time;
    asio::cancellation_signal signal;
    bool reachedEnd = false;
    auto task = [&]() -> asio::awaitable<void> {
        co_await sleepFor(3600);
        reachedEnd = true;
    };
    // Binds the task to the signal's slot, so emitting terminal cancellation ends the sleep with
    // an error and the task stops before reachedEnd.
    time.loop().spawn(task(), signal.slot());
    time.advance(10);
    signal.emit(asio::cancellation_type::terminal);
    time.advance(3600);
    EXPECT_FALSE(reachedEnd);
}

// An operation that never answers unless cancelled, as a callback of the shell might.
asio::awaitable<bool> neverAnswers(int* cancellations) {
    try {
        // 1e8 s is far longer than any test advances, so only cancellation ends this sleep.
        co_await sleepFor(1e8);
    } catch (const std::system_error&) {
        // Counts the cancellation and rethrows it, so the operation still ends with the error.
        ++*cancellations;
        throw;
    }
    co_return true;
}

asio::awaitable<bool> answersAfter(double seconds, bool answer) {
    co_await sleepFor(seconds);
    co_return answer;
}

TEST(WithTimeoutTest, GivesUpAtTheLimitAndCancelsTheOperation) {
    test::VirtualTime time;
    int cancellations = 0;
    // The outer optional is set once the awaited result arrives; an empty inner optional means the
    // time limit was reached.
    std::optional<std::optional<bool>> result;
    auto task = [&]() -> asio::awaitable<void> {
        asio::awaitable<bool> question = neverAnswers(&cancellations);
        result = co_await withTimeout(std::move(question), 60);
    };
    time.loop().spawn(task());
    time.advance(59.9);
    EXPECT_FALSE(result.has_value());
    // At 60.1 s the limit has passed: the result is present but empty, and the operation was
    // cancelled exactly once.
    time.advance(0.2);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(cancellations, 1);
}

TEST(WithTimeoutTest, PassesOnAnAnswerInTime) {
    test::VirtualTime time;
    std::optional<std::optional<bool>> result;
    auto task = [&]() -> asio::awaitable<void> {
        asio::awaitable<bool> question = answersAfter(5, false);
        result = co_await withTimeout(std::move(question), 60);
    };
    time.loop().spawn(task());
    time.advance(5.05);
    ASSERT_TRUE(result.has_value());
    // The answer false passes through as a present false, which is distinct from an empty result
    // for a timeout.
    EXPECT_EQ(*result, std::optional<bool>(false));
}

TEST(DescriptorWatchTest, CallsOnReadinessAndNeverClosesTheDescriptor) {
    test::VirtualTime time;
    int fds[2];
    // Non-blocking, so the handler's read loop stops when the pipe is empty instead of blocking.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    int reads = 0;
    {
        DescriptorWatch watch(fds[0], DescriptorWatch::Readiness::readable, [&] {
            char byte;
            while (::read(fds[0], &byte, 1) == 1) ++reads;
        });
        time.runReady();
        // Nothing has been written yet, so the handler must not run.
        EXPECT_EQ(reads, 0);
        ASSERT_EQ(::write(fds[1], "ab", 2), 2);
        time.runReady();
        // One readiness call drains both bytes.
        EXPECT_EQ(reads, 2);
        ASSERT_EQ(::write(fds[1], "c", 1), 1);
        time.runReady();
        EXPECT_EQ(reads, 3);
    }
    // fcntl with F_GETFD returns -1 on a closed descriptor.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "the watch closed a descriptor it only borrowed";
    ASSERT_EQ(::write(fds[1], "d", 1), 1);
    time.runReady();
    // Data arrives after the watch is destroyed, and its handler must not run.
    EXPECT_EQ(reads, 3) << "a handler ran after its watch was gone";
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(DescriptorWatchTest, WritableReadinessAndStopFromTheHandler) {
    test::VirtualTime time;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    int calls = 0;
    std::optional<DescriptorWatch> watch;
    // The write end of an empty pipe is writable at once; the handler stops the watch on its first
    // call, so only one call is expected.
    watch.emplace(fds[1], DescriptorWatch::Readiness::writable, [&] {
        ++calls;
        watch->stop();
    });
    time.runReady();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(watch->isWatching());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(MainLoopTest, ShutdownDoesNotWaitForALongToolRun) {
    // A real loop on the real clock: its destruction must stop a tool run meant to last minutes.
    std::atomic<bool> started{false};
    std::chrono::steady_clock::time_point shutdownBegun;
    {
        MainLoop loop(1);
        Platform::Override<MainLoop> use(loop);
        auto run = [&started] {
            started = true;
            // /bin/sleep 180 would last three minutes.
            return Subprocess::run("/bin/sleep", {"180"}, 200, false);
        };
        auto task = [&]() -> asio::awaitable<void> { co_await inBackground(run); };
        loop.spawn(task());
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!started && std::chrono::steady_clock::now() < giveUp) loop.context().run_one_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(started);
        // Timing starts just before the loop is destroyed at the closing brace.
        shutdownBegun = std::chrono::steady_clock::now();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - shutdownBegun).count();
    // Shutdown must take under 5 s, against the 180 s the subprocess would otherwise run.
    EXPECT_LT(took, 5.0);
}

TEST(VirtualTimeTest, AnHourIsExactlyAnHourOnBothClocks) {
    test::VirtualTime time(Date(1'800'000'000.0));
    RepeatingTimer timer;
    int fired = 0;
    timer.start(60.0, [&] { ++fired; });
    const auto monotonicStart = time.monotonic().now();
    time.advance(3600);
    // 3600 / 60 = 60 firings, and both clocks must have moved by exactly 3600 s.
    EXPECT_EQ(fired, 60);
    EXPECT_EQ(time.monotonic().now() - monotonicStart, std::chrono::hours(1));
    EXPECT_EQ(time.wall().now(), Date(1'800'003'600.0));
}

TEST(VirtualTimeTest, JumpMovesBothClocksAtOnceAndFiresARepeatingTimerOnce) {
    test::VirtualTime time(Date(1'800'000'000.0));
    RepeatingTimer timer;
    int fired = 0;
    timer.start(60.0, [&] { ++fired; });
    const auto monotonicStart = time.monotonic().now();
    const auto realStart = std::chrono::steady_clock::now();
    // A jump of 7 days (604800 s) must take under a real second and fire the 60 s timer once, not
    // 10080 times.
    time.jump(7 * 86400);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(time.monotonic().now() - monotonicStart, std::chrono::hours(7 * 24));
    EXPECT_EQ(time.wall().now(), Date(1'800'000'000.0 + 7 * 86400));
    // After the jump the timer fires again 60 s later.
    time.advance(60);
    EXPECT_EQ(fired, 2);
}

TEST(VirtualTimeTest, TeardownFinishesAChainOfBackgroundSteps) {
    int steps = 0;
    {
        test::VirtualTime time;
        auto task = [&]() -> asio::awaitable<void> {
            auto step = [] { return 1; };
            steps += co_await inBackground(step);
            steps += co_await inBackground(step);
        };
        time.loop().spawn(task());
        // restart and poll_one start the task, so its first inBackground step is on the pool when
        // VirtualTime is destroyed; teardown must finish both steps, giving 2.
        time.loop().context().restart();
        time.loop().context().poll_one();  // the first step is on the pool when the test ends
    }
    EXPECT_EQ(steps, 2);
}

TEST(VirtualTimeTest, RunReadyFailsClearlyOnAHandlerThatNeverStops) {
    test::VirtualTime time;
    std::function<void()> again;
    // A handler that re-posts itself forever; runReady must throw a runtime_error that mentions
    // re-posting instead of hanging.
    again = [&] { asio::post(time.loop().context(), again); };
    asio::post(time.loop().context(), again);
    try {
        time.runReady();
        ADD_FAILURE() << "runReady returned";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("re-posting"), std::string::npos) << error.what();
    }
    again = [] {};  // lets the teardown drain
}

}  // namespace
}  // namespace vornell
