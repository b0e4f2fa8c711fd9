#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/Executor.hpp"
#include "VornellCore/LeakDetector.hpp"
#include "VornellCore/RuleEngine.hpp"
#include "VornellCore/Snapshot.hpp"

namespace vornell {

// The user's own quit and quit-and-reopen of one app. Quitting is always a polite request; nothing here
// forces an app to end. Every operation runs on the main loop; none throws.
struct ManualActions {
    // How long a quit waits for the app to exit; the leak restart always waits this long.
    static constexpr double waitSeconds = 120;
    // Offered to the shell; nothing in the library reads it.
    static constexpr double notificationWaitSeconds = 10;
    // The pause between two looks at a quitting app.
    static constexpr double pollInterval = 0.1;

    // Asks the app to quit, waits up to `timeout` seconds (on the monotonic clock) for it to go and, when
    // `relaunch` is set and it went, opens it again in the background. Journals every quit that reached
    // the request in `activity`, when given. A wait cancelled by the caller ends at once as `refused`, the app
    // not reopened.
    static asio::awaitable<ExecutionOutcome::Kind> quit(int32_t pid, std::string bundleID, std::string name,
                                                        std::string bundlePath, uint64_t footprint, bool relaunch,
                                                        double timeout, AppTerminating& terminator,
                                                        ActivityLog* activity);

    // Whether a quit or a leak restart of this pid is under way. Main thread only.
    static bool isInFlight(int32_t pid);

private:
    friend struct LeakActions;
    static std::set<int32_t>& inFlight();
};

struct LeakActions {
    // The first reason the app must not be quit now, or nothing when it may be. Pure.
    static std::optional<Decision::Reason> block(const Report::AppEntry& app, bool trusted);

    // Quits and reopens a leak suspect, only after a fresh look at the app finds it safe to quit.
    static asio::awaitable<std::pair<ExecutionOutcome::Kind, std::optional<Decision::Reason>>> restartIfSafe(
        LeakFinding finding, std::filesystem::path storeURL, ActivityLog* activity);
    static asio::awaitable<std::pair<ExecutionOutcome::Kind, std::optional<Decision::Reason>>> restartIfSafe(
        int32_t pid, std::string bundleID, std::filesystem::path storeURL, ActivityLog* activity);
};

}  // namespace vornell
