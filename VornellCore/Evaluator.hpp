#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "VornellCore/AlertThrottle.hpp"
#include "VornellCore/Executor.hpp"
#include "VornellCore/LeakDetector.hpp"
#include "VornellCore/MainLoop.hpp"
#include "VornellCore/PressureAlert.hpp"
#include "VornellCore/RunawayDetector.hpp"
#include "VornellCore/ThrashWatch.hpp"

namespace vornell {

class PurgeCalling;

// The main loop of the agent: every `interval` seconds a tick reads the settings and the control file, takes
// a live snapshot, decides, carries the decisions out (or records them when only watching), journals the
// outcomes and runs the watchers; every 30 seconds a thrash tick samples the swap-in counter. A main-loop
// object: create, call and destroy it on the loop's thread.
//
// Its state lives in one shared block: the timers hold it weakly, a running tick strongly, so a tick that
// is suspended when the Evaluator goes away finishes on its own state and nothing fires afterwards.
class Evaluator {
public:
    // Shows one alert; answers whether the shell showed it. The second argument: the alert may play a sound.
    template <class Finding>
    using AlertCallback = std::function<asio::awaitable<bool>(Finding, bool)>;

    static constexpr double thrashInterval = 30;
    // The longest a step waits for the shell to show an alert; an alert not shown in that time counts as
    // not shown and comes back at a later tick, so one stuck callback cannot hold every later tick.
    static constexpr double alertTimeLimit = 60;

    Evaluator(std::filesystem::path storeURL, double interval, std::optional<Executor::Asker> asker);
    ~Evaluator();
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    const std::filesystem::path& storeURL() const;
    double interval() const;

    // Schedules the tick and thrash timers; a second call replaces them. No tick runs at once.
    void start();
    // Stops both timers; a tick or culprit search in progress ends normally.
    void stop();
    // One evaluation; returns at once and finishes on the main loop. Does nothing while one runs.
    void tick();
    // One thrash-watch sample.
    void thrashTick(Date now);
    // Forgets the in-memory histories; a tick in flight then neither journals nor records leak or weekly data.
    void forgetStoredData();

    // The shell's callbacks; read afresh whenever a step needs one.
    std::optional<AlertCallback<LeakFinding>>& leakAlert();
    std::optional<AlertCallback<RunawayFinding>>& runawayAlert();
    std::optional<AlertCallback<PressureAlert>>& pressureAlert();
    std::optional<AlertCallback<ThrashAlert>>& thrashAlert();
    MicCheck& micCheck();
    // Carries the automatic purges to the helper; taken when the first automatic purge is made.
    std::shared_ptr<PurgeCalling>& purgeCaller();
    // Asked as each tick begins, before it reads anything, before an automatic purge, and right before each
    // write into the store's folder, in the same turn of the loop; false when the store is no longer this
    // evaluator's (another agent holds it now). From then on nothing is written, a purge's follow-ups
    // included, and no tick or automatic purge begins. None: the store is always this evaluator's.
    std::function<bool()>& storeGate();

    // Whether a tick's work, or a culprit search, is in progress.
    bool isRunning() const;
    bool isThrashChecking() const;
    int64_t generation() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    // Outside the shared state, so destroying the Evaluator stops them at once even while a tick still
    // holds the state.
    RepeatingTimer tickTimer_;
    RepeatingTimer thrashTimer_;
};

}  // namespace vornell
