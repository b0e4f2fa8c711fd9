/*
 * Passes the same arbitrary text to the model-server reply parser and to the endpoint parser, and
 * discards both results.
 */
#include "VornellCore/WiredProbe.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view text = fuzz::bytes(data, size);
    (void)WiredProbe::parseOllama(text);
    (void)ModelServerClient::endpoint(text);
    return 0;
}
