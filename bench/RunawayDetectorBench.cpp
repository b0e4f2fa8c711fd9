#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/ProcessSource.hpp"
#include "VornellCore/RunawayDetector.hpp"
#include "support/TemporaryFolder.hpp"

namespace {

using namespace vornell;

constexpr int processCount = 2000;
constexpr int appCount = 300;
constexpr double tick = 60;
// The share of one core the runaway step may take at one tick a minute.
constexpr double budgetPercent = 1.0;

const Date start = Date::fromSecondsSince1970(1'800'000'000);

// Process i belongs to app i % 300 (inside its bundle, or through its responsible process for one in five);
// one in ten runs system software; every 20th keeps a core busy, the rest idle along.
std::string pathOf(int i) {
    if (i % 10 == 9) return "/usr/lib/helper" + std::to_string(i);
    return "/opt/apps/app" + std::to_string(i % appCount) + "/bin/worker" + std::to_string(i);
}

std::vector<AppRef> apps() {
    std::vector<AppRef> result;
    for (int a = 0; a < appCount; ++a) {
        const std::string name = "App" + std::to_string(a);
        result.push_back({100'000 + a, "org.example." + name, name, "/opt/apps/app" + std::to_string(a)});
    }
    return result;
}

std::vector<ProcEntry> table() {
    std::vector<ProcEntry> result;
    for (int i = 0; i < processCount; ++i) {
        ProcEntry entry{.pid = 1000 + i, .ppid = 1, .uid = 1000, .path = pathOf(i), .responsiblePid = std::nullopt};
        if (i % 5 == 0) entry.responsiblePid = 100'000 + i % appCount;
        result.push_back(std::move(entry));
    }
    return result;
}

uint64_t cpuAt(int i, int tickIndex) {
    const double percent = i % 20 == 0 ? 95 : 2;
    return static_cast<uint64_t>(percent / 100 * tick * 1e9) * static_cast<uint64_t>(tickIndex);
}

// Reports the step's share of a core at one tick a minute and fails the run when it is over budget.
void reportShare(benchmark::State& state, const char* step, double secondsPerTick) {
    const double percent = secondsPerTick / tick * 100;
    state.counters["coreShare%"] = percent;
    std::fprintf(stderr, "%s: %.4f ms per tick = %.5f %% of one core at a %g-second tick (budget %g %%)\n",
                 step, secondsPerTick * 1e3, percent, tick, budgetPercent);
    if (!(percent < budgetPercent)) state.SkipWithError("the runaway step is over its share of a core");
}

// Detection over a full history: 2,000 series of 30 samples, 100 of them runaways, 300 apps to own them.
void RunawayDetection(benchmark::State& state) {
    const std::vector<AppRef> appList = apps();
    const std::vector<ProcEntry> processes = table();
    CPUHistory history;
    for (int t = 0; t < static_cast<int>(CPUHistory::maxSamples); ++t) {
        std::vector<CPUHistory::Entry> entries;
        for (int i = 0; i < processCount; ++i) entries.push_back({1000 + i, pathOf(i), cpuAt(i, t)});
        history.record(entries, start + t * tick);
    }

    size_t findings = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto result = RunawayDetector::detect(history, appList, processes, start, RunawayThresholds::standard);
        findings = result.size();
        benchmark::DoNotOptimize(result);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.counters["findings"] = static_cast<double>(findings);
    reportShare(state, "detection", seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(RunawayDetection)->Unit(benchmark::kMillisecond);

// A /proc tree of 2,000 processes of this user, each with its CPU time, executable and owner.
class ProcFixture {
public:
    ProcFixture() {
        const std::string uid = std::to_string(::getuid());
        folder_.write("proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
        for (int i = 0; i < processCount; ++i) {
            const int pid = 1000 + i;
            const std::string base = "proc/" + std::to_string(pid) + "/";
            folder_.write(base + "stat", std::to_string(pid) + " (worker) S 1 1 1 0 -1 4194560 1200 0 3 0 " +
                                             std::to_string(4521 + i) + " 877 0 0 20 0 12 0 " +
                                             std::to_string(5000 + i) +
                                             " 734003200 51200 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n");
            folder_.write(base + "status", "Name:\tworker\nPid:\t" + std::to_string(pid) + "\nPPid:\t1\nUid:\t" + uid +
                                               "\t" + uid + "\t" + uid + "\t" + uid + "\nRssAnon:\t40000 kB\nVmSwap:\t120 kB\n");
            std::filesystem::create_symlink(pathOf(i), folder_ / (base + "exe"));
        }
    }
    std::filesystem::path proc() const { return folder_ / "proc"; }
    std::filesystem::path cgroup() const { return folder_ / "cgroup"; }

private:
    test::TemporaryFolder folder_;
};

// The whole step as the evaluation loop runs it each minute: one pass over /proc for the CPU times, the
// recording, and the detection.
void RunawayStep(benchmark::State& state) {
    static ProcFixture fixture;
    LinuxProcessSource source(fixture.proc(), fixture.cgroup(), 100);
    const Platform::Override<ProcessSource> useSource(source);
    const std::vector<AppRef> appList = apps();
    CPUHistory history;
    Date now = start;
    size_t series = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::vector<ProcEntry> processes = history.recordLive(now);
        const auto findings = RunawayDetector::detect(history, appList, processes, now, RunawayThresholds::standard);
        benchmark::DoNotOptimize(findings);
        series = history.procs.size();
        now = now + tick;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.counters["series"] = static_cast<double>(series);
    if (series != processCount) state.SkipWithError("the fixture's processes were not all read");
    reportShare(state, "whole step", seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(RunawayStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
