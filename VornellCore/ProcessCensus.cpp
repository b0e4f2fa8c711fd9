// The census values (derived members, JSON forms) and the capture of one census.
#include "VornellCore/ProcessCensus.hpp"

#include <algorithm>
#include <unordered_map>

#include "Platform/Clock.hpp"
#include "Platform/PlatformProfile.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/CloneDetector.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/Report.hpp"
#include "VornellCore/Subprocess.hpp"
#include "VornellCore/SwapBreakdown.hpp"
#include "VornellCore/SwapProbe.hpp"
#include "VornellCore/WiredProbe.hpp"

namespace vornell {
namespace {

using json::DateEncoding;
using json::Json;
using json::OrderedJson;

// Linear search over a small case table; text not in the table gives absent.
template <class E, size_t N>
std::optional<E> caseOf(std::string_view text, const std::pair<E, std::string_view> (&cases)[N]) {
    for (const auto& [value, name] : cases) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// Each table serves both directions, so a new enum case must be added here, or `rawValue` returns
// empty text for it and reading its text fails.
constexpr std::pair<CloneCluster::Reason, std::string_view> reasonCases[] = {
    {CloneCluster::Reason::selfSpawning, "selfSpawning"},
    {CloneCluster::Reason::growing, "growing"},
    {CloneCluster::Reason::manyCopies, "manyCopies"},
};
constexpr std::pair<WiredSource::Kind, std::string_view> kindCases[] = {
    {WiredSource::Kind::ollamaModel, "ollamaModel"},
    {WiredSource::Kind::modelRunner, "modelRunner"},
};
constexpr std::pair<ProcessCensusReport::Level, std::string_view> levelCases[] = {
    {ProcessCensusReport::Level::normal, "normal"},
    {ProcessCensusReport::Level::high, "high"},
    {ProcessCensusReport::Level::veryHigh, "veryHigh"},
};

// A value missing from the table yields an empty view, which would be written as an empty string.
template <class E, size_t N>
std::string_view nameOf(E value, const std::pair<E, std::string_view> (&cases)[N]) {
    for (const auto& [candidate, name] : cases) {
        if (candidate == value) return name;
    }
    return {};
}

// The key is left out entirely when the date is absent, which the reader's optional date lookup
// expects.
void setOptionalDate(OrderedJson& object, const char* key, const std::optional<Date>& date, DateEncoding dates) {
    if (date) object[key] = json::writeDate(*date, dates);
}

void setOptionalDouble(OrderedJson& object, const char* key, const std::optional<double>& value) {
    if (value) object[key] = json::writeDouble(*value);
}

}  // namespace

// ---- Enumerations -----------------------------------------------------------------------------------

std::string_view rawValue(CloneCluster::Reason reason) { return nameOf(reason, reasonCases); }
template <>
std::optional<CloneCluster::Reason> fromRawValue<CloneCluster::Reason>(std::string_view text) {
    return caseOf(text, reasonCases);
}

std::string_view rawValue(WiredSource::Kind kind) { return nameOf(kind, kindCases); }
template <>
std::optional<WiredSource::Kind> fromRawValue<WiredSource::Kind>(std::string_view text) {
    return caseOf(text, kindCases);
}

std::string_view rawValue(ProcessCensusReport::Level level) { return nameOf(level, levelCases); }
template <>
std::optional<ProcessCensusReport::Level> fromRawValue<ProcessCensusReport::Level>(std::string_view text) {
    return caseOf(text, levelCases);
}

// ---- Derived members --------------------------------------------------------------------------------

std::string WiredSource::id() const {
    // For example, kind `ollamaModel` with name "m" gives "ollamaModel:m".
    std::string result(rawValue(kind));
    result += ':';
    result += name;
    return result;
}

uint64_t WiredBreakdown::explainedBytes() const {
    uint64_t total = 0;
    for (const WiredSource& source : sources) {
        // The GPU figure is preferred when known: sources of {4 GiB, GPU 6 GiB} and {2 GiB, no GPU
        // figure} explain 8 GiB.
        const uint64_t part = source.gpuBytes.value_or(source.bytes);
        // The figures come from outside (a server's reply); a sum past 64 bits stops at the top.
        total = total + part < total ? UINT64_MAX : total + part;
    }
    return total;
}

bool WiredBreakdown::isLarge() const {
    // A zero physical size is taken as one byte, so the share test compares against a non-zero
    // base instead of nothing.
    const double physical = physicalBytes == 0 ? 1.0 : static_cast<double>(physicalBytes);
    // Both tests must hold: the absolute wired size and its share of physical memory.
    return wiredBytes >= largeWiredBytes && static_cast<double>(wiredBytes) >= largeShareOfPhysical * physical;
}

ProcessCensusReport::Level ProcessCensusReport::level() const {
    // The higher threshold is checked first, so a count that meets both is reported as `veryHigh`.
    if (processCount >= veryHighThreshold) return Level::veryHigh;
    if (processCount >= highThreshold) return Level::high;
    return Level::normal;
}

bool ProcessCensusReport::needsAttention() const {
    // Any clone cluster, a process count above normal, or a large wired breakdown each suffice on
    // its own.
    if (!clusters.empty()) return true;
    if (level() != Level::normal) return true;
    return wired.has_value() && wired->isLarge();
}

// ---- Writing ----------------------------------------------------------------------------------------

OrderedJson toJSON(const ChainMember& member) {
    OrderedJson object = OrderedJson::object();
    object["pid"] = member.pid;
    json::setOptional(object, "startTime", member.startTime);
    return object;
}

OrderedJson toJSON(const ChainRoot& root, DateEncoding dates) {
    OrderedJson object = OrderedJson::object();
    object["pid"] = root.pid;
    object["parentPid"] = root.parentPid;
    object["parentName"] = root.parentName;
    object["orphaned"] = root.orphaned;
    object["parentOrphaned"] = root.parentOrphaned;
    json::setOptional(object, "ownerApp", root.ownerApp);
    object["rootCount"] = root.rootCount;
    object["subtreeCount"] = root.subtreeCount;
    setOptionalDate(object, "startedAt", root.startedAt, dates);
    return object;
}

OrderedJson toJSON(const CloneCluster& cluster, DateEncoding dates) {
    OrderedJson object = OrderedJson::object();
    object["id"] = cluster.id;
    object["label"] = cluster.label;
    object["path"] = cluster.path;
    object["count"] = cluster.count;
    object["footprintBytes"] = cluster.footprintBytes;
    object["chainDepth"] = cluster.chainDepth;
    OrderedJson roots = OrderedJson::array();
    // Roots and members are written as arrays in the cluster's own order.
    for (const ChainRoot& root : cluster.roots) roots.push_back(toJSON(root, dates));
    object["roots"] = std::move(roots);
    object["rootCount"] = cluster.rootCount;
    object["inAppBundle"] = cluster.inAppBundle;
    // The reason is stored as its case-table text so that `cloneClusterFromJSON` can read it back.
    object["reason"] = std::string(rawValue(cluster.reason));
    setOptionalDouble(object, "growthPerMinute", cluster.growthPerMinute);
    setOptionalDate(object, "oldestStart", cluster.oldestStart, dates);
    OrderedJson members = OrderedJson::array();
    for (const ChainMember& member : cluster.members) members.push_back(toJSON(member));
    object["members"] = std::move(members);
    object["ownedByUser"] = cluster.ownedByUser;
    return object;
}

OrderedJson toJSON(const WiredSource& source, DateEncoding dates) {
    OrderedJson object = OrderedJson::object();
    object["kind"] = std::string(rawValue(source.kind));
    object["name"] = source.name;
    object["runtime"] = source.runtime;
    object["bytes"] = source.bytes;
    json::setOptional(object, "gpuBytes", source.gpuBytes);
    json::setOptional(object, "pid", source.pid);
    setOptionalDate(object, "expiresAt", source.expiresAt, dates);
    return object;
}

OrderedJson toJSON(const WiredBreakdown& breakdown, DateEncoding dates) {
    OrderedJson object = OrderedJson::object();
    object["wiredBytes"] = breakdown.wiredBytes;
    object["physicalBytes"] = breakdown.physicalBytes;
    OrderedJson sources = OrderedJson::array();
    for (const WiredSource& source : breakdown.sources) sources.push_back(toJSON(source, dates));
    object["sources"] = std::move(sources);
    return object;
}

OrderedJson toJSON(const ProcessCensusReport& report, DateEncoding dates) {
    OrderedJson object = OrderedJson::object();
    object["measuredAt"] = json::writeDate(report.measuredAt, dates);
    object["processCount"] = report.processCount;
    json::setOptional(object, "threadCount", report.threadCount);
    setOptionalDouble(object, "processGrowthPerMinute", report.processGrowthPerMinute);
    OrderedJson clusters = OrderedJson::array();
    for (const CloneCluster& cluster : report.clusters) clusters.push_back(toJSON(cluster, dates));
    object["clusters"] = std::move(clusters);
    // Left out when no wired breakdown was taken.
    if (report.wired) object["wired"] = toJSON(*report.wired, dates);
    object["durationSeconds"] = json::writeDouble(report.durationSeconds);
    return object;
}

// ---- Reading ----------------------------------------------------------------------------------------

ChainMember chainMemberFromJSON(const Json& value) {
    // Each reader mirrors its writer key for key: `require` fails on a missing or mistyped key,
    // while the `optional` reads accept absence for keys the writer leaves out.
    const Json& object = json::object(value);
    ChainMember member;
    member.pid = json::require<int32_t>(object, "pid");
    member.startTime = json::optional<uint64_t>(object, "startTime");
    return member;
}

ChainRoot chainRootFromJSON(const Json& value, DateEncoding dates) {
    const Json& object = json::object(value);
    ChainRoot root;
    root.pid = json::require<int32_t>(object, "pid");
    root.parentPid = json::require<int32_t>(object, "parentPid");
    root.parentName = json::require<std::string>(object, "parentName");
    root.orphaned = json::require<bool>(object, "orphaned");
    root.parentOrphaned = json::require<bool>(object, "parentOrphaned");
    root.ownerApp = json::optional<std::string>(object, "ownerApp");
    root.rootCount = json::require<int64_t>(object, "rootCount");
    root.subtreeCount = json::require<int64_t>(object, "subtreeCount");
    root.startedAt = json::optionalDate(object, "startedAt", dates);
    return root;
}

CloneCluster cloneClusterFromJSON(const Json& value, DateEncoding dates) {
    const Json& object = json::object(value);
    CloneCluster cluster;
    cluster.id = json::require<std::string>(object, "id");
    cluster.label = json::require<std::string>(object, "label");
    cluster.path = json::require<std::string>(object, "path");
    cluster.count = json::require<int64_t>(object, "count");
    cluster.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    cluster.chainDepth = json::require<int64_t>(object, "chainDepth");
    // The lambda carries the date encoding into each nested root.
    cluster.roots = json::readArray<ChainRoot>(json::member(object, "roots"),
                                               [&](const Json& item) { return chainRootFromJSON(item, dates); });
    cluster.rootCount = json::require<int64_t>(object, "rootCount");
    cluster.inAppBundle = json::require<bool>(object, "inAppBundle");
    // An unknown reason text is rejected by `readEnum`, not mapped to a default.
    cluster.reason = json::readEnum<CloneCluster::Reason>(json::member(object, "reason"),
                                                          fromRawValue<CloneCluster::Reason>);
    cluster.growthPerMinute = json::optional<double>(object, "growthPerMinute");
    cluster.oldestStart = json::optionalDate(object, "oldestStart", dates);
    cluster.members = json::readArray<ChainMember>(json::member(object, "members"), chainMemberFromJSON);
    cluster.ownedByUser = json::require<bool>(object, "ownedByUser");
    return cluster;
}

WiredSource wiredSourceFromJSON(const Json& value, DateEncoding dates) {
    const Json& object = json::object(value);
    WiredSource source;
    source.kind = json::readEnum<WiredSource::Kind>(json::member(object, "kind"), fromRawValue<WiredSource::Kind>);
    source.name = json::require<std::string>(object, "name");
    source.runtime = json::require<std::string>(object, "runtime");
    source.bytes = json::require<uint64_t>(object, "bytes");
    source.gpuBytes = json::optional<uint64_t>(object, "gpuBytes");
    source.pid = json::optional<int32_t>(object, "pid");
    source.expiresAt = json::optionalDate(object, "expiresAt", dates);
    return source;
}

WiredBreakdown wiredBreakdownFromJSON(const Json& value, DateEncoding dates) {
    const Json& object = json::object(value);
    WiredBreakdown breakdown;
    breakdown.wiredBytes = json::require<uint64_t>(object, "wiredBytes");
    breakdown.physicalBytes = json::require<uint64_t>(object, "physicalBytes");
    breakdown.sources = json::readArray<WiredSource>(
        json::member(object, "sources"), [&](const Json& item) { return wiredSourceFromJSON(item, dates); });
    return breakdown;
}

ProcessCensusReport processCensusReportFromJSON(const Json& value, DateEncoding dates) {
    const Json& object = json::object(value);
    ProcessCensusReport report;
    report.measuredAt = json::requireDate(object, "measuredAt", dates);
    report.processCount = json::require<int64_t>(object, "processCount");
    report.threadCount = json::optional<int64_t>(object, "threadCount");
    report.processGrowthPerMinute = json::optional<double>(object, "processGrowthPerMinute");
    report.clusters = json::readArray<CloneCluster>(
        json::member(object, "clusters"), [&](const Json& item) { return cloneClusterFromJSON(item, dates); });
    // `wired` stays absent unless the key is present; a present value must be a complete
    // breakdown.
    if (const Json* wired = json::optionalMember(object, "wired")) report.wired = wiredBreakdownFromJSON(*wired, dates);
    report.durationSeconds = json::require<double>(object, "durationSeconds");
    return report;
}

// ---- Taking a census --------------------------------------------------------------------------------

std::optional<double> ProcessCensus::processGrowth(const std::optional<CensusHistory>& previous, Date now,
                                                   int64_t processCount) {
    // Without a previous census there is nothing to compare against.
    if (!previous) return std::nullopt;
    const double minutes = (now - previous->at) / 60.0;
    // At least five seconds (1/12 minute) must separate the two censuses; the negated form also
    // refuses NaN and a `now` earlier than the previous time.
    if (!(minutes >= 1.0 / 12.0)) return std::nullopt;
    // For example, 400 processes two minutes ago and 460 now give 30 per minute; a falling count
    // gives a negative rate.
    return static_cast<double>(processCount - previous->processCount) / minutes;
}

namespace {

// One pass over the process table: every live process that is not a zombie as a census row, with the
// record it came from (by the row's index), so later questions about a row need no second pass.
struct CensusPass {
    // `records` and `processes` are parallel: row i of `processes` came from `records[i]`.
    std::vector<ProcessRecord> records;
    std::vector<CensusProcess> processes;
    std::unordered_map<int32_t, size_t> byPid;  // the first row of an identifier wins

    explicit CensusPass(const ProcessFields& fields) {
        // The scan reads only the fields asked for; `capture` reads start times afterwards for
        // selected rows.
        records = Platform::get<ProcessSource>().scan(fields, std::nullopt);
        // Non-positive identifiers and zombies are removed before indexing, so the two vectors and
        // `byPid` stay aligned.
        std::erase_if(records, [](const ProcessRecord& record) { return record.bsd.pid <= 0 || record.bsd.zombie(); });
        processes.reserve(records.size());
        byPid.reserve(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            ProcessRecord& record = records[i];
            // The path is moved into the row, falling back to the short command name; afterwards
            // the path should be read from the row, not from the record.
            std::string path = record.path ? std::move(*record.path) : record.bsd.comm;
            processes.emplace_back(record.bsd.pid, record.bsd.ppid, record.bsd.uid, std::move(path),
                                   record.bsd.startMicros);
            byPid.emplace(record.bsd.pid, i);
        }
    }

    // The pointer is into `records` and stays valid only while the pass lives and `records` is not
    // resized.
    ProcessRecord* record(int32_t pid) {
        const auto found = byPid.find(pid);
        return found == byPid.end() ? nullptr : &records[found->second];
    }
    const ProcessRecord* record(int32_t pid) const {
        const auto found = byPid.find(pid);
        return found == byPid.end() ? nullptr : &records[found->second];
    }
};

}  // namespace

std::vector<CensusProcess> ProcessCensus::allProcesses() {
    // One pass that reads each process's record and path once.
    return CensusPass({.path = true}).processes;
}

// A negative count from the source is clamped to zero.
int64_t ProcessCensus::processCount() {
    return std::max<int64_t>(0, Platform::get<ProcessSource>().processCount());
}

std::optional<int64_t> ProcessCensus::threadCount(const std::string& tool, double timeout) {
    const std::vector<std::string> arguments = Platform::get<PlatformProfile>().processStatusArguments();
    // The tool is run with the argument list that the platform profile supplies.
    const std::optional<Subprocess::Result> result = Subprocess::run(tool, arguments, timeout, true);
    if (!result || result->status != 0) return std::nullopt;
    // One line per thread.
    const auto lines = static_cast<int64_t>(std::count(result->output.begin(), result->output.end(), '\n'));
    // Output with no newline at all is treated as a failed count, not as zero threads.
    if (lines < 1) return std::nullopt;
    return lines;
}

ProcessCensus::ThreadSource ProcessCensus::defaultThreads() {
    // The returned function asks the profile only when it is called, not when it is made.
    return [] { return Platform::get<PlatformProfile>().threadCount(); };
}

CloneDetector::OwnerLookup ProcessCensus::ownerLookup(std::vector<AppRef> apps) {
    struct Table {
        std::vector<AppRef> apps;
        std::unordered_map<int32_t, size_t> byPid;
    };
    // The table is shared by the returned function, so copies of the lookup stay cheap and the
    // table outlives this call.
    auto table = std::make_shared<Table>();
    table->apps = std::move(apps);
    for (size_t i = 0; i < table->apps.size(); ++i) table->byPid.emplace(table->apps[i].pid, i);  // first one wins
    return [table](const CensusProcess& process) -> std::optional<std::string> {
        // A process that is itself a running app is named directly.
        if (const auto own = table->byPid.find(process.pid); own != table->byPid.end()) {
            return table->apps[own->second].name;
        }
        ProcEntry entry;
        entry.pid = process.pid;
        entry.ppid = process.ppid;
        entry.uid = process.uid;
        entry.path = process.path;
        // The responsible process is queried anew on each call, then ownership is decided by the
        // same rule the swap breakdown uses.
        entry.responsiblePid = ProcessTable::responsiblePid(process.pid);
        if (const std::optional<AppRef> app = SwapBreakdownBuilder::owner(entry, table->apps)) return app->name;
        return std::nullopt;
    };
}

// Uses the apps running at the moment the lookup is built; later launches are not seen by it.
CloneDetector::OwnerLookup ProcessCensus::ownerLookup() { return ownerLookup(AppMemory::runningApps()); }

std::pair<ProcessCensusReport, CensusHistory> ProcessCensus::capture(const std::optional<CensusHistory>& previous,
                                                                      const std::optional<MemorySnapshot>& memory,
                                                                      bool withThreads, bool withWired,
                                                                      const ThreadSource& threads) {
    // The duration is measured on the monotonic clock, so a clock step cannot make it negative.
    const double started = Clock::monotonicSeconds();
    // The same source performs the scan, the completion of each selected row and the argument
    // reads.
    ProcessSource& source = Platform::get<ProcessSource>();
    // One pass gives the rows and the footprints (from the file the owner is read from anyway). Only the rows
    // of path groups large enough to matter need their start times: those are read afterwards, each after
    // pinning the process when it is the user's, so the start time and the pin belong to one process and a
    // later signal can reach only the process listed. Arguments are read for the same rows only, from what
    // the pass saw of them.
    CensusPass pass({.path = true, .footprint = true, .startTime = false});
    const uint32_t myUID = ProcessTable::currentUid();
    const CloneThresholds thresholds;
    // A path group with fewer rows than the smallest of the three thresholds is skipped, so only
    // those groups pay for start times and pins.
    const int64_t smallest = std::min({thresholds.minCopies, thresholds.growingMinCopies, thresholds.chainDepth});
    {
        // The keys view the rows' path strings, which stay put because `pass.processes` is not
        // resized in this block.
        std::unordered_map<std::string_view, int64_t> pathCounts;
        for (const CensusProcess& process : pass.processes) ++pathCounts[process.path];
        size_t pins = 0;
        for (size_t i = 0; i < pass.processes.size(); ++i) {
            CensusProcess& row = pass.processes[i];
            if (pathCounts[row.path] < smallest) continue;
            ProcessRecord& record = pass.records[i];
            // Only the user's own processes are pinned, and at most `maxPinnedMembers` of them.
            const bool pin = record.bsd.uid == myUID && pins < maxPinnedMembers;
            // A row whose completion fails keeps no start time.
            if (!source.complete(record, pin)) continue;
            row.startTime = record.bsd.startMicros;
            // Only a completion that actually produced a handle uses up one of the pins.
            if (record.handle) ++pins;
        }
    }
    const std::vector<CensusProcess>& processes = pass.processes;
    // Both readers capture the pass by reference, so they are valid only during this call, which
    // is where `detect` uses them.
    const CloneDetector::ArgumentReader arguments = [&](int32_t pid) {
        const ProcessRecord* record = pass.record(pid);
        if (!record) return std::vector<std::string>{};
        return source.arguments(record->bsd).value_or(std::vector<std::string>{});
    };
    const CloneDetector::FootprintReader footprint = [&](int32_t pid) -> std::optional<uint64_t> {
        const ProcessRecord* record = pass.record(pid);
        return record ? record->footprintBytes : std::nullopt;
    };
    std::vector<AppRef> apps = AppMemory::runningApps();
    std::vector<std::string> bundlePaths;
    bundlePaths.reserve(apps.size());
    // Bundle paths are copied out before the apps are moved into the owner lookup.
    for (const AppRef& app : apps) bundlePaths.push_back(app.bundlePath);
    const CloneDetector::OwnerLookup owner = ownerLookup(std::move(apps));
    // Filled in by `detect` and handed on in the returned history.
    std::map<std::string, int64_t> counts;
    const Date now = Clock::now();

    ProcessCensusReport report;
    report.clusters = CloneDetector::detect(processes, arguments, footprint, owner, previous, now, myUID, thresholds,
                                            counts, bundlePaths);
    // The members a chain stop may signal keep the pins taken as they were listed.
    for (CloneCluster& cluster : report.clusters) {
        // Only clusters that may be stopped get handles; the rest keep none.
        if (!cluster.canStop()) continue;
        for (ChainMember& member : cluster.members) {
            // A member is given the handle pinned for its own record during the pass.
            if (const ProcessRecord* record = pass.record(member.pid)) member.handle = record->handle;
        }
    }
    report.measuredAt = now;
    report.processCount = static_cast<int64_t>(processes.size());
    report.processGrowthPerMinute = processGrowth(previous, now, report.processCount);
    if (withWired && memory) {
        // A wired breakdown needs both the request and a memory snapshot; otherwise it stays
        // absent.
        report.wired = WiredBreakdown{memory->wiredBytes, memory->physicalBytes, WiredProbe::sources(processes)};
    }
    // An empty thread source leaves the thread count absent, just as not asking does.
    if (withThreads && threads) report.threadCount = threads();
    // Clamped at zero as a last guard on the duration.
    report.durationSeconds = std::max(0.0, Clock::monotonicSeconds() - started);

    // The history is what the next call receives as `previous`, for growth and per-path counts.
    CensusHistory history(now, report.processCount, std::move(counts));
    return {std::move(report), std::move(history)};
}

std::string ProcessCensus::encode(const ProcessCensusReport& report, bool pretty) {
    const JSONEncoder encoder = ReportBuilder::encoder(pretty);
    // The keys are sorted before encoding, so the output order is the sorted order, not the field
    // order `toJSON` builds; dates use the encoder's own encoding.
    return encoder.encode(json::sorted(toJSON(report, encoder.dateEncoding)));
}

}  // namespace vornell
