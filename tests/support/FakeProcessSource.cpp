/*
 * Implements a process source over an in-memory list of FakeProcess entries guarded by one mutex.
 * Each counted query bumps its counter in calls_ and, with a call log set, notes
 * "processes.<name>". Lookups skip entries marked unreadable, so those act as absent. Records are
 * built from entries filtered by the requested fields, with arguments hidden from other users.
 * Signals are checked against a given identity, recorded, and an exit signal removes the entry.
 * Pins hold the generation stamped by add, so re-adding a pid leaves older pins reporting it gone.
 */
#include "support/FakeProcessSource.hpp"

#include "support/CallLog.hpp"

#include <algorithm>
#include <filesystem>

namespace vornell::test {

FakeProcessSource::FakeProcessSource() = default;
FakeProcessSource::~FakeProcessSource() = default;

FakeProcessSource& FakeProcessSource::add(FakeProcess process) {
    std::lock_guard lock(mutex_);
    // Every add stamps a new generation, a replacement included; e.g. pid 50 added (generation 1),
    // pinned, then added again (generation 2): signalling through the old pin reports gone.
    process.generation = ++generations_;
    // A duplicate pid replaces the entry in place, keeping its position in listing order.
    const auto existing = std::find_if(processes_.begin(), processes_.end(),
                                       [&](const FakeProcess& p) { return p.pid == process.pid; });
    if (existing != processes_.end()) {
        *existing = std::move(process);
    } else {
        processes_.push_back(std::move(process));
    }
    return *this;
}

FakeProcessSource& FakeProcessSource::add(int32_t pid, std::string path, std::optional<uint64_t> footprintBytes,
                                          std::optional<int32_t> responsiblePid) {
    FakeProcess process;
    process.pid = pid;
    process.path = std::move(path);
    process.footprintBytes = footprintBytes;
    process.responsiblePid = responsiblePid;
    return add(std::move(process));
}

void FakeProcessSource::remove(int32_t pid) {
    std::lock_guard lock(mutex_);
    // Removes every entry with that pid; no signal is recorded.
    std::erase_if(processes_, [&](const FakeProcess& p) { return p.pid == pid; });
}

// Applies to every entry with the pid, unreadable ones included; the generation is untouched, so
// existing pins still reach it.
void FakeProcessSource::update(int32_t pid, const std::function<void(FakeProcess&)>& change) {
    std::lock_guard lock(mutex_);
    for (auto& process : processes_) {
        if (process.pid == pid) change(process);
    }
}

std::optional<FakeProcess> FakeProcessSource::process(int32_t pid) const {
    std::lock_guard lock(mutex_);
    if (const auto* found = find(pid)) return *found;
    return std::nullopt;
}

std::vector<FakeProcessSource::SentSignal> FakeProcessSource::sentSignals() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

FakeProcessSource::Calls FakeProcessSource::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Returns the first readable entry with the pid; callers hold mutex_.
const FakeProcess* FakeProcessSource::find(int32_t pid) const {
    for (const auto& process : processes_) {
        if (process.pid == pid && process.readable) return &process;
    }
    return nullptr;
}

BSDRecord FakeProcessSource::bsdOf(const FakeProcess& process) const {
    BSDRecord record;
    record.pid = process.pid;
    record.ppid = process.ppid;
    record.uid = process.uid.value_or(uid);
    record.ruid = record.uid;
    record.status = process.status;
    // Falls back to the path's file name cut to 15 characters, e.g. "/usr/bin/averyverylongname"
    // gives "averyverylongna", else an empty name.
    record.comm = !process.comm.empty() ? process.comm
                  : process.path        ? std::filesystem::path(*process.path).filename().string().substr(0, 15)
                                        : std::string();
    record.startMicros = process.startMicros;
    return record;
}

std::optional<ProcessRecord> FakeProcessSource::recordOf(const FakeProcess& process, const ProcessFields& fields) const {
    ProcessRecord record;
    record.bsd = bsdOf(process);
    // The start time survives only when asked for.
    if (!fields.startTime) record.bsd.startMicros.reset();
    if (fields.path) record.path = process.path;
    if (fields.arguments) {
        // Another user's arguments come back as an empty list rather than none, as in
        // arguments(pid).
        record.arguments = record.bsd.uid == uid ? process.arguments : std::optional(std::vector<std::string>{});
    }
    if (fields.footprint) record.footprintBytes = process.footprintBytes;
    if (fields.cpuTime) record.cpuNanos = process.cpuNanos;
    if (fields.responsible && responsibilityAvailable) record.responsiblePid = process.responsiblePid;
    if (fields.memory) {
        record.residentBytes = process.residentBytes;
        record.lockedBytes = process.lockedBytes;
    }
    // Always yields a record.
    return record;
}

// Callers must hold mutex_.
void FakeProcessSource::countLocked(int& counter, const char* operation) {
    ++counter;
    if (callLog) callLog->note(std::string("processes.") + operation);
}

int32_t FakeProcessSource::pidCount() {
    std::lock_guard lock(mutex_);
    countLocked(calls_.pidCount, "pidCount");
    if (pidCountResult) return *pidCountResult;
    // Counts unreadable entries and the extra pids as well.
    return static_cast<int32_t>(processes_.size() + extraListedPids.size());
}

int32_t FakeProcessSource::listPids(std::span<int32_t> buffer) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.listPids, "listPids");
    size_t written = 0;
    for (const auto& process : processes_) {
        // Fills in list order and drops what does not fit; e.g. five entries into a three-slot
        // buffer writes the first three and returns 3.
        if (written < buffer.size()) buffer[written++] = process.pid;
    }
    for (const int32_t pid : extraListedPids) {
        if (written < buffer.size()) buffer[written++] = pid;
    }
    // The override replaces only the returned count; the buffer is filled regardless.
    if (listPidsResult) return *listPidsResult;
    return static_cast<int32_t>(written);
}

std::optional<BSDRecord> FakeProcessSource::bsdRecord(int32_t pid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.bsdRecord, "bsdRecord");
    if (const auto* process = find(pid)) return bsdOf(*process);
    return std::nullopt;
}

std::optional<std::string> FakeProcessSource::path(int32_t pid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.path, "path");
    if (const auto* process = find(pid)) return process->path;
    return std::nullopt;
}

std::optional<std::vector<std::string>> FakeProcessSource::arguments(int32_t pid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.arguments, "arguments");
    const auto* process = find(pid);
    if (!process) return std::nullopt;
    if (process->uid.value_or(uid) != uid) return std::vector<std::string>{};
    return process->arguments;
}

std::optional<std::vector<std::string>> FakeProcessSource::arguments(const BSDRecord& seen) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.arguments, "arguments");
    // A record seen as another user's gets an empty list without any lookup; a process whose user
    // has since changed from the one seen gets the same.
    if (seen.uid != uid) return std::vector<std::string>{};
    const auto* process = find(seen.pid);
    if (!process) return std::nullopt;
    if (process->uid.value_or(uid) != seen.uid) return std::vector<std::string>{};
    return process->arguments;
}

int64_t FakeProcessSource::processCount() {
    std::lock_guard lock(mutex_);
    countLocked(calls_.processCount, "processCount");
    // A non-positive pid-count override makes this report -1; otherwise entries plus positive
    // extra pids, e.g. three entries and extras {0, 7, -1} give 4.
    if (pidCountResult && *pidCountResult <= 0) return -1;
    // The fake kernel has no kernel threads: every listed identifier counts.
    return static_cast<int64_t>(processes_.size()) +
           std::count_if(extraListedPids.begin(), extraListedPids.end(), [](int32_t p) { return p > 0; });
}

std::optional<uint64_t> FakeProcessSource::footprint(int32_t pid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.footprint, "footprint");
    if (const auto* process = find(pid)) return process->footprintBytes;
    return std::nullopt;
}

std::optional<uint64_t> FakeProcessSource::cpuNanos(int32_t pid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.cpuNanos, "cpuNanos");
    if (const auto* process = find(pid)) return process->cpuNanos;
    return std::nullopt;
}

std::optional<uint64_t> FakeProcessSource::startMicros(int32_t pid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.startMicros, "startMicros");
    if (const auto* process = find(pid)) return process->startMicros;
    return std::nullopt;
}

std::optional<int32_t> FakeProcessSource::responsiblePid(int32_t pid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.responsiblePid, "responsiblePid");
    // With responsibility unavailable, no lookup is made.
    if (!responsibilityAvailable) return std::nullopt;
    if (const auto* process = find(pid)) return process->responsiblePid;
    return std::nullopt;
}

bool FakeProcessSource::hasResponsibilityAPI() {
    std::lock_guard lock(mutex_);
    return responsibilityAvailable;
}

std::optional<ProcessRecord> FakeProcessSource::record(int32_t pid, const ProcessFields& fields) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.record, "record");
    if (const auto* process = find(pid)) return recordOf(*process, fields);
    return std::nullopt;
}

std::vector<ProcessRecord> FakeProcessSource::scan(const ProcessFields& fields, std::optional<uint32_t> onlyUid) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.scan, "scan");
    std::vector<ProcessRecord> records;
    for (const auto& process : processes_) {
        if (!process.readable) continue;
        // Filters on the entry's user, defaulting to the source's own uid.
        if (onlyUid && process.uid.value_or(uid) != *onlyUid) continue;
        if (auto record = recordOf(process, fields)) records.push_back(std::move(*record));
    }
    return records;
}

uint32_t FakeProcessSource::currentUid() {
    std::lock_guard lock(mutex_);
    return uid;
}

int32_t FakeProcessSource::currentPid() {
    std::lock_guard lock(mutex_);
    return pid;
}

SignalResult FakeProcessSource::checkLocked(int32_t target, const ProcessIdentity& identity) const {
    const auto* process = find(target);
    // Checks run in order: missing, unreadable or zombie is gone; then the path must match; a
    // process with no start time never passes; then the optional start time and uid must match.
    if (!process || process->status == BSDRecord::statusZombie) return SignalResult::gone;
    if (!process->path || *process->path != identity.path) return SignalResult::mismatch;
    if (!process->startMicros) return SignalResult::mismatch;
    if (identity.startMicros && *identity.startMicros != *process->startMicros) return SignalResult::mismatch;
    if (identity.uid && *identity.uid != process->uid.value_or(uid)) return SignalResult::mismatch;
    return SignalResult::sent;
}

void FakeProcessSource::deliverLocked(int32_t target, int signal, SentSignal sent) {
    sent_.push_back(std::move(sent));
    // An exit signal removes the entry, so later lookups find it gone.
    if (exitSignals.contains(signal)) {
        std::erase_if(processes_, [&](const FakeProcess& p) { return p.pid == target; });
    }
}

SignalResult FakeProcessSource::signal(int32_t target, int signal, const ProcessIdentity& identity) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.signal, "signal");
    // Pid 1 and below and the source's own pid are refused before any lookup, listed or not.
    if (target <= 1 || target == pid) return SignalResult::refused;
    if (const SignalResult checked = checkLocked(target, identity); checked != SignalResult::sent) return checked;
    // A set failure is returned only after the checks pass; nothing is recorded and the process
    // stays.
    if (signalFailure) return *signalFailure;
    deliverLocked(target, signal, {target, signal, identity});
    return SignalResult::sent;
}

namespace {

struct FakePin final : ProcessPin {
    // Pins a process by pid and by the generation it had when pinned.
    FakePin(int32_t pid, uint64_t generation) : pid_(pid), generation(generation) {}
    int32_t pid() const override { return pid_; }
    int32_t pid_;
    uint64_t generation;
    // The identity the last checked signal through this pin was sent under; later unchecked ones carry it too.
    mutable std::optional<ProcessIdentity> checked;
};

}  // namespace

bool FakeProcessSource::complete(ProcessRecord& record, bool pin) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.complete, "complete");
    const auto* process = find(record.bsd.pid);
    // Fails with the record untouched when the process is missing, unreadable or a zombie.
    if (!process || process->status == BSDRecord::statusZombie) return false;
    // The start time is filled in even when no pin is made.
    record.bsd.startMicros = process->startMicros;
    // A pin needs a known start time and a pid other than 0, 1 or the source's own; otherwise the
    // call succeeds with no handle.
    if (pin && process->startMicros && record.bsd.pid > 1 && record.bsd.pid != pid) {
        countLocked(calls_.pin, "pin");
        record.handle = ProcessHandle(std::make_shared<const FakePin>(record.bsd.pid, process->generation));
    }
    return true;
}

ProcessHandle FakeProcessSource::pin(int32_t target, std::optional<uint64_t> startMicros) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.pin, "pin");
    if (target <= 1 || target == pid) return {};
    const auto* process = find(target);
    if (!process || process->status == BSDRecord::statusZombie || !process->startMicros) return {};
    // A given start time must match the process's.
    if (startMicros && *startMicros != *process->startMicros) return {};
    return ProcessHandle(std::make_shared<const FakePin>(target, process->generation));
}

std::unique_ptr<PinnedProcess> FakeProcessSource::pin(int32_t target, SignalResult* why) {
    {
        std::lock_guard lock(mutex_);
        // Only the count is taken under the lock; the base implementation runs after it is
        // released.
        countLocked(calls_.pin, "pin");
    }
    return ProcessSource::pin(target, why);
}

SignalResult FakeProcessSource::signal(const ProcessHandle& handle, int signal,
                                       const std::optional<ProcessIdentity>& identity) {
    std::lock_guard lock(mutex_);
    countLocked(calls_.signal, "signal");
    const auto* pinned = dynamic_cast<const FakePin*>(handle.get());
    // A handle not made by this source cannot be signalled.
    if (!pinned) return SignalResult::failed;
    if (pinned->pid() <= 1 || pinned->pid() == pid) return SignalResult::refused;
    const auto* process = find(pinned->pid());
    // The pinned process ended: its identifier may have been taken by another since, which the pin never reaches.
    if (!process || process->generation != pinned->generation) return SignalResult::gone;
    if (identity) {
        if (const SignalResult checked = checkLocked(pinned->pid(), *identity); checked != SignalResult::sent) {
            return checked;
        }
        // With an identity the signal is checked and the identity remembered on the pin; without
        // one it goes unchecked.
        pinned->checked = identity;
    }
    if (signalFailure) return *signalFailure;
    // The recorded identity is the given one, else the last one checked through the pin, else an
    // empty one; the final true marks delivery through a pin.
    deliverLocked(pinned->pid(), signal,
                  {pinned->pid(), signal, identity.value_or(pinned->checked.value_or(ProcessIdentity{})), true});
    return SignalResult::sent;
}

}  // namespace vornell::test
