/*
 * Decodes arbitrary bytes as app activity state and, when that succeeds, encodes it again.
 */
#include "VornellCore/AppActivityState.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    if (const auto state = AppActivityState::decode(fuzz::bytes(data, size))) (void)state->encoded();
    return 0;
}
