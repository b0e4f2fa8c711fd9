/*
 * Times the swap-breakdown work on a synthetic machine: building the overview, resolving a
 * process's owning app, classifying a process's role, parsing footprint JSON and smaps text, and
 * rendering the text report. machine() builds each benchmark's input before its timing loop.
 * BM_Render builds its overview there too, so only rendering is timed.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VornellCore/SwapBreakdown.hpp"
#include "VornellCore/SwapProbe.hpp"
#include "VornellCore/SwapReport.hpp"

namespace vornell {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

struct Machine {
    std::vector<AppRef> apps;
    std::vector<ProcEntry> table;
    // Keyed by pid; only the first measuredCount pids in the table have entries in either map.
    std::map<int32_t, MeasuredProcess> measured;
    std::map<int32_t, std::vector<std::string>> args;
};

// A busy machine: 40 apps with browser-like helpers, `processes` entries in the table, `measuredCount` of
// them measured (the probe measures at most 70; the builder is pure, so larger counts show how it scales).
Machine machine(int processes, int measuredCount) {
    Machine m;
    for (int a = 0; a < 40; ++a) {
        // App 0 gets a bundle identifier of its own, while apps 1 to 39 follow the example
        // pattern; every app has pid 1000 + a.
        m.apps.push_back(AppRef{.pid = 1000 + a,
                                .bundleID = a == 0 ? "com.google.Chrome" : "com.example.app" + std::to_string(a),
                                .name = "App " + std::to_string(a),
                                .bundlePath = "/Applications/App " + std::to_string(a) + ".app"});
    }
    const std::vector<std::string> categories{"MALLOC_SMALL", "App-Specific Tag 1", "IOSurface", "WebKit Malloc",
                                              "VM_ALLOCATE",  "anonymous memory",   "mapped files"};
    for (int i = 0; i < processes; ++i) {
        const int32_t pid = 1000 + i;
        // Processes whose i % 50 is below 40 are helpers inside that app's bundle; the rest are
        // standalone tools, so one in five has no app path. For example, i = 1045 gives app 45 and
        // /usr/local/bin/tool45.
        const int app = i % 50;
        std::string path = app < 40 ? "/Applications/App " + std::to_string(app) +
                                          ".app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper"
                                    : "/usr/local/bin/tool" + std::to_string(app);
        m.table.push_back(ProcEntry{.pid = pid, .ppid = 1, .uid = 501, .path = path, .responsiblePid = std::nullopt});
        if (i < measuredCount) {
            std::map<std::string, MeasuredProcess::Category> cats;
            for (size_t c = 0; c < categories.size(); ++c) {
                // Category c of process i gets (i + c) MiB and ((7i + c) mod 90) MiB; i = 3 and c
                // = 2 give 5 MiB and 23 MiB.
                cats[categories[c]] = {static_cast<uint64_t>(i + c) * MiB, static_cast<uint64_t>((i * 7 + c) % 90) * MiB};
            }
            m.measured.emplace(pid, MeasuredProcess(pid, "proc" + std::to_string(i), 500 * MiB, std::move(cats)));
            // Every third measured process is a renderer and the rest are utilities, all with the
            // same sub-type argument.
            m.args[pid] = {"Helper", i % 3 == 0 ? "--type=renderer" : "--type=utility",
                           "--utility-sub-type=network.mojom.NetworkService", "--lang=en-US"};
        }
    }
    return m;
}

void BM_Build(benchmark::State& state) {
    const auto m = machine(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto overview = SwapBreakdownBuilder::build(Date(0), std::nullopt, m.apps, m.table, m.measured, m.args, 8, 0);
        benchmark::DoNotOptimize(overview);
    }
}
// The first case measures 70 of 5000 processes, the probe's limit; the second measures all 5000,
// to show how the builder scales.
BENCHMARK(BM_Build)->Args({5000, 70})->Args({5000, 5000})->Unit(benchmark::kMicrosecond);

void BM_Owner(benchmark::State& state) {
    // No measurements are needed, since only ownership is resolved: all 5000 entries each
    // iteration, counted as items.
    const auto m = machine(5000, 0);
    for (auto _ : state) {
        for (const auto& process : m.table) benchmark::DoNotOptimize(SwapBreakdownBuilder::owner(process, m.apps));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.table.size()));
}
BENCHMARK(BM_Owner)->Unit(benchmark::kMicrosecond);

void BM_Role(benchmark::State& state) {
    const std::vector<std::string> args{"Helper", "--lang=en-US", "--type=utility",
                                        "--utility-sub-type=network.mojom.NetworkService", "--field-trial-handle=1"};
    for (auto _ : state) {
        // Pairs a helper inside an app bundle carrying type flags with a system interpreter
        // carrying none.
        benchmark::DoNotOptimize(SwapBreakdownBuilder::role("/Applications/Chrome.app/Contents/MacOS/Helper", args));
        benchmark::DoNotOptimize(SwapBreakdownBuilder::role("/usr/bin/python3", {"python3", "-m", "pytest"}));
    }
}
BENCHMARK(BM_Role);

void BM_FootprintJSONParse(benchmark::State& state) {
    const auto m = machine(70, 70);
    std::vector<MeasuredProcess> processes;
    for (const auto& [pid, process] : m.measured) processes.push_back(process);
    // The sampler's own encoder produces the document, so the parser reads the format it is meant
    // for. Bytes processed turn the timing into a throughput.
    const std::string document = FootprintSampler::encode(processes);
    for (auto _ : state) benchmark::DoNotOptimize(FootprintJSON::parse(document));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
}
BENCHMARK(BM_FootprintJSONParse)->Unit(benchmark::kMicrosecond);

void BM_ParseSmaps(benchmark::State& state) {
    // A large process: 4000 mappings.
    std::string smaps;
    // Each mapping is a header line followed by its fields; every fourth names a library file and
    // the others are anonymous.
    for (int i = 0; i < 4000; ++i) {
        smaps += "7f00" + std::to_string(100000 + i) + "-7f00" + std::to_string(100001 + i) + " rw-p 00000000 00:00 0" +
                 (i % 4 == 0 ? "                          /usr/lib/libx.so\n" : "\n");
        smaps += "Size:                132 kB\nRss:                  12 kB\nShared_Dirty:          0 kB\n"
                 "Private_Dirty:         8 kB\nAnonymous:            12 kB\nSwap:                  4 kB\n"
                 "VmFlags: rd wr mr mw me ac sd\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(FootprintSampler::parseSmaps(1, "big", smaps));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(smaps.size()));
}
BENCHMARK(BM_ParseSmaps)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
    const auto m = machine(5000, 70);
    const auto overview = SwapBreakdownBuilder::build(Date(0), std::nullopt, m.apps, m.table, m.measured, m.args, 8, 0);
    const Locale locale(".");
    for (auto _ : state) benchmark::DoNotOptimize(SwapTextReport::render(overview, locale));
}
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornell

BENCHMARK_MAIN();
