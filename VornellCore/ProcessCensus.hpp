#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ProcessSource.hpp"
#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace vornell {

// ---- The census values ------------------------------------------------------------------------------
//
// Plain values that carry one census from the capture and the clone detector to the chain stop, the text
// report, the menu and the command line's JSON. Nothing here does input or output.

// One process that a chain stop may signal.
struct ChainMember {
    int32_t pid = 0;
    // Microseconds since 1970; tells the process from a later one that reused the identifier.
    std::optional<uint64_t> startTime;
    // The process pinned when the census listed it, so a later signal can reach only that process; empty when
    // it could not be pinned (gone, or past the census's budget of pins). Not part of the stored form.
    ProcessHandle handle{};

    bool operator==(const ChainMember&) const = default;
};

// One launcher of a cluster: the cluster's chain roots that share one parent process.
struct ChainRoot {
    int32_t pid = 0;  // the root with the most cluster processes beneath it (lowest pid on a tie)
    int32_t parentPid = 0;
    std::string parentName;  // "launchd" for process 1, the parent's file name, or "?"
    bool orphaned = false;        // the roots hang directly under process 1
    bool parentOrphaned = false;  // the parent itself hangs under process 1
    std::optional<std::string> ownerApp;
    int64_t rootCount = 0;     // root processes under this parent
    int64_t subtreeCount = 0;  // cluster processes beneath them, the roots included
    std::optional<Date> startedAt;

    bool operator==(const ChainRoot&) const = default;
};

// A group of copies of one program with one distinguishing argument.
struct CloneCluster {
    enum class Reason { selfSpawning, growing, manyCopies };

    std::string id;  // path, U+0000, distinguishing argument
    std::string label;
    std::string path;
    int64_t count = 0;
    uint64_t footprintBytes = 0;
    int64_t chainDepth = 0;
    std::vector<ChainRoot> roots;  // largest subtree first, at most three
    int64_t rootCount = 0;         // launcher entries before the cut to three
    bool inAppBundle = false;
    Reason reason = Reason::manyCopies;
    std::optional<double> growthPerMinute;
    std::optional<Date> oldestStart;
    std::vector<ChainMember> members;  // the current user's processes, in census order
    bool ownedByUser = false;

    bool selfSpawning() const { return reason == Reason::selfSpawning; }
    bool canStop() const { return ownedByUser && !members.empty(); }

    bool operator==(const CloneCluster&) const = default;
};

std::string_view rawValue(CloneCluster::Reason reason);
template <>
std::optional<CloneCluster::Reason> fromRawValue<CloneCluster::Reason>(std::string_view text);

// One explainer of wired memory.
struct WiredSource {
    enum class Kind { ollamaModel, modelRunner };

    Kind kind = Kind::ollamaModel;
    std::string name;     // the model's name, or the runner's executable name
    std::string runtime;  // "Ollama", or the runner family
    uint64_t bytes = 0;
    std::optional<uint64_t> gpuBytes;
    std::optional<int32_t> pid;
    std::optional<Date> expiresAt;

    // The kind's raw text, a colon, then the whole name.
    std::string id() const;

    bool operator==(const WiredSource&) const = default;
};

std::string_view rawValue(WiredSource::Kind kind);
template <>
std::optional<WiredSource::Kind> fromRawValue<WiredSource::Kind>(std::string_view text);

// The wired memory of one memory sample and what explains it.
struct WiredBreakdown {
    // The least wired memory that counts as large (6 GiB).
    static constexpr uint64_t largeWiredBytes = 6442450944ULL;
    static constexpr double largeShareOfPhysical = 0.2;

    uint64_t wiredBytes = 0;
    uint64_t physicalBytes = 0;
    std::vector<WiredSource> sources;  // by GPU bytes when known, else bytes, largest first

    // The sum over the sources of `gpuBytes` when known, else `bytes`; saturates instead of wrapping.
    uint64_t explainedBytes() const;
    // At least 6 GiB wired and at least a fifth of physical memory (0 physical counts as 1).
    bool isLarge() const;

    bool operator==(const WiredBreakdown&) const = default;
};

// One census.
struct ProcessCensusReport {
    enum class Level { normal, high, veryHigh };

    // The band of process counts shown as normal; no decision uses it.
    static constexpr int64_t normalRangeLower = 600;
    static constexpr int64_t normalRangeUpper = 1000;
    static constexpr std::pair<int64_t, int64_t> normalRange{normalRangeLower, normalRangeUpper};
    static constexpr int64_t highThreshold = 1500;
    static constexpr int64_t veryHighThreshold = 3000;

    Date measuredAt;
    int64_t processCount = 0;
    std::optional<int64_t> threadCount;
    std::optional<double> processGrowthPerMinute;
    std::vector<CloneCluster> clusters;  // self-spawning first, then by copy count
    std::optional<WiredBreakdown> wired;
    double durationSeconds = 0;

    Level level() const;
    bool needsAttention() const;

    // A canned census that stands in for live data in previews; defined beside the attention item.
    static ProcessCensusReport sample(Date now);

    bool operator==(const ProcessCensusReport&) const = default;
};

std::string_view rawValue(ProcessCensusReport::Level level);
template <>
std::optional<ProcessCensusReport::Level> fromRawValue<ProcessCensusReport::Level>(std::string_view text);

// What the next census compares with. Kept in memory by whoever takes successive censuses.
struct CensusHistory {
    Date at;
    int64_t processCount = 0;
    // Every signature group of that census (not only clusters) with its number of processes.
    std::map<std::string, int64_t> clusterCounts;

    CensusHistory() = default;
    CensusHistory(Date at, int64_t processCount, std::map<std::string, int64_t> clusterCounts)
        : at(at), processCount(processCount), clusterCounts(std::move(clusterCounts)) {}
    CensusHistory(const ProcessCensusReport& report, std::map<std::string, int64_t> allCounts)
        : at(report.measuredAt), processCount(report.processCount), clusterCounts(std::move(allCounts)) {}

    bool operator==(const CensusHistory&) const = default;
};

// One process row of a census.
struct CensusProcess {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    std::string path;  // the executable path, or the short command name when the path cannot be read
    std::optional<uint64_t> startTime;  // microseconds since 1970

    CensusProcess() = default;
    CensusProcess(int32_t pid, int32_t ppid, uint32_t uid, std::string path, std::optional<uint64_t> startTime)
        : pid(pid), ppid(ppid), uid(uid), path(std::move(path)), startTime(startTime) {}

    bool operator==(const CensusProcess&) const = default;
};

// The clone detector's limits.
struct CloneThresholds {
    int64_t minCopies = 40;
    int64_t minCopiesInApp = 200;
    int64_t chainDepth = 8;
    int64_t growingMinCopies = 20;
    double growingPerMinute = 30.0;

    bool operator==(const CloneThresholds&) const = default;
};

// A start time in microseconds since 1970 as a date.
inline Date dateFromMicroseconds(uint64_t microseconds) {
    return Date(static_cast<double>(microseconds) / 1'000'000.0);
}

// ---- JSON forms: keys in field order, absent optionals left out, enumerations by raw text -------------

json::OrderedJson toJSON(const ChainMember& member);
json::OrderedJson toJSON(const ChainRoot& root, json::DateEncoding dates);
json::OrderedJson toJSON(const CloneCluster& cluster, json::DateEncoding dates);
json::OrderedJson toJSON(const WiredSource& source, json::DateEncoding dates);
json::OrderedJson toJSON(const WiredBreakdown& breakdown, json::DateEncoding dates);
// Throws json::EncodeError for a non-finite number.
json::OrderedJson toJSON(const ProcessCensusReport& report, json::DateEncoding dates);

// Strict readers: a missing required key, a wrong type or an unknown case throws json::DecodeError;
// unknown keys are ignored.
ChainMember chainMemberFromJSON(const json::Json& object);
ChainRoot chainRootFromJSON(const json::Json& object, json::DateEncoding dates);
CloneCluster cloneClusterFromJSON(const json::Json& object, json::DateEncoding dates);
WiredSource wiredSourceFromJSON(const json::Json& object, json::DateEncoding dates);
WiredBreakdown wiredBreakdownFromJSON(const json::Json& object, json::DateEncoding dates);
ProcessCensusReport processCensusReportFromJSON(const json::Json& object, json::DateEncoding dates);

// ---- Taking a census --------------------------------------------------------------------------------

// One census of every process on the machine. Every operation is synchronous and may block (the wired
// probe may ask the local model server), so callers keep them off the main thread. Nothing is kept between calls: the caller holds the returned history.
struct ProcessCensus {
    // The time-out the command line gives the thread-count tool.
    static constexpr double threadCountTimeout = 5.0;

    // The most cluster members one census pins; the rest are pinned when they are signalled. Every pin is an
    // open descriptor, and the main loop's readiness checks want descriptors kept few and low.
    static constexpr size_t maxPinnedMembers = 256;

    // A source of the system-wide thread count, called at most once per capture.
    using ThreadSource = std::function<std::optional<int64_t>()>;

    // Every live process that is not a zombie, in the order of the system's process list.
    static std::vector<CensusProcess> allProcesses();

    // The number of processes the system lists, kernel threads left out but zombies counted (unlike
    // `allProcesses`), at about the cost of the listing alone; 0 when the listing fails.
    static int64_t processCount();

    // The system-wide thread count, measured with the process-status tool at `tool` (one output line per
    // thread); absent when the tool cannot be started, runs past `timeout`, exits non-zero or prints nothing.
    static std::optional<int64_t> threadCount(const std::string& tool, double timeout);

    // The thread count as the command line and the shell take it: the platform's own count of threads, which
    // starts no process.
    static ThreadSource defaultThreads();

    // The clone detector's owner function for one capture: the name of the app whose own process it is,
    // else of the app the process's responsible process or path places it in. When two apps report one
    // identifier the first listed wins. Without arguments it takes the running regular apps.
    static std::function<std::optional<std::string>(const CensusProcess&)> ownerLookup(std::vector<AppRef> apps);
    static std::function<std::optional<std::string>(const CensusProcess&)> ownerLookup();

    // One census. `memory` is needed only for the wired breakdown (`withWired`); `threads` is called once,
    // and only when `withThreads` is set. Never throws.
    static std::pair<ProcessCensusReport, CensusHistory> capture(const std::optional<CensusHistory>& previous,
                                                                  const std::optional<MemorySnapshot>& memory,
                                                                  bool withThreads, bool withWired,
                                                                  const ThreadSource& threads);

    // Process growth per minute against the previous census: absent without one or when the two are less
    // than 5 seconds apart (a history from the future included).
    static std::optional<double> processGrowth(const std::optional<CensusHistory>& previous, Date now,
                                               int64_t processCount);

    // The report as the command line prints it: ISO 8601 dates, keys sorted at every level, pretty unless
    // `pretty` is false, with no trailing line feed. Throws json::EncodeError when it cannot be encoded.
    static std::string encode(const ProcessCensusReport& report, bool pretty);
};

}  // namespace vornell
