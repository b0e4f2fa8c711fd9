// One memory sample against the least it could cost: reading /proc/meminfo, /proc/vmstat and
// /proc/pressure/memory once each with plain open/read/close. A sample asks the kernel several questions;
// it must stay within twice that floor, so no source may be read twice and the parsing must stay cheap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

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

// Prints as usual and keeps each benchmark's time per iteration for the verdict.
class RecordingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // Names carry the options ("BM_X/min_time:1.000"); the function name is enough here.
                const std::string name = run.benchmark_name();
                nanoseconds[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }
    std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto floor = reporter.nanoseconds.find("BM_ReadSourcesOnce");
    const auto sample = reporter.nanoseconds.find("BM_MonitorSnapshot");
    if (floor == reporter.nanoseconds.end() || sample == reporter.nanoseconds.end() || floor->second <= 0) return 0;
    const double ratio = sample->second / floor->second;
    std::printf("snapshot %.0f ns, reading the sources once %.0f ns: %.2fx (allowed %.1fx) %s\n", sample->second,
                floor->second, ratio, allowedRatio, ratio <= allowedRatio ? "OK" : "TOO SLOW");
    return ratio <= allowedRatio ? 0 : 1;
}
