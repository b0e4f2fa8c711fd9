/*
 * Writes valid files into a fixture tree in the shared folder once per process, and hands out
 * readers rooted in that tree. A target overwrites the one file it fuzzes, so any bad input comes
 * only from that file. The tree is not reset between inputs.
 */
#pragma once
#include <unistd.h>

#include <memory>

#include "Platform/Kernel.hpp"
#include "Platform/ProcessSource.hpp"
#include "FuzzSupport.hpp"

// A fixture /proc and cgroup tree in which one file takes the fuzzed bytes while the others hold valid
// samples, read through the real readers (which take their roots as parameters).
namespace vornell::fuzz {

// The literal 4242 in the stat, status, loadavg and cgroup fixtures matches this, so changing it
// means changing those too.
constexpr int32_t fuzzedPid = 4242;

// The command name holds a space and nested parentheses, so the later fields line up only when
// split after the last ')'.
inline std::string validStat() {
    return std::to_string(fuzzedPid) +
           " (fuzzed (x)) S 1 4242 4242 0 -1 4194560 500 0 0 0 30 12 0 0 20 0 4 0 123456 25000000 900 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

// The Uid line repeats the running user's id, so the fixture process belongs to whoever runs the
// fuzzer.
inline std::string validStatus() {
    const std::string uid = std::to_string(::getuid());
    return "Name:\tfuzzed\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\nPPid:\t1\n"
           "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\nVmRSS:\t  8000 kB\nRssAnon:\t  5000 kB\n"
           "VmSwap:\t  100 kB\nThreads:\t4\n";
}

// The tree with every file valid; a target then overwrites the one it fuzzes.
inline const FixtureFolder& procTree() {
    const FixtureFolder& folder = FixtureFolder::shared();
    // The lambda runs once during static initialization, so later calls return the folder as the
    // last target left it.
    static const bool made = [&] {
        const std::string pid = "proc/" + std::to_string(fuzzedPid) + "/";
        folder.write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 9000\n");
        folder.write("proc/loadavg", "0.10 0.20 0.30 2/345 4242\n");
        folder.write(pid + "stat", validStat());
        folder.write(pid + "status", validStatus());
        // The explicit length of 23 keeps both embedded NULs, including the one at the end, which
        // separate the arguments.
        folder.write(pid + "cmdline", std::string("/usr/bin/fuzzed\0--flag\0", 23));
        folder.write(pid + "cgroup", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Fuzzed-4242.scope\n");
        folder.write("cgroup/cgroup.controllers", "cpu memory\n");
        // This path repeats the scope named in the process's cgroup file, so both resolve to the
        // same group.
        folder.write("cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Fuzzed-4242.scope/cgroup.procs",
                     "4242\n");
        folder.write("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
                                     "Active(anon):    3000000 kB\nInactive(anon):  1000000 kB\n"
                                     "Active(file):    2000000 kB\nInactive(file):  2500000 kB\n"
                                     "Unevictable:        5000 kB\nSUnreclaim:        90000 kB\n"
                                     "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n");
        folder.write("proc/vmstat", "nr_inactive_anon 1000\nnr_active_anon 2000\npgpgin 5\npswpin 7\n");
        folder.write("proc/pressure/memory", "some avg10=1.25 avg60=0.40 avg300=0.10 total=123\n"
                                             "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
        return true;
    }();
    (void)made;
    return folder;
}

inline LinuxProcessSource& processSource() {
    // Built once from the tree's proc and cgroup roots and reused by every input.
    static LinuxProcessSource source(procTree().path() / "proc", procTree().path() / "cgroup", 100);
    return source;
}

// Every reading the process source makes of the fuzzed process.
inline void readFuzzedProcess() {
    LinuxProcessSource& source = processSource();
    (void)source.record(fuzzedPid, {.path = true, .arguments = true, .footprint = true, .cpuTime = true, .responsible = true});
    (void)source.bsdRecord(fuzzedPid);
    (void)source.arguments(fuzzedPid);
    (void)source.footprint(fuzzedPid);
    (void)source.cpuNanos(fuzzedPid);
    (void)source.startMicros(fuzzedPid);
    (void)source.responsiblePid(fuzzedPid);
}

// Every question the memory sampler asks the kernel.
inline void readKernel() {
    // procTree writes nothing under sys, so readers find that root empty.
    const auto kernel = makeLinuxKernel({.procRoot = procTree().path() / "proc", .sysRoot = procTree().path() / "sys",
                                         .pageSize = 4096});
    const auto batch = kernel->readBatch();
    (void)batch->vmStatistics();
    std::byte buffer[64];
    // Each name is asked both with an empty buffer and with the 64-byte one.
    for (const char* name : {"vm.swapusage", "hw.memsize", "kern.memorystatus_vm_pressure_level", "kern.memorystatus_level"}) {
        (void)batch->sysctlByName(name, {});
        (void)batch->sysctlByName(name, buffer);
    }
}

}  // namespace vornell::fuzz
