#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "Platform/Clock.hpp"
#include "Platform/Linux/Logind.hpp"
#include "Platform/Linux/X11Desktop.hpp"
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
    Sources sources;
    std::unique_ptr<LogindSleepWatch> sleepWatch;
    std::unique_ptr<X11ActivationWatch> activationWatch;
    std::optional<std::chrono::nanoseconds> sleepWatchTried;
    std::optional<std::chrono::nanoseconds> activationWatchTried;
    std::optional<int32_t> lastFront;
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

    static bool due(std::optional<std::chrono::nanoseconds>& tried) {
        const auto now = Clock::monotonic();
        if (tried && now - *tried < std::chrono::duration<double>(reconnectInterval)) return false;
        tried = now;
        return true;
    }

    bool sleepSignalWatched() const { return sleepWatch && sleepWatch->isConnected(); }

    // Connects the sources that are missing or broke, each at most once a reconnect interval.
    void connectSources() {
        if (sources.systemBus && !sleepSignalWatched() && due(sleepWatchTried)) {
            sleepWatch.reset();
            sleepWatch = LogindSleepWatch::connect(*sources.systemBus, [this](bool goingToSleep) {
                deliver({goingToSleep ? WorkspaceNotification::willSleep : WorkspaceNotification::didWake,
                         std::nullopt, std::nullopt});
            });
        }
        // A watch still connecting is left to finish: it gives up by itself within its time-out.
        if (sources.display && (!activationWatch || activationWatch->isBroken()) && due(activationWatchTried)) {
            activationWatch.reset();
            activationWatch = X11ActivationWatch::connect(*sources.display, [this] { activated(); });
        }
    }

    void disconnectSources() {
        sleepWatch.reset();
        activationWatch.reset();
        sleepWatchTried.reset();
        activationWatchTried.reset();
        lastFront.reset();
    }

    // The active window changed: the app in front now is reported once, however often its windows swap.
    void activated() {
        Workspace& workspace = Platform::get<Workspace>();
        const std::optional<int32_t> front = workspace.frontmostApplicationPid();
        if (front == lastFront) return;
        // Remembered even when nothing can be told, so coming back to the same app is an activation again.
        lastFront = front;
        if (!front) return;
        const std::vector<RunningApplication> apps = workspace.runningApplications();
        const auto app = std::find_if(apps.begin(), apps.end(), [&](const RunningApplication& a) { return a.pid == *front; });
        // A process outside the listed apps still takes the front: it is no app the user can close, but
        // the app that lost the front is no longer in use.
        RunningApplication application;
        if (app != apps.end()) {
            application = *app;
        } else {
            application.pid = *front;
        }
        deliver({WorkspaceNotification::didActivateApplication, std::move(application), std::nullopt});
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

LinuxWorkspaceEvents::LinuxWorkspaceEvents(BootClockReader readBootClocks, Sources sources)
    : state_(std::make_unique<State>()) {
    state_->readBootClocks = readBootClocks ? std::move(readBootClocks) : BootClockReader(&readKernelClocks);
    state_->sources = std::move(sources);
}

LinuxWorkspaceEvents::Sources LinuxWorkspaceEvents::Sources::session() {
    return {std::string(), X11Desktop::sessionDisplay()};
}

bool LinuxWorkspaceEvents::watchesSleepSignal() const { return state_->sleepSignalWatched(); }

bool LinuxWorkspaceEvents::watchesActivations() const {
    return state_->activationWatch && state_->activationWatch->isConnected();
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
        state_->connectSources();
    }
    return registration;
}

void LinuxWorkspaceEvents::removeObserver(Registration registration) {
    if (state_->observers.erase(registration) == 0) return;
    if (state_->observers.empty()) {
        state_->timer.stop();
        state_->disconnectSources();
        state_->known.clear();
        state_->suspended.reset();
    }
}

void LinuxWorkspaceEvents::poll() {
    if (state_->observers.empty()) return;
    state_->connectSources();

    const std::chrono::nanoseconds suspended = state_->suspendedNow();
    if (state_->sleepSignalWatched()) {
        // The login manager reports sleep and wake itself; the clock only keeps its baseline for when it
        // stops doing so.
        state_->suspended = suspended;
    } else if (state_->suspended) {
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
    // The agent installs notifications of its own for its run (SessionBackends); this instance serves code
    // without an agent, which never registers, so it binds nothing to a loop and is destroyed at exit.
    static LinuxWorkspaceEvents events({}, LinuxWorkspaceEvents::Sources::session());
    return events;
}

}  // namespace vornell
