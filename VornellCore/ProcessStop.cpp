#include "VornellCore/ProcessStop.hpp"

#include <csignal>
#include <memory>
#include <system_error>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/ChainStop.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

constexpr std::pair<ProcessStop::Result, std::string_view> resultNames[] = {
    {ProcessStop::Result::stopped, "stopped"},   {ProcessStop::Result::stillRunning, "stillRunning"},
    {ProcessStop::Result::gone, "gone"},         {ProcessStop::Result::mismatch, "mismatch"},
    {ProcessStop::Result::failed, "failed"},
};

ProcessSource& processes() { return Platform::get<ProcessSource>(); }

}  // namespace

std::string_view rawValue(ProcessStop::Result result) {
    for (const auto& [r, name] : resultNames) {
        if (r == result) return name;
    }
    return "";
}

template <>
std::optional<ProcessStop::Result> fromRawValue<ProcessStop::Result>(std::string_view text) {
    for (const auto& [r, name] : resultNames) {
        if (name == text) return r;
    }
    return std::nullopt;
}

json::Json toJSON(ProcessStop::Result result) { return std::string(rawValue(result)); }

ProcessStop::Result processStopResultFromJSON(const json::Json& value) {
    return json::readEnum<ProcessStop::Result>(
        value, [](const std::string& text) { return fromRawValue<ProcessStop::Result>(text); });
}

bool ProcessStop::isAlive(int32_t pid) {
    if (pid <= 0) return false;
    const std::optional<BSDRecord> record = processes().bsdRecord(pid);
    return record && !record->zombie();
}

std::optional<uint64_t> ProcessStop::startTime(int32_t of) {
    if (of <= 0) return std::nullopt;
    const std::optional<BSDRecord> record = processes().bsdRecord(of);
    return record ? record->startMicros : std::nullopt;
}

bool ProcessStop::mayStop(std::string_view path) { return !ChainStop::isSessionInfrastructure(path); }

asio::awaitable<ProcessStop::Result> ProcessStop::terminate(int32_t pid, std::string path,
                                                            std::optional<uint64_t> startTime, double timeout) {
    ProcessSource& source = processes();
    // Never us, never init, never a pid that names a group: refused before the kernel is asked anything.
    if (pid <= 1 || pid == source.currentPid()) co_return Result::mismatch;
    // Without the start time the process was named with, a successor under a reused pid could pass every
    // other check.
    if (!startTime) co_return Result::mismatch;
    if (!mayStop(path)) co_return Result::failed;

    SignalResult why = SignalResult::failed;
    const std::unique_ptr<PinnedProcess> pinned = source.pin(pid, &why);
    if (!pinned) {
        switch (why) {
            case SignalResult::gone: co_return Result::gone;
            case SignalResult::failed: co_return Result::failed;
            default: co_return Result::mismatch;
        }
    }
    if (pinned->exited()) co_return Result::gone;

    // Every identity check is made on the pinned process and the signal goes through the same pin.
    const ProcessIdentity identity{path, startTime, source.currentUid()};
    switch (pinned->signal(SIGTERM, identity)) {
        case SignalResult::sent: break;
        case SignalResult::gone: co_return Result::gone;
        case SignalResult::failed: co_return Result::failed;
        case SignalResult::refused:
        case SignalResult::mismatch: co_return Result::mismatch;
    }

    // The deadline runs on the monotonic clock, and the pin keeps watching the process that was signalled,
    // never a newcomer under its pid.
    const double deadline = Clock::monotonicSeconds() + timeout;
    while (!pinned->exited() && Clock::monotonicSeconds() < deadline) {
        try {
            co_await sleepFor(pollInterval);
        } catch (const std::system_error&) {
            // Only a cancellation interrupts a pause, and every later pause of this task would fail at once:
            // the caller has given up on the wait, so it ends here after one last look.
            break;
        }
    }
    co_return pinned->exited() ? Result::stopped : Result::stillRunning;
}

}  // namespace vornell
