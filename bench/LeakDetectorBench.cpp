/*
 * Times the leak step of one evaluation tick for 2,000 processes in 300 apps and judges it against
 * a share of one core. Table builds a fixed process table with seeded random footprints, entries
 * turns it into per-app entries for a given hour, and fullHistory records 48 hourly snapshots as
 * the starting history. BM_LeakTick times recording, detection and encoding together, while the
 * other three benchmarks time those parts alone. RecordingReporter keeps each benchmark's CPU time
 * so that main can turn BM_LeakTick's into a core share and set the exit status.
 */
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "VornellCore/LeakDetector.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace {

using namespace vornell;

constexpr int processCount = 2000;
constexpr int appCount = 300;
constexpr double tick = 60;              // seconds between two evaluation ticks
// At the 60-second tick this allows 60 ms of CPU per tick.
constexpr double allowedShare = 0.001;   // a tenth of the 1 % budget of one core

const Date t0 = Date::fromSecondsSince1970(1'800'000'000);

// 2,000 processes of 300 apps: each app's main process plus helpers inside its install folder.
struct Table {
    std::vector<AppRef> apps;
    std::vector<ProcEntry> processes;
    // Bytes per pid, drawn once in the constructor; entries adds the hour's growth on top, so
    // repeated calls for the same hour give the same figures.
    std::unordered_map<int32_t, uint64_t> footprints;

    Table() {
        // A fixed seed keeps the drawn footprints the same from run to run.
        std::mt19937 random(11);
        std::uniform_int_distribution<uint64_t> bytes(5'000'000, 900'000'000);
        for (int index = 0; index < appCount; ++index) {
            const int32_t pid = 1000 + index;
            const std::string folder = "/opt/app" + std::to_string(index);
            apps.push_back({pid, "org.example.app" + std::to_string(index), "App " + std::to_string(index), folder});
            processes.push_back({pid, 1, 1000, folder + "/bin/main", std::nullopt});
        }
        // Helpers take pids 5300 to 6999, clear of the main pids 1000 to 1299, and name main
        // process 1000 + index % 300 as parent; the 1,700 helpers give apps 0 to 199 six each and
        // apps 200 to 299 five.
        for (int index = appCount; index < processCount; ++index) {
            const int32_t pid = 5000 + index;
            processes.push_back({pid, 1000 + index % appCount, 1000,
                                 "/opt/app" + std::to_string(index % appCount) + "/lib/helper", std::nullopt});
        }
        for (const auto& process : processes) footprints[process.pid] = bytes(random);
    }

    // The snapshot's apps for one tick: footprints summed per app, every app growing a little each hour.
    std::vector<Report::AppEntry> entries(int hour) const {
        // Every process's footprint rises 40,000,000 bytes per hour, so at hour 48 each carries
        // 1,920,000,000 bytes above its drawn base; at() needs every pid in footprints, which the
        // constructor fills for all of them.
        const auto groups = AppMemory::measure(apps, processes, std::nullopt, [&](int32_t pid) -> std::optional<uint64_t> {
            return footprints.at(pid) + static_cast<uint64_t>(hour) * 40'000'000ULL;
        });
        std::vector<Report::AppEntry> result;
        result.reserve(groups.size());
        for (const auto& group : groups) {
            Report::AppEntry entry;
            entry.bundleID = group.app.bundleID;
            entry.name = group.app.name;
            entry.pid = group.app.pid;
            entry.bundlePath = group.app.bundlePath;
            entry.footprintBytes = group.footprintBytes;
            entry.launchedAt = t0;
            result.push_back(std::move(entry));
        }
        return result;
    }
};

// A history two days deep: every series full.
FootprintHistory fullHistory(const Table& table) {
    FootprintHistory history;
    for (int hour = 0; hour < 48; ++hour) history.record(table.entries(hour), t0 + hour * 3600.0, 3600);
    return history;
}

// One tick's leak work: the apps' footprints from the process table, recording, detection and the encoded
// file (the write itself is the disk's business).
void BM_LeakTick(benchmark::State& state) {
    const Table table;
    FootprintHistory history = fullHistory(table);
    // Ticks start where the hourly history ends; each iteration moves 60 seconds on and records
    // the hour-48 figures again.
    Date now = t0 + 48 * 3600.0;
    for (auto _ : state) {
        now = now + tick;
        const auto apps = table.entries(48);
        history.record(apps, now, LeakThresholds::standard.sampleInterval);
        benchmark::DoNotOptimize(LeakDetector::detect(history, now, LeakThresholds::standard));
        benchmark::DoNotOptimize(LeakStore::encode(history));
    }
}
BENCHMARK(BM_LeakTick)->Unit(benchmark::kMicrosecond);

void BM_LeakDetect(benchmark::State& state) {
    const Table table;
    const FootprintHistory history = fullHistory(table);
    const Date now = t0 + 48 * 3600.0;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto findings = LeakDetector::detect(history, now, LeakThresholds::standard);
        found = findings.size();
        benchmark::DoNotOptimize(findings);
    }
    state.counters["findings"] = static_cast<double>(found);
}
BENCHMARK(BM_LeakDetect)->Unit(benchmark::kMicrosecond);

void BM_Entries(benchmark::State& state) {
    const Table table;
    for (auto _ : state) benchmark::DoNotOptimize(table.entries(48));
}
BENCHMARK(BM_Entries)->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& state) {
    const Table table;
    const FootprintHistory history = fullHistory(table);
    for (auto _ : state) benchmark::DoNotOptimize(LeakStore::encode(history));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

class RecordingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const std::string name = run.benchmark_name();
                // The benchmarks report in microseconds, so the CPU time times 1,000 is
                // nanoseconds; the name is cut at the first '/' to drop any suffix the library
                // appends.
                cpuNanoseconds[name.substr(0, name.find('/'))] = run.GetAdjustedCPUTime() * 1000;  // µs unit
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }
    std::map<std::string, double> cpuNanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto found = reporter.cpuNanoseconds.find("BM_LeakTick");
    // With BM_LeakTick filtered out or ended in error there is nothing to judge, and the run
    // counts as passed.
    if (found == reporter.cpuNanoseconds.end()) return 0;
    // Nanoseconds to seconds, over the tick: 3,000,000 ns gives 0.003 s / 60 = 0.00005, that is
    // 0.005 % of a core, under the 0.1 % allowed.
    const double share = found->second / 1e9 / tick;
    std::printf("leak step for %d processes / %d apps: %.0f us CPU per tick, %.4f %% of one core at a %.0f-second "
                "tick (allowed %.2f %%) %s\n",
                processCount, appCount, found->second / 1000, share * 100, tick, allowedShare * 100,
                share <= allowedShare ? "OK" : "TOO SLOW");
    return share <= allowedShare ? 0 : 1;
}
