/*
 * Fuzzes the meminfo file, then runs every kernel memory query.
 */
#include "ProcFilesFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell::fuzz;
    procTree().write("proc/meminfo", bytes(data, size));
    readKernel();
    return 0;
}
