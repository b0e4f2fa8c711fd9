#include "VornellCore/MainLoop.hpp"

#include <atomic>
#include <exception>

#include "Platform/Clock.hpp"
#include "VornellCore/Logger.hpp"

namespace vornell {
namespace {

std::atomic<MainLoop*> overrideLoop{nullptr};

std::chrono::nanoseconds toNanoseconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

LoopClock::time_point LoopClock::now() noexcept { return time_point(Clock::monotonic()); }

MainLoop::MainLoop(unsigned backgroundThreads) : pool_(backgroundThreads) {}

MainLoop::~MainLoop() {
    pool_.join();
}

MainLoop& MainLoop::current() {
    if (MainLoop* loop = overrideLoop.load(std::memory_order_acquire)) return *loop;
    static MainLoop shared;
    return shared;
}

void MainLoop::spawn(asio::awaitable<void> work) {
    asio::co_spawn(context_, std::move(work), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            Logger::vornell("mainloop").error("task failed: " + std::string(e.what()));
        } catch (...) {
            Logger::vornell("mainloop").error("task failed");
        }
    });
}

MainLoop::Override::Override(MainLoop& loop) : previous_(overrideLoop.exchange(&loop, std::memory_order_acq_rel)) {}
MainLoop::Override::~Override() { overrideLoop.store(previous_, std::memory_order_release); }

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
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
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
        do {
            state->deadline += state->period;
        } while (state->deadline <= now);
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

std::unique_ptr<LoopTimer> scheduleOnce(double delaySeconds, std::function<void()> handler) {
    auto timer = std::make_unique<LoopTimer>(MainLoop::current().context());
    timer->expires_after(toNanoseconds(delaySeconds));
    timer->async_wait([handler = std::move(handler)](const std::error_code& error) {
        if (!error) handler();
    });
    return timer;
}

asio::awaitable<void> sleepFor(double seconds) {
    LoopTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(toNanoseconds(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vornell
