#include "VornellCore/CensusPacing.hpp"

#include <cstdlib>

#include "VornellCore/MainLoop.hpp"

namespace vornell {

ProcessCountCheck::ProcessCountCheck(std::function<int64_t()> count) : state_(std::make_shared<State>()) {
    state_->count = std::move(count);
}

asio::awaitable<std::optional<ProcessCountCheck::Reading>> ProcessCountCheck::run() {
    // The coroutine holds the state, not the checker, so a checker destroyed mid-count leaves nothing dangling.
    std::shared_ptr<State> state = state_;
    if (state->isRunning) co_return std::nullopt;
    state->isRunning = true;
    // Reopens the checker on every way out, an exception from the count included.
    struct Reopen {
        State& state;
        ~Reopen() { state.isRunning = false; }
    } reopen{*state};

    // The count source is the only thing that runs off the main thread. The work item holds a plain pointer
    // (see AwaitSafe): `state` keeps the source alive across the wait.
    State* raw = state.get();
    const int64_t count = co_await inBackground([raw]() { return raw->count ? raw->count() : int64_t{0}; });

    const bool jumped = state->lastCount.has_value() && count - *state->lastCount >= jumpThreshold;
    state->lastCount = count;
    co_return Reading(count, jumped);
}

std::vector<CloneCluster> CloneAlertPacer::alarming(const ProcessCensusReport& report) {
    std::vector<CloneCluster> result;
    for (const CloneCluster& cluster : report.clusters) {
        switch (cluster.reason) {
            case CloneCluster::Reason::selfSpawning:
            case CloneCluster::Reason::growing: result.push_back(cluster); break;
            case CloneCluster::Reason::manyCopies:
                if (cluster.count >= alarmingManyCopies) result.push_back(cluster);
                break;
        }
    }
    return result;
}

bool CloneAlertPacer::shouldMeasure(int64_t count, bool jumped, Date now) const {
    if (!alertActive) return jumped || count >= quietMeasureCount;
    if (jumped) return true;
    if (!lastCensusCount) return true;
    if (!lastCensusAt) return true;
    const int64_t difference = count >= *lastCensusCount ? count - *lastCensusCount : *lastCensusCount - count;
    if (difference >= countChange) return true;
    return now - *lastCensusAt >= backoff;
}

CloneAlertPacer::Outcome CloneAlertPacer::record(const std::vector<CloneCluster>& alarmingClusters, int64_t count,
                                                 Date at) {
    lastCensusAt = at;
    lastCensusCount = count;
    const bool wasActive = alertActive;
    alertActive = !alarmingClusters.empty();

    Outcome outcome;
    if (!alarmingClusters.empty()) {
        const CloneCluster& first = alarmingClusters.front();
        // A `raisedAt` later than `at` counts as recent too.
        const bool alreadyAnnounced =
            raisedID && *raisedID == first.id && raisedAt && at - *raisedAt < realertAfter;
        if (!alreadyAnnounced) {
            raisedID = first.id;
            raisedAt = at;
            outcome.raise = first;
        }
        outcome.alertChanged = !wasActive;
    } else {
        raisedID.reset();
        raisedAt.reset();
        outcome.alertChanged = wasActive;
    }
    return outcome;
}

}  // namespace vornell
