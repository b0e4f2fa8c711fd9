// One memory sample against the least it could cost: reading /proc/meminfo, /proc/vmstat and
// /proc/pressure/memory once each with plain open/read/close, in the same run. A sample asks the kernel
// several questions; it must stay within twice that floor, so no source may be read twice and the parsing
// must stay cheap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "PairedRounds.hpp"
#include "VornellCore/Monitor.hpp"

namespace {

constexpr const char* sources[] = {"/proc/meminfo", "/proc/vmstat", "/proc/pressure/memory"};
constexpr double allowedRatio = 2.0;

std::size_t readOnce(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[16384];
    std::size_t total = 0;
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(count);
    ::close(fd);
    return total;
}

void BM_ReadSourcesOnce(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const char* path : sources) bytes += readOnce(path);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadSourcesOnce)->MinTime(1.0);

void BM_MonitorSnapshot(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = vornell::Monitor::snapshot();
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_MonitorSnapshot)->MinTime(1.0);

}  // namespace

// The benchmarks above, then the goal in paired rounds: the snapshot within twice the time of the raw reads,
// that is the raw reads' time over the snapshot's at least 0.5. Exits 1 when it is missed by a wide margin.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto raw = [] {
        std::size_t bytes = 0;
        for (const char* path : sources) bytes += readOnce(path);
        benchmark::DoNotOptimize(bytes);
    };
    const auto snapshot = [] {
        auto sample = vornell::Monitor::snapshot();
        benchmark::DoNotOptimize(sample);
    };
    const auto ratios = vornell::bench::pairedRounds(snapshot, raw, 9, 2000);
    std::printf("Monitor::snapshot() costs %.2fx its raw reads in the median round, %.2fx at worst (allowed %.1fx)\n",
                1 / ratios.median, 1 / ratios.min, allowedRatio);
    return vornell::bench::verdict("raw reads over Monitor::snapshot()", ratios, 1 / allowedRatio) ? 0 : 1;
}
