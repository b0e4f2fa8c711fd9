// One journal append with a 2,000,000-byte journal already present: the append writes one line and looks at
// the file's size; it must not read or rewrite the journal. Compared with the bare cost of appending the same
// bytes with open/write/close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/TemporaryFolder.hpp"
#include "VornellCore/ActivityLog.hpp"

namespace {

using namespace vornell;

ExecutionOutcome sampleOutcome(int i) {
    ExecutionOutcome o;
    o.at = Date(1'800'000'000.0 + i);
    o.bundleID = "com.example.editor";
    o.name = "Editor";
    o.pid = 1000 + i;
    o.kind = ExecutionOutcome::Kind::closed;  // never suppressed as a repeat
    o.reason = Decision::Reason::idleTimeout;
    o.footprintBytes = 123456789;
    o.freedBytes = 123456789;
    o.waitedSeconds = 0.5;
    return o;
}

// A journal just under the limit, so appends never trigger compaction during the run.
std::filesystem::path preparedJournal(const test::TemporaryFolder& folder) {
    std::string content;
    const std::string line = ActivityLog::encodeLine(sampleOutcome(0)) + "\n";
    while (content.size() + line.size() < 1'999'000) content += line;
    return folder.write("activity-log.jsonl", content);
}

void BM_JournalAppend(benchmark::State& state) {
    test::TemporaryFolder folder;
    const auto url = preparedJournal(folder);
    // A limit far above the file size keeps every append a plain append.
    ActivityLog log(url, int64_t{1} << 40);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log.append(sampleOutcome(++i)));
    }
    state.counters["journalBytes"] = static_cast<double>(std::filesystem::file_size(url));
}
BENCHMARK(BM_JournalAppend);

void BM_RawAppend(benchmark::State& state) {
    test::TemporaryFolder folder;
    const auto url = preparedJournal(folder);
    int i = 0;
    for (auto _ : state) {
        const std::string line = ActivityLog::encodeLine(sampleOutcome(++i)) + "\n";
        const int fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
    }
}
BENCHMARK(BM_RawAppend);

}  // namespace

BENCHMARK_MAIN();
