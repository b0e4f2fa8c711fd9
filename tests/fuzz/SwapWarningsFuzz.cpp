/*
 * Loads a fuzzed warnings state file and checks that reading leaves it unchanged and that saving
 * and reloading gives equal warnings. It then asks each warning for its id.
 */
#include <set>

#include "VornellCore/SwapDiskAdvisor.hpp"
#include "StateFileFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const auto file = fuzz::stateFile("warnings.json", bytes);
    const std::vector<SwapDiskWarning> warnings = SwapDiskStore::load(file);
    fuzz::requireUnchanged("warnings.json", bytes);

    SwapDiskStore::save(warnings, fuzz::copyOf("warnings.json"));
    fuzz::require(SwapDiskStore::load(fuzz::copyOf("warnings.json")) == warnings, "what was read writes back the same");
    for (const SwapDiskWarning& warning : warnings) (void)warning.id();
    return 0;
}
