/*
 * Writes fuzzed bytes as an app scope's cgroup.procs file, then reads that unit's leader and the
 * fuzzed pid's responsible pid.
 */
#include "ProcFilesFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell::fuzz;
    const std::string unit = "cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Fuzzed-4242.scope";
    procTree().write(unit + "/cgroup.procs", bytes(data, size));
    (void)processSource().unitLeader(procTree().path() / unit);
    (void)processSource().responsiblePid(fuzzedPid);
    return 0;
}
