#include "VornellCore/PurgeRecorder.hpp"

#include <algorithm>

#include "Platform/Clock.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

// A measurement that fails in any way is no measurement.
std::optional<MemorySnapshot> measureSafely(const PurgeRecorder::Measure& measure) {
    try {
        return measure();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Offsets are counted on the monotonic clock from the start, so a wall-clock step during the wait neither
// shifts the follow-ups nor the offsets stored with them.
asio::awaitable<void> takeFollowUps(PurgeRecord record, double startMonotonic, std::filesystem::path logURL,
                                    PurgeRecorder::Measure measure, std::vector<double> followUps,
                                    PurgeRecorder::Gate mayWrite) {
    for (double offset : followUps) {
        const double wait = offset - (Clock::monotonicSeconds() - startMonotonic);
        if (wait > 0) {
            try {
                co_await sleepFor(wait);
            } catch (const std::exception&) {
                // An interrupted wait ends early; the measurement is still worth taking.
            }
        }
        const std::optional<MemorySnapshot> snapshot = measureSafely(measure);
        if (!snapshot) continue;
        record.after.emplace_back(*snapshot, Clock::monotonicSeconds() - startMonotonic);

        if (mayWrite && !mayWrite()) co_return;
        // Read, change and write without suspending, so no other write on the main loop comes in between.
        std::vector<PurgeRecord> records = PurgeLog::read(logURL);
        const auto stored = std::find_if(records.begin(), records.end(),
                                         [&record](const PurgeRecord& other) { return other.id == record.id; });
        // Pruned, or the log deleted with the usage data: the record is not recreated.
        if (stored == records.end()) co_return;
        *stored = record;
        try {
            PurgeLog::write(records, logURL, Clock::now());
        } catch (const std::exception&) {
            co_return;
        }
    }
}

}  // namespace

PurgeRecorder::PurgeRecorder(const std::filesystem::path& storeURL, std::shared_ptr<PurgeCalling> caller,
                             Measure measure, std::vector<double> followUps, Gate mayWrite)
    : caller_(std::move(caller)),
      logURL_(PurgeLog::url(storeURL)),
      measure_(std::move(measure)),
      followUps_(std::move(followUps)),
      mayWrite_(std::move(mayWrite)),
      log_(Logger::vornell("purge")) {}

asio::awaitable<std::optional<PurgeRecord>> PurgeRecorder::run(SmartPurgeDecision::Trigger trigger,
                                                               bool waitForFollowUps) {
    if (running_) co_return std::nullopt;
    running_ = true;
    struct Finished {
        bool& running;
        ~Finished() { running = false; }
    } finished{running_};

    const Date start = Clock::now();
    const double startMonotonic = Clock::monotonicSeconds();
    PurgeRecord record(UUID::random(), start, trigger, -1, "");
    if (const std::optional<MemorySnapshot> snapshot = measureSafely(measure_)) record.before.emplace(*snapshot, 0.0);

    try {
        const PurgeReply reply = co_await caller_->purge();
        record.status = reply.status;
        record.output = reply.output;
        if (reply.status == 0) {
            // The offset is read after the measurement, so it includes the purge itself.
            if (const std::optional<MemorySnapshot> snapshot = measureSafely(measure_)) {
                record.after.emplace_back(*snapshot, Clock::monotonicSeconds() - startMonotonic);
            }
        }
    } catch (const PurgeClientError& error) {
        record.output = error.text();
    } catch (const std::exception& error) {
        record.output = error.what();
    }

    if (!mayWrite_ || mayWrite_()) {
        try {
            PurgeLog::upsert(record, logURL_);
        } catch (const std::exception&) {
            // The purge happened whether or not its record could be kept.
        }
    }
    log_.notice("purge {} status={} freed={}", rawValue(trigger), record.status, record.freedBytes().value_or(0));

    if (record.status == 0) {
        asio::awaitable<void> followUps =
            takeFollowUps(record, startMonotonic, logURL_, measure_, followUps_, mayWrite_);
        if (waitForFollowUps) co_await std::move(followUps);
        else MainLoop::current().spawn(std::move(followUps));
    }
    co_return record;
}

}  // namespace vornell
