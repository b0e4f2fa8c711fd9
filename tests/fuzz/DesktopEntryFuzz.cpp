/*
 * Parses fuzzed bytes as a desktop entry twice: once with a German locale, once with the default.
 */
#include "Platform/Workspace.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view text = fuzz::bytes(data, size);
    (void)LinuxAppUnits::parseDesktopEntry(text, "de_DE.UTF-8");
    (void)LinuxAppUnits::parseDesktopEntry(text);
    return 0;
}
