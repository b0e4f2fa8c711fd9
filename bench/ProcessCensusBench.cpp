// One census capture, on this machine crowded with 2,000 extra sleeping children and on a fixture tree of 2,000
// processes, against the plain process listing of `ps` in the same run. The capture must be at least three
// times as fast as `ps -e -o pid=,ppid=,uid=,lstart=,args=`, and the whole census command faster than it. The
// cheap count taken between censuses must be at least three times as fast as the plain count, `ps -e -o pid=`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "PairedRounds.hpp"
#include "Platform/ProcessSource.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/ProcessCensus.hpp"
#include "VornellCore/Subprocess.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

constexpr long ticks = 100;

// A /proc tree of `count` processes shaped like a busy desktop: many distinct programs, a cluster of
// worker copies, a self-spawning chain and processes of other users.
class ProcFixture {
public:
    explicit ProcFixture(int count) {
        folder_.write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
        folder_.write("proc/loadavg", "0.10 0.20 0.30 2/" + std::to_string(count * 3) + " 99999\n");
        for (int i = 0; i < count; ++i) {
            const int32_t pid = 100 + i;
            int32_t ppid = 1;
            std::string exe;
            std::string cmdline;
            uint32_t uid = ::getuid();
            if (i < 60) {  // copies of one worker under one launcher
                ppid = 100 + count - 1;
                exe = "/usr/bin/node";
                cmdline = std::string("node\0/srv/app/worker.js\0", 24);
            } else if (i < 72) {  // a chain, each started by the previous one
                ppid = i == 60 ? 1 : pid - 1;
                exe = "/home/u/bin/forker";
                cmdline = std::string("forker\0", 7);
            } else {
                ppid = 100 + (i % 50);
                exe = "/usr/lib/app" + std::to_string(i % 400) + "/bin/program";
                cmdline = std::string("program\0--flag\0", 15);
                if (i % 5 == 0) uid = 0;
            }
            add(pid, ppid, uid, exe, cmdline, static_cast<uint64_t>(1000 + i));
        }
    }

    std::filesystem::path proc() const { return folder_.path() / "proc"; }
    std::filesystem::path cgroup() const { return folder_.path() / "cgroup"; }

private:
    void add(int32_t pid, int32_t ppid, uint32_t uid, const std::string& exe, const std::string& cmdline,
             uint64_t startTicks) {
        const std::string base = "proc/" + std::to_string(pid) + "/";
        const std::string comm = std::filesystem::path(exe).filename().string().substr(0, 15);
        folder_.write(base + "stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
                                         " 10 10 0 -1 4194560 500 0 3 0 7 3 0 0 20 0 4 0 " +
                                         std::to_string(startTicks) +
                                         " 123456 789 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 2 0 0 0 0 0\n");
        const std::string id = std::to_string(uid);
        folder_.write(base + "status", "Name:\t" + comm + "\nState:\tS (sleeping)\nTgid:\t" + std::to_string(pid) +
                                           "\nPid:\t" + std::to_string(pid) + "\nPPid:\t" + std::to_string(ppid) +
                                           "\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                                           "\nGid:\t100\t100\t100\t100\nVmRSS:\t   9999 kB\nRssAnon:\t    4000 kB\n"
                                           "RssFile:\t    5000 kB\nVmSwap:\t       0 kB\nThreads:\t4\n");
        folder_.write(base + "cmdline", cmdline);
        std::filesystem::create_symlink(exe, proc() / std::to_string(pid) / "exe");
    }

    test::TemporaryFolder folder_;
};

void BM_CensusCaptureLive(benchmark::State& state) {
    int64_t processes = 0;
    for (auto _ : state) {
        auto census = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
        processes = census.first.processCount;
        benchmark::DoNotOptimize(census);
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_CensusCaptureLive)->Unit(benchmark::kMillisecond)->MinTime(1.0);

constexpr int fixtureProcesses = 2000;
constexpr int extraChildren = 2000;

ProcFixture& fixture() {
    static ProcFixture instance(fixtureProcesses);
    return instance;
}

void BM_CensusCaptureFixture2000(benchmark::State& state) {
    LinuxProcessSource source(fixture().proc(), fixture().cgroup(), ticks);
    Platform::Override<ProcessSource> sourceGuard(source);
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceGuard(workspace);
    int64_t processes = 0;
    size_t clusters = 0;
    for (auto _ : state) {
        auto census = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
        processes = census.first.processCount;
        clusters = census.first.clusters.size();
        benchmark::DoNotOptimize(census);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_CensusCaptureFixture2000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PsListingLive(benchmark::State& state) {
    size_t lines = 0;
    for (auto _ : state) {
        auto result = Subprocess::run("/bin/ps", {"-e", "-o", "pid=,ppid=,uid=,lstart=,args="}, 30, true);
        if (!result) {
            state.SkipWithError("ps could not be run");
            break;
        }
        lines = static_cast<size_t>(std::count(result->output.begin(), result->output.end(), '\n'));
        benchmark::DoNotOptimize(result);
    }
    state.counters["processes"] = static_cast<double>(lines);
}
BENCHMARK(BM_PsListingLive)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void runPsCount() {
    auto result = Subprocess::run("/bin/ps", {"-e", "-o", "pid="}, 30, true);
    benchmark::DoNotOptimize(result);
}

void count() { benchmark::DoNotOptimize(ProcessCensus::processCount()); }

void runPs() {
    auto result = Subprocess::run("/bin/ps", {"-e", "-o", "pid=,ppid=,uid=,lstart=,args="}, 30, true);
    benchmark::DoNotOptimize(result);
}

void capture() {
    auto census = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
    benchmark::DoNotOptimize(census);
}

}  // namespace
}  // namespace vornell

// The benchmarks above, then the goals in paired rounds; exits 1 when one is missed by a wide margin.
int main(int argc, char** argv) {
    using namespace vornell;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bench::SleepingChildren children(extraChildren);
    std::printf("%zu extra sleeping children\n", children.size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool ok = true;
    ok &= bench::verdict("census capture vs ps (this machine + 2,000 children)",
                         bench::pairedRounds(capture, runPs, 9, 3), 3.0);
    // The files a census of a crowd of copies needs for each of them (the owner and kernel-thread test, the
    // start time and parent, the arguments, the executable), read with nothing parsed: against ps it gives
    // the most any per-file reader can gain here, against the capture what grouping and parsing cost.
    const auto raw = [] { bench::readProcFiles({"status", "stat", "cmdline"}, true); };
    bench::verdict("raw reads of status, stat, cmdline and exe vs ps (the ceiling)",
                   bench::pairedRounds(raw, runPs, 9, 3), 0.0);
    ok &= bench::verdict("census capture vs those raw reads (this machine)", bench::pairedRounds(capture, raw, 9, 3),
                         0.8);
    {
        LinuxProcessSource source(fixture().proc(), fixture().cgroup(), ticks);
        Platform::Override<ProcessSource> sourceGuard(source);
        test::FakeWorkspace workspace;
        Platform::Override<Workspace> workspaceGuard(workspace);
        ok &= bench::verdict("census capture of the 2,000-process fixture vs ps",
                             bench::pairedRounds(capture, runPs, 9, 3), 3.0);
    }
    // Zombies and others' processes cost the count a stat read each; the machine's own processes are mostly
    // others' for a user who is not root.
    ok &= bench::verdict("process count vs ps -e -o pid= (this machine + 2,000 children)",
                         bench::pairedRounds(count, runPsCount, 9, 3), 3.0);
    const std::string program = bench::builtProgram("vornell").string();
    const auto command = [&] {
        auto result = Subprocess::run(program, {"--census", "--json", "--census-interval", "0"}, 30, true);
        benchmark::DoNotOptimize(result);
    };
    if (auto probe = Subprocess::run(program, {"--census", "--json", "--census-interval", "0"}, 30, true);
        probe && probe->status == 0) {
        ok &= bench::verdict("vornell --census --json --census-interval 0 vs ps", bench::pairedRounds(command, runPs, 9, 2),
                             1.0);
    } else {
        std::printf("%s could not be run: the census command is not compared\n", program.c_str());
    }
    return ok ? 0 : 1;
}
