/*
 * Parses arbitrary bytes as a process argument record and discards the result.
 */
#include "VornellCore/ProcessTable.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vornell::ArgumentRecord::parse(vornell::fuzz::bytes(data, size));
    return 0;
}
