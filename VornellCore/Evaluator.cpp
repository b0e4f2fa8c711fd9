#include "VornellCore/Evaluator.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Platform/Clock.hpp"
#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/ControlState.hpp"
#include "VornellCore/Logger.hpp"
#include "VornellCore/MainLoop.hpp"
#include "VornellCore/MemoryRollup.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "VornellCore/PurgeLog.hpp"
#include "VornellCore/PurgeRecorder.hpp"
#include "VornellCore/RuleEngine.hpp"
#include "VornellCore/Settings.hpp"
#include "VornellCore/SmartPurgePolicy.hpp"
#include "VornellCore/Snapshot.hpp"
#include "VornellCore/SwapDiskAdvisor.hpp"

namespace vornell {

namespace {

// Whether the store is still this evaluator's to write: asked right before each write, with no suspension in
// between. Once it is not, it never is again.
struct StoreGate {
    std::function<bool()> check;
    bool lost = false;
    Logger log = Logger::vornell("evaluator");

    bool mayWrite() {
        if (lost) return false;
        if (!check || check()) return true;
        lost = true;
        log.notice("store lost to another agent: nothing more is written");
        return false;
    }
};

}  // namespace

struct Evaluator::State {
    State(std::filesystem::path storeURL, double interval, std::optional<Executor::Asker> asker)
        : storeURL(std::move(storeURL)),
          interval(interval),
          activity(ActivityLog::url(this->storeURL), ActivityLog::defaultMaxBytes),
          controlURL(this->storeURL.parent_path() / "control.json"),
          asker(std::move(asker)) {}

    std::filesystem::path storeURL;
    double interval;
    Logger log = Logger::vornell("evaluator");
    bool running = false;
    ActivityLog activity;
    std::filesystem::path controlURL;
    std::optional<Executor::Asker> asker;
    std::optional<AlertCallback<LeakFinding>> leakAlert;
    std::optional<FootprintHistory> history;  // loaded on first use
    std::optional<MemoryRollup> weekly;       // loaded on first use
    std::optional<AlertCallback<RunawayFinding>> runawayAlert;
    std::optional<AlertCallback<PressureAlert>> pressureAlert;
    CPUHistory cpu;
    int64_t generation = 0;
    SwapTracker swap;
    std::optional<AlertThrottle> throttle;  // loaded on first use
    PressureTracker pressure;
    bool wasElevated = false;
    std::shared_ptr<PurgeCalling> purgeCaller = std::make_shared<LivePurgeCaller>();
    std::unique_ptr<PurgeRecorder> purger;  // made on first use
    std::optional<AlertCallback<ThrashAlert>> thrashAlert;
    MicCheck micCheck = MicCheck::live();
    AlertSoundGate sounds;
    ThrashTracker thrash;
    std::optional<Date> lastThrashAlert;
    bool wasThrashing = false;
    bool thrashChecking = false;
    // Shared with the purge follow-ups, which outlive the tick that started them.
    std::shared_ptr<StoreGate> gate = std::make_shared<StoreGate>();

    std::filesystem::path leakURL() const { return LeakStore::url(storeURL); }
    std::filesystem::path weeklyURL() const { return MemoryRollupStore::url(storeURL); }
    std::filesystem::path throttleURL() const { return AlertThrottle::url(storeURL); }

    FootprintHistory& leakHistory() {
        if (!history) history = LeakStore::load(leakURL());
        return *history;
    }
    MemoryRollup& weeklyRollup() {
        if (!weekly) weekly = MemoryRollupStore::load(weeklyURL());
        return *weekly;
    }
    AlertThrottle& alertThrottle() {
        if (!throttle) throttle = AlertThrottle::load(throttleURL());
        return *throttle;
    }
    PurgeRecorder& purgeRecorder() {
        if (!purger) {
            purger = std::make_unique<PurgeRecorder>(storeURL, purgeCaller, &Monitor::snapshot,
                                                     PurgeRecorder::followUpOffsets,
                                                     [gate = gate] { return gate->mayWrite(); });
        }
        return *purger;
    }
    bool mayWrite() { return gate->mayWrite(); }

    void logMuted(const AlertSoundPlan& plan, const std::string& kind) const {
        if (!plan.mutedForMic) return;
        log.notice("alert sound off, mic in use: {} mic={}", kind, fmt::join(plan.micUsers, ","));
    }
};

namespace {

using State = Evaluator::State;

Date wallNow() { return Platform::get<WallClock>().now(); }

// Clears a flag on every way out of the work it guards, exceptions included.
class FlagGuard {
public:
    explicit FlagGuard(std::shared_ptr<State> state, bool State::*flag) : state_(std::move(state)), flag_(flag) {}
    ~FlagGuard() { (*state_).*flag_ = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    std::shared_ptr<State> state_;
    bool State::*flag_;
};

std::string reasonText(const std::optional<Decision::Reason>& reason) {
    return reason ? std::string(rawValue(*reason)) : std::string("-");
}

// The part of one delivery after the plan: the log lines, the callback, and what a shown alert records.
// Returns the plan when the shell showed the alert, nothing otherwise.
template <class Finding>
asio::awaitable<bool> offer(std::shared_ptr<State> state, std::optional<Evaluator::AlertCallback<Finding>> State::*field,
                            Finding finding, AlertSoundPlan plan, std::string line, std::string kind) {
    if (!plan.show) co_return false;
    if (!line.empty()) state->log.notice(line);
    state->logMuted(plan, kind);
    // Copied into this frame: the shell may replace the callback while it runs.
    const std::optional<Evaluator::AlertCallback<Finding>> callback = (*state).*field;
    if (!callback) co_return false;
    asio::awaitable<std::optional<bool>> shown =
        withTimeout((*callback)(std::move(finding), plan.sound), Evaluator::alertTimeLimit);
    const std::optional<bool> answer = co_await std::move(shown);
    co_return answer.value_or(false);
}

// Pressure and runaway alerts: paced by the throttle; a counted delivery stamps and saves it.
template <class Finding>
asio::awaitable<void> deliverThrottled(std::shared_ptr<State> state,
                                       std::optional<Evaluator::AlertCallback<Finding>> State::*field, Finding finding,
                                       std::string key, Date now, std::string line, std::string kind) {
    asio::awaitable<AlertSoundPlan> planning = state->sounds.plan(key, state->alertThrottle(), now, state->micCheck);
    const AlertSoundPlan plan = co_await std::move(planning);
    asio::awaitable<bool> offering = offer(state, field, std::move(finding), plan, std::move(line), std::move(kind));
    if (!co_await std::move(offering)) co_return;
    if (state->sounds.shown(key, plan, now, state->alertThrottle()) && state->mayWrite()) {
        try {
            state->alertThrottle().save(state->throttleURL());
        } catch (const std::exception&) {
            // The mark stays in memory; the next counted delivery writes the whole throttle.
        }
    }
}

asio::awaitable<void> maybeSmartPurge(std::shared_ptr<State> state, VornellSettings settings, LiveSnapshot snap) {
    const std::optional<int64_t> level =
        snap.memory ? std::optional<int64_t>(snap.memory->pressureLevel) : std::nullopt;
    state->pressure.update(level, snap.now);
    if (settings.purge != VornellSettings::Purge::smart) co_return;
    // The status comes from the service manager, which may take seconds to answer: asked on the pool, so the
    // loop keeps running meanwhile.
    auto askStatus = [] { return PurgeDaemon::statusName(); };
    asio::awaitable<std::string> asking = inBackground(askStatus);
    if (co_await std::move(asking) != "enabled") co_return;

    std::optional<Date> lastPurgeAt;
    for (const PurgeRecord& record : PurgeLog::read(PurgeLog::url(state->storeURL))) {
        if (!lastPurgeAt || record.at > *lastPurgeAt) lastPurgeAt = record.at;
    }
    const SmartPurgeInput input{snap.now,         settings.purge,         settings.purgeFixedHour,
                                level,            state->pressure.elevatedSince, snap.userIdleSeconds,
                                lastPurgeAt,      PowerState::current()};
    const SmartPurgeDecision decision = SmartPurgePolicy::decide(input);
    if (!decision.isRun()) co_return;
    // A purge whose record could not be kept is not made: the agent that holds the store would not know of it.
    if (!state->mayWrite()) co_return;
    asio::awaitable<std::optional<PurgeRecord>> run = state->purgeRecorder().run(*decision.trigger(), false);
    co_await std::move(run);
}

asio::awaitable<void> trackPressure(std::shared_ptr<State> state, LiveSnapshot snap, VornellSettings settings) {
    const bool elevated = state->pressure.elevatedSince.has_value();
    if (elevated != state->wasElevated) {
        state->log.notice("pressure elevated={} level={}", elevated, snap.memory ? snap.memory->pressureLevel : 0);
        state->wasElevated = elevated;
    }
    const std::optional<PressureAlert> alert = PressureAlertPolicy::pick(
        state->pressure.elevatedSince, snap.now, snap.apps, settings.protectedBundleIDs, snap.accessibilityTrusted);
    if (!alert) co_return;
    std::string line = fmt::format("pressure alert {} {} blocked={}", alert->bundleID, alert->footprintBytes,
                                   reasonText(alert->blockedBy));
    asio::awaitable<void> delivery = deliverThrottled(state, &State::pressureAlert, *alert,
                                                      std::string(PressureAlertPolicy::throttleKey), snap.now,
                                                      std::move(line), "pressure");
    co_await std::move(delivery);
}

void trackWeekly(const std::shared_ptr<State>& state, const LiveSnapshot& snap) {
    if (!state->weeklyRollup().record(snap.apps, snap.now, MemoryRollup::sampleInterval)) return;
    try {
        MemoryRollupStore::save(state->weeklyRollup(), state->weeklyURL(), snap.now);
    } catch (const std::exception& error) {
        state->log.error("weekly save failed: {}", error.what());
    }
}

asio::awaitable<void> trackLeaks(std::shared_ptr<State> state, LiveSnapshot snap, int64_t generation) {
    state->leakHistory().record(snap.apps, snap.now, LeakThresholds::standard.sampleInterval);
    const std::vector<LeakFinding> findings = LeakDetector::detect(state->leakHistory(), snap.now, LeakThresholds::standard);
    for (const LeakFinding& finding : findings) {
        if (finding.alreadyAlerted) continue;
        state->log.notice("leak suspect {} {}->{} in {:f}h", finding.bundleID, finding.fromBytes, finding.toBytes,
                          finding.hours);
        const std::string key = "leak:" + std::to_string(finding.pid);
        asio::awaitable<AlertSoundPlan> planning =
            state->sounds.plan(key, AlertThrottle::Verdict::first, snap.now, state->micCheck);
        const AlertSoundPlan plan = co_await std::move(planning);
        asio::awaitable<bool> offering =
            offer(state, &State::leakAlert, finding, plan, std::string(), "leak " + finding.bundleID);
        if (!co_await std::move(offering)) continue;
        state->sounds.shown(key, plan, snap.now);
        if (plan.countsForThrottle() && state->generation == generation) {
            state->leakHistory().markAlerted(finding.pid, snap.now);
        }
    }
    // A forget that landed while an alert was shown emptied the history: the samples taken before it must
    // not be written back, nor reach the weekly rollup.
    if (state->generation != generation || !state->mayWrite()) co_return;
    try {
        LeakStore::save(state->leakHistory(), state->leakURL());
    } catch (const std::exception&) {
        // The next tick writes the whole history again.
    }
    trackWeekly(state, snap);
}

asio::awaitable<void> trackRunaways(std::shared_ptr<State> state, Date now) {
    // The history leaves the Evaluator for the background task and comes back after it: no other main-thread
    // work reads it and ticks never overlap, so nothing misses it meanwhile. It travels behind a pointer
    // because the task's callable is copied on its way to the pool, and a copy of the history would double
    // it at every tick and shed the room its series reserve.
    auto history = std::make_shared<CPUHistory>(std::move(state->cpu));
    auto sample = [history, now] {
        const std::vector<ProcEntry> processes = history->recordLive(now);
        return RunawayDetector::detect(*history, AppMemory::runningApps(), processes, now, RunawayThresholds::standard);
    };
    asio::awaitable<std::vector<RunawayFinding>> sampling = inBackground(sample);
    std::vector<RunawayFinding> findings = co_await std::move(sampling);
    state->cpu = std::move(*history);
    // A store lost meanwhile gets neither the findings nor the throttle marks of their alerts.
    if (!state->mayWrite()) co_return;
    try {
        RunawayStore::save(findings, RunawayStore::url(state->storeURL));
    } catch (const std::exception&) {
        // Rewritten at the next tick.
    }
    for (RunawayFinding& finding : findings) {
        std::string line = fmt::format("runaway {} pid={} {}%", finding.name, finding.pid,
                                       static_cast<long>(std::trunc(finding.averagePercent)));
        const std::string key = finding.path;
        const std::string kind = "runaway " + finding.name;
        asio::awaitable<void> delivery =
            deliverThrottled(state, &State::runawayAlert, std::move(finding), key, now, std::move(line), kind);
        co_await std::move(delivery);
    }
}

void trackSwapAndDisk(const std::shared_ptr<State>& state, const LiveSnapshot& snap,
                      const std::vector<Decision>& decisions) {
    if (!snap.memory) return;
    const SwapDiskThresholds& t = SwapDiskThresholds::standard;
    state->swap.update(snap.memory->swapUsedBytes, snap.memory->physicalBytes, snap.now, t.swapRatio);
    const char* home = std::getenv("HOME");
    const std::optional<DiskSpace> disk = DiskSpace::current(home && home[0] == '/' ? home : "/");
    const std::vector<SwapDiskWarning> warnings =
        SwapDiskAdvisor::evaluate(snap.memory->swapUsedBytes, snap.memory->physicalBytes, state->swap.highSince,
                                  snap.now, disk, snap.apps, decisions, t);
    if (!state->mayWrite()) return;
    try {
        SwapDiskStore::save(warnings, SwapDiskStore::url(state->storeURL));
    } catch (const std::exception&) {
        // Rewritten at the next tick that has a memory sample.
    }
}

void logStepFailure(const State& state, std::string_view step, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        state.log.error("{} step failed: {}", step, e.what());
    } catch (...) {
        state.log.error("{} step failed", step);
    }
}

// Awaits one step of a tick. A step that fails is logged and counts as done: the tick goes on with the next
// step, so one failing collaborator (an alert callback that throws, a service that cannot be asked) costs
// only its own step.
asio::awaitable<void> contained(std::shared_ptr<State> state, std::string step, asio::awaitable<void> work) {
    std::exception_ptr error;
    try {
        co_await std::move(work);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) logStepFailure(*state, step, error);
}

// The same for a step that does not suspend.
template <class Work>
void containedNow(const State& state, std::string_view step, Work&& work) {
    try {
        work();
    } catch (...) {
        logStepFailure(state, step, std::current_exception());
    }
}

asio::awaitable<void> tickWork(std::shared_ptr<State> state, VornellSettings settings, ControlState control,
                               std::filesystem::path storeURL, int64_t generation) {
    FlagGuard running(state, &State::running);

    // Every step after the snapshot needs it: without one the tick ends with its summary line.
    std::optional<LiveSnapshot> snapshot;
    std::exception_ptr captureError;
    try {
        auto capture = [storeURL] { return SnapshotBuilder::capture(wallNow(), storeURL, std::nullopt); };
        asio::awaitable<LiveSnapshot> capturing = inBackground(capture);
        snapshot = co_await std::move(capturing);
    } catch (...) {
        captureError = std::current_exception();
    }
    if (captureError) {
        logStepFailure(*state, "snapshot", captureError);
        state->log.notice("evaluate apps=0 actions=0 logged=0 dryRun={} trusted=false", settings.dryRun);
        co_return;
    }
    const LiveSnapshot& snap = *snapshot;

    std::vector<Decision> decisions;
    containedNow(*state, "decision", [&] {
        decisions = RuleEngine::decide(SnapshotBuilder::engineInput(snap, settings, control));
    });

    std::vector<ExecutionOutcome> outcomes;
    std::exception_ptr executionError;
    try {
        LiveTerminator terminator;
        // The re-check reads this loop's own store, so a second store is never mixed with the default one.
        Executor executor(terminator, control, state->controlURL, 10.0, Executor::liveRecheck(storeURL), state->asker);
        executor.setControlGate([gate = state->gate] { return gate->mayWrite(); });
        asio::awaitable<std::vector<ExecutionOutcome>> executing = executor.run(decisions, settings, wallNow());
        outcomes = co_await std::move(executing);
    } catch (...) {
        executionError = std::current_exception();
    }
    if (executionError) logStepFailure(*state, "execution", executionError);

    int64_t logged = 0;
    if (state->generation == generation && state->mayWrite()) {
        containedNow(*state, "journal", [&] {
            for (const ExecutionOutcome& outcome : outcomes) logged += state->activity.append(outcome) ? 1 : 0;
        });
    }

    asio::awaitable<void> purging = contained(state, "smart purge", maybeSmartPurge(state, settings, snap));
    co_await std::move(purging);
    asio::awaitable<void> pressure = contained(state, "pressure", trackPressure(state, snap, settings));
    co_await std::move(pressure);
    if (state->generation == generation) {
        asio::awaitable<void> leaks = contained(state, "leak", trackLeaks(state, snap, generation));
        co_await std::move(leaks);
    }
    asio::awaitable<void> runaways = contained(state, "runaway", trackRunaways(state, snap.now));
    co_await std::move(runaways);
    containedNow(*state, "swap and disk", [&] { trackSwapAndDisk(state, snap, decisions); });

    state->log.notice("evaluate apps={} actions={} logged={} dryRun={} trusted={}", decisions.size(), outcomes.size(),
                      logged, settings.dryRun, snap.accessibilityTrusted);
}

asio::awaitable<void> culpritSearch(std::shared_ptr<State> state, double rate, double heavyFor,
                                    std::optional<MemorySnapshot> memory, std::filesystem::path storeURL) {
    FlagGuard checking(state, &State::thrashChecking);
    auto search = [rate, heavyFor, memory, storeURL] {
        return ThrashPolicy::capture(rate, heavyFor, memory, storeURL, ThrashThresholds::standard);
    };
    asio::awaitable<std::optional<ThrashAlert>> searching = inBackground(search);
    const std::optional<ThrashAlert> alert = co_await std::move(searching);
    if (!alert) {
        state->log.notice("thrash: no culprit over 1 GB");
        co_return;
    }
    state->log.notice("thrash alert {} {} {} rate={}MB/min blocked={}", rawValue(alert->culprit.kind),
                      alert->culprit.displayName(), alert->culprit.footprintBytes,
                      static_cast<long>(std::trunc(rate / 1048576)), reasonText(alert->culprit.blockedBy));
    asio::awaitable<AlertSoundPlan> planning = AlertSoundPlan::always(state->micCheck);
    const AlertSoundPlan plan = co_await std::move(planning);
    state->logMuted(plan, "thrash");
    const std::optional<Evaluator::AlertCallback<ThrashAlert>> callback = state->thrashAlert;
    if (callback) {
        asio::awaitable<std::optional<bool>> shown = withTimeout((*callback)(*alert, plan.sound), Evaluator::alertTimeLimit);
        co_await std::move(shown);
    }
}

void tickOn(const std::shared_ptr<State>& state) {
    if (state->running) return;
    // Before the tick reads or writes anything: a store that another agent holds now gets no tick of this one.
    if (!state->mayWrite()) return;
    state->running = true;
    const Date now = wallNow();
    VornellSettings settings = VornellSettings::load(state->storeURL.parent_path() / "settings.json");
    ControlState control = ControlState::load(state->controlURL);
    control.prune(now);
    MainLoop::current().spawn(tickWork(state, std::move(settings), std::move(control), state->storeURL, state->generation));
}

void thrashTickOn(const std::shared_ptr<State>& state, Date now) {
    const std::optional<MemorySnapshot> memory = Monitor::snapshot();
    if (!memory) return;
    const ThrashThresholds& t = ThrashThresholds::standard;
    state->thrash.update(memory->counters.swapins, memory->pageSize, now, t);
    const bool heavy = state->thrash.heavySince.has_value();
    if (heavy != state->wasThrashing) {
        state->log.notice("thrash heavy={} rate={}MB/min", heavy,
                          static_cast<long>(std::trunc(state->thrash.rate.value_or(0) / 1048576)));
        state->wasThrashing = heavy;
    }
    if (state->thrashChecking) return;
    if (!state->thrash.shouldAlert(now, state->lastThrashAlert, t)) return;
    state->thrashChecking = true;
    state->lastThrashAlert = now;
    MainLoop::current().spawn(culpritSearch(state, state->thrash.rate.value_or(0), state->thrash.heavyFor(now), memory,
                                            state->storeURL));
}

}  // namespace

Evaluator::Evaluator(std::filesystem::path storeURL, double interval, std::optional<Executor::Asker> asker)
    : state_(std::make_shared<State>(std::move(storeURL), interval, std::move(asker))) {}

Evaluator::~Evaluator() { stop(); }

const std::filesystem::path& Evaluator::storeURL() const { return state_->storeURL; }
double Evaluator::interval() const { return state_->interval; }

void Evaluator::start() {
    state_->weeklyRollup();
    std::weak_ptr<State> weak = state_;
    tickTimer_.start(state_->interval, [weak] {
        if (auto state = weak.lock()) tickOn(state);
    });
    thrashTimer_.start(thrashInterval, [weak] {
        if (auto state = weak.lock()) thrashTickOn(state, wallNow());
    });
    state_->log.notice("evaluator started interval={:f}", state_->interval);
}

void Evaluator::stop() {
    tickTimer_.stop();
    thrashTimer_.stop();
}

void Evaluator::tick() { tickOn(state_); }
void Evaluator::thrashTick(Date now) { thrashTickOn(state_, now); }

void Evaluator::forgetStoredData() {
    ++state_->generation;
    state_->activity.forgetRecent();
    state_->history = FootprintHistory();
    state_->weekly = MemoryRollup();
    state_->throttle = AlertThrottle();
    state_->sounds = AlertSoundGate();
    state_->log.notice("stored data forgotten");
}

std::optional<Evaluator::AlertCallback<LeakFinding>>& Evaluator::leakAlert() { return state_->leakAlert; }
std::optional<Evaluator::AlertCallback<RunawayFinding>>& Evaluator::runawayAlert() { return state_->runawayAlert; }
std::optional<Evaluator::AlertCallback<PressureAlert>>& Evaluator::pressureAlert() { return state_->pressureAlert; }
std::optional<Evaluator::AlertCallback<ThrashAlert>>& Evaluator::thrashAlert() { return state_->thrashAlert; }
MicCheck& Evaluator::micCheck() { return state_->micCheck; }
std::shared_ptr<PurgeCalling>& Evaluator::purgeCaller() { return state_->purgeCaller; }
std::function<bool()>& Evaluator::storeGate() { return state_->gate->check; }
bool Evaluator::isRunning() const { return state_->running; }
bool Evaluator::isThrashChecking() const { return state_->thrashChecking; }
int64_t Evaluator::generation() const { return state_->generation; }

}  // namespace vornell
