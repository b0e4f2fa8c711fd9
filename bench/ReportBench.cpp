// One state report over a busy store folder: a 2,000,000-byte journal, 60 days of purges, a full leak history
// of forty app instances, runaways, warnings and two weeks of the memory rollup, with forty running apps.
// Each state file must be opened exactly once per report; the counters show it.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/Kernel.hpp"
#include "VornellCore/Report.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/SubstituteMachine.hpp"
#include "support/TemporaryFolder.hpp"

namespace {

using namespace vornell;

// Every size below is a multiple of 1,048,576 bytes; each journal line, for example, records 300
// MB footprint and freed.
constexpr uint64_t MB = 1 << 20;
// A fixed instant, so the report's now and every stored timestamp agree from run to run.
const Date now(1'800'000'000);
constexpr int appCount = 40;

std::string bundleID(int i) { return "com.example.app" + std::to_string(i); }

// Writes each file the report reads. The journal and purge log go under store/ through the folder,
// and the rest are saved beside the store path, so all of them land in the watched folder. Their
// names must match the list checked after the loop.
void writeStore(const test::TemporaryFolder& folder, const std::filesystem::path& store) {
    const auto beside = [&](const char* name) { return store.parent_path() / name; };

    std::string journal;
    // Line i is stamped 30·i seconds before now and cycles through the forty apps; lines with i %
    // 3 == 0 are closed, the rest would-close. The loop stops before any line would push the total
    // past 2,000,000 bytes.
    for (int i = 0; journal.size() < 2'000'000; ++i) {
        ExecutionOutcome outcome;
        outcome.at = now - 30.0 * i;
        outcome.bundleID = bundleID(i % appCount);
        outcome.name = "App";
        outcome.pid = 1000 + i % appCount;
        outcome.kind = i % 3 ? ExecutionOutcome::Kind::wouldClose : ExecutionOutcome::Kind::closed;
        outcome.footprintBytes = 300 * MB;
        outcome.freedBytes = 300 * MB;
        std::string line = ActivityLog::encodeLine(outcome) + "\n";
        if (journal.size() + line.size() > 2'000'000) break;
        journal += line;
    }
    // Pads with newlines to exactly 2,000,000 bytes whatever the line length; 1,999,870 bytes of
    // lines, for instance, gets 130 blank lines.
    journal.append(2'000'000 - journal.size(), '\n');
    folder.write("store/activity-log.jsonl", journal);

    std::vector<PurgeRecord> purges;
    // hour runs 1440, 1434, … 6, giving 240 purges six hours apart, each with one before sample
    // and three after samples.
    for (int hour = 60 * 24; hour > 0; hour -= 6) {
        PurgeRecord record(UUID::random(), now - 3600.0 * hour, SmartPurgeDecision::Trigger::smart, 0, "");
        record.before = MemorySample(0, 1024 * MB, 512 * MB, 256 * MB, 0, 2);
        record.after = {MemorySample(1, 1536 * MB, 0, 256 * MB, 0, 1), MemorySample(60, 1400 * MB, 0, 256 * MB, 0, 1),
                        MemorySample(600, 1100 * MB, 0, 256 * MB, 0, 1)};
        purges.push_back(std::move(record));
    }
    folder.write("store/purge-log.json", PurgeLog::encode(purges));

    FootprintHistory history;
    for (int i = 0; i < appCount; ++i) {
        FootprintHistory::Series series;
        series.bundleID = bundleID(i);
        series.name = "App";
        series.pid = 1000 + i;
        series.bundlePath = "/Applications/App" + std::to_string(i) + ".app";
        series.firstSeen = now - 49 * 3600;
        // Sample s sits 48 − s hours before now and holds 200 + 100·s MB, so each footprint climbs
        // steadily; s = 2 is 46 hours back at 400 MB.
        for (size_t s = 0; s < FootprintHistory::maxSamples; ++s) {
            series.samples.emplace_back(now - 3600.0 * (48 - static_cast<double>(s)), (200 + 100 * s) * MB);
        }
        history.series.push_back(std::move(series));
    }
    folder.write("store/memory-history.json", LeakStore::encode(history));

    std::vector<RunawayFinding> runaways(5);
    for (size_t i = 0; i < runaways.size(); ++i) {
        runaways[i].pid = static_cast<int32_t>(5000 + i);
        runaways[i].name = "spinner";
        runaways[i].path = "/usr/bin/spinner";
    }
    RunawayStore::save(runaways, beside("runaways.json"));
    SwapDiskWarning warning;
    warning.swapUsedBytes = 6000 * MB;
    SwapDiskStore::save({warning}, beside("warnings.json"));

    MemoryRollup rollup;
    std::vector<Report::AppEntry> apps;
    for (int i = 0; i < appCount; ++i) {
        Report::AppEntry app;
        app.bundleID = bundleID(i);
        app.name = "App";
        app.pid = 1000 + i;
        app.footprintBytes = (100 + i) * MB;
        apps.push_back(app);
    }
    // Hourly from 14 days back through now inclusive: 14·24 + 1 = 337 recordings of the forty
    // apps.
    for (Date t = now - 14 * 86400.0; t <= now; t = t + 3600) rollup.record(apps, t, 0);
    MemoryRollupStore::save(rollup, beside("memory-weekly.json"), now);

    ControlState control;
    // Ten more minutes of skipping for one app, so the control file is not empty.
    control.skipUntil[bundleID(1)] = now + 600;
    control.save(beside("control.json"));
}

// The machine the report reads, outside the installed application.
struct FixtureMachine : test::SubstituteMachine {
    test::FakeMainBundle bundle;
    // Declared after bundle, so the fake bundle is constructed before the override refers to it.
    Platform::Override<MainBundle> bundleGuard{bundle};

    FixtureMachine() {
        bundle.installed = false;
        for (int i = 0; i < appCount; ++i) {
            const std::string path = "/Applications/App" + std::to_string(i) + ".app";
            // Pids 1000 to 1039 match those in the journal and leak history, so stored entries
            // line up with running apps.
            workspace.add(1000 + i, bundleID(i), "App", path);
            processes.add(1000 + i, path + "/Contents/MacOS/App", (100 + i) * MB);
        }
    }
};

void BM_ReportFromBusyStore(benchmark::State& state) {
    FixtureMachine machine;

    test::TemporaryFolder folder;
    const std::filesystem::path store = folder / "store/activity.json";
    writeStore(folder, store);

    // Nonblocking, so draining stops when no events are left. Only IN_OPEN on the store folder is
    // watched, so each open of a file there is counted under its name.
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watcher, store.parent_path().c_str(), IN_OPEN);
    std::map<std::string, int64_t> opens;
    int64_t reports = 0;
    // Aligned so the casts to inotify_event below point at properly aligned headers.
    alignas(inotify_event) char buffer[64 * 1024];
    size_t leaks = 0;
    for (auto _ : state) {
        const Report report = ReportBuilder::make(now, VornellSettings(), store, std::nullopt);
        leaks = report.leaks.size();
        benchmark::DoNotOptimize(report.activity.data());
        ++reports;
        // Draining the events is kept out of the measured report time.
        state.PauseTiming();
        // Events are packed with variable length, so at advances by the header size plus the name
        // length. Only events naming a file inside the folder have len > 0.
        for (ssize_t length; (length = ::read(watcher, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) ++opens[event->name];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        state.ResumeTiming();
    }
    ::close(watcher);

    for (const char* name : {"control.json", "activity-log.jsonl", "purge-log.json", "memory-history.json",
                             "runaways.json", "warnings.json", "memory-weekly.json"}) {
        // Opens are averaged over all reports; 20 reports with 21 opens of purge-log.json give
        // 1.05 and fail the run.
        const double perReport = static_cast<double>(opens[name]) / static_cast<double>(reports);
        state.counters[std::string("opens:") + name] = perReport;
        if (perReport != 1.0) state.SkipWithError((std::string(name) + " is not read exactly once").c_str());
    }
    state.counters["leaks"] = static_cast<double>(leaks);
}
BENCHMARK(BM_ReportFromBusyStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
