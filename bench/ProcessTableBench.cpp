#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "PairedRounds.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/Subprocess.hpp"
#include "support/TemporaryFolder.hpp"

namespace {

using namespace vornell;

constexpr int fixtureProcesses = 2000;

// A /proc and cgroup tree of 2,000 processes: three in four belong to the user, grouped into app scopes of
// eight; the rest belong to another user.
class ProcessFixture {
public:
    ProcessFixture() {
        const uint32_t me = ::getuid();
        folder_.write("proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
        folder_.write("proc/loadavg", "0.10 0.20 0.30 1/" + std::to_string(fixtureProcesses + 100) + " 99999\n");
        folder_.write("cgroup/cgroup.controllers", "cpu memory\n");
        const std::string slice = "user.slice/user-1000.slice/user@1000.service/app.slice/";
        std::string members;
        for (int i = 0; i < fixtureProcesses; ++i) {
            const int pid = 1000 + i;
            const bool mine = i % 4 != 3;
            const uint32_t uid = mine ? me : me + 1;
            const int group = i / 8;
            const std::string unit = slice + "app-gnome-org.example.App" + std::to_string(group) + "-" +
                                     std::to_string(group) + ".scope";
            const int leader = 1000 + group * 8;
            const std::string base = "proc/" + std::to_string(pid) + "/";
            folder_.write(base + "stat", std::to_string(pid) + " (worker " + std::to_string(i) + ") S " +
                                             std::to_string(pid == leader ? 1 : leader) +
                                             " 1 1 0 -1 4194560 1200 0 3 0 4521 877 0 0 20 0 12 0 " +
                                             std::to_string(5000 + i) +
                                             " 734003200 51200 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n");
            folder_.write(base + "status",
                          "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + std::to_string(pid) +
                              "\nNgid:\t0\nPid:\t" + std::to_string(pid) + "\nPPid:\t1\nTracerPid:\t0\nUid:\t" +
                              std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                              std::to_string(uid) +
                              "\nGid:\t100\t100\t100\t100\nFDSize:\t256\nGroups:\t100\nVmPeak:\t  812000 kB\n"
                              "VmSize:\t  734003 kB\nVmLck:\t       0 kB\nVmPin:\t       0 kB\nVmHWM:\t   60000 kB\n"
                              "VmRSS:\t   51200 kB\nRssAnon:\t   40000 kB\nRssFile:\t   11000 kB\nRssShmem:\t     200 kB\n"
                              "VmData:\t  300000 kB\nVmStk:\t     132 kB\nVmExe:\t    2000 kB\nVmLib:\t   40000 kB\n"
                              "VmPTE:\t     400 kB\nVmSwap:\t     120 kB\nHugetlbPages:\t       0 kB\nThreads:\t12\n"
                              "SigQ:\t0/63000\nSigPnd:\t0000000000000000\nCapEff:\t0000000000000000\n"
                              "voluntary_ctxt_switches:\t1000\nnonvoluntary_ctxt_switches:\t20\n");
            std::filesystem::create_symlink("/opt/example/app" + std::to_string(group) + "/worker",
                                            folder_ / (base + "exe"));
            folder_.write(base + "cmdline", std::string("/opt/example/worker\0--type=renderer\0--id=", 41) +
                                                std::to_string(i) + std::string(1, '\0'));
            folder_.write(base + "cgroup", "0::/" + unit + "\n");
            members += std::to_string(pid) + "\n";
            if (i % 8 == 7 || i == fixtureProcesses - 1) {
                folder_.write("cgroup/" + unit + "/cgroup.procs", members);
                members.clear();
            }
        }
    }

    std::filesystem::path proc() const { return folder_ / "proc"; }
    std::filesystem::path cgroup() const { return folder_ / "cgroup"; }

private:
    test::TemporaryFolder folder_;
};

ProcessFixture& fixture() {
    static ProcessFixture instance;
    return instance;
}

// The fixture tree: the user's table with paths, footprints and responsible processes, in one pass.
void FixtureUserTable(benchmark::State& state) {
    LinuxProcessSource source(fixture().proc(), fixture().cgroup(), 100);
    Platform::Override<ProcessSource> guard(source);
    const uint32_t me = ::getuid();
    size_t count = 0;
    for (auto _ : state) {
        const auto scan = ProcessTable::scanUserProcesses(me, {.footprint = true});
        count = scan.samples().size();
        benchmark::DoNotOptimize(scan);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(FixtureUserTable)->Unit(benchmark::kMillisecond);

// The fixture tree: every process with its BSD record, path, footprint and arguments.
void FixtureAllProcesses(benchmark::State& state) {
    LinuxProcessSource source(fixture().proc(), fixture().cgroup(), 100);
    size_t count = 0;
    for (auto _ : state) {
        const auto records = source.scan({.path = true, .arguments = true, .footprint = true}, std::nullopt);
        count = records.size();
        benchmark::DoNotOptimize(records);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(FixtureAllProcesses)->Unit(benchmark::kMillisecond);

// The real machine: the user's table with paths, footprints and responsible processes.
void MachineUserTable(benchmark::State& state) {
    const uint32_t me = ProcessTable::currentUid();
    size_t count = 0;
    for (auto _ : state) {
        const auto scan = ProcessTable::scanUserProcesses(me, {.footprint = true});
        count = scan.samples().size();
        benchmark::DoNotOptimize(scan);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(MachineUserTable)->Unit(benchmark::kMillisecond);

// The real machine: what ps is asked for below (pid, parent, owner, footprint, arguments), plus the path.
void MachineAllProcesses(benchmark::State& state) {
    auto& source = ProcessSource::live();
    size_t count = 0;
    for (auto _ : state) {
        const auto records = source.scan({.path = true, .arguments = true, .footprint = true}, std::nullopt);
        count = records.size();
        benchmark::DoNotOptimize(records);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(MachineAllProcesses)->Unit(benchmark::kMillisecond);

// The process-status tool on the real machine, for comparison.
void MachinePs(benchmark::State& state) {
    size_t lines = 0;
    for (auto _ : state) {
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("ps -e -o pid=,ppid=,uid=,rss=,args=", "r"), ::pclose);
        if (!pipe) {
            state.SkipWithError("ps could not be started");
            return;
        }
        char buffer[65536];
        std::string output;
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
        lines = static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
        benchmark::DoNotOptimize(output);
    }
    state.counters["processes"] = static_cast<double>(lines);
}
BENCHMARK(MachinePs)->Unit(benchmark::kMillisecond);

constexpr int extraChildren = 2000;
constexpr double goal = 5.0;  // the scan at least five times as fast as ps
// The scan costs at most a quarter more than reading its files and nothing else.
constexpr double floorGoal = 0.8;

// What ps is asked for: owner and parent come with every record; no path and no start time.
const ProcessFields psFields{.arguments = true, .footprint = true, .startTime = false};

void runPs() {
    auto result = Subprocess::run("/bin/ps", {"-e", "-o", "pid=,ppid=,uid=,rss=,args="}, 30, true);
    benchmark::DoNotOptimize(result);
}

}  // namespace

// The benchmarks above, then the goal: the scan of every process for what ps is asked for (pid, parent, owner,
// footprint, arguments) against ps, in paired rounds on this machine crowded with 2,000 extra
// sleeping children of this benchmark, and on the fixture tree of 2,000 processes. Exits 1 when a goal is
// missed by a wide margin.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const vornell::bench::SleepingChildren children(extraChildren);
    std::printf("%zu extra sleeping children\n", children.size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool ok = true;
    auto& live = ProcessSource::live();
    ok &= vornell::bench::verdict(
        "process-table scan vs ps (this machine + 2,000 children)",
        vornell::bench::pairedRounds([&] { benchmark::DoNotOptimize(live.scan(psFields, std::nullopt)); }, runPs, 9, 3),
        goal);
    // The same reads without a parser: status and arguments of every process. Against ps it gives the most
    // any per-file reader can gain here; against our scan, what parsing and keeping the records cost.
    const auto raw = [] { vornell::bench::readProcFiles({"status", "cmdline"}, false); };
    vornell::bench::verdict("raw reads of status and cmdline vs ps (the ceiling)",
                            vornell::bench::pairedRounds(raw, runPs, 9, 3), 0.0);
    ok &= vornell::bench::verdict(
        "process-table scan vs those raw reads (this machine)",
        vornell::bench::pairedRounds([&] { benchmark::DoNotOptimize(live.scan(psFields, std::nullopt)); }, raw, 9, 3),
        floorGoal);
    LinuxProcessSource tree(fixture().proc(), fixture().cgroup(), 100);
    ok &= vornell::bench::verdict(
        "process-table scan of the 2,000-process fixture vs ps",
        vornell::bench::pairedRounds([&] { benchmark::DoNotOptimize(tree.scan(psFields, std::nullopt)); }, runPs, 9, 3),
        goal);
    return ok ? 0 : 1;
}
