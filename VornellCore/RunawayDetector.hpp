#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace vornell {

namespace ProcessCPU {
// The process's user plus system CPU time in nanoseconds; absent when it cannot be read.
std::optional<uint64_t> totalNanos(int32_t pid);
}  // namespace ProcessCPU

// Short per-process histories of cumulative CPU time, held in memory only.
struct CPUHistory {
    struct Sample {
        Date at;
        uint64_t cpuNanos = 0;
        bool operator==(const Sample&) const = default;
    };
    struct Proc {
        int32_t pid = 0;
        std::string path;              // the executable when the series began
        std::vector<Sample> samples;   // oldest first, at most `maxSamples`
        bool operator==(const Proc&) const = default;
    };
    // One reading of one process.
    struct Entry {
        int32_t pid = 0;
        std::string path;
        uint64_t cpuNanos = 0;
    };

    static constexpr size_t maxSamples = 30;

    std::map<int32_t, Proc> procs;

    bool operator==(const CPUHistory&) const = default;

    // Keeps the series of the processes in `entries` only, and adds one sample to each. A series starts
    // again when its process is new, runs another executable, or reads a counter below its last sample (a
    // reused identifier); and when `now` lies before its last sample (the clock was set back), since a rate
    // over a backward step means nothing.
    void record(const std::vector<Entry>& entries, Date now);
    // Reads the CPU time of the current user's processes in one pass over the process table and records
    // it. Returns the table it read, for the detection that follows.
    std::vector<ProcEntry> recordLive(Date now);
};

struct RunawayThresholds {
    double window = 600;  // seconds of history that must show the load
    double percent = 80;  // the least CPU use, in percent of one core

    bool operator==(const RunawayThresholds&) const = default;

    static const RunawayThresholds standard;
};

// One process that kept a core busy.
struct RunawayFinding {
    int32_t pid = 0;
    std::string name{};  // the last path component of `path`
    std::string path{};
    double averagePercent = 0;
    double minutes = 0;
    std::optional<std::string> appBundleID{};
    std::optional<int32_t> appPid{};
    std::optional<std::string> appName{};
    std::optional<std::string> appBundlePath{};
    bool canQuit = false;

    bool operator==(const RunawayFinding&) const = default;

    bool isSafariHelper() const;

    // Strict: every key but the four app keys is required; throws json::DecodeError.
    static RunawayFinding fromJSON(const json::Json& object);
};

// Keys in field order, the app keys left out when absent. Throws json::EncodeError for a number that is not
// finite.
json::OrderedJson toJSON(const RunawayFinding& finding);

// What the shell offers for a finding.
struct RunawayAdvice {
    enum class Kind { tryQuitting, quitButton, restartIfPersists };

    Kind kind = Kind::restartIfPersists;
    std::string appName{};  // the app to try quitting; empty for the other kinds

    explicit RunawayAdvice(const RunawayFinding& finding);

    static RunawayAdvice tryQuitting(std::string appName) { return RunawayAdvice(Kind::tryQuitting, std::move(appName)); }
    static RunawayAdvice quitButton() { return RunawayAdvice(Kind::quitButton, {}); }
    static RunawayAdvice restartIfPersists() { return RunawayAdvice(Kind::restartIfPersists, {}); }

    bool operator==(const RunawayAdvice& other) const {
        return kind == other.kind && (kind != Kind::tryQuitting || appName == other.appName);
    }

private:
    RunawayAdvice(Kind kind, std::string appName) : kind(kind), appName(std::move(appName)) {}
};

namespace RunawayDetector {

// Path prefixes of system software, in this order.
extern const std::vector<std::string_view> systemPrefixes;

bool isSystem(std::string_view path);

// The processes whose every measured interval over at least the last `t.window` seconds of their series
// ran at or above `t.percent`, highest average first. Each window ends at the series' own last sample.
// A process owned by an app (through `AppMemory::assign`) may be offered for quitting unless it runs system
// software or a program that holds the desktop session together, or the app is this application or Finder.
std::vector<RunawayFinding> detect(const CPUHistory& history, const std::vector<AppRef>& apps,
                                   const std::vector<ProcEntry>& processes, Date now, const RunawayThresholds& t);

}  // namespace RunawayDetector

namespace RunawayStore {
// "runaways.json" in the folder of the activity store file.
std::filesystem::path url(const std::filesystem::path& forStore);
// The findings in the file; empty when it is missing, unreadable or does not decode. Never throws.
std::vector<RunawayFinding> load(const std::filesystem::path& from);
// Writes the list atomically, compact, keys in field order, creating the folder first. Throws the folder,
// encoding or write error.
void save(const std::vector<RunawayFinding>& findings, const std::filesystem::path& to);
}  // namespace RunawayStore

}  // namespace vornell
