/*
 * Parses fuzzed bytes as JSON, then decodes a control state from it, re-encodes it and prunes it.
 */
#include "VornellCore/ControlState.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const auto document = json::parse(fuzz::bytes(data, size));
    if (!document) return 0;
    // Well-formed JSON of the wrong shape may raise only a decode error; any other exception
    // escapes and ends the run.
    try {
        ControlState control = ControlState::fromJSON(*document);
        (void)json::write(toJSON(control));
        control.prune(Date(1'800'000'000.0));
    } catch (const json::DecodeError&) {
    }
    return 0;
}
