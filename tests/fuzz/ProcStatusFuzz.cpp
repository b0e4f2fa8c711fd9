/*
 * Fuzzes the fixture process's status file, then makes every process-source reading of it.
 */
#include "ProcFilesFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell::fuzz;
    procTree().write("proc/" + std::to_string(fuzzedPid) + "/status", bytes(data, size));
    readFuzzedProcess();
    return 0;
}
