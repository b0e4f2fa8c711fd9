#pragma once
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/ProcessSource.hpp"

namespace vornell::test {

class CallLog;

// One process of the fake kernel. Every part can be made unreadable by leaving it absent.
struct FakeProcess {
    int32_t pid = 0;
    int32_t ppid = 1;
    std::optional<uint32_t> uid{};  // effective owner; absent: the source's current user
    uint32_t status = BSDRecord::statusRunning;
    std::string comm{};                        // empty: the file name of `path`
    std::optional<uint64_t> startMicros = 1'700'000'000'000'000;
    std::optional<std::string> path{};
    std::optional<std::vector<std::string>> arguments{};
    std::optional<uint64_t> footprintBytes{};
    std::optional<uint64_t> cpuNanos{};
    std::optional<int32_t> responsiblePid{};
    std::optional<uint64_t> residentBytes{};
    std::optional<uint64_t> lockedBytes{};
    // False: listed, but gone by the time it is read (no BSD record, nothing else either).
    bool readable = true;
    // Set by the source: each `add` makes a new process, even under an identifier and start time seen before.
    uint64_t generation = 0;
};

// A process table under the test's control. Processes are listed in the order they were added. Safe to use from
// several threads.
class FakeProcessSource final : public ProcessSource {
public:
    FakeProcessSource();
    ~FakeProcessSource() override;

    // Adds (or replaces) a process; it is listed after the ones already there (a replacement keeps its place).
    FakeProcessSource& add(FakeProcess process);
    // Shorthand: a process of the current user with a path, a footprint and optionally a responsible process.
    FakeProcessSource& add(int32_t pid, std::string path, std::optional<uint64_t> footprintBytes = std::nullopt,
                           std::optional<int32_t> responsiblePid = std::nullopt);
    void remove(int32_t pid);
    // Changes one process in place (no effect when it is unknown).
    void update(int32_t pid, const std::function<void(FakeProcess&)>& change);
    std::optional<FakeProcess> process(int32_t pid) const;

    // Knobs for the listing's failure modes.
    std::optional<int32_t> pidCountResult{};   // what pidCount() answers instead of the real count
    std::optional<int32_t> listPidsResult{};   // what listPids() returns instead of the number written
    std::vector<int32_t> extraListedPids{};    // listed after the processes (e.g. 0 or negative values)
    bool responsibilityAvailable = true;
    uint32_t uid = 501;
    int32_t pid = 99999;

    // Signalling: the same refusals and identity checks as the real source. After the checks pass,
    // `signalFailure` (when set) is returned; otherwise the signal is recorded, and a signal in `exitSignals`
    // removes the process (so it is gone afterwards).
    struct SentSignal {
        int32_t pid = 0;
        int signal = 0;
        ProcessIdentity identity{};
        bool throughHandle = false;  // sent through a pinned handle (its identity then as given, or empty)
        bool operator==(const SentSignal&) const = default;
    };
    std::optional<SignalResult> signalFailure{};
    std::set<int> exitSignals{SIGTERM, SIGKILL};
    std::vector<SentSignal> sentSignals() const;

    // How often each operation was called; `pin` counts every pin: by start time, by `complete`, for a stop.
    struct Calls {
        int pidCount = 0, listPids = 0, bsdRecord = 0, path = 0, arguments = 0, footprint = 0, cpuNanos = 0,
            startMicros = 0, responsiblePid = 0, record = 0, scan = 0, signal = 0, processCount = 0,
            pin = 0, complete = 0;
    };
    Calls calls() const;
    // When set, every counted call is also noted there as "processes.<operation>".
    CallLog* callLog = nullptr;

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
    // A pin holds one process (one `add`); a signal through it reaches that process only while it is still there
    // (whatever its path has become), never one added later under the same identifier, like a pidfd.
    bool complete(ProcessRecord& record, bool pin) override;
    ProcessHandle pin(int32_t pid, std::optional<uint64_t> startMicros) override;
    // Counted, then pinned as the interface's default does, through the operations above.
    std::unique_ptr<PinnedProcess> pin(int32_t pid, SignalResult* why) override;
    SignalResult signal(const ProcessHandle& handle, int signal, const std::optional<ProcessIdentity>& identity) override;

private:
    void countLocked(int& counter, const char* operation);
    const FakeProcess* find(int32_t pid) const;
    BSDRecord bsdOf(const FakeProcess& process) const;
    std::optional<ProcessRecord> recordOf(const FakeProcess& process, const ProcessFields& fields) const;
    SignalResult checkLocked(int32_t target, const ProcessIdentity& identity) const;
    void deliverLocked(int32_t target, int signal, SentSignal sent);

    mutable std::mutex mutex_;
    std::vector<FakeProcess> processes_{};
    std::vector<SentSignal> sent_{};
    uint64_t generations_ = 0;
    Calls calls_;
};

}  // namespace vornell::test
