#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace vornell {

// The clock of every timer on the main loop. It reads the injectable monotonic clock, so a test that
// advances virtual time and polls the loop fires a ten-minute timer in microseconds.
struct LoopClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<LoopClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using LoopTimer = asio::basic_waitable_timer<LoopClock>;

// The main thread's event loop and the pool for short background work. Main-thread objects run their
// timers and handlers here; a test installs its own loop for its scope with `MainLoop::Override`.
class MainLoop {
public:
    explicit MainLoop(unsigned backgroundThreads = 4);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    static MainLoop& current();

    asio::io_context& context() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    asio::thread_pool& pool() { return pool_; }

    // Starts a coroutine on the main executor; an exception it lets escape is logged, never rethrown.
    void spawn(asio::awaitable<void> work);

    // Background tasks started with `inBackground` whose awaiting coroutine has not resumed yet.
    int backgroundInFlight() const { return backgroundInFlight_.load(std::memory_order_acquire); }
    void backgroundStarted() { backgroundInFlight_.fetch_add(1, std::memory_order_acq_rel); }
    void backgroundFinished() { backgroundInFlight_.fetch_sub(1, std::memory_order_acq_rel); }

    class Override {
    public:
        explicit Override(MainLoop& loop);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        MainLoop* previous_;
    };

private:
    asio::io_context context_;
    asio::thread_pool pool_;
    std::atomic<int> backgroundInFlight_{0};
};

// Runs `work` on the background pool and resumes the awaiting coroutine on its own executor (the main
// thread). `work` takes nothing and must not touch main-thread objects; pass what it needs by value.
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<R> inBackground(F work) {
    MainLoop& loop = MainLoop::current();
    loop.backgroundStarted();
    struct Finished {
        MainLoop& loop;
        ~Finished() { loop.backgroundFinished(); }
    } finished{loop};
    // The closure is named before the co_await: g++ 12 destroys a capturing temporary written inline in a
    // co_await expression twice.
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
    co_return co_await asio::co_spawn(loop.pool(), std::move(task), asio::use_awaitable);
}

// A repeating main-loop timer: the first firing comes one period after `start`, each next deadline is the
// previous deadline plus the period, and periods missed while the loop was busy are skipped, not fired in
// a burst. Destroying or stopping it cancels pending firings; the handler is never called afterwards.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start(std::chrono::nanoseconds period, std::function<void()> handler);
    void start(double periodSeconds, std::function<void()> handler);
    void stop();
    bool isRunning() const { return state_ != nullptr; }

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// Calls `handler` once after `delaySeconds` on the main loop unless the returned timer is destroyed first.
std::unique_ptr<LoopTimer> scheduleOnce(double delaySeconds, std::function<void()> handler);

// Suspends the calling coroutine for `seconds` of loop-clock time.
asio::awaitable<void> sleepFor(double seconds);

}  // namespace vornell
