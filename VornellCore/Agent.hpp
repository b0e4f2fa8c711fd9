#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "Platform/Notifier.hpp"
#include "VornellCore/Evaluator.hpp"

namespace vornell {

class AppTracker;

// The desktop notifications of the agent's alerts: one short text per finding kind, naming the app or
// process and the figure that raised it.
namespace AgentAlerts {
DesktopNotification notification(const LeakFinding& finding, bool sound);
DesktopNotification notification(const RunawayFinding& finding, bool sound);
DesktopNotification notification(const PressureAlert& alert, bool sound);
DesktopNotification notification(const ThrashAlert& alert, bool sound);

// The posts of the agent's alerts that the notification service has not answered yet, and the late answers
// of alerts that come back, by alert. Main thread only.
class PendingPosts;

// Posts `notification` for the alert `key` through the platform's notifier off the main loop. Answers
// whether it was shown; one that was not is logged, so the alert is on record when it comes back at a later
// tick. At most one post per alert is on its way: while the service has not answered it, the alert is not
// posted again. When the alert `comesBack` until it is shown, a late answer that showed it counts as shown
// at its next offer (within a day), and nothing is posted then.
asio::awaitable<bool> show(std::shared_ptr<PendingPosts> pending, std::string key, bool comesBack,
                           DesktopNotification notification);

// Sets the Evaluator's four alert callbacks to `show` their notifications.
void install(Evaluator& evaluator);
}  // namespace AgentAlerts

// The one-agent-per-store lock: "agent.lock" beside the store, locked for as long as this object lives. The
// descriptor is closed on exec, so nothing the agent starts keeps the lock after the agent is gone.
class AgentLock {
public:
    static constexpr const char* fileName = "agent.lock";

    // The lock for `storeURL`, its folder created when missing; none, with `problem` set, when another
    // process holds it or the file cannot be opened. Only a regular file is taken: a folder, a FIFO, a socket
    // or a device at the lock's name, or any link there, is refused.
    static std::optional<AgentLock> acquire(const std::filesystem::path& storeURL, std::string& problem);

    enum class Hold {
        held,            // the file at the lock's path is the one locked
        retaken,         // it was not; the lock is now on the file there
        heldByAnother,   // it was not, and another process locked the file there first
        failed,          // it was not, and the file there cannot be opened or locked; `problem` says why
    };
    // Keeps the lock on the file at the lock's path. A lock on a file that was deleted (with its folder,
    // say) or replaced keeps no one else out, so when the file there is not the locked one (another device
    // or inode) the lock is taken on it, the folder created when missing. `problem` is set unless `held`
    // or `retaken`; on failure the old lock stays.
    Hold keep(std::string& problem);

    AgentLock(AgentLock&& other) noexcept;
    AgentLock& operator=(AgentLock&&) = delete;
    ~AgentLock();

private:
    AgentLock(int descriptor, std::filesystem::path storeURL)
        : descriptor_(descriptor), storeURL_(std::move(storeURL)) {}
    int descriptor_;
    std::filesystem::path storeURL_;
};

// The program without a headless option: the activity tracker and the evaluation loop on one store, the
// alerts as desktop notifications, in the foreground until SIGINT, SIGTERM or SIGHUP (its terminal closed; not
// when SIGHUP was ignored as it started).
namespace Agent {
inline constexpr double defaultInterval = 60;
// The longest interval the loop's nanosecond timers hold without overflowing (about 31 years).
inline constexpr double maxInterval = 1e9;
// How long a stop waits for a tick or culprit search in progress before it saves and leaves anyway.
inline constexpr double stopWait = 15;

// The tick interval the arguments ask for: `defaultInterval` without "--eval-interval"; none when the
// option is given with anything but a number of seconds above zero and at most `maxInterval`.
std::optional<double> evalInterval(const std::vector<std::string>& arguments);

// Stops the evaluator's timers, waits without blocking the loop for a tick or culprit search in progress to
// end (at most `stopWait` seconds), then stops the tracker, which records its last heartbeat and saves the
// store unless `saveStore` is false (another agent owns the store now). Answers whether the evaluator went
// idle in time. Both objects must outlive the call.
asio::awaitable<bool> shutDown(Evaluator& evaluator, AppTracker& tracker, bool saveStore = true);

// The agent on the current loop: the tracker and the evaluator on the store that `lock` holds, until a signal
// of `signals` or the loss of the lock to another agent; `error` receives the messages of a failed stop. The
// exit code as `run` answers it. The lock is kept (`AgentLock::keep`) as each tick begins and right before
// each write into the store's folder: once another agent holds it, nothing more is written and the agent
// gives way. `signals` must outlive the call; it is cancelled on the way out.
asio::awaitable<int> serve(std::filesystem::path storeURL, double interval, AgentLock lock, asio::signal_set* signals,
                           std::function<void(const std::string&)> error);

// Runs the agent; `error` receives the messages of a refused start and of a failed stop. The exit code: 0
// after a signal once the store is saved; 1 when another agent holds the store's lock (or it cannot be
// taken), when another agent took it while this one ran (its file was deleted or replaced), or when the
// final save failed; 2 for a refused interval.
int run(const std::vector<std::string>& arguments, const std::function<void(const std::string&)>& error);
}  // namespace Agent

}  // namespace vornell
