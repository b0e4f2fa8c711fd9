/*
 * Carries out the rule engine's decisions against live processes and turns each result into a
 * journal line. run takes the decisions in order; execute sets aside protected apps, applies
 * always-ask and dry run, re-checks the app on the background pool, then either asks or requests
 * termination and polls the terminator until the process is gone or terminateWait_ runs out. A
 * refusal puts a one-day skip in the run's control copy and merges every skip of this run into the
 * control file when the gate allows. LiveTerminator notes start times so that a reused pid is not
 * taken for the process it was asked about.
 */
#include "VornellCore/Executor.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/MainLoop.hpp"
#include "VornellCore/Snapshot.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

// One table serves both directions: a kind missing here writes as an empty string, and
// fromRawValue gives none for it.
constexpr std::pair<ExecutionOutcome::Kind, std::string_view> kindNames[] = {
    {ExecutionOutcome::Kind::wouldClose, "wouldClose"},
    {ExecutionOutcome::Kind::wouldAsk, "wouldAsk"},
    {ExecutionOutcome::Kind::closed, "closed"},
    {ExecutionOutcome::Kind::refused, "refused"},
    {ExecutionOutcome::Kind::aborted, "aborted"},
    {ExecutionOutcome::Kind::askDeferred, "askDeferred"},
    {ExecutionOutcome::Kind::asked, "asked"},
    {ExecutionOutcome::Kind::userClosed, "userClosed"},
    {ExecutionOutcome::Kind::userSnoozed, "userSnoozed"},
    {ExecutionOutcome::Kind::userKeptAlways, "userKeptAlways"},
    {ExecutionOutcome::Kind::userRestarted, "userRestarted"},
};

// Used for both the required reason and the optional abortReason, so both accept the same texts.
Decision::Reason readReason(const json::Json& value) {
    return json::readEnum<Decision::Reason>(value, [](const std::string& t) {
        return fromRawValue<Decision::Reason>(t);
    });
}

}  // namespace

std::string_view rawValue(ExecutionOutcome::Kind kind) {
    for (const auto& [k, name] : kindNames) {
        if (k == kind) return name;
    }
    return "";
}

template <>
std::optional<ExecutionOutcome::Kind> fromRawValue<ExecutionOutcome::Kind>(std::string_view text) {
    for (const auto& [k, name] : kindNames) {
        if (name == text) return k;
    }
    return std::nullopt;
}

json::OrderedJson toJSON(const ExecutionOutcome& o, json::DateEncoding dates) {
    json::OrderedJson object;
    object["at"] = json::writeDate(o.at, dates);
    object["bundleID"] = o.bundleID;
    object["name"] = o.name;
    object["pid"] = o.pid;
    object["kind"] = rawValue(o.kind);
    object["reason"] = rawValue(o.reason);
    // Set for Finder or self aborts and for a re-check that decided differently; a re-check that
    // found no decision leaves the key out.
    if (o.abortReason) object["abortReason"] = rawValue(*o.abortReason);
    object["footprintBytes"] = o.footprintBytes;
    if (o.freedBytes) object["freedBytes"] = *o.freedBytes;
    if (o.waitedSeconds) object["waitedSeconds"] = json::writeDouble(*o.waitedSeconds);
    return object;
}

ExecutionOutcome ExecutionOutcome::fromJSON(const json::Json& object, json::DateEncoding dates) {
    ExecutionOutcome o;
    o.at = json::requireDate(object, "at", dates);
    o.bundleID = json::require<std::string>(object, "bundleID");
    o.name = json::require<std::string>(object, "name");
    o.pid = json::require<int32_t>(object, "pid");
    o.kind = json::readEnum<Kind>(json::member(object, "kind"),
                                  [](const std::string& t) { return fromRawValue<Kind>(t); });
    o.reason = readReason(json::member(object, "reason"));
    // An absent key leaves abortReason none; a present key is read as strictly as reason.
    if (const json::Json* abort = json::optionalMember(object, "abortReason")) o.abortReason = readReason(*abort);
    o.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    o.freedBytes = json::optional<uint64_t>(object, "freedBytes");
    o.waitedSeconds = json::optional<double>(object, "waitedSeconds");
    return o;
}

// Pids 0 and 1 are never noted. The answer is always false, so execute records every close as
// refused with a wait of 0 and never polls.
bool LiveTerminator::requestTerminate(int32_t pid) {
    if (pid > 1) {
        const std::optional<BSDRecord> record = Platform::get<ProcessSource>().bsdRecord(pid);
        // With no record the entry holds none, and isRunning then falls back to whether some
        // process under the pid exists.
        requested_[pid] = record ? record->startMicros : std::nullopt;
    }
    return false;
}

bool LiveTerminator::isRunning(int32_t pid) {
    if (pid <= 1) return false;
    if (pid == getpid()) return true;  // never a platform call about ourselves
    const std::optional<BSDRecord> record = Platform::get<ProcessSource>().bsdRecord(pid);
    if (!record || record->zombie()) return false;
    // Example: pid 4321 noted with start 1000; a successor under 4321 that started at 2000 reads
    // as not running, so the wait ends as closed.
    if (const auto asked = requested_.find(pid); asked != requested_.end() && asked->second) {
        return record->startMicros == asked->second;
    }
    return true;
}

Executor::Executor(AppTerminating& terminator, ControlState control, std::optional<std::filesystem::path> controlURL,
                   double terminateWait, Recheck recheck, std::optional<Asker> asker, Sink sink)
    : terminateWait_(terminateWait),
      control_(std::move(control)),
      controlURL_(std::move(controlURL)),
      terminator_(terminator),
      recheck_(std::move(recheck)),
      sink_(std::move(sink)),
      asker_(std::move(asker)) {}

asio::awaitable<std::vector<ExecutionOutcome>> Executor::run(std::vector<Decision> decisions,
                                                             VornellSettings settings, Date now) {
    std::vector<ExecutionOutcome> outcomes;
    for (const Decision& decision : decisions) {
        // Keep yields no outcome, so there may be fewer outcomes than decisions.
        if (decision.action == Decision::Action::keep) continue;
        ExecutionOutcome outcome = co_await execute(decision, settings, now);
        outcomes.push_back(outcome);
        // The sink gets each outcome before the next decision starts, so a slow later step does
        // not hold back earlier results.
        sink_(outcome);
        log_.notice("{} {} pid={} reason={}", rawValue(outcome.kind), outcome.bundleID, outcome.pid,
                    rawValue(outcome.reason));
    }
    co_return outcomes;
}

asio::awaitable<ExecutionOutcome> Executor::execute(Decision d, const VornellSettings& settings, Date now) {
    ExecutionOutcome outcome;
    outcome.at = now;
    outcome.bundleID = d.bundleID;
    outcome.name = d.name;
    outcome.pid = d.pid;
    outcome.reason = d.reason;
    outcome.footprintBytes = d.footprintBytes;

    // Checked before dry run, so these two apps never show up as wouldClose or wouldAsk.
    if (d.bundleID == VornellInfo::mainBundleID || d.bundleID == "com.apple.finder") {
        outcome.kind = ExecutionOutcome::Kind::aborted;
        outcome.abortReason =
            d.bundleID == "com.apple.finder" ? Decision::Reason::finder : Decision::Reason::vornellItself;
        co_return outcome;
    }

    // This comes before the dry-run check, so a dry run reports wouldAsk for an always-ask app.
    if (d.action == Decision::Action::close && settings.alwaysAskBundleIDs.contains(d.bundleID)) {
        d.action = Decision::Action::ask;
    }

    if (settings.dryRun) {
        outcome.kind =
            d.action == Decision::Action::close ? ExecutionOutcome::Kind::wouldClose : ExecutionOutcome::Kind::wouldAsk;
        co_return outcome;
    }

    // Live state may have changed since the tick's snapshot. No decision for the pid gives aborted
    // without abortReason; a different action gives aborted carrying the fresh reason.
    asio::awaitable<std::optional<Decision>> check = recheckOffLoop(recheck_, d, settings, control_);
    const std::optional<Decision> fresh = co_await std::move(check);
    if (!fresh) {
        outcome.kind = ExecutionOutcome::Kind::aborted;
        co_return outcome;
    }
    if (fresh->action != d.action) {
        outcome.kind = ExecutionOutcome::Kind::aborted;
        outcome.abortReason = fresh->reason;
        co_return outcome;
    }

    if (d.action == Decision::Action::ask) {
        if (!asker_) {
            outcome.kind = ExecutionOutcome::Kind::askDeferred;
            co_return outcome;
        }
        asio::awaitable<bool> question = ask(*asker_, d);
        // withTimeout gives none once askTimeLimit passes; none and false both end as askDeferred.
        const std::optional<bool> asked = co_await withTimeout(std::move(question), askTimeLimit);
        if (!asked) log_.error("asker gave no answer within {} s: {}", askTimeLimit, d.bundleID);
        outcome.kind = asked.value_or(false) ? ExecutionOutcome::Kind::asked : ExecutionOutcome::Kind::askDeferred;
        co_return outcome;
    }

    if (!terminator_.requestTerminate(d.pid)) co_return refused(d, now, 0);

    // The wait runs on the monotonic clock, so a wall-clock step can neither stretch nor cut it.
    const double start = Clock::monotonicSeconds();
    for (;;) {
        const double elapsed = Clock::monotonicSeconds() - start;
        // Example: with terminateWait_ 5 and pollInterval 0.1, about 50 looks happen before a
        // refusal whose waitedSeconds is about 5.
        if (elapsed >= terminateWait_) co_return refused(d, now, Clock::monotonicSeconds() - start);
        if (!terminator_.isRunning(d.pid)) {
            outcome.kind = ExecutionOutcome::Kind::closed;
            // The footprint comes from the decision, not from a measured drop.
            outcome.freedBytes = d.footprintBytes;
            outcome.waitedSeconds = Clock::monotonicSeconds() - start;
            co_return outcome;
        }
        co_await sleepFor(pollInterval);
    }
}

ExecutionOutcome Executor::refused(const Decision& d, Date now, double waited) {
    // Example: a refusal at time T skips the bundle until T + 86400.
    const Date skip = now + refusalSkipSeconds;
    // The in-memory copy is what later re-checks in this run receive, so they see the skip too.
    control_.skipUntil[d.bundleID] = skip;
    runSkips_[d.bundleID] = skip;
    if (controlURL_ && (!controlGate_ || controlGate_())) {
        // Save what the file holds now (the shell may have paused or snoozed meanwhile) plus this run's
        // skips, rather than the copy taken when the run began.
        // A file that is there but does not read (damaged, wrongly typed, an I/O error) is left alone: saving
        // over it would erase the user's pause and snoozes. The skip then holds in memory only.
        if (std::optional<ControlState> onDisk = ControlState::loadForUpdate(*controlURL_)) {
            // Every skip of this run is written, not just this one, so earlier refusals are
            // re-applied over whatever the file holds now.
            for (const auto& [bundleID, until] : runSkips_) onDisk->skipUntil[bundleID] = until;
            try {
                onDisk->save(*controlURL_);
            } catch (const std::exception& error) {
                log_.error("control save failed: {}", error.what());
            }
        } else {
            log_.error("control save skipped: the control file does not read");
        }
    }
    ExecutionOutcome outcome;
    outcome.at = now;
    outcome.bundleID = d.bundleID;
    outcome.name = d.name;
    outcome.pid = d.pid;
    outcome.kind = ExecutionOutcome::Kind::refused;
    outcome.reason = d.reason;
    outcome.footprintBytes = d.footprintBytes;
    outcome.waitedSeconds = waited;
    return outcome;
}

// The re-check takes a whole snapshot, so it runs on the pool, on copies, and the loop stays free.
asio::awaitable<std::optional<Decision>> Executor::recheckOffLoop(Recheck recheck, Decision decision,
                                                                  VornellSettings settings, ControlState control) {
    // The references point at this coroutine's parameters, which live in its frame until the
    // background work's result is awaited.
    auto work = [&recheck, &decision, &settings, &control] { return recheck(decision, settings, control); };
    co_return co_await inBackground(work);
}

// The callback lives in this frame while its question is awaited: the caller may replace or drop its own copy.
asio::awaitable<bool> Executor::ask(Asker asker, Decision decision) {
    asio::awaitable<bool> question = asker(std::move(decision));
    co_return co_await std::move(question);
}

Executor::Recheck Executor::liveRecheck(std::filesystem::path storeURL) {
    return [storeURL = std::move(storeURL)](const Decision& decision, const VornellSettings& settings,
                                            const ControlState& control) -> std::optional<Decision> {
        // The capture is limited to the one pid and taken at the current time, not the tick's.
        const LiveSnapshot snapshot =
            SnapshotBuilder::capture(Clock::now(), storeURL, std::set<int32_t>{decision.pid});
        for (const Decision& fresh : RuleEngine::decide(SnapshotBuilder::engineInput(snapshot, settings, control))) {
            // The first decision for the pid wins; none when the engine returns nothing for it.
            if (fresh.pid == decision.pid) return fresh;
        }
        return std::nullopt;
    };
}

}  // namespace vornell
