/*
 * Feeds arbitrary bytes to the ISO 8601 date parser and formats any date it accepts.
 */
#include "VornellCore/Date.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    if (const auto date = Date::fromISO8601(fuzz::bytes(data, size))) (void)date->iso8601();
    return 0;
}
