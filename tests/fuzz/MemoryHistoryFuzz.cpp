/*
 * Loads a fuzzed memory-history state file and checks that reading leaves it unchanged and that
 * saving and reloading gives an equal history. It then runs leak detection on that history with
 * the standard thresholds.
 */
#include <algorithm>

#include "VornellCore/LeakDetector.hpp"
#include "StateFileFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const auto file = fuzz::stateFile("memory-history.json", bytes);
    const FootprintHistory history = LeakStore::load(file);
    fuzz::requireUnchanged("memory-history.json", bytes);

    LeakStore::save(history, fuzz::copyOf("memory-history.json"));
    fuzz::require(LeakStore::load(fuzz::copyOf("memory-history.json")) == history, "what was read writes back the same");

    // What the agent does with a loaded history at its next tick.
    Date latest(1'800'000'000.0);
    // The detection time starts at a fixed moment, so a history with no samples still gets one;
    // otherwise it is the latest last sample of any series.
    for (const auto& series : history.series) {
        if (!series.samples.empty()) latest = std::max(latest, series.samples.back().at);
    }
    const auto findings = LeakDetector::detect(history, latest, LeakThresholds::standard);
    fuzz::require(findings.size() <= history.series.size(), "at most one finding per series");
    return 0;
}
