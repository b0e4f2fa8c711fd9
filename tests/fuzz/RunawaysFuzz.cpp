/*
 * Loads a fuzzed runaways state file and checks that reading leaves it unchanged and that saving
 * and reloading gives equal findings. It then calls the helper check on each finding.
 */
#include "VornellCore/RunawayDetector.hpp"
#include "StateFileFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const auto file = fuzz::stateFile("runaways.json", bytes);
    const std::vector<RunawayFinding> findings = RunawayStore::load(file);
    fuzz::requireUnchanged("runaways.json", bytes);

    RunawayStore::save(findings, fuzz::copyOf("runaways.json"));
    fuzz::require(RunawayStore::load(fuzz::copyOf("runaways.json")) == findings, "what was read writes back the same");
    for (const RunawayFinding& finding : findings) (void)finding.isSafariHelper();
    return 0;
}
