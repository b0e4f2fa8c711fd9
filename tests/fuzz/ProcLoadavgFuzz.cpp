/*
 * Fuzzes the loadavg file and reads it through the process count.
 */
#include "ProcFilesFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell::fuzz;
    procTree().write("proc/loadavg", bytes(data, size));
    (void)processSource().pidCount();
    return 0;
}
