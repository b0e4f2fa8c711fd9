#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Platform.hpp"

namespace vornell {

// The kernel's per-process record, shaped like the BSD information record: parent, owner, run state, short
// command name and start time. Kernel threads and vanished processes have none.
struct BSDRecord {
    // Run states in the BSD numbering.
    static constexpr uint32_t statusIdle = 1;
    static constexpr uint32_t statusRunning = 2;
    static constexpr uint32_t statusSleeping = 3;
    static constexpr uint32_t statusStopped = 4;
    static constexpr uint32_t statusZombie = 5;

    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;   // effective user
    uint32_t ruid = 0;  // real user
    uint32_t status = 0;
    std::string comm{};  // short command name (UTF-8, invalid sequences replaced)
    // Microseconds since 1970; absent when the boot time cannot be read.
    std::optional<uint64_t> startMicros{};

    bool zombie() const { return status == statusZombie; }
    bool operator==(const BSDRecord&) const = default;
};

// Which parts of a process a read should fetch. A whole pass fetches each part once per process, so callers
// ask for everything they need in one go rather than calling the single-part operations in a loop.
struct ProcessFields {
    bool path = false;         // executable path
    bool arguments = false;    // argument vector
    bool footprint = false;    // physical footprint
    bool cpuTime = false;      // user + system CPU time
    bool responsible = false;  // responsible process
    bool memory = false;       // resident and locked sizes
    // The start time in the BSD record. On unless a caller turns it off: without it (and without the CPU time)
    // a read can skip a file, and the record then has no start time.
    bool startTime = true;
    bool operator==(const ProcessFields&) const = default;
};

// What keeps one listed process pinned: while any copy of its handle lives, a signal sent through it can
// reach only the process it was opened on, never a later one under the same identifier.
class ProcessPin {
public:
    virtual ~ProcessPin() = default;
    virtual int32_t pid() const = 0;
};

// A shared handle on a pinned process, carried along with a listing. It holds on to a process without
// describing it, so it takes no part in comparing the values that carry it.
class ProcessHandle {
public:
    ProcessHandle() = default;
    explicit ProcessHandle(std::shared_ptr<const ProcessPin> pin) : pin_(std::move(pin)) {}

    explicit operator bool() const { return pin_ != nullptr; }
    const ProcessPin* get() const { return pin_.get(); }
    int32_t pid() const { return pin_ ? pin_->pid() : 0; }

    bool operator==(const ProcessHandle&) const { return true; }

private:
    std::shared_ptr<const ProcessPin> pin_;
};

// One process as a pass saw it. The BSD record is always present (processes without one are left out); every
// other part is present only when it was asked for and could be read.
struct ProcessRecord {
    BSDRecord bsd{};
    std::optional<std::string> path{};
    std::optional<std::vector<std::string>> arguments{};
    std::optional<uint64_t> footprintBytes{};
    std::optional<uint64_t> cpuNanos{};
    std::optional<int32_t> responsiblePid{};
    std::optional<uint64_t> residentBytes{};  // resident set
    std::optional<uint64_t> lockedBytes{};    // memory locked in RAM
    ProcessHandle handle{};                   // set by `complete` when asked to pin
    bool operator==(const ProcessRecord&) const = default;
};

// What a caller knows about a process it means to signal. The signal is sent only when the process still
// matches: same executable path, a readable start time equal to `startMicros` when given, and the same
// effective owner when `uid` is given.
struct ProcessIdentity {
    std::string path{};
    std::optional<uint64_t> startMicros{};
    std::optional<uint32_t> uid{};
    bool operator==(const ProcessIdentity&) const = default;
};

enum class SignalResult {
    sent,      // delivered to the process that matched
    refused,   // pid ≤ 1 or this very process: never signalled
    gone,      // no such process (or only its zombie is left)
    mismatch,  // the process no longer matches the identity, or its identity cannot be read
    failed,    // the kernel refused the signal (e.g. permission)
};

// One process held by a handle that keeps naming it: once the process has ended, a newcomer under its pid is
// never taken for it. Used to signal a process and then watch it go.
class PinnedProcess {
public:
    virtual ~PinnedProcess() = default;
    // Sends `signal` only while the pinned process still is the process `identity` describes; the same checks
    // and answers as `ProcessSource::signal`.
    virtual SignalResult signal(int signal, const ProcessIdentity& identity) = 0;
    // Whether the pinned process has ended; a zombie has.
    virtual bool exited() = 0;
};

// The machine's processes as the kernel hands them over. Texts are UTF-8 with invalid sequences replaced.
// Safe from any thread.
class ProcessSource {
public:
    virtual ~ProcessSource() = default;

    // The number of processes (an upper bound is fine), or ≤ 0 when it cannot be told.
    virtual int32_t pidCount() = 0;
    // The number of listed identifiers that are processes, zombies included and kernel threads left out, as
    // cheaply as the platform can tell them: a live process whose executable link reads costs no file.
    // Negative when the listing fails.
    virtual int64_t processCount() = 0;
    // Writes up to `buffer.size()` process identifiers in the kernel's order and returns how many it wrote;
    // ≤ 0 on failure. The list may hold identifiers that are not processes (kernel threads) and ones that end
    // before they are read; every per-process read refuses those.
    virtual int32_t listPids(std::span<int32_t> buffer) = 0;

    virtual std::optional<BSDRecord> bsdRecord(int32_t pid) = 0;
    virtual std::optional<std::string> path(int32_t pid) = 0;
    // The argument vector, the program first. Empty for processes of other users (their arguments can hold
    // secrets); absent when unreadable.
    virtual std::optional<std::vector<std::string>> arguments(int32_t pid) = 0;
    // The arguments of a process this caller listed as `seen`: read only when `seen` says it belongs to the
    // current user, and given only while the process read is still of that owner. Empty for other users.
    virtual std::optional<std::vector<std::string>> arguments(const BSDRecord& seen) = 0;
    // Physical footprint in bytes: memory that only this process holds, resident or swapped.
    virtual std::optional<uint64_t> footprint(int32_t pid) = 0;
    // User + system CPU time in nanoseconds.
    virtual std::optional<uint64_t> cpuNanos(int32_t pid) = 0;
    // Start time in microseconds since 1970.
    virtual std::optional<uint64_t> startMicros(int32_t pid) = 0;
    // The process the system holds responsible for `pid` (possibly `pid` itself); absent when there is none.
    virtual std::optional<int32_t> responsiblePid(int32_t pid) = 0;
    // Whether responsible processes can be told at all on this machine.
    virtual bool hasResponsibilityAPI() = 0;

    // One process with the asked-for parts, each source file read once; absent without a BSD record.
    virtual std::optional<ProcessRecord> record(int32_t pid, const ProcessFields& fields) = 0;
    // One pass over every listed process, in the kernel's order, reading each source file at most once per
    // process. Processes without a BSD record are left out. With `onlyUid`, processes of other effective users
    // are left out too, and the parts in `fields` are read only for the processes that stay.
    virtual std::vector<ProcessRecord> scan(const ProcessFields& fields, std::optional<uint32_t> onlyUid) = 0;

    // The real user and the process identifier of this very process.
    virtual uint32_t currentUid() = 0;
    virtual int32_t currentPid() = 0;

    // Sends `signal` to `pid` only while it still is the process `identity` describes, so a pid reused
    // between naming a process and signalling it is never hit.
    virtual SignalResult signal(int32_t pid, int signal, const ProcessIdentity& identity) = 0;

    // Pins the process `pid` names now. Absent when it may not be touched (pid ≤ 1 or this very process:
    // `refused`, before any call to the kernel), is gone (`gone`) or cannot be pinned (`failed`); `why`,
    // when given, receives which. This default pins by start time through the operations above; the live
    // source holds a process descriptor.
    virtual std::unique_ptr<PinnedProcess> pin(int32_t pid, SignalResult* why = nullptr);
    // Completes a record of a pass that left out the start time: reads it, and first pins the process when
    // `pin` is set, so the start time read belongs to the pinned process. False when the process is gone, a
    // zombie or unreadable; a pin that cannot be opened is simply left out.
    virtual bool complete(ProcessRecord& record, bool pin) = 0;

    // Pins `pid` while it still started at `startMicros`: empty when it is gone, a zombie, started at another
    // time or its start time cannot be read (or no more handles can be opened).
    virtual ProcessHandle pin(int32_t pid, std::optional<uint64_t> startMicros) = 0;
    // Sends `signal` through a handle this source pinned. With an identity the process must still match it,
    // as above; without one the handle alone decides, since it can reach no other process.
    virtual SignalResult signal(const ProcessHandle& handle, int signal,
                                const std::optional<ProcessIdentity>& identity) = 0;

    static ProcessSource& live();
};

// The Linux backend: /proc for processes, the cgroup v2 tree for responsible processes. Both roots are
// parameters so the readers can be pointed at fixture trees.
class LinuxProcessSource final : public ProcessSource {
public:
    // `clockTicks` is the kernel's tick rate for /proc times (sysconf(_SC_CLK_TCK) when 0).
    explicit LinuxProcessSource(std::filesystem::path procRoot = "/proc",
                                std::filesystem::path cgroupRoot = "/sys/fs/cgroup", long clockTicks = 0);
    ~LinuxProcessSource() override;

    int32_t pidCount() override;
    int64_t processCount() override;
    int32_t listPids(std::span<int32_t> buffer) override;
    std::optional<BSDRecord> bsdRecord(int32_t pid) override;
    std::optional<std::string> path(int32_t pid) override;
    std::optional<std::vector<std::string>> arguments(int32_t pid) override;
    std::optional<std::vector<std::string>> arguments(const BSDRecord& seen) override;
    std::optional<uint64_t> footprint(int32_t pid) override;
    std::optional<uint64_t> cpuNanos(int32_t pid) override;
    std::optional<uint64_t> startMicros(int32_t pid) override;
    std::optional<int32_t> responsiblePid(int32_t pid) override;
    bool hasResponsibilityAPI() override;
    std::optional<ProcessRecord> record(int32_t pid, const ProcessFields& fields) override;
    std::vector<ProcessRecord> scan(const ProcessFields& fields, std::optional<uint32_t> onlyUid) override;
    uint32_t currentUid() override;
    int32_t currentPid() override;
    SignalResult signal(int32_t pid, int signal, const ProcessIdentity& identity) override;
    // A pidfd: the signal goes through it and its readiness tells the exit.
    std::unique_ptr<PinnedProcess> pin(int32_t pid, SignalResult* why = nullptr) override;
    bool complete(ProcessRecord& record, bool pin) override;
    ProcessHandle pin(int32_t pid, std::optional<uint64_t> startMicros) override;
    SignalResult signal(const ProcessHandle& handle, int signal, const std::optional<ProcessIdentity>& identity) override;

    // The main process of the systemd app unit whose cgroup folder is `unitFolder` (relative to the cgroup
    // root, or absolute within it): the oldest member whose parent lies outside the unit (lowest pid on a
    // tie). Absent when the unit holds no live process.
    std::optional<int32_t> unitLeader(const std::filesystem::path& unitFolder);

    // How many files this reader has opened so far; lets performance checks count the reads of a pass.
    uint64_t filesOpened() const;

private:
    struct State;
    class Pinned;
    std::unique_ptr<State> state_;
};

}  // namespace vornell
