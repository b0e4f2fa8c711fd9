/*
 * Gives the same fuzzed text to the unit-name unescaper, the unit-name parser and the
 * shared-program-folder check, and discards the results.
 */
#include "Platform/Workspace.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view text = fuzz::bytes(data, size);
    (void)LinuxAppUnits::unescape(text);
    (void)LinuxAppUnits::parseUnitName(text);
    (void)LinuxAppUnits::isSharedProgramFolder(std::string(text));
    return 0;
}
