/*
 * Runs main-thread timers, one-shot calls, descriptor watches and spawned coroutines on one asio
 * io_context, and short blocking work on a thread pool that can be told to stop. Each timer or
 * watch keeps its handler in a shared State that its pending wait holds only weakly, so stopping
 * or destroying the owner turns a late completion into a no-op. Spawned tasks report escaped
 * exceptions to the log instead of rethrowing. A thread-local flag, installed by
 * BackgroundWork::Scope, lets pool work see that its loop is shutting down.
 */
#include "VornellCore/MainLoop.hpp"

#include <atomic>
#include <exception>

#include "Platform/Clock.hpp"
#include "VornellCore/Logger.hpp"

namespace vornell {
namespace {

// Null on every thread outside a Scope, which makes stopRequested false there.
thread_local std::shared_ptr<std::atomic<bool>> backgroundStopFlag;

// Completion handler of every spawned task; a null pointer means the task finished normally.
void logEscaped(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        Logger::vornell("mainloop").error("task failed: " + std::string(e.what()));
    } catch (...) {
        Logger::vornell("mainloop").error("task failed");
    }
}

}  // namespace

namespace detail {

// NaN, zero and negative values all fail the test and give zero. For example, 2.5 becomes
// 2500000000 ns, and anything above 1e9 seconds is capped there.
std::chrono::nanoseconds toNanoseconds(double seconds) {
    if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
    // Beyond this the count would overflow; it is already decades.
    constexpr double longest = 1e9;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds < longest ? seconds : longest));
}

}  // namespace detail

using detail::toNanoseconds;

bool BackgroundWork::stopRequested() {
    return backgroundStopFlag && backgroundStopFlag->load(std::memory_order_acquire);
}

// The previous flag is kept and restored by the destructor, so nested scopes unwind correctly.
BackgroundWork::Scope::Scope(std::shared_ptr<std::atomic<bool>> flag) : previous_(std::move(backgroundStopFlag)) {
    backgroundStopFlag = std::move(flag);
}

BackgroundWork::Scope::~Scope() { backgroundStopFlag = std::move(previous_); }

LoopClock::time_point LoopClock::now() noexcept { return time_point(Clock::monotonic()); }

MainLoop::MainLoop(unsigned backgroundThreads) : pool_(backgroundThreads) {}

MainLoop::~MainLoop() { stopBackground(); }

// The flag is set before the pool stops, so running work sees the request while stop() drops
// queued work and join() waits for what is running.
void MainLoop::stopBackground() {
    if (joined_) return;
    joined_ = true;
    stopping_->store(true, std::memory_order_release);
    pool_.stop();
    pool_.join();
}

MainLoop& MainLoop::live() {
    static MainLoop shared;
    return shared;
}

void MainLoop::spawn(asio::awaitable<void> work) { asio::co_spawn(context_, std::move(work), logEscaped); }

void MainLoop::spawn(asio::awaitable<void> work, asio::cancellation_slot slot) {
    asio::co_spawn(context_, std::move(work), asio::bind_cancellation_slot(slot, logEscaped));
}

void TaskGroup::spawn(asio::awaitable<void> work, MainLoop& loop) {
    // Finished entries are pruned at each spawn, so the list does not grow with completed tasks.
    entries_.remove_if([](const std::shared_ptr<Entry>& entry) { return entry->finished; });
    // The completion lambda shares the entry, keeping the signal alive while its task runs.
    auto entry = entries_.emplace_back(std::make_shared<Entry>());
    asio::co_spawn(loop.context(), std::move(work),
                   asio::bind_cancellation_slot(entry->signal.slot(), [entry](std::exception_ptr error) {
                       entry->finished = true;
                       logEscaped(error);
                   }));
}

void TaskGroup::cancelAll() {
    for (const auto& entry : entries_) {
        if (!entry->finished) entry->signal.emit(asio::cancellation_type::terminal);
    }
}

int TaskGroup::running() const {
    int count = 0;
    for (const auto& entry : entries_) count += entry->finished ? 0 : 1;
    return count;
}


struct RepeatingTimer::State {
    explicit State(asio::io_context& context) : timer(context) {}
    LoopTimer timer;
    std::chrono::nanoseconds period{};
    LoopClock::time_point deadline{};
    std::function<void()> handler;
};

RepeatingTimer::~RepeatingTimer() { stop(); }

void RepeatingTimer::start(double periodSeconds, std::function<void()> handler) {
    start(toNanoseconds(periodSeconds), std::move(handler));
}

void RepeatingTimer::start(std::chrono::nanoseconds period, std::function<void()> handler) {
    stop();
    // A zero or negative period becomes 1 ns.
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
    // A fresh State per start: a completion still queued for the old one finds its weak pointer
    // expired.
    state_ = std::make_shared<State>(MainLoop::current().context());
    state_->period = period;
    state_->handler = std::move(handler);
    state_->deadline = LoopClock::now() + period;
    arm(state_);
}

void RepeatingTimer::arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([weak = std::weak_ptr<State>(state)](const std::error_code& error) {
        auto state = weak.lock();
        if (error || !state) return;
        // Skip the periods that passed while the loop was busy: the next deadline lies in the future.
        const auto now = LoopClock::now();
        // Example: period 10 s, deadline 100, now 125: the deadline moves to 110, 120 and then
        // 130, and the handler runs once.
        do {
            state->deadline += state->period;
        } while (state->deadline <= now);
        // Re-armed before the handler, so a handler that calls stop cancels this new wait.
        arm(state);
        auto handler = state->handler;  // the handler may stop (and so free) this timer
        handler();
    });
}

void RepeatingTimer::stop() {
    if (!state_) return;
    state_->timer.cancel();
    state_->handler = nullptr;
    state_.reset();
}

struct ScheduledCall::State {
    explicit State(asio::io_context& context) : timer(context) {}
    LoopTimer timer;
    std::function<void()> handler;
};

// The handle's own pending call is cancelled before it takes over the other's.
ScheduledCall& ScheduledCall::operator=(ScheduledCall&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void ScheduledCall::cancel() {
    if (!state_) return;
    state_->timer.cancel();
    state_->handler = nullptr;
    state_.reset();
}

bool ScheduledCall::isPending() const { return state_ && state_->handler != nullptr; }

ScheduledCall scheduleOnce(double delaySeconds, std::function<void()> handler) {
    ScheduledCall call;
    call.state_ = std::make_shared<ScheduledCall::State>(MainLoop::current().context());
    call.state_->handler = std::move(handler);
    call.state_->timer.expires_after(toNanoseconds(delaySeconds));
    // A completion already queued when the handle goes away still runs: the weak state tells it not to call.
    call.state_->timer.async_wait([weak = std::weak_ptr<ScheduledCall::State>(call.state_)](const std::error_code& error) {
        auto state = weak.lock();
        // The handler is moved out and cleared before it runs, so isPending reads false inside it
        // and it cannot run twice.
        if (error || !state || !state->handler) return;
        auto handler = std::move(state->handler);
        state->handler = nullptr;
        handler();
    });
    return call;
}

asio::awaitable<void> sleepFor(double seconds) {
    // The timer runs on the awaiting coroutine's executor, so it resumes there.
    LoopTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(toNanoseconds(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

struct DescriptorWatch::State {
    State(asio::io_context& context, int descriptor) : stream(context, descriptor) {}
    asio::posix::stream_descriptor stream;
    Readiness readiness = Readiness::readable;
    std::function<void()> handler;
};

DescriptorWatch::DescriptorWatch(int descriptor, Readiness readiness, std::function<void()> handler) {
    // Building the stream descriptor may throw before any state is stored.
    auto state = std::make_shared<State>(MainLoop::current().context(), descriptor);
    state->readiness = readiness;
    state->handler = std::move(handler);
    state_ = std::move(state);
    arm(state_);
}

void DescriptorWatch::arm(const std::shared_ptr<State>& state) {
    const auto wait = state->readiness == Readiness::readable ? asio::posix::stream_descriptor::wait_read
                                                               : asio::posix::stream_descriptor::wait_write;
    state->stream.async_wait(wait, [weak = std::weak_ptr<State>(state)](const std::error_code& error) {
        auto state = weak.lock();
        if (error || !state || !state->handler) return;
        // Re-armed before the handler runs, so a handler that calls stop cancels this new wait.
        arm(state);
        auto handler = state->handler;  // the handler may stop (and so free) this watch
        handler();
    });
}

void DescriptorWatch::stop() {
    if (!state_) return;
    // Cleared before release, so a completion already queued returns without calling.
    state_->handler = nullptr;
    // Cancels the pending wait and hands the descriptor back without closing it.
    state_->stream.release();
    state_.reset();
}

}  // namespace vornell
