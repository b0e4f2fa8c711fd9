/*
 * Parses fuzzed bytes as JSON and decodes each document into settings, then writes them back as
 * pretty JSON.
 */
#include "VornellCore/Settings.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const auto document = json::parse(fuzz::bytes(data, size));
    if (!document) return 0;
    // A decode error is an accepted outcome; any other exception escapes.
    try {
        const VornellSettings settings = VornellSettings::fromJSON(*document);
        // What was read must write back.
        (void)json::write(toJSON(settings), {.pretty = true});
    } catch (const json::DecodeError&) {
    }
    return 0;
}
