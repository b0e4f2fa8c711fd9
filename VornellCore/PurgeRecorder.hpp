#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "VornellCore/Logger.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "VornellCore/PurgeLog.hpp"
#include "VornellCore/SmartPurgePolicy.hpp"

namespace vornell {

// Runs one purge and keeps its record in "purge-log.json": measures memory, asks the helper, measures again
// after a success, writes the record, logs one line, and adds follow-up measurements at fixed times after
// the start. Lives on the main loop; it must outlive the runs it starts (the follow-ups need nothing of it).
class PurgeRecorder {
public:
    // A memory measurement; absent when none is available. Callable from any thread.
    using Measure = std::function<std::optional<MemorySnapshot>()>;

    // The follow-up times, in seconds after a purge's start, of the evaluation loop's recorder.
    static inline const std::vector<double> followUpOffsets = {60.0, 600.0};

    // Asked on the main loop right before each write of the log; false: the log is not this recorder's to
    // write (another agent holds the store), and the record is not kept.
    using Gate = std::function<bool()>;

    // `storeURL`: the activity store file; the log lies beside it. No `mayWrite`: the log is always this
    // recorder's.
    PurgeRecorder(const std::filesystem::path& storeURL, std::shared_ptr<PurgeCalling> caller,
                  Measure measure = &Monitor::snapshot, std::vector<double> followUps = followUpOffsets,
                  Gate mayWrite = {});

    // The record of the run as it stood when the run ended (at most the immediate after-sample), or nothing
    // at once when a run of this recorder is in progress. Never fails. With `waitForFollowUps`, returns only
    // after the last follow-up was written; otherwise they go on in the background on the main loop.
    asio::awaitable<std::optional<PurgeRecord>> run(SmartPurgeDecision::Trigger trigger, bool waitForFollowUps);

    bool running() const { return running_; }
    const std::filesystem::path& logURL() const { return logURL_; }

private:
    std::shared_ptr<PurgeCalling> caller_;
    std::filesystem::path logURL_;
    Measure measure_;
    std::vector<double> followUps_;
    Gate mayWrite_;
    Logger log_;
    bool running_ = false;
};

}  // namespace vornell
