#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/VirtualTime.hpp"
#include "VornellCore/Subprocess.hpp"

namespace vornell {
namespace {

// The outcome of one awaited run, as the main loop saw it.
struct Outcome {
    bool finished = false;
    std::optional<int> value;
    std::thread::id resumedOn;
};

// A free coroutine taking everything by value (the gate and outcome outlive it in each test).
asio::awaitable<void> measure(MeasureGate* gate, Outcome* outcome, std::shared_future<void> release,
                              std::atomic<int>* ran, int result) {
    // Named: its captures have destructors (see MeasureGate::run).
    auto operation = [release, ran, result] {
        ran->fetch_add(1);
        release.wait();
        return result;
    };
    outcome->value = co_await gate->run(MeasureGate::Priority::utility, operation);
    outcome->resumedOn = std::this_thread::get_id();
    outcome->finished = true;
}

// Opens the latch on every way out of a test, so a failed assertion cannot leave a pool thread blocked.
struct Latch {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    bool opened = false;
    void open() {
        if (!opened) promise.set_value();
        opened = true;
    }
    ~Latch() { open(); }
};

// Runs the main loop's ready handlers once, without waiting for background work (which `runReady` does).
size_t pollOnce(test::VirtualTime& time) {
    time.loop().context().restart();
    return time.loop().context().poll();
}

// Polls until `done` holds; the pool thread it waits for runs in real time, so the bound is real time too.
template <class Predicate>
bool pollUntil(test::VirtualTime& time, Predicate done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        if (pollOnce(time) == 0) std::this_thread::yield();
    }
    return done();
}

TEST(MeasureGateTest, SecondRunWhileTheFirstIsInFlightIsRefusedAtOnce) {
    // Declared so that the latch opens first and the loop drains while the gate and outcomes still exist.
    MeasureGate gate;
    std::atomic<int> firstRan{0}, secondRan{0}, thirdRan{0};
    Outcome first, second, third;
    test::VirtualTime time;
    Latch latch;
    EXPECT_FALSE(gate.isRunning());

    time.loop().spawn(measure(&gate, &first, latch.future, &firstRan, 7));
    ASSERT_TRUE(pollUntil(time, [&] { return firstRan.load() == 1; }));
    EXPECT_TRUE(gate.isRunning());

    time.loop().spawn(measure(&gate, &second, latch.future, &secondRan, 8));
    pollOnce(time);
    EXPECT_TRUE(second.finished) << "a busy gate answers without waiting";
    EXPECT_FALSE(second.value.has_value());
    EXPECT_EQ(secondRan.load(), 0);
    EXPECT_FALSE(first.finished);
    EXPECT_TRUE(gate.isRunning());

    latch.open();
    time.runReady();  // waits for the background operation and resumes the first run
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(first.value, 7);
    EXPECT_EQ(first.resumedOn, std::this_thread::get_id());
    EXPECT_FALSE(gate.isRunning());

    // Open again: the next run is accepted and runs its operation.
    time.loop().spawn(measure(&gate, &third, latch.future, &thirdRan, 9));
    ASSERT_TRUE(time.advanceUntil([&] { return third.finished; }, 1.0));
    EXPECT_EQ(third.value, 9);
    EXPECT_EQ(thirdRan.load(), 1);
    EXPECT_FALSE(gate.isRunning());
    EXPECT_EQ(secondRan.load(), 0);
}

TEST(MeasureGateTest, OperationRunsOffTheMainThreadWithoutAPriority) {
    MeasureGate gate;
    std::thread::id operationThread;
    std::optional<int> value;
    bool finished = false;
    auto task = [&]() -> asio::awaitable<void> {
        value = co_await gate.run(std::nullopt, [&operationThread] {
            operationThread = std::this_thread::get_id();
            return 42;
        });
        finished = true;
    };
    test::VirtualTime time;  // last, so the loop drains before what the coroutine uses goes away
    time.loop().spawn(task());
    ASSERT_TRUE(time.advanceUntil([&] { return finished; }, 1.0));
    EXPECT_EQ(value, 42);
    EXPECT_NE(operationThread, std::this_thread::get_id());
}

TEST(MeasureGateTest, FailingOperationReopensTheGate) {
    MeasureGate gate;
    bool caught = false;
    std::optional<int> value;
    auto failing = [&]() -> asio::awaitable<void> {
        try {
            (void)co_await gate.run(std::nullopt, []() -> int { throw std::runtime_error("measurement failed"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
    };
    auto next = [&]() -> asio::awaitable<void> { value = co_await gate.run(std::nullopt, [] { return 5; }); };
    test::VirtualTime time;  // last, so the loop drains before what the coroutines use goes away
    time.loop().spawn(failing());
    ASSERT_TRUE(time.advanceUntil([&] { return caught; }, 1.0));
    EXPECT_FALSE(gate.isRunning());

    time.loop().spawn(next());
    ASSERT_TRUE(time.advanceUntil([&] { return value.has_value(); }, 1.0));
    EXPECT_EQ(value, 5);
}

}  // namespace
}  // namespace vornell
