#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <csignal>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Platform/ProcessSource.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// PF_KTHREAD in the flags field of /proc/PID/stat.
constexpr uint64_t kernelThreadFlag = 0x00200000;

template <class T>
bool parseNumber(std::string_view text, T& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// What /proc/PID/stat says about a process.
struct StatFields {
    int32_t pid = 0;
    std::string_view comm;
    char state = '?';
    int32_t ppid = 0;
    uint64_t flags = 0;
    uint64_t utime = 0;
    uint64_t stime = 0;
    uint64_t startTicks = 0;
};

// The command name sits in parentheses and may itself hold ") (", spaces or newlines, so the fixed fields are
// read after the last ')'.
std::optional<StatFields> parseStat(std::string_view text) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields stat;
    if (!parseNumber(trim(text.substr(0, open)), stat.pid)) return std::nullopt;
    stat.comm = text.substr(open + 1, close - open - 1);

    // Fields from the state on (field 3 of the kernel's numbering) are at index 0 here.
    std::string_view rest = text.substr(close + 1);
    std::string_view fields[20];
    size_t count = 0;
    size_t at = 0;
    while (count < 20) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
        if (at >= rest.size()) break;
        size_t end = at;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        fields[count++] = rest.substr(at, end - at);
        at = end;
    }
    if (count < 20 || fields[0].size() != 1) return std::nullopt;
    stat.state = fields[0][0];
    if (!parseNumber(fields[1], stat.ppid)) return std::nullopt;
    if (!parseNumber(fields[6], stat.flags)) return std::nullopt;
    if (!parseNumber(fields[11], stat.utime) || !parseNumber(fields[12], stat.stime)) return std::nullopt;
    if (!parseNumber(fields[19], stat.startTicks)) return std::nullopt;
    return stat;
}

// What /proc/PID/status adds: owners and the anonymous memory figures.
struct StatusFields {
    bool hasUid = false;
    std::optional<int32_t> tgid;
    uint32_t ruid = 0;
    uint32_t euid = 0;
    std::optional<uint64_t> rssAnonKB;
    std::optional<uint64_t> swapKB;
    std::optional<uint64_t> rssKB;
    std::optional<uint64_t> lockedKB;
    char state = '?';
    bool kernelThread = false;  // "Kthread: 1" (newer kernels)
    std::optional<int32_t> ppid;
    std::string_view name;

    // A kernel thread has no memory of its own, so the memory lines are missing; so are a zombie's.
    bool isKernelThread() const {
        return kernelThread || (!rssKB && state != 'Z' && state != 'X' && state != '?');
    }
};

std::optional<uint64_t> kilobytes(std::string_view value) {
    value = trim(value);
    if (value.ends_with("kB")) value = trim(value.substr(0, value.size() - 2));
    uint64_t number = 0;
    if (!parseNumber(value, number)) return std::nullopt;
    return number;
}

StatusFields parseStatus(std::string_view text) {
    StatusFields status;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (key == "Uid") {
            // Real, effective, saved, filesystem.
            std::string_view parts[2];
            size_t found = 0, p = 0;
            while (found < 2 && p < value.size()) {
                while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
                size_t e = p;
                while (e < value.size() && value[e] != ' ' && value[e] != '\t') ++e;
                if (e > p) parts[found++] = value.substr(p, e - p);
                p = e;
            }
            status.hasUid = found == 2 && parseNumber(parts[0], status.ruid) && parseNumber(parts[1], status.euid);
        } else if (key == "Tgid") {
            int32_t number = 0;
            if (parseNumber(trim(value), number)) status.tgid = number;
        } else if (key == "RssAnon") {
            status.rssAnonKB = kilobytes(value);
        } else if (key == "VmSwap") {
            status.swapKB = kilobytes(value);
        } else if (key == "Name") {
            status.name = value.substr(value.starts_with('\t') ? 1 : 0);
        } else if (key == "PPid") {
            int32_t number = 0;
            if (parseNumber(trim(value), number)) status.ppid = number;
        } else if (key == "State") {
            const std::string_view text = trim(value);
            if (!text.empty()) status.state = text.front();
        } else if (key == "Kthread") {
            status.kernelThread = trim(value) == "1";
        } else if (key == "VmRSS") {
            status.rssKB = kilobytes(value);
        } else if (key == "VmLck") {
            status.lockedKB = kilobytes(value);
        }
    }
    return status;
}

uint32_t bsdStatus(char state) {
    switch (state) {
        case 'R': return BSDRecord::statusRunning;
        case 'T':
        case 't': return BSDRecord::statusStopped;
        case 'Z':
        case 'X':
        case 'x': return BSDRecord::statusZombie;
        default: return BSDRecord::statusSleeping;  // S, D, I, W, P, K: waiting in one way or another
    }
}

std::vector<std::string> splitArguments(std::string_view bytes) {
    std::vector<std::string> arguments;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\0', at);
        if (end == std::string_view::npos) end = bytes.size();
        arguments.push_back(Text::decodeUTF8Lossy(bytes.substr(at, end - at)));
        at = end + 1;
    }
    // A final NUL ends the last argument rather than starting an empty one; that is dropped by the loop.

    // A process that rewrote its title (sshd, postgres, zygote children) leaves the title as one argument with
    // blanks in it, then zeros over the rest of the old argument area. Shown the way the process-status tool
    // shows it: the title's words are the arguments.
    if (arguments.size() >= 2 && arguments.front().find(' ') != std::string::npos &&
        std::all_of(arguments.begin() + 1, arguments.end(), [](const std::string& a) { return a.empty(); })) {
        const std::string title = std::move(arguments.front());
        arguments.clear();
        size_t at = 0;
        while (at < title.size()) {
            while (at < title.size() && title[at] == ' ') ++at;
            size_t end = at;
            while (end < title.size() && title[end] != ' ') ++end;
            if (end > at) arguments.emplace_back(title, at, end - at);
            at = end;
        }
    }
    return arguments;
}

// The cgroup v2 path of a process (the "0::" line).
std::optional<std::string_view> unifiedCgroup(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with("0::")) return line.substr(3);
        at = end + 1;
    }
    return std::nullopt;
}

// The part of a cgroup path up to and including the innermost systemd app unit, or empty when the process
// runs in no app unit.
std::string_view appUnitPath(std::string_view cgroup) {
    size_t best = 0;
    size_t at = 0;
    while (at <= cgroup.size()) {
        size_t end = cgroup.find('/', at);
        if (end == std::string_view::npos) end = cgroup.size();
        const std::string_view component = cgroup.substr(at, end - at);
        if (component.starts_with("app-") && LinuxAppUnits::parseUnitName(component)) best = end;
        at = end + 1;
    }
    return cgroup.substr(0, best);
}

}  // namespace

struct LinuxProcessSource::State {
    std::string procRoot;
    std::filesystem::path cgroupRoot;
    long ticks = 100;
    std::atomic<uint64_t> opened{0};

    std::once_flag bootOnce;
    std::optional<uint64_t> bootSeconds;
    std::once_flag unifiedOnce;
    bool unified = false;

    // Ancestry of the processes a pass has already read, so unit leaders need no second read of their stat.
    struct Lineage {
        int32_t ppid;
        uint64_t startTicks;
    };
    // The /proc folder, opened once for the life of the reader, so each file is opened relative to it without
    // walking the root's path again.
    std::once_flag procOnce;
    int procFd = -1;
    ~State() {
        if (procFd >= 0) ::close(procFd);
    }
    int procDir() {
        std::call_once(procOnce, [this] {
            procFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        });
        return procFd;
    }

    // What one pass (or one single read) shares: the /proc folder and what it has learnt so far.
    struct Pass {
        explicit Pass(int procFd) : procFd(procFd), uid(::getuid()) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        int procFd;
        uint32_t uid;
        // Buffers reused for every process of the pass.
        std::string statText, statusText, other;
        std::unordered_map<int32_t, Lineage> lineage;
        std::unordered_map<std::string, std::optional<int32_t>> leaders;
    };

    // "PID/file", relative to the /proc folder.
    struct PidFile {
        char text[48];
        PidFile(int32_t pid, std::string_view file) {
            auto [end, error] = std::to_chars(text, text + 16, pid);
            (void)error;
            *end++ = '/';
            const size_t length = std::min(file.size(), static_cast<size_t>(text + sizeof text - 1 - end));
            std::memcpy(end, file.data(), length);
            end[length] = '\0';
        }
    };

    bool read(Pass& pass, int32_t pid, std::string_view file, std::string& out) {
        if (pass.procFd < 0) return false;
        return readAt(pass.procFd, PidFile(pid, file).text, out);
    }

    bool read(const std::string& path, std::string& out) { return readAt(AT_FDCWD, path.c_str(), out); }

    bool readAt(int dirFd, const char* path, std::string& out) {
        const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        opened.fetch_add(1, std::memory_order_relaxed);
        const bool complete = readAll(fd, out);
        ::close(fd);
        return complete;
    }

    // Reads straight into the buffer, which keeps its capacity from one process to the next.
    static bool readAll(int fd, std::string& out) {
        out.resize(std::max<size_t>(out.capacity(), 4096));
        size_t size = 0;
        for (;;) {
            if (size == out.size()) out.resize(out.size() * 2);
            const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
            if (n < 0) {
                if (errno == EINTR) continue;
                out.clear();
                return false;
            }
            if (n == 0) break;
            size += static_cast<size_t>(n);
            // The kernel's per-process files hand over everything they have in one read, so a read that
            // leaves room has reached the end: asking again would only return nothing, at a system call's cost.
            if (size < out.size()) break;
        }
        out.resize(size);
        return true;
    }

    std::optional<uint64_t> boot() {
        std::call_once(bootOnce, [this] {
            std::string text;
            if (!read(procRoot + "/stat", text)) return;
            const size_t at = text.find("\nbtime ");
            if (at == std::string::npos) return;
            const size_t start = at + 7;
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            uint64_t seconds = 0;
            if (parseNumber(trim(std::string_view(text).substr(start, end - start)), seconds)) bootSeconds = seconds;
        });
        return bootSeconds;
    }

    bool hasUnified() {
        std::call_once(unifiedOnce, [this] {
            std::error_code error;
            unified = std::filesystem::exists(cgroupRoot / "cgroup.controllers", error);
        });
        return unified;
    }

    std::optional<uint64_t> startMicros(uint64_t startTicks) {
        const auto bootTime = boot();
        if (!bootTime) return std::nullopt;
        return *bootTime * 1'000'000 +
               static_cast<uint64_t>(static_cast<unsigned __int128>(startTicks) * 1'000'000 / static_cast<uint64_t>(ticks));
    }

    uint64_t nanos(uint64_t clockTicks) const {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(clockTicks) * 1'000'000'000 /
                                     static_cast<uint64_t>(ticks));
    }

    std::optional<std::string> readPath(Pass& pass, int32_t pid, int* error = nullptr) {
        if (pass.procFd < 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::readlinkat(pass.procFd, PidFile(pid, "exe").text, buffer, sizeof buffer);
        if (n <= 0) {
            if (error) *error = errno;
            return std::nullopt;
        }
        return Text::decodeUTF8Lossy(std::string_view(buffer, static_cast<size_t>(n)));
    }

    std::optional<std::vector<std::string>> readArguments(Pass& pass, int32_t pid) {
        if (!read(pass, pid, "cmdline", pass.other)) return std::nullopt;
        return splitArguments(pass.other);
    }

    std::optional<Lineage> lineageOf(int32_t pid, Pass& pass, std::string& scratch) {
        if (const auto found = pass.lineage.find(pid); found != pass.lineage.end()) return found->second;
        if (!read(pass, pid, "stat", scratch)) return std::nullopt;
        const auto stat = parseStat(scratch);
        if (!stat) return std::nullopt;
        const Lineage lineage{stat->ppid, stat->startTicks};
        pass.lineage.emplace(pid, lineage);
        return lineage;
    }

    // The oldest member of the unit whose parent lies outside it: the process the unit was started with, or,
    // when that one has gone, the oldest process it left behind.
    std::optional<int32_t> leader(const std::filesystem::path& unitFolder, Pass& pass) {
        std::vector<int32_t> members;
        std::string text;
        const auto collect = [&](const std::filesystem::path& folder) {
            if (!read((folder / "cgroup.procs").string(), text)) return;
            std::string_view rest(text);
            while (!rest.empty()) {
                size_t end = rest.find('\n');
                if (end == std::string_view::npos) end = rest.size();
                int32_t pid = 0;
                if (parseNumber(trim(rest.substr(0, end)), pid) && pid > 0) members.push_back(pid);
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
        };
        collect(unitFolder);
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(unitFolder, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_directory(error)) collect(it->path());
        }
        if (members.empty()) return std::nullopt;

        const std::unordered_set<int32_t> inUnit(members.begin(), members.end());
        std::optional<int32_t> best;
        uint64_t bestStart = 0;
        std::string scratch;
        for (const int32_t pid : members) {
            const auto lineage = lineageOf(pid, pass, scratch);
            if (!lineage || inUnit.contains(lineage->ppid)) continue;
            if (!best || lineage->startTicks < bestStart || (lineage->startTicks == bestStart && pid < *best)) {
                best = pid;
                bestStart = lineage->startTicks;
            }
        }
        return best;
    }

    std::optional<int32_t> responsible(int32_t pid, Pass& pass, std::string& scratch) {
        if (!hasUnified()) return std::nullopt;
        if (!read(pass, pid, "cgroup", scratch)) return std::nullopt;
        const auto cgroup = unifiedCgroup(scratch);
        if (!cgroup) return std::nullopt;
        const std::string unit(appUnitPath(*cgroup));
        if (unit.empty()) return std::nullopt;
        if (const auto cached = pass.leaders.find(unit); cached != pass.leaders.end()) return cached->second;
        const std::filesystem::path folder = cgroupRoot / std::filesystem::path(unit).relative_path();
        const auto found = leader(folder, pass);
        pass.leaders.emplace(unit, found);
        return found;
    }

    // Reads one process, each file at most once and only what is asked for. The status comes first: it tells a
    // kernel thread, another thread's id and another user's process, none of which costs a second read.
    std::optional<ProcessRecord> readRecord(int32_t pid, const ProcessFields& fields, std::optional<uint32_t> onlyUid,
                                            Pass& pass) {
        if (!read(pass, pid, "status", pass.statusText)) return std::nullopt;
        const StatusFields status = parseStatus(pass.statusText);
        if (!status.hasUid || status.isKernelThread()) return std::nullopt;
        // /proc also answers for the threads of a process under their own ids; only whole processes count.
        if (status.tgid && *status.tgid != pid) return std::nullopt;
        if (onlyUid && status.euid != *onlyUid) return std::nullopt;

        ProcessRecord record;
        record.bsd.pid = pid;
        record.bsd.uid = status.euid;
        record.bsd.ruid = status.ruid;
        if (fields.startTime || fields.cpuTime) {
            if (!read(pass, pid, "stat", pass.statText)) return std::nullopt;
            const auto stat = parseStat(pass.statText);
            if (!stat || stat->pid != pid) return std::nullopt;
            if (stat->flags & kernelThreadFlag) return std::nullopt;  // kernel threads are not processes
            pass.lineage.emplace(pid, Lineage{stat->ppid, stat->startTicks});
            record.bsd.ppid = stat->ppid;
            record.bsd.status = bsdStatus(stat->state);
            record.bsd.comm = Text::decodeUTF8Lossy(stat->comm);
            if (fields.startTime) record.bsd.startMicros = startMicros(stat->startTicks);
            if (fields.cpuTime) record.cpuNanos = nanos(stat->utime + stat->stime);
        } else {
            // The status says the rest as well; only the start time and the CPU time need the stat.
            if (!status.ppid) return std::nullopt;
            record.bsd.ppid = *status.ppid;
            record.bsd.status = bsdStatus(status.state);
            record.bsd.comm = Text::decodeUTF8Lossy(status.name);
        }
        if (fields.footprint && status.rssAnonKB) {
            record.footprintBytes = (*status.rssAnonKB + status.swapKB.value_or(0)) * 1024;
        }
        if (fields.memory) {
            if (status.rssKB) record.residentBytes = *status.rssKB * 1024;
            if (status.lockedKB) record.lockedBytes = *status.lockedKB * 1024;
        }
        // Another user's arguments can hold secrets (passwords, tokens): they are never read.
        const bool own = status.euid == pass.uid;
        std::optional<std::vector<std::string>> arguments;
        bool argumentsRead = false;
        const auto ownArguments = [&]() -> const std::optional<std::vector<std::string>>& {
            if (!argumentsRead) {
                argumentsRead = true;
                arguments = readArguments(pass, pid);
            }
            return arguments;
        };
        if (fields.path) {
            int error = 0;
            record.path = readPath(pass, pid, &error);
            // A process that made itself non-dumpable refuses its executable link even to its owner; its absolute
            // program argument names it for the table. Signalling still asks for the link itself.
            if (!record.path && error != 0 && error != ENOENT && own && !record.bsd.zombie()) {
                const auto& list = ownArguments();
                if (list && !list->empty() && list->front().starts_with('/')) record.path = list->front();
            }
        }
        if (fields.arguments) record.arguments = own ? ownArguments() : std::vector<std::string>{};
        if (fields.responsible) record.responsiblePid = responsible(pid, pass, pass.other);
        return record;
    }

    // Still the process `identity` names: not a zombie, the same executable link, a readable start time equal
    // to the one given, the same effective owner.
    SignalResult check(int32_t pid, const ProcessIdentity& identity) {
        Pass pass(procDir());
        const auto current = readRecord(pid, {}, std::nullopt, pass);
        if (!current || current->bsd.zombie()) return SignalResult::gone;
        const auto path = readPath(pass, pid);
        if (!path || *path != identity.path) return SignalResult::mismatch;
        // A process whose start time cannot be told cannot be told apart from a successor under the same pid.
        if (!current->bsd.startMicros) return SignalResult::mismatch;
        if (identity.startMicros && *identity.startMicros != *current->bsd.startMicros) return SignalResult::mismatch;
        if (identity.uid && *identity.uid != current->bsd.uid) return SignalResult::mismatch;
        return SignalResult::sent;
    }

    template <class Visit>
    bool forEachPid(Visit&& visit) {
        DIR* dir = ::opendir(procRoot.c_str());
        if (!dir) return false;
        while (const dirent* entry = ::readdir(dir)) {
            int32_t pid = 0;
            const std::string_view name(entry->d_name);
            if (!name.empty() && name[0] >= '1' && name[0] <= '9' && parseNumber(name, pid)) {
                if (!visit(pid)) break;
            }
        }
        ::closedir(dir);
        return true;
    }
};

LinuxProcessSource::LinuxProcessSource(std::filesystem::path procRoot, std::filesystem::path cgroupRoot,
                                       long clockTicks)
    : state_(std::make_unique<State>()) {
    state_->procRoot = procRoot.string();
    state_->cgroupRoot = std::move(cgroupRoot);
    const long ticks = clockTicks > 0 ? clockTicks : ::sysconf(_SC_CLK_TCK);
    state_->ticks = ticks > 0 ? ticks : 100;
}

LinuxProcessSource::~LinuxProcessSource() = default;

uint64_t LinuxProcessSource::filesOpened() const { return state_->opened.load(std::memory_order_relaxed); }

int32_t LinuxProcessSource::pidCount() {
    // The kernel's count of scheduling entities (threads) bounds the processes from above and costs one line.
    std::string text;
    if (state_->read(state_->procRoot + "/loadavg", text)) {
        const size_t slash = text.find('/');
        if (slash != std::string::npos) {
            size_t end = slash + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            int32_t total = 0;
            if (parseNumber(std::string_view(text).substr(slash + 1, end - slash - 1), total) && total > 0) return total;
        }
    }
    int32_t count = 0;
    if (!state_->forEachPid([&](int32_t) {
            ++count;
            return true;
        })) {
        return 0;
    }
    return count;
}

int32_t LinuxProcessSource::listPids(std::span<int32_t> buffer) {
    size_t written = 0;
    if (!state_->forEachPid([&](int32_t pid) {
            if (written >= buffer.size()) return false;
            buffer[written++] = pid;
            return true;
        })) {
        return 0;
    }
    return static_cast<int32_t>(written);
}

std::optional<BSDRecord> LinuxProcessSource::bsdRecord(int32_t pid) {
    auto found = record(pid, {});
    if (!found) return std::nullopt;
    return std::move(found->bsd);
}

std::optional<std::string> LinuxProcessSource::path(int32_t pid) {
    State::Pass pass(state_->procDir());
    return state_->readPath(pass, pid);
}

std::optional<std::vector<std::string>> LinuxProcessSource::arguments(int32_t pid) {
    State::Pass pass(state_->procDir());
    if (!state_->read(pass, pid, "status", pass.statusText)) return std::nullopt;
    const StatusFields status = parseStatus(pass.statusText);
    if (!status.hasUid) return std::nullopt;
    if (status.euid != pass.uid) return std::vector<std::string>{};
    return state_->readArguments(pass, pid);
}

std::optional<std::vector<std::string>> LinuxProcessSource::arguments(const BSDRecord& seen) {
    State::Pass pass(state_->procDir());
    if (seen.uid != pass.uid) return std::vector<std::string>{};
    if (pass.procFd < 0) return std::nullopt;
    const int fd = ::openat(pass.procFd, State::PidFile(seen.pid, "cmdline").text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    state_->opened.fetch_add(1, std::memory_order_relaxed);
    // The file belongs to the process's effective owner, so an identifier reused by another user since the
    // listing shows on the open file itself. A non-dumpable process shows as root: its status then tells.
    struct stat info {};
    bool sameOwner = ::fstat(fd, &info) == 0 && info.st_uid == seen.uid;
    if (!sameOwner && info.st_uid == 0 && state_->read(pass, seen.pid, "status", pass.statusText)) {
        const StatusFields status = parseStatus(pass.statusText);
        sameOwner = status.hasUid && status.euid == seen.uid;
    }
    const bool complete = sameOwner && State::readAll(fd, pass.other);
    ::close(fd);
    if (!sameOwner) return std::vector<std::string>{};
    if (!complete) return std::nullopt;
    return splitArguments(pass.other);
}

std::optional<uint64_t> LinuxProcessSource::footprint(int32_t pid) {
    State::Pass pass(state_->procDir());
    std::string scratch;
    if (!state_->read(pass, pid, "status", scratch)) return std::nullopt;
    const StatusFields status = parseStatus(scratch);
    if (!status.rssAnonKB) return std::nullopt;
    return (*status.rssAnonKB + status.swapKB.value_or(0)) * 1024;
}

std::optional<uint64_t> LinuxProcessSource::cpuNanos(int32_t pid) {
    State::Pass pass(state_->procDir());
    std::string scratch;
    if (!state_->read(pass, pid, "stat", scratch)) return std::nullopt;
    const auto stat = parseStat(scratch);
    if (!stat || stat->pid != pid || (stat->flags & kernelThreadFlag)) return std::nullopt;
    return state_->nanos(stat->utime + stat->stime);
}

std::optional<uint64_t> LinuxProcessSource::startMicros(int32_t pid) {
    State::Pass pass(state_->procDir());
    std::string scratch;
    if (!state_->read(pass, pid, "stat", scratch)) return std::nullopt;
    const auto stat = parseStat(scratch);
    if (!stat || stat->pid != pid || (stat->flags & kernelThreadFlag)) return std::nullopt;
    return state_->startMicros(stat->startTicks);
}

std::optional<int32_t> LinuxProcessSource::responsiblePid(int32_t pid) {
    State::Pass pass(state_->procDir());
    std::string scratch;
    return state_->responsible(pid, pass, scratch);
}

bool LinuxProcessSource::hasResponsibilityAPI() { return state_->hasUnified(); }

std::optional<int32_t> LinuxProcessSource::unitLeader(const std::filesystem::path& unitFolder) {
    State::Pass pass(state_->procDir());
    const std::filesystem::path folder =
        unitFolder.is_absolute() && unitFolder.string().starts_with(state_->cgroupRoot.string())
            ? unitFolder
            : state_->cgroupRoot / unitFolder.relative_path();
    return state_->leader(folder, pass);
}

std::optional<ProcessRecord> LinuxProcessSource::record(int32_t pid, const ProcessFields& fields) {
    if (pid <= 0) return std::nullopt;
    State::Pass pass(state_->procDir());
    return state_->readRecord(pid, fields, std::nullopt, pass);
}

std::vector<ProcessRecord> LinuxProcessSource::scan(const ProcessFields& fields, std::optional<uint32_t> onlyUid) {
    std::vector<int32_t> pids;
    pids.reserve(1024);
    state_->forEachPid([&](int32_t pid) {
        pids.push_back(pid);
        return true;
    });

    // Records first, responsible processes after: a unit's leader is then found among stat data already read.
    ProcessFields firstPass = fields;
    firstPass.responsible = false;
    State::Pass pass(state_->procDir());
    pass.lineage.reserve(pids.size());
    std::vector<ProcessRecord> records;
    records.reserve(pids.size());
    for (const int32_t pid : pids) {
        if (auto record = state_->readRecord(pid, firstPass, onlyUid, pass)) records.push_back(std::move(*record));
    }
    if (fields.responsible) {
        for (auto& record : records) record.responsiblePid = state_->responsible(record.bsd.pid, pass, pass.other);
    }
    return records;
}

int64_t LinuxProcessSource::processCount() {
    // The executable link settles nearly every entry without opening a file: it reads for every live process
    // this reader may look into. It fails for zombies and kernel threads alike (a kernel thread's is missing to
    // root and refused to anyone else), and for the processes of others. Only those get a look at their stat,
    // whose flags tell a kernel thread: so this count keeps exactly what a pass keeps, zombies included.
    State::Pass pass(state_->procDir());
    if (pass.procFd < 0) return -1;
    int64_t count = 0;
    const bool listed = state_->forEachPid([&](int32_t pid) {
        char byte;
        if (::readlinkat(pass.procFd, State::PidFile(pid, "exe").text, &byte, 1) >= 0) {
            ++count;
        } else if (state_->read(pass, pid, "stat", pass.statText)) {
            const auto stat = parseStat(pass.statText);
            if (stat && stat->pid == pid && !(stat->flags & kernelThreadFlag)) ++count;
        }
        return true;
    });
    return listed ? count : -1;
}

uint32_t LinuxProcessSource::currentUid() { return ::getuid(); }

int32_t LinuxProcessSource::currentPid() { return ::getpid(); }

// A pidfd held for a caller that waits on the process: it names the process it was opened on for as long as
// it is held; once that process has ended the descriptor turns readable and a signal through it fails, even
// if its pid has been handed out again.
class LinuxProcessSource::Pinned final : public PinnedProcess {
public:
    Pinned(State& state, int32_t pid, int fd) : state_(state), pid_(pid), fd_(fd) {}
    ~Pinned() override { ::close(fd_); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

    SignalResult signal(int signal, const ProcessIdentity& identity) override {
        if (exited()) return SignalResult::gone;
        // The files read here describe the pinned process: if it ended and its pid was reused meanwhile, the
        // send below fails instead of reaching the newcomer.
        if (const SignalResult checked = state_.check(pid_, identity); checked != SignalResult::sent) return checked;
        if (::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) != 0) {
            return errno == ESRCH ? SignalResult::gone : SignalResult::failed;
        }
        return SignalResult::sent;
    }

    bool exited() override {
        pollfd entry{fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, 0);
        } while (ready < 0 && errno == EINTR);
        return ready > 0;
    }

private:
    State& state_;
    int32_t pid_;
    int fd_;
};

std::unique_ptr<PinnedProcess> LinuxProcessSource::pin(int32_t pid, SignalResult* why) {
    SignalResult ignored;
    SignalResult& reason = why ? *why : ignored;
    if (pid <= 1 || pid == ::getpid()) {
        reason = SignalResult::refused;
        return nullptr;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        reason = errno == ESRCH ? SignalResult::gone : SignalResult::failed;
        return nullptr;
    }
    reason = SignalResult::sent;
    return std::make_unique<Pinned>(*state_, pid, fd);
}

namespace {

// A pidfd: signals sent through it reach the process it was opened on or nobody.
class PidfdPin final : public ProcessPin {
public:
    PidfdPin(int32_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~PidfdPin() override { ::close(fd_); }
    PidfdPin(const PidfdPin&) = delete;
    PidfdPin& operator=(const PidfdPin&) = delete;

    int32_t pid() const override { return pid_; }
    int fd() const { return fd_; }

    static std::shared_ptr<const PidfdPin> open(int32_t pid) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) return nullptr;
        return std::make_shared<const PidfdPin>(pid, fd);
    }

    SignalResult send(int signal) const {
        if (::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) != 0) {
            return errno == ESRCH ? SignalResult::gone : SignalResult::failed;
        }
        return SignalResult::sent;
    }

private:
    int32_t pid_;
    int fd_;
};

}  // namespace

SignalResult LinuxProcessSource::signal(int32_t pid, int signal, const ProcessIdentity& identity) {
    if (pid <= 1 || pid == ::getpid()) return SignalResult::refused;

    // The descriptor pins the process: if the pid is reused after the checks below, the signal fails instead of
    // reaching the newcomer.
    const auto pinned = PidfdPin::open(pid);
    if (!pinned) return errno == ESRCH ? SignalResult::gone : SignalResult::failed;
    if (const SignalResult checked = state_->check(pid, identity); checked != SignalResult::sent) return checked;
    return pinned->send(signal);
}

bool LinuxProcessSource::complete(ProcessRecord& record, bool pin) {
    const int32_t pid = record.bsd.pid;
    std::shared_ptr<const PidfdPin> pinned;
    if (pin && pid > 1 && pid != ::getpid()) pinned = PidfdPin::open(pid);
    State::Pass pass(state_->procDir());
    if (!state_->read(pass, pid, "stat", pass.statText)) return false;
    const auto stat = parseStat(pass.statText);
    if (!stat || stat->pid != pid || (stat->flags & kernelThreadFlag)) return false;
    record.bsd.status = bsdStatus(stat->state);
    if (record.bsd.zombie()) return false;
    record.bsd.ppid = stat->ppid;
    record.bsd.startMicros = state_->startMicros(stat->startTicks);
    // Without a start time nothing tells the pinned process from the one listed, so it is not kept.
    if (pinned && record.bsd.startMicros) record.handle = ProcessHandle(std::move(pinned));
    return true;
}

ProcessHandle LinuxProcessSource::pin(int32_t pid, std::optional<uint64_t> startMicros) {
    if (pid <= 1 || pid == ::getpid()) return {};
    auto pinned = PidfdPin::open(pid);
    if (!pinned) return {};
    // Opened first, checked after: a start time that still matches now belongs to the pinned process.
    State::Pass pass(state_->procDir());
    if (!state_->read(pass, pid, "stat", pass.statText)) return {};
    const auto stat = parseStat(pass.statText);
    if (!stat || stat->pid != pid || (stat->flags & kernelThreadFlag)) return {};
    if (bsdStatus(stat->state) == BSDRecord::statusZombie) return {};
    const auto started = state_->startMicros(stat->startTicks);
    if (!started || (startMicros && *startMicros != *started)) return {};
    return ProcessHandle(std::move(pinned));
}

SignalResult LinuxProcessSource::signal(const ProcessHandle& handle, int signal,
                                        const std::optional<ProcessIdentity>& identity) {
    const auto* pinned = dynamic_cast<const PidfdPin*>(handle.get());
    if (!pinned) return SignalResult::failed;
    if (pinned->pid() <= 1 || pinned->pid() == ::getpid()) return SignalResult::refused;
    if (identity) {
        if (const SignalResult checked = state_->check(pinned->pid(), *identity); checked != SignalResult::sent) {
            return checked;
        }
    }
    return pinned->send(signal);
}

ProcessSource& ProcessSource::live() {
    static LinuxProcessSource source;
    return source;
}

}  // namespace vornell
