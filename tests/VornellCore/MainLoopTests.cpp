#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/VirtualTime.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

TEST(RepeatingTimerTest, FirstFiringComesOnePeriodAfterStart) {
    test::VirtualTime time;
    RepeatingTimer timer;
    int fired = 0;
    timer.start(60.0, [&] { ++fired; });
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
    timer.start(10.0, [&] { firedAt.push_back(Clock::monotonicSeconds()); });
    const double start = Clock::monotonicSeconds();
    // The loop is stuck for 35 seconds: one late firing, then back on the original grid.
    time.monotonic().advance(std::chrono::seconds(35));
    time.runReady();
    ASSERT_EQ(firedAt.size(), 1u);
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
        result = co_await inBackground([&workerThread] {
            workerThread = std::this_thread::get_id();
            return 42;
        });
        resumedThread = std::this_thread::get_id();
    };
    time.loop().spawn(task());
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
    time.advance(599);
    EXPECT_FALSE(woke);
    time.advance(1.05);
    EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace vornell
