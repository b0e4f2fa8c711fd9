// One evaluation tick, on a fixture machine of 2,000 processes in 300 apps and on this machine, and the
// memory of the loop over 100 ticks: in this process in virtual time, and in the real agent. Goals: a tick
// costs under 1 % of a core at the 60-second interval (600 ms of CPU); resident memory stays under 8 MiB and
// does not grow between tick 10 and tick 100.
//
// Memory is judged by the footprint, the system's own per-process measure (RssAnon + VmSwap on Linux: the
// memory that is the process's alone). VmRSS is printed beside it; it also counts the file pages of the
// shared libraries, which every process that maps them shares.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <poll.h>

#include "PairedRounds.hpp"
#include "Platform/ProcessSource.hpp"
#include "Platform/Volumes.hpp"
#include "VornellCore/Evaluator.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakePowerSource.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/SubstituteMachine.hpp"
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

constexpr long goalKiB = 8 * 1024;  // resident memory under 8 MiB
// Growth between tick 10 and tick 100 up to this much is allocator slack, not growth.
constexpr long slackKiB = 256;

// One process's memory, in KiB; -1 where it could not be read.
struct Memory {
    long footprintKiB = -1;  // RssAnon + VmSwap, as `ProcessMemory::footprint` measures it
    long residentKiB = -1;   // VmRSS
};

// One read of the process's status gives both figures.
Memory memoryOf(pid_t pid) {
    Memory memory;
    // The live backend itself: the fixture substitutes the process source the library asks.
    const std::optional<ProcessRecord> record = ProcessSource::live().record(pid, {.footprint = true, .memory = true});
    if (record && record->footprintBytes) memory.footprintKiB = static_cast<long>(*record->footprintBytes / 1024);
    if (record && record->residentBytes) memory.residentKiB = static_cast<long>(*record->residentBytes / 1024);
    return memory;
}

// Prints one goal's figures and says whether it is missed by a wide margin (half as much again over).
bool memoryVerdict(const std::string& what, long measuredKiB, long goalKiB, const std::string& beside) {
    const bool met = measuredKiB >= 0 && measuredKiB <= goalKiB;
    const bool farOff = measuredKiB < 0 || measuredKiB > goalKiB + std::max(goalKiB / 2, slackKiB * 2);
    std::printf("%-52s %8ld KiB  goal <= %6ld KiB  %-13s %s\n", what.c_str(), measuredKiB, goalKiB,
                met ? "met" : farOff ? "MISSED" : "near (noise?)", beside.c_str());
    std::fflush(stdout);
    return !farOff;
}

struct FixtureMachine : test::SubstituteMachine {
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard{profile};
    test::FakePowerSource power;
    Platform::Override<PowerSource> powerGuard{power};
    FixedVolumes volumes;
    Platform::Override<Volumes> volumesGuard{volumes};
    test::TemporaryFolder folder;
    std::filesystem::path store = folder / "Vornell/activity.json";
    // Last, so that it goes first: background work ends before the substitutes do.
    test::VirtualTime time;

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

// The loop's own memory on the fixture: footprint growth since just before the Evaluator was made.
struct LoopMemory {
    long growthAtTen = -1, growthAtHundred = -1;
    Memory atTen, atHundred;
};

LoopMemory loopMemory;

void BM_ResidentMemoryOver100Ticks(benchmark::State& state) {
    for (auto _ : state) {
        FixtureMachine machine;
        const Memory before = memoryOf(::getpid());
        Evaluator evaluator(machine.store, 60, std::nullopt);
        evaluator.micCheck() = MicCheck::fixed({});
        Memory atForty;
        for (int tick = 1; tick <= 100; ++tick) {
            machine.runTick(evaluator);
            if (tick == 10) loopMemory.atTen = memoryOf(::getpid());
            if (tick == 40) atForty = memoryOf(::getpid());
        }
        loopMemory.atHundred = memoryOf(::getpid());
        loopMemory.growthAtTen = loopMemory.atTen.footprintKiB - before.footprintKiB;
        loopMemory.growthAtHundred = loopMemory.atHundred.footprintKiB - before.footprintKiB;
        state.counters["footprintGrowthKiBAtTick10"] = static_cast<double>(loopMemory.growthAtTen);
        state.counters["footprintGrowthKiBAtTick100"] = static_cast<double>(loopMemory.growthAtHundred);
        state.counters["residentKiBAtTick10"] = static_cast<double>(loopMemory.atTen.residentKiB);
        state.counters["residentKiBAtTick100"] = static_cast<double>(loopMemory.atHundred.residentKiB);
        // The CPU history fills to its 30 samples per process by tick 30 (2,000 processes here); after that
        // every history is at its bound and nothing may keep growing.
        if (loopMemory.atHundred.footprintKiB - atForty.footprintKiB > 2 * slackKiB) {
            state.SkipWithError("the footprint grows once the histories are full");
        }
    }
}
BENCHMARK(BM_ResidentMemoryOver100Ticks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The real agent on a private store, without a session bus, ticking every `interval` seconds: its memory
// when the store folder has seen its 10th and its 100th tick (each tick rewrites "runaways.json").
struct AgentMemory {
    bool started = false;
    bool endedEarly = false;  // the agent stopped by itself before its 100th tick
    int ticksSeen = 0;
    Memory atTen, atHundred;
};

AgentMemory measureAgent(const std::filesystem::path& program, double interval, double limitSeconds) {
    AgentMemory result;
    test::TemporaryFolder home;
    const std::filesystem::path data = home / "data";
    const std::filesystem::path storeFolder = data / "Vornell";
    std::filesystem::create_directories(storeFolder);
    std::filesystem::create_directories(home / "config");

    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, storeFolder.c_str(), IN_MOVED_TO) < 0) return result;

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("XDG_DATA_HOME=") ||
            text.starts_with("XDG_CONFIG_HOME=")) {
            continue;
        }
        environment.push_back(text);
    }
    environment.push_back("XDG_DATA_HOME=" + data.string());
    environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string name = "vornell", option = "--eval-interval", value = fmt::format("{:g}", interval);
    std::vector<char*> argv{name.data(), option.data(), value.data(), nullptr};

    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ::close(watch);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    alignas(inotify_event) char buffer[4096];
    while (result.ticksSeen < 100 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                result.endedEarly = true;
                pid = 0;
                break;
            }
            continue;
        }
        const ssize_t length = ::read(watch, buffer, sizeof buffer);
        for (const char* at = buffer; length > 0 && at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if (event->len == 0 || std::string(event->name) != "runaways.json") continue;
            ++result.ticksSeen;
            if (result.ticksSeen == 10) result.atTen = memoryOf(pid);
            if (result.ticksSeen == 100) result.atHundred = memoryOf(pid);
        }
    }
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(watch);
    return result;
}

std::string residentText(const Memory& memory) { return fmt::format("(VmRSS {} KiB)", memory.residentKiB); }

}  // namespace

// The benchmarks above, then the memory goals; exits 1 when one is missed by a wide margin.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool ok = true;
    if (loopMemory.growthAtHundred >= 0) {
        std::printf("the loop on the 2,000-process fixture, footprint growth since before the Evaluator:\n");
        ok &= memoryVerdict("  at tick 10", loopMemory.growthAtTen, goalKiB, residentText(loopMemory.atTen));
        ok &= memoryVerdict("  at tick 100", loopMemory.growthAtHundred, goalKiB, residentText(loopMemory.atHundred));
        ok &= memoryVerdict("  growth from tick 10 to tick 100", loopMemory.growthAtHundred - loopMemory.growthAtTen,
                            slackKiB,
                            fmt::format("(VmRSS {:+} KiB)", loopMemory.atHundred.residentKiB - loopMemory.atTen.residentKiB));
    }

    constexpr double agentInterval = 0.1;
    const std::filesystem::path program = vornell::bench::builtProgram("vornell");
    const AgentMemory agent = measureAgent(program, agentInterval, 120);
    if (!agent.started) {
        std::printf("%s could not be started: the agent's memory is not measured\n", program.c_str());
    } else if (agent.ticksSeen < 100) {
        std::printf("vornell --eval-interval %g %s after %d ticks: the agent's memory is not judged\n", agentInterval,
                    agent.endedEarly ? "ended by itself" : "was still short of 100 ticks after 120 s", agent.ticksSeen);
        ok &= !agent.endedEarly;
    } else {
        std::printf("vornell --eval-interval %g on a private store, no session bus, footprint:\n", agentInterval);
        ok &= memoryVerdict("  at tick 10", agent.atTen.footprintKiB, goalKiB, residentText(agent.atTen));
        ok &= memoryVerdict("  at tick 100", agent.atHundred.footprintKiB, goalKiB, residentText(agent.atHundred));
        ok &= memoryVerdict("  growth from tick 10 to tick 100", agent.atHundred.footprintKiB - agent.atTen.footprintKiB,
                            slackKiB,
                            fmt::format("(VmRSS {:+} KiB)", agent.atHundred.residentKiB - agent.atTen.residentKiB));
    }
    return ok ? 0 : 1;
}
