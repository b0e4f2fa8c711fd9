// One evaluation tick, on a fixture machine of 2,000 processes in 300 apps and on this machine, and the
// resident memory of the loop over 100 ticks in virtual time. Goals: a tick costs under 1 % of a core at the
// 60-second interval (600 ms of CPU), and memory does not grow between tick 10 and tick 100.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Platform/Volumes.hpp"
#include "VornellCore/Evaluator.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakeKernel.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakePowerSource.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace {

using namespace vornell;

constexpr int processCount = 2000;
constexpr int appCount = 300;
constexpr double tickBudgetSeconds = 0.6;  // 1 % of a core at one tick a minute

class FixedVolumes final : public Volumes {
public:
    std::optional<VolumeCapacity> capacity(const std::filesystem::path&) override {
        return VolumeCapacity{int64_t(500) << 30, int64_t(1000) << 30};
    }
};

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct FixtureMachine {
    test::VirtualTime time;
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceGuard{workspace};
    test::FakeProcessSource processes;
    Platform::Override<ProcessSource> processGuard{processes};
    test::FakeKernel kernel = test::FakeKernel::typicalMachine();
    Platform::Override<Kernel> kernelGuard{kernel};
    test::FakeSafetySources safety;
    test::FakeAccessibility accessibility;
    test::FakeMainBundle bundle;
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard{profile};
    test::FakePowerSource power;
    Platform::Override<PowerSource> powerGuard{power};
    FixedVolumes volumes;
    Platform::Override<Volumes> volumesGuard{volumes};
    test::TemporaryFolder folder;
    std::filesystem::path store = folder / "Vornell/activity.json";

    FixtureMachine() {
        bundle.installed = false;
        for (int app = 0; app < appCount; ++app) {
            const std::string id = "org.example.App" + std::to_string(app);
            workspace.add(10'000 + app, id, "App " + std::to_string(app), "/opt/" + id);
        }
        for (int i = 0; i < processCount; ++i) {
            const int app = i % appCount;
            test::FakeProcess process;
            process.pid = i < appCount ? 10'000 + i : 20'000 + i;
            process.ppid = i < appCount ? 1 : 10'000 + app;
            process.path = "/opt/org.example.App" + std::to_string(app) + "/bin/worker";
            process.footprintBytes = uint64_t(40 + i % 200) << 20;
            process.cpuNanos = uint64_t(i) * 1'000'000;
            process.arguments = std::vector<std::string>{*process.path, "--type=renderer"};
            processes.add(process);
        }
    }

    void runTick(Evaluator& evaluator) {
        evaluator.tick();
        time.advanceUntil([&] { return !evaluator.isRunning(); }, 600, 0.01);
        time.advance(60);
    }
};

void BM_TickOnFixtureOf2000Processes(benchmark::State& state) {
    FixtureMachine machine;
    Evaluator evaluator(machine.store, 60, std::nullopt);
    evaluator.micCheck() = MicCheck::fixed({});
    machine.runTick(evaluator);
    double worst = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        machine.runTick(evaluator);
        worst = std::max(worst, cpuSeconds() - before);
    }
    state.counters["worstCpuMs"] = worst * 1000;
    state.counters["coreShareAt60sPercent"] = worst / 60 * 100;
    if (worst > tickBudgetSeconds) state.SkipWithError("a tick costs more than 1 % of a core at 60 s");
}
BENCHMARK(BM_TickOnFixtureOf2000Processes)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_TickOnThisMachine(benchmark::State& state) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    Evaluator evaluator(folder / "Vornell/activity.json", 60, std::nullopt);
    evaluator.micCheck() = MicCheck::fixed({});
    double worst = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        evaluator.tick();
        time.advanceUntil([&] { return !evaluator.isRunning(); }, 600, 0.01);
        worst = std::max(worst, cpuSeconds() - before);
        time.advance(60);
    }
    state.counters["worstCpuMs"] = worst * 1000;
    if (worst > tickBudgetSeconds) state.SkipWithError("a tick costs more than 1 % of a core at 60 s");
}
BENCHMARK(BM_TickOnThisMachine)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ResidentMemoryOver100Ticks(benchmark::State& state) {
    for (auto _ : state) {
        FixtureMachine machine;
        Evaluator evaluator(machine.store, 60, std::nullopt);
        evaluator.micCheck() = MicCheck::fixed({});
        long atTen = 0;
        long atForty = 0;
        for (int tick = 1; tick <= 100; ++tick) {
            machine.runTick(evaluator);
            if (tick == 10) atTen = residentKiB();
            if (tick == 40) atForty = residentKiB();
        }
        const long atHundred = residentKiB();
        state.counters["residentKiBAtTick10"] = static_cast<double>(atTen);
        state.counters["residentKiBAtTick40"] = static_cast<double>(atForty);
        state.counters["residentKiBAtTick100"] = static_cast<double>(atHundred);
        // The CPU history fills to its 30 samples per process by tick 30 (2,000 processes here); after that
        // every history is at its bound and nothing may keep growing. Allocator slack is not growth.
        if (atHundred - atForty > 512) state.SkipWithError("resident memory grows once the histories are full");
    }
}
BENCHMARK(BM_ResidentMemoryOver100Ticks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
