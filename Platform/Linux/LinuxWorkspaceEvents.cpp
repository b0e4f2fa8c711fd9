#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "Platform/Clock.hpp"
#include "Platform/WorkspaceEvents.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

std::chrono::nanoseconds readClock(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Two list entries are the same process start: a reused process identifier shows as another launch date or
// another bundle.
bool sameInstance(const RunningApplication& a, const RunningApplication& b) {
    return a.pid == b.pid && a.bundleIdentifier == b.bundleIdentifier && a.launchDate == b.launchDate;
}

bool containsInstance(const std::vector<RunningApplication>& list, const RunningApplication& app) {
    return std::any_of(list.begin(), list.end(), [&](const RunningApplication& other) { return sameInstance(other, app); });
}

}  // namespace

struct LinuxWorkspaceEvents::State {
    BootClockReader readBootClocks;
    struct Observer {
        WorkspaceNotification name;
        Handler handler;
    };
    std::map<Registration, Observer> observers;  // ordered by registration
    Registration nextRegistration = 1;
    RepeatingTimer timer;
    std::vector<RunningApplication> known;
    std::optional<std::chrono::nanoseconds> suspended;

    std::chrono::nanoseconds suspendedNow() const {
        const BootClocks clocks = readBootClocks();
        return clocks.boottime - clocks.monotonic;
    }

    void deliver(const WorkspaceEvent& event) {
        // Handlers may add or remove registrations; walk a copy of the keys and skip the ones gone since.
        std::vector<Registration> order;
        for (const auto& [registration, observer] : observers) {
            if (observer.name == event.name) order.push_back(registration);
        }
        for (const Registration registration : order) {
            const auto found = observers.find(registration);
            if (found == observers.end()) continue;
            Handler handler = found->second.handler;  // the handler may remove its own registration
            handler(event);
        }
    }
};

LinuxWorkspaceEvents::LinuxWorkspaceEvents(BootClockReader readBootClocks) : state_(std::make_unique<State>()) {
    state_->readBootClocks = readBootClocks ? std::move(readBootClocks) : BootClockReader(&readKernelClocks);
}

LinuxWorkspaceEvents::~LinuxWorkspaceEvents() = default;

LinuxWorkspaceEvents::BootClocks LinuxWorkspaceEvents::readKernelClocks() {
    // Read the pair back to back so that only the suspended time separates them.
    BootClocks clocks;
    clocks.monotonic = readClock(CLOCK_MONOTONIC);
    clocks.boottime = readClock(CLOCK_BOOTTIME);
    return clocks;
}

WorkspaceEvents::Registration LinuxWorkspaceEvents::addObserver(WorkspaceNotification name, Handler handler) {
    const Registration registration = state_->nextRegistration++;
    const bool first = state_->observers.empty();
    state_->observers.emplace(registration, State::Observer{name, std::move(handler)});
    if (first) {
        // The picture at the start is the baseline: only what changes after it is news.
        state_->known = Platform::get<Workspace>().runningApplications();
        state_->suspended = state_->suspendedNow();
        // The timer dies with this object, so its handler never outlives it.
        state_->timer.start(pollInterval, [this] { poll(); });
    }
    return registration;
}

void LinuxWorkspaceEvents::removeObserver(Registration registration) {
    if (state_->observers.erase(registration) == 0) return;
    if (state_->observers.empty()) {
        state_->timer.stop();
        state_->known.clear();
        state_->suspended.reset();
    }
}

void LinuxWorkspaceEvents::poll() {
    if (state_->observers.empty()) return;

    const std::chrono::nanoseconds suspended = state_->suspendedNow();
    if (state_->suspended) {
        const double slept = std::chrono::duration<double>(suspended - *state_->suspended).count();
        state_->suspended = suspended;
        if (slept >= minimumSleepSeconds) {
            // The sleep is seen only after the wake; it began about as long ago as the machine was suspended.
            state_->deliver({WorkspaceNotification::willSleep, std::nullopt, Clock::now() - slept});
            if (state_->observers.empty()) return;
            state_->deliver({WorkspaceNotification::didWake, std::nullopt, std::nullopt});
            if (state_->observers.empty()) return;
        }
    } else {
        state_->suspended = suspended;
    }

    std::vector<RunningApplication> current = Platform::get<Workspace>().runningApplications();
    const std::vector<RunningApplication> previous = std::exchange(state_->known, current);
    // Quits first, so that a process identifier reused by a new launch leaves before it arrives again.
    for (const RunningApplication& app : previous) {
        if (containsInstance(current, app)) continue;
        RunningApplication gone = app;
        gone.terminated = true;
        state_->deliver({WorkspaceNotification::didTerminateApplication, gone, std::nullopt});
        if (state_->observers.empty()) return;
    }
    for (const RunningApplication& app : current) {
        if (containsInstance(previous, app)) continue;
        state_->deliver({WorkspaceNotification::didLaunchApplication, app, std::nullopt});
        if (state_->observers.empty()) return;
    }
}

WorkspaceEvents& WorkspaceEvents::live() {
    // Never destroyed: a registration left at exit must not reach a main loop that is already gone.
    static LinuxWorkspaceEvents* events = new LinuxWorkspaceEvents();
    return *events;
}

}  // namespace vornell
