#include "VornellCore/ChainStop.hpp"

#include <csignal>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

ProcessSource& processes() { return Platform::get<ProcessSource>(); }

// The processes this call has frozen, each with the identity it was frozen under. Whatever way the call
// leaves (an early return, an exception, the frame going away), every frozen process gets the continue
// signal, so no process is ever left suspended by us.
class FrozenSet {
public:
    FrozenSet() = default;
    FrozenSet(const FrozenSet&) = delete;
    FrozenSet& operator=(const FrozenSet&) = delete;
    ~FrozenSet() {
        if (!resumed_) resume();
    }

    void add(int32_t pid, ProcessIdentity identity) {
        if (pids_.insert(pid).second) entries_.emplace_back(pid, std::move(identity));
    }
    bool contains(int32_t pid) const { return pids_.count(pid) != 0; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<std::pair<int32_t, ProcessIdentity>>& entries() const { return entries_; }

    void signalAll(int signal) const {
        for (const auto& [pid, identity] : entries_) {
            try {
                processes().signal(pid, signal, identity);
            } catch (...) {
                // A failed signal is ignored, like a process that is already gone.
            }
        }
    }

    void resume() {
        resumed_ = true;
        signalAll(SIGCONT);
    }

private:
    std::vector<std::pair<int32_t, ProcessIdentity>> entries_;
    std::unordered_set<int32_t> pids_;
    bool resumed_ = false;
};

// Still the process that was signalled: listed, not a zombie, and (when its start time was known) started
// at the same moment, so a successor under a reused pid does not count as the process still running.
bool stillAlive(int32_t pid, const ProcessIdentity& identity) {
    const std::optional<BSDRecord> record = processes().bsdRecord(pid);
    if (!record || record->zombie()) return false;
    if (identity.startMicros && record->startMicros && *record->startMicros != *identity.startMicros) return false;
    return true;
}

std::string_view executableName(std::string_view path) {
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted) {
        path.remove_suffix(deleted.size());
    }
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const std::vector<std::string_view>& ChainStop::sessionInfrastructure() {
    static const std::vector<std::string_view> names = {
        // display servers and compositors
        "Xorg", "Xwayland", "gnome-shell", "kwin_wayland", "kwin_x11", "weston", "sway", "mutter",
        // shells
        "bash", "zsh", "fish", "sh", "dash",
        // session and service managers
        "systemd", "systemd-logind", "gnome-session*", "plasmashell", "ksmserver", "init",
        // audio
        "pipewire", "pipewire-pulse", "wireplumber", "pulseaudio",
        // message bus
        "dbus-daemon", "dbus-broker",
    };
    return names;
}

bool ChainStop::isSessionInfrastructure(std::string_view path) {
    const std::string_view name = executableName(path);
    for (std::string_view entry : sessionInfrastructure()) {
        if (!entry.empty() && entry.back() == '*') {
            entry.remove_suffix(1);
            if (name.substr(0, entry.size()) == entry) return true;
        } else if (name == entry) {
            return true;
        }
    }
    return false;
}

asio::awaitable<ChainStop::Result> ChainStop::stop(std::string path, std::vector<ChainMember> members,
                                                   double timeout) {
    const int32_t ownPid = processes().currentPid();
    const uint32_t ownUID = processes().currentUid();
    const bool infrastructure = isSessionInfrastructure(path);

    // 1. Acceptance: still the process the census saw, of this user, running this executable.
    Result result;
    std::vector<std::pair<int32_t, ProcessIdentity>> accepted;
    for (const ChainMember& member : members) {
        if (member.pid <= 1 || member.pid == ownPid || infrastructure) {
            ++result.skipped;
            continue;
        }
        const std::optional<BSDRecord> record = processes().bsdRecord(member.pid);
        const std::optional<std::string> current = record && !record->zombie() ? processes().path(member.pid)
                                                                                : std::nullopt;
        const bool startMatches = !member.startTime || (record && record->startMicros == member.startTime);
        if (!record || record->zombie() || !current || *current != path || record->uid != ownUID || !startMatches) {
            ++result.skipped;
            continue;
        }
        // The signals below re-check this identity on a descriptor that pins the process.
        accepted.emplace_back(member.pid,
                              ProcessIdentity{path, member.startTime ? member.startTime : record->startMicros, ownUID});
    }

    // 2. Freeze.
    FrozenSet frozen;
    for (const auto& [pid, identity] : accepted) {
        if (processes().signal(pid, SIGSTOP, identity) == SignalResult::sent) frozen.add(pid, identity);
    }

    // 3. Freeze the copies the frozen processes managed to spawn, and theirs.
    for (int sweep = 0; sweep < maxSweeps && !frozen.empty(); ++sweep) {
        std::vector<const CensusProcess*> copies;
        const std::vector<CensusProcess> listed = ProcessCensus::allProcesses();
        for (const CensusProcess& process : listed) {
            if (frozen.contains(process.ppid) && !frozen.contains(process.pid) && process.path == path &&
                process.uid == ownUID && process.pid != ownPid) {
                copies.push_back(&process);
            }
        }
        if (copies.empty()) break;
        for (const CensusProcess* copy : copies) {
            ProcessIdentity identity{path, copy->startTime, ownUID};
            if (processes().signal(copy->pid, SIGSTOP, identity) == SignalResult::sent) {
                frozen.add(copy->pid, std::move(identity));
            }
        }
    }

    // 4. Terminate while suspended, then let them run so they can act on it.
    frozen.signalAll(SIGTERM);
    frozen.resume();

    // 5. Wait for them to go, until the deadline.
    const double deadline = Clock::monotonicSeconds() + timeout;
    std::vector<std::pair<int32_t, ProcessIdentity>> alive = frozen.entries();
    for (;;) {
        std::erase_if(alive, [](const auto& entry) { return !stillAlive(entry.first, entry.second); });
        if (alive.empty() || !(Clock::monotonicSeconds() < deadline)) break;
        bool cancelled = false;
        try {
            co_await sleepFor(pollInterval);
        } catch (const std::system_error&) {
            cancelled = true;  // the caller went away: report what is still running now
        }
        if (cancelled) {
            std::erase_if(alive, [](const auto& entry) { return !stillAlive(entry.first, entry.second); });
            break;
        }
    }

    result.signalled = static_cast<int64_t>(frozen.size());
    result.stillRunning = static_cast<int64_t>(alive.size());
    result.stopped = result.signalled - result.stillRunning;
    co_return result;
}

json::OrderedJson toJSON(const ChainStop::Result& result) {
    json::OrderedJson object = json::OrderedJson::object();
    object["signalled"] = result.signalled;
    object["stopped"] = result.stopped;
    object["stillRunning"] = result.stillRunning;
    object["skipped"] = result.skipped;
    return object;
}

ChainStop::Result chainStopResultFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    ChainStop::Result result;
    result.signalled = json::require<int64_t>(object, "signalled");
    result.stopped = json::require<int64_t>(object, "stopped");
    result.stillRunning = json::require<int64_t>(object, "stillRunning");
    result.skipped = json::require<int64_t>(object, "skipped");
    return result;
}

}  // namespace vornell
