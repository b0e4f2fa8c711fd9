#include "Platform/ProcessSource.hpp"

namespace vornell {
namespace {

// Pins a process by the start time it had when pinned: a process under the same pid with another start time
// (or none that can be read) is a newcomer, and the pinned one has ended.
class StartTimePinned final : public PinnedProcess {
public:
    StartTimePinned(ProcessSource& source, int32_t pid, uint64_t startMicros)
        : source_(source), pid_(pid), startMicros_(startMicros) {}

    SignalResult signal(int signal, const ProcessIdentity& identity) override {
        if (exited()) return SignalResult::gone;
        return source_.signal(pid_, signal, identity);
    }

    bool exited() override {
        const std::optional<BSDRecord> record = source_.bsdRecord(pid_);
        return !record || record->zombie() || record->startMicros != startMicros_;
    }

private:
    ProcessSource& source_;
    int32_t pid_;
    uint64_t startMicros_;
};

}  // namespace

std::unique_ptr<PinnedProcess> ProcessSource::pin(int32_t pid, SignalResult* why) {
    SignalResult ignored;
    SignalResult& reason = why ? *why : ignored;
    if (pid <= 1 || pid == currentPid()) {
        reason = SignalResult::refused;
        return nullptr;
    }
    const std::optional<BSDRecord> record = bsdRecord(pid);
    if (!record || record->zombie()) {
        reason = SignalResult::gone;
        return nullptr;
    }
    if (!record->startMicros) {
        // Without a start time a successor could not be told from this process.
        reason = SignalResult::mismatch;
        return nullptr;
    }
    reason = SignalResult::sent;
    return std::make_unique<StartTimePinned>(*this, pid, *record->startMicros);
}

}  // namespace vornell
