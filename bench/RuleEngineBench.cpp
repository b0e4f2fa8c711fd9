/*
 * Times RuleEngine::decide on one prebuilt input of 50, 300 or 1000 apps, once under the
 * on-timeout trigger and once under the pressure-only trigger. busyInput builds that input before
 * the timing loop, so each iteration decides over the same apps. Items processed count one per app
 * per decision, which lets the three sizes be compared per app.
 */
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "VornellCore/ControlState.hpp"
#include "VornellCore/RuleEngine.hpp"

namespace {

using namespace vornell;

// A busy machine: every few apps protected, skipped, snoozed, playing or holding documents, the rest idle
// candidates of mixed sizes and idle times, some of them unknown.
EngineInput busyInput(int appCount, VornellSettings::Trigger trigger) {
    const Date now = Date::fromSecondsSince1970(1'800'000'000);
    // The fixed seed gives every run the same footprints and idle times, so timings compare across
    // runs.
    std::mt19937 random(7);
    std::uniform_int_distribution<uint64_t> footprint(10'000'000, 8'000'000'000);
    std::uniform_real_distribution<double> idleHours(0, 48);

    EngineInput input;
    input.now = now;
    input.settings.trigger = trigger;
    input.settings.mode = VornellSettings::Mode::quiet;
    input.settings.scope = VornellSettings::Scope::untouched;
    input.pressureLevel = 2;
    input.userIdleSeconds = 30;
    input.accessibilityTrusted = true;
    for (int index = 0; index < appCount; ++index) {
        EngineApp app;
        app.bundleID = "com.example.app" + std::to_string(index);
        app.name = "App " + std::to_string(index);
        app.pid = 1000 + index;
        app.footprintBytes = footprint(random);
        // Apps 0, 17, 34 and so on get a NaN idle time; every other app draws 0 to 48 hours,
        // converted to seconds.
        app.idleSeconds = index % 17 == 0 ? std::numeric_limits<double>::quiet_NaN() : idleHours(random) * 3600;
        app.neverActivated = index % 3 != 0;
        app.documents.state = index % 11 == 0 ? DocumentState::edited : DocumentState::clean;
        app.safety.audioOutput = index % 23 == 0;
        app.safety.visibleWindow = index % 5 == 0;
        // The moduli overlap at index 0, so app 0 is at once protected, skipped, snoozed and given
        // its own idle hours; later indices mostly carry one state each.
        if (index % 13 == 0) input.settings.protectedBundleIDs.insert(app.bundleID);
        if (index % 19 == 0) input.skipUntil[app.bundleID] = now + 600;
        if (index % 29 == 0) input.snoozedUntil[app.bundleID] = now - 600;
        if (index % 31 == 0) input.settings.perAppIdleHours[app.bundleID] = 0.5;
        input.apps.push_back(std::move(app));
    }
    return input;
}

void BM_DecideOnTimeout(benchmark::State& state) {
    const EngineInput input = busyInput(static_cast<int>(state.range(0)), VornellSettings::Trigger::onTimeout);
    for (auto _ : state) benchmark::DoNotOptimize(RuleEngine::decide(input));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecideOnTimeout)->Arg(50)->Arg(300)->Arg(1000);

void BM_DecideUnderPressure(benchmark::State& state) {
    const EngineInput input =
        busyInput(static_cast<int>(state.range(0)), VornellSettings::Trigger::onlyUnderPressure);
    for (auto _ : state) benchmark::DoNotOptimize(RuleEngine::decide(input));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecideUnderPressure)->Arg(50)->Arg(300)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
