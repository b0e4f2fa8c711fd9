#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Platform.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/Date.hpp"

namespace vornell {

// The workspace's notifications about apps and the machine's sleep.
enum class WorkspaceNotification {
    didLaunchApplication,
    didActivateApplication,
    didTerminateApplication,
    willSleep,
    didWake,
};

// One delivered notification.
struct WorkspaceEvent {
    WorkspaceNotification name = WorkspaceNotification::didLaunchApplication;
    // The application a launch, activation or termination is about; absent for sleep and wake, and when the
    // platform could not tell which application it was.
    std::optional<RunningApplication> application;
    // Set only when the notification reports a moment that already lies in the past (a sleep that could be
    // noticed only after the wake): the platform's estimate of that moment. Absent means "now".
    std::optional<Date> at;
    bool operator==(const WorkspaceEvent&) const = default;
};

// The workspace's notification centre. Handlers run on the main loop, one notification at a time, in the
// order of registration; a handler removed before its turn is not called.
// Called on the main loop only.
class WorkspaceEvents {
public:
    using Handler = std::function<void(const WorkspaceEvent&)>;
    using Registration = uint64_t;

    virtual ~WorkspaceEvents() = default;
    // Starts delivering every notification called `name` to `handler`. The source watches the workspace while
    // at least one registration exists.
    virtual Registration addObserver(WorkspaceNotification name, Handler handler) = 0;
    // Stops a registration; an unknown one is ignored. Removing the last one stops the watching.
    virtual void removeObserver(Registration registration) = 0;

    static WorkspaceEvents& live();
};

// The Linux backend. No desktop-neutral source announces app launches and quits, so it polls: every
// `pollInterval` it compares the workspace's running applications with the previous list and reports the
// difference as terminations and launches. Sleep and wake come from the login manager's signal where its bus
// can be reached; otherwise a growth of the time the machine spent suspended (CLOCK_BOOTTIME −
// CLOCK_MONOTONIC) between two polls is reported as a sleep followed by a wake. Activations come from the X
// display's active-window property, with the workspace's app in front; without a display there are none.
class LinuxWorkspaceEvents final : public WorkspaceEvents {
public:
    // Where the desktop's own signals come from; an absent source is not watched.
    struct Sources {
        std::optional<std::string> systemBus;  // a D-Bus address; empty for the machine's system bus
        std::optional<std::string> display;    // an X display name
        // The session's: its system bus, and $DISPLAY when set.
        static Sources session();
    };
    // A missing bus or display is looked for again after this long.
    static constexpr double reconnectInterval = 60.0;

    // A reading of the two kernel clocks whose difference is the total time spent suspended since boot.
    struct BootClocks {
        std::chrono::nanoseconds boottime{};
        std::chrono::nanoseconds monotonic{};
    };
    using BootClockReader = std::function<BootClocks()>;

    static constexpr double pollInterval = 2.0;
    // A smaller growth of the suspended time is read jitter, not a sleep.
    static constexpr double minimumSleepSeconds = 1.0;

    // `readBootClocks`: the clock pair (the real clocks when empty). The running applications always come from
    // `Platform::get<Workspace>()`.
    explicit LinuxWorkspaceEvents(BootClockReader readBootClocks = {}, Sources sources = {});
    ~LinuxWorkspaceEvents() override;
    LinuxWorkspaceEvents(const LinuxWorkspaceEvents&) = delete;
    LinuxWorkspaceEvents& operator=(const LinuxWorkspaceEvents&) = delete;

    Registration addObserver(WorkspaceNotification name, Handler handler) override;
    void removeObserver(Registration registration) override;

    // One comparison with the previous poll, as the timer runs it.
    void poll();

    static BootClocks readKernelClocks();

    // Whether sleep and wake currently come from the login manager's signal, and activations from a display.
    bool watchesSleepSignal() const;
    bool watchesActivations() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vornell
