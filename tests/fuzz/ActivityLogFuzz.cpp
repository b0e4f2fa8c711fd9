/*
 * Parses arbitrary bytes as an activity log, then takes the ten most recent entries.
 */
#include "VornellCore/ActivityLog.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const auto entries = ActivityLog::parse(fuzz::bytes(data, size));
    (void)ActivityLog::recent(entries, 10);
    return 0;
}
