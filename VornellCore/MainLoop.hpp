#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Platform.hpp"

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

// Ownership and cancellation on the main loop, the one rule every long-lived object follows:
// - A long-lived object keeps its state in a `shared_ptr`. Timers and watches hold that state weakly (a
//   firing after the owner is gone does nothing); a running task holds it strongly, so nothing it touches
//   dangles while it is suspended.
// - `MainLoop::spawn` accepts a cancellation slot. The owner starts its tasks through a `TaskGroup` and
//   emits terminal cancellation when it is destroyed or stopped, so no task outlives its owner's intent.
// - Every await on something outside the library (a callback of the shell, a bus, a socket) has a time
//   limit: `withTimeout`.
// - A callback is copied into the coroutine frame before it is awaited (the shell may replace it while
//   the task is suspended), and so is every other input: coroutines take their arguments by value.
//
// g++ 12 destroys twice a temporary with a non-trivial destructor written inside a co_await expression
// (a capturing closure, an aggregate). Callables handed to the library's coroutine helpers must therefore
// be named variables or trivially destructible; `AwaitSafe` checks that at compile time, and an awaitable
// built from owning arguments is made in a statement of its own before it is awaited.
template <class F>
concept AwaitSafe = std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>;

// The main thread's event loop and the pool for short background work. Main-thread objects run their
// timers and handlers here; a test installs its own loop for its scope with `Platform::Override<MainLoop>`.
//
// Destroying the loop tells background work to give up (`BackgroundWork::stopRequested`), abandons work
// not started yet and joins the pool, so a long tool run cannot hold the exit: blocking waits in the
// library look at the request at least every `BackgroundWork::stopLatency` seconds.
class MainLoop {
public:
    explicit MainLoop(unsigned backgroundThreads = 4);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // The loop in use: a test's own when one is installed, else the process's shared loop (`live()`).
    static MainLoop& current() { return Platform::get<MainLoop>(); }
    static MainLoop& live();

    asio::io_context& context() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    asio::thread_pool& pool() { return pool_; }

    // Starts a coroutine on the main executor; an exception it lets escape is logged, never rethrown.
    void spawn(asio::awaitable<void> work);
    // The same, ended by a terminal cancellation emitted on `slot`'s signal.
    void spawn(asio::awaitable<void> work, asio::cancellation_slot slot);

    // Background tasks started with `inBackground` whose awaiting coroutine has not resumed yet.
    int backgroundInFlight() const { return backgroundInFlight_.load(std::memory_order_acquire); }
    void backgroundStarted() { backgroundInFlight_.fetch_add(1, std::memory_order_acq_rel); }
    void backgroundFinished() { backgroundInFlight_.fetch_sub(1, std::memory_order_acq_rel); }

    // Set when the loop begins to shut down; background work started through `inBackground` sees it.
    const std::shared_ptr<std::atomic<bool>>& stopFlag() const { return stopping_; }
    // Asks background work to give up, abandons work not started yet and joins the pool. Idempotent.
    void stopBackground();


private:
    asio::io_context context_;
    asio::thread_pool pool_;
    std::atomic<int> backgroundInFlight_{0};
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    bool joined_ = false;
};

// What a blocking task on the pool can ask about the loop that started it.
struct BackgroundWork {
    // How often a blocking wait in the library looks whether it should give up.
    static constexpr double stopLatency = 0.1;
    // True on a pool thread whose loop is shutting down; false elsewhere.
    static bool stopRequested();

    // Marks the calling thread as working for the loop whose flag this is, for the guard's scope.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<std::atomic<bool>> flag);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<std::atomic<bool>> previous_;
    };
};

namespace detail {

std::chrono::nanoseconds toNanoseconds(double seconds);

template <class Work, class R>
asio::awaitable<R> backgroundTask(Work work) {
    MainLoop& loop = MainLoop::current();
    loop.backgroundStarted();
    struct Finished {
        MainLoop& loop;
        ~Finished() { loop.backgroundFinished(); }
    } finished{loop};
    // The pool task holds only addresses in this frame (trivially destructible, see AwaitSafe); the frame
    // outlives it because it is suspended until the task completes.
    Work* target = &work;
    auto flag = loop.stopFlag();
    auto* flagAddress = &flag;
    auto task = [target, flagAddress]() -> asio::awaitable<R> {
        BackgroundWork::Scope scope(*flagAddress);
        co_return (*target)();
    };
    co_return co_await asio::co_spawn(loop.pool(), task, asio::use_awaitable);
}

}  // namespace detail

// Runs `work` on the background pool and resumes the awaiting coroutine on its own executor (the main
// thread). `work` takes nothing and must not touch main-thread objects; pass what it needs by value.
template <class F, class R = std::invoke_result_t<std::remove_cvref_t<F>&>>
asio::awaitable<R> inBackground(F&& work) {
    static_assert(AwaitSafe<F>, "pass a callable with owning captures as a named variable (see AwaitSafe)");
    // Not a coroutine itself: the callable is copied into the coroutine's frame here, at the call.
    return detail::backgroundTask<std::remove_cvref_t<F>, R>(std::remove_cvref_t<F>(std::forward<F>(work)));
}

// Owns the tasks a long-lived object starts: each gets a cancellation slot of its own, and `cancelAll`
// (also run on destruction) emits terminal cancellation to every task still running.
class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { cancelAll(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(asio::awaitable<void> work, MainLoop& loop = MainLoop::current());
    void cancelAll();
    // Tasks spawned and not finished yet.
    int running() const;

private:
    struct Entry {
        asio::cancellation_signal signal;
        bool finished = false;
    };
    // Shared with each task's completion, so a signal outlives the task it is bound to even when the group
    // goes first.
    std::list<std::shared_ptr<Entry>> entries_;
};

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

// A one-shot main-loop call. Destroying the handle (or `cancel`) before the call guarantees it never
// happens, even when its deadline has already passed within the same poll of the loop.
class ScheduledCall {
public:
    ScheduledCall() = default;
    ~ScheduledCall() { cancel(); }
    ScheduledCall(ScheduledCall&& other) noexcept = default;
    ScheduledCall& operator=(ScheduledCall&& other) noexcept;
    ScheduledCall(const ScheduledCall&) = delete;
    ScheduledCall& operator=(const ScheduledCall&) = delete;

    void cancel();
    // True until the call has happened or was cancelled.
    bool isPending() const;

private:
    friend ScheduledCall scheduleOnce(double delaySeconds, std::function<void()> handler);
    struct State;
    std::shared_ptr<State> state_;
};

// Calls `handler` once after `delaySeconds` on the main loop unless the returned handle is destroyed first.
[[nodiscard]] ScheduledCall scheduleOnce(double delaySeconds, std::function<void()> handler);

// Suspends the calling coroutine for `seconds` of loop-clock time.
asio::awaitable<void> sleepFor(double seconds);

// Awaits `operation` for at most `seconds` of loop-clock time: its value, or nothing when the time ran out.
// The operation runs as a task of its own; on a time-out it gets a terminal cancellation and its late
// result is dropped, so an operation that ignores cancellation holds nothing but itself and its bookkeeping. Build the
// awaitable from owning arguments (a coroutine taking its callback by value), never from references into
// the caller's frame.
template <class T>
asio::awaitable<std::optional<T>> withTimeout(asio::awaitable<T> operation, double seconds) {
    static_assert(!std::is_void_v<T>, "the operation returns a value");
    const auto executor = co_await asio::this_coro::executor;
    struct State {
        explicit State(const decltype(executor)& e) : timer(e) {}
        LoopTimer timer;
        asio::cancellation_signal cancel;
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
        bool abandoned = false;
    };
    auto state = std::make_shared<State>(executor);
    const auto deadline = LoopClock::now() + detail::toNanoseconds(seconds);
    state->timer.expires_at(deadline);
    // The task's completion holds the state: the signal its slot is bound to must outlive it.
    auto completion = [state](std::exception_ptr e, T value) {
        if (state->abandoned) return;
        state->done = true;
        if (e) state->error = e; else state->result = std::move(value);
        state->timer.cancel();
    };
    asio::co_spawn(executor, std::move(operation), asio::bind_cancellation_slot(state->cancel.slot(), completion));
    // Cancelling the awaiting task cancels the operation too.
    struct Abandon {
        State& state;
        ~Abandon() {
            if (state.done) return;
            state.abandoned = true;
            state.cancel.emit(asio::cancellation_type::terminal);
        }
    } abandon{*state};
    while (!state->done && LoopClock::now() < deadline) {
        std::error_code ignored;
        co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!state->done) co_return std::nullopt;
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(state->result);
}

// Watches a descriptor the caller owns for readiness on the main loop, for connections that bring their
// own descriptor (a bus, an X server). The watch borrows the descriptor: it never closes it, and releases
// it when destroyed or stopped; the owner closes it after the watch is gone. The handler runs on the main
// thread each time the descriptor is ready, until the watch is destroyed; it must consume what made the
// descriptor ready, or it is called again at once. The handler is held by state the pending wait holds
// weakly, so it is never called after the watch is gone.
//
// The loop runs on asio's select reactor (the epoll one would not follow the injectable clock), and select
// cannot watch a descriptor numbered `FD_SETSIZE` (1024) or above: open long-lived connections early, while
// descriptor numbers are small, and keep bulk file work from holding many descriptors open.
class DescriptorWatch {
public:
    enum class Readiness { readable, writable };

    DescriptorWatch() = default;
    // Starts watching at once. Throws std::system_error when the loop cannot watch the descriptor.
    DescriptorWatch(int descriptor, Readiness readiness, std::function<void()> handler);
    ~DescriptorWatch() { stop(); }
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    void stop();
    bool isWatching() const { return state_ != nullptr; }

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace vornell
