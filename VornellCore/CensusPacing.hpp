#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "VornellCore/Date.hpp"
#include "VornellCore/ProcessCensus.hpp"

namespace vornell {

// A cheap process count off the main thread that tells whether the count jumped since the previous check.
// A main-thread object; only the count source runs elsewhere.
class ProcessCountCheck {
public:
    struct Reading {
        int64_t count = 0;
        bool jumped = false;

        Reading() = default;
        Reading(int64_t count, bool jumped) : count(count), jumped(jumped) {}
        bool operator==(const Reading&) const = default;
    };

    // A rise of at least this many processes since the last check is a jump.
    static constexpr int64_t jumpThreshold = 200;

    // `count` is called on a background thread, so it must be safe to call from any thread
    // (`ProcessCensus::processCount` is the library's cheap count for this).
    explicit ProcessCountCheck(std::function<int64_t()> count);

    bool isRunning() const { return state_->isRunning; }
    std::optional<int64_t> lastCount() const { return state_->lastCount; }

    // One count; absent at once while another is under way. The first count never jumps, and no fall does.
    // The check may go away while a count is in flight: the count then lands nowhere.
    asio::awaitable<std::optional<Reading>> run();

private:
    struct State {
        std::function<int64_t()> count;
        bool isRunning = false;
        std::optional<int64_t> lastCount;
    };
    std::shared_ptr<State> state_;
};

// Decides from the cheap count when a full census is due, which clusters of a census deserve an alert, and
// whether the clone alert must be raised, kept quiet or cleared. A plain value the shell keeps and mutates.
struct CloneAlertPacer {
    struct Outcome {
        bool alertChanged = false;
        std::optional<CloneCluster> raise;

        bool operator==(const Outcome&) const = default;
    };

    // While alerting, a census is due after a change of this many processes ...
    static constexpr int64_t countChange = 25;
    // ... or this many seconds after the last one.
    static constexpr double backoff = 180;
    // The same first cluster is announced again only after this many seconds.
    static constexpr double realertAfter = 86400;
    // With no alert active, a census is due from this count on (the census's high threshold).
    static constexpr int64_t quietMeasureCount = ProcessCensusReport::highThreshold;
    // A many-copies cluster is worth an alert from this size on.
    static constexpr int64_t alarmingManyCopies = 300;

    bool alertActive = false;
    std::optional<Date> lastCensusAt;
    std::optional<int64_t> lastCensusCount;
    std::optional<std::string> raisedID;
    std::optional<Date> raisedAt;

    // The clusters worth an alert, in report order: self-spawning, growing, and many copies from 300 on.
    static std::vector<CloneCluster> alarming(const ProcessCensusReport& report);

    bool shouldMeasure(int64_t count, bool jumped, Date now) const;

    // Stores the census and says whether the alert state changed and which cluster, if any, to announce.
    Outcome record(const std::vector<CloneCluster>& alarming, int64_t count, Date at);

    bool operator==(const CloneAlertPacer&) const = default;
};

}  // namespace vornell
