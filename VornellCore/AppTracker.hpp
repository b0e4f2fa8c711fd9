#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Workspace.hpp"
#include "Platform/WorkspaceEvents.hpp"
#include "VornellCore/AppActivityState.hpp"
#include "VornellCore/Date.hpp"
#include "VornellCore/Logger.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {

// Keeps the activity model up to date while the application runs and keeps it on disk as the activity store.
// A main-thread object: the shell creates and calls it on the main loop, where its timer and notification
// handlers run too. Everything else in the library reads the store file, never the tracker.
class AppTracker {
public:
    // The heartbeat gap after which a start or reset restarts the observation of surviving instances.
    static constexpr double gapLimit = 300;
    // The period of the sync timer.
    static constexpr double heartbeatInterval = 60;
    // Appended to the store's name for the store that could not be read, kept aside before the first save.
    static constexpr const char* damagedSuffix = ".damaged";

    // "Vornell/activity.json" in the user's Application Support folder; every other state file lies beside it.
    // Worked out on first use and kept for the life of the process.
    static const std::filesystem::path& defaultStoreURL();
    // The same location worked out from an environment (`environment(name)` gives a variable or null).
    static std::filesystem::path defaultStoreURL(const std::function<const char*(const char*)>& environment);

    // A stopped tracker with the stored state (a fresh one when the file is missing or unreadable).
    // Logs nothing and writes nothing: a store file that holds something but cannot be read (another
    // version, damaged, too large) is moved to "activity.json.damaged" (the store's name + ".damaged",
    // replacing an older copy) by the first save, which does not save over it while that fails. Only a
    // regular file, or a link to one or to nothing (the link itself), is moved or replaced: a folder, a device,
    // a FIFO or a socket at either name, or a link to one, stays as it is, and nothing is saved over it.
    explicit AppTracker(std::filesystem::path storeURL);
    ~AppTracker();
    AppTracker(const AppTracker&) = delete;
    AppTracker& operator=(const AppTracker&) = delete;

    // The stored state; absent when the file cannot be read or decoded or has another version.
    static std::optional<AppActivityState> load(const std::filesystem::path& from);

    // Brings the model in line with the running apps, saves, and begins to follow events.
    void start(Date now);
    // Stops following events and, unless `recordHeartbeat` is false (the store is no longer this process's
    // to write), records the last heartbeat.
    void stop(bool recordHeartbeat = true);
    // Forgets every observation and starts afresh from the running apps.
    void reset(Date now);
    // Applies one event with the current calendar and saves.
    void apply(const TrackerEvent& event);

    // Asked right before each save; false when the store is no longer this tracker's to write (another agent
    // holds it now): the save is skipped and the state stays in memory. None: it always is.
    std::function<bool()>& storeGate() { return storeGate_; }

    const AppActivityState& state() const { return state_; }
    // Why the latest save failed; none when it succeeded (or none was tried yet).
    const std::optional<std::string>& saveProblem() const { return saveProblem_; }
    const std::filesystem::path& storeURL() const { return storeURL_; }

    // The workspace's running regular apps, in its order.
    static std::vector<TrackerEvent::Running> runningNow();
    // Absent unless the application is regular, running, and has a bundle identifier and location.
    static std::optional<TrackerEvent::Running> running(const RunningApplication& application);
    // The workspace's frontmost application, absent when there is none.
    static std::optional<int32_t> frontmostPid();

private:
    // What the timer and the handlers hold: they reach the tracker only while it exists.
    struct Anchor {
        AppTracker* tracker;
    };

    void save();
    // Moves the store file that could not be read to its ".damaged" name; false, leaving it in place and
    // noting the problem, when that fails or when either name holds something that is not a file.
    bool keepStoreAside();
    void handle(const WorkspaceEvent& event);
    void sync();

    AppActivityState state_;
    std::filesystem::path storeURL_;
    Logger log_;
    std::vector<WorkspaceEvents::Registration> observers_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::shared_ptr<Anchor> anchor_;
    std::optional<std::string> saveProblem_;
    // The store file held something that could not be read, and it is not yet kept aside.
    bool keepAside_ = false;
    // Why keeping it aside failed last, so that a failure repeated at every save is logged once.
    std::optional<std::string> keepAsideProblem_;
    std::function<bool()> storeGate_;
};

}  // namespace vornell
