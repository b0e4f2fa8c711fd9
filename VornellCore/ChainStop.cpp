#include "VornellCore/ChainStop.hpp"

#include <algorithm>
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

// The processes this call has frozen, each with the handle it was frozen through and the identity it was
// checked under. Whatever way the call leaves (an early return, an exception, the frame going away), every
// frozen process gets the continue signal, so no process is ever left suspended by us.
class FrozenSet {
public:
    struct Entry {
        int32_t pid = 0;
        ProcessHandle handle;
        ProcessIdentity identity;
    };

    FrozenSet() = default;
    FrozenSet(const FrozenSet&) = delete;
    FrozenSet& operator=(const FrozenSet&) = delete;
    ~FrozenSet() {
        if (!resumed_) resume();
    }

    void add(int32_t pid, ProcessHandle handle, ProcessIdentity identity) {
        if (!pids_.insert(pid).second) return;
        // Handles are descriptors: past the budget a process is pinned again for each later signal instead.
        if (held_ >= ProcessCensus::maxPinnedMembers) {
            handle = ProcessHandle();
        } else if (handle) {
            ++held_;
        }
        entries_.push_back({pid, std::move(handle), std::move(identity)});
    }
    bool contains(int32_t pid) const { return pids_.count(pid) != 0; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // The terminate and continue signals go through the handle the stop signal went through, unchecked: it
    // reaches that process or none, even when its program file has been replaced since.
    void signalAll(int signal) const {
        for (const Entry& entry : entries_) {
            try {
                ProcessHandle handle = entry.handle;
                if (!handle) handle = processes().pin(entry.pid, entry.identity.startMicros);
                if (handle) {
                    processes().signal(handle, signal, std::nullopt);
                } else {
                    processes().signal(entry.pid, signal, entry.identity);
                }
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
    std::vector<Entry> entries_;
    std::unordered_set<int32_t> pids_;
    size_t held_ = 0;
    bool resumed_ = false;
};

// Freezes one process after checking it against `identity`, through `handle` when there is one.
void freeze(FrozenSet& frozen, int32_t pid, ProcessHandle handle, ProcessIdentity identity) {
    if (!handle || handle.pid() != pid) handle = processes().pin(pid, identity.startMicros);
    const SignalResult result = handle ? processes().signal(handle, SIGSTOP, identity)
                                       : processes().signal(pid, SIGSTOP, identity);
    if (result == SignalResult::sent) frozen.add(pid, std::move(handle), std::move(identity));
}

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

bool ChainStop::runsScript(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.empty()) continue;
        if (argument == "--") return i + 1 < arguments.size();
        if (argument.front() != '-' && argument.front() != '+') return true;  // a script file
        // A command text: "-c", or "c" among short options run together ("-lc").
        if (!argument.starts_with("--") && argument.find('c') != std::string_view::npos) return true;
    }
    return false;
}

bool ChainStop::isSessionInfrastructure(std::string_view path, const std::vector<std::string>& arguments) {
    if (!isSessionInfrastructure(path)) return false;
    static constexpr std::string_view shells[] = {"bash", "zsh", "fish", "sh", "dash"};
    const std::string_view name = executableName(path);
    const bool shell = std::find(std::begin(shells), std::end(shells), name) != std::end(shells);
    return !(shell && runsScript(arguments));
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

    // 1. Acceptance: still the process the census saw, of this user, running this executable, and not a
    // shell of the session.
    Result result;
    struct Accepted {
        int32_t pid;
        ProcessHandle handle;
        ProcessIdentity identity;
    };
    std::vector<Accepted> accepted;
    for (const ChainMember& member : members) {
        if (member.pid <= 1 || member.pid == ownPid) {
            ++result.skipped;
            continue;
        }
        const std::optional<ProcessRecord> record =
            infrastructure ? processes().record(member.pid, {.arguments = true}) : processes().record(member.pid, {});
        const bool live = record && !record->bsd.zombie();
        const std::optional<std::string> current = live ? processes().path(member.pid) : std::nullopt;
        const bool startMatches = !member.startTime || (record && record->bsd.startMicros == member.startTime);
        const bool session =
            infrastructure && (!record || isSessionInfrastructure(path, record->arguments.value_or(std::vector<std::string>{})));
        if (!live || session || !current || *current != path || record->bsd.uid != ownUID || !startMatches) {
            ++result.skipped;
            continue;
        }
        // The stop signal re-checks this identity on the handle that pins the process.
        accepted.push_back({member.pid, member.handle,
                            ProcessIdentity{path, member.startTime ? member.startTime : record->bsd.startMicros, ownUID}});
    }

    // 2. Freeze.
    FrozenSet frozen;
    for (auto& entry : accepted) freeze(frozen, entry.pid, std::move(entry.handle), std::move(entry.identity));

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
            freeze(frozen, copy->pid, ProcessHandle(), ProcessIdentity{path, copy->startTime, ownUID});
        }
    }

    // 4. Terminate while suspended, then let them run so they can act on it.
    frozen.signalAll(SIGTERM);
    frozen.resume();

    // 5. Wait for them to go, until the deadline.
    const double deadline = Clock::monotonicSeconds() + timeout;
    std::vector<std::pair<int32_t, ProcessIdentity>> alive;
    for (const auto& entry : frozen.entries()) alive.emplace_back(entry.pid, entry.identity);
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
