/*
 * Turns successive readings of the cumulative swap-in counter into a rate and a heavy period,
 * decides when that period warrants an alert, and names the app or process to blame. ThrashTracker
 * keeps the state that each update call leaves, and heavyFor and shouldAlert read that state.
 * capture samples the user's processes and footprints and hands them to pickCulprit. For a process
 * culprit it then adds the start time, and for an app culprit a block reason. The alert and
 * culprit records round-trip through JSON, using the kind texts in kindNames.
 */
#include "VornellCore/ThrashWatch.hpp"

#include <limits>
#include <set>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/ManualActions.hpp"
#include "VornellCore/ProcessStop.hpp"
#include "VornellCore/Snapshot.hpp"
#include "VornellCore/SwapBreakdown.hpp"
#include "VornellCore/SwapProbe.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

// Shared by rawValue and fromRawValue, so both directions use the same texts; a kind without a row
// writes "" and cannot be read back.
constexpr std::pair<ThrashCulprit::Kind, std::string_view> kindNames[] = {
    {ThrashCulprit::Kind::app, "app"},
    {ThrashCulprit::Kind::process, "process"},
};

// The prefixes end in a slash, so "/System/Library/x" matches but "/Systemx/y" does not.
bool isSystemSoftware(std::string_view path) {
    for (const std::string_view prefix : ThrashPolicy::systemPrefixes) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

// These apps still collect the footprints of their processes in the totals, so those processes are
// never blamed on their own; the apps just can never win.
bool neverBlamed(const std::string& bundleID) {
    return bundleID == VornellInfo::mainBundleID || bundleID == "com.apple.finder";
}

Decision::Reason readReason(const json::Json& value) {
    return json::readEnum<Decision::Reason>(value,
                                            [](const std::string& t) { return fromRawValue<Decision::Reason>(t); });
}

}  // namespace

// ---- Tracker -------------------------------------------------------------------------------------------

void ThrashTracker::update(uint64_t swapins, uint64_t pageSize, Date now, const ThrashThresholds& t) {
    // The first reading only records the counter and time; rate and heavySince stay as they were.
    if (lastSwapins && lastAt) {
        const double gap = now - *lastAt;
        // A reading dated before the last one (a wall-clock step back) or a counter that went back (a reset)
        // says nothing about the rate: the measurement starts again from this reading.
        const bool measurable = gap >= 3 && gap <= 4 * t.sampleInterval && swapins >= *lastSwapins;
        if (measurable) {
            uint64_t bytes = 0;
            // A page delta times the page size that overflows saturates instead of wrapping into a
            // small, harmless-looking rate.
            if (__builtin_mul_overflow(swapins - *lastSwapins, pageSize, &bytes)) {
                bytes = std::numeric_limits<uint64_t>::max();
            }
            // For example, 1000 pages of 16384 bytes over 30 s gives 16,384,000 / 30 × 60 =
            // 32,768,000 bytes per minute, under the standard 209,715,200.
            rate = static_cast<double>(bytes) / gap * 60;
            if (*rate >= t.heavyBytesPerMinute) {
                // The heavy period is dated from the previous reading, so it includes the interval
                // in which the heavy rate was measured.
                if (!heavySince) heavySince = lastAt;
            } else if (*rate < t.heavyBytesPerMinute / 2) {
                // Hysteresis: with the standard threshold the period ends only below 104,857,600
                // bytes per minute. A rate between half and the full threshold keeps whatever
                // state there was.
                heavySince.reset();
            }
        } else {
            // An unmeasurable gap forgets both, so a later heavy period starts afresh rather than
            // spanning the gap.
            rate.reset();
            heavySince.reset();
        }
    }
    lastSwapins = swapins;
    lastAt = now;
}

double ThrashTracker::heavyFor(Date now) const { return heavySince ? now - *heavySince : 0; }

bool ThrashTracker::shouldAlert(Date now, std::optional<Date> lastAlertAt, const ThrashThresholds& t) const {
    // Written as a negation so that a NaN duration also returns false. With the standard figures,
    // 120 s of heavy swapping is needed, then 1800 s between alerts.
    if (!(heavyFor(now) >= t.sustained)) return false;
    return !lastAlertAt || now - *lastAlertAt >= t.cooldown;
}

// ---- Records --------------------------------------------------------------------------------------------

std::string_view rawValue(ThrashCulprit::Kind kind) {
    for (const auto& [k, name] : kindNames) {
        if (k == kind) return name;
    }
    return "";
}

template <>
std::optional<ThrashCulprit::Kind> fromRawValue<ThrashCulprit::Kind>(std::string_view text) {
    for (const auto& [k, name] : kindNames) {
        if (name == text) return k;
    }
    return std::nullopt;
}

std::string ThrashCulprit::displayName() const { return detail ? name + " (" + *detail + ")" : name; }

// Absent optionals are left out, matching the json::optional reads in fromJSON, so a record
// survives a round trip.
json::OrderedJson toJSON(const ThrashCulprit& c) {
    json::OrderedJson object = json::OrderedJson::object();
    object["kind"] = rawValue(c.kind);
    object["pid"] = c.pid;
    object["name"] = c.name;
    if (c.detail) object["detail"] = *c.detail;
    if (c.bundleID) object["bundleID"] = *c.bundleID;
    if (c.bundlePath) object["bundlePath"] = *c.bundlePath;
    object["path"] = c.path;
    object["footprintBytes"] = c.footprintBytes;
    if (c.startTime) object["startTime"] = *c.startTime;
    if (c.blockedBy) object["blockedBy"] = rawValue(*c.blockedBy);
    object["canStop"] = c.canStop;
    return object;
}

ThrashCulprit ThrashCulprit::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    ThrashCulprit c;
    c.kind = json::readEnum<Kind>(json::member(object, "kind"), [](const std::string& t) { return fromRawValue<Kind>(t); });
    c.pid = json::require<int32_t>(object, "pid");
    c.name = json::require<std::string>(object, "name");
    c.detail = json::optional<std::string>(object, "detail");
    c.bundleID = json::optional<std::string>(object, "bundleID");
    c.bundlePath = json::optional<std::string>(object, "bundlePath");
    c.path = json::require<std::string>(object, "path");
    c.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    c.startTime = json::optional<uint64_t>(object, "startTime");
    // blockedBy is decoded only when the key is present; an unknown reason text fails the whole
    // record.
    if (const json::Json* reason = json::optionalMember(object, "blockedBy")) c.blockedBy = readReason(*reason);
    c.canStop = json::require<bool>(object, "canStop");
    return c;
}

json::OrderedJson toJSON(const ThrashAlert& alert) {
    json::OrderedJson object = json::OrderedJson::object();
    object["rateBytesPerMinute"] = json::writeDouble(alert.rateBytesPerMinute);
    object["minutes"] = json::writeDouble(alert.minutes);
    object["swapUsedBytes"] = alert.swapUsedBytes;
    object["culprit"] = toJSON(alert.culprit);
    return object;
}

ThrashAlert ThrashAlert::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    ThrashAlert alert;
    alert.rateBytesPerMinute = json::require<double>(object, "rateBytesPerMinute");
    alert.minutes = json::require<double>(object, "minutes");
    alert.swapUsedBytes = json::require<uint64_t>(object, "swapUsedBytes");
    alert.culprit = ThrashCulprit::fromJSON(json::member(object, "culprit"));
    return alert;
}

// ---- Culprit ------------------------------------------------------------------------------------------

std::optional<ThrashCulprit> ThrashPolicy::pickCulprit(const std::vector<AppRef>& apps,
                                                       const std::vector<ProcEntry>& processes,
                                                       const std::unordered_map<int32_t, uint64_t>& footprints,
                                                       const Arguments& args, int32_t selfPid,
                                                       const ThrashThresholds& t) {
    // Every process an app owns adds to that app's total, with a saturating sum, so several
    // helpers can outweigh one standalone process.
    std::unordered_map<int32_t, uint64_t> totals;  // by the owning app's pid
    const ProcEntry* bestProcess = nullptr;
    uint64_t bestProcessBytes = 0;
    for (const ProcEntry& process : processes) {
        // Processes with no footprint sample cannot be compared and are skipped, as is this
        // process itself.
        if (process.pid == selfPid) continue;
        const auto footprint = footprints.find(process.pid);
        if (footprint == footprints.end()) continue;
        if (const std::optional<AppRef> owner = SwapBreakdownBuilder::owner(process, apps)) {
            uint64_t& total = totals[owner->pid];
            total = total > std::numeric_limits<uint64_t>::max() - footprint->second
                        ? std::numeric_limits<uint64_t>::max()
                        : total + footprint->second;
        } else if (!isSystemSoftware(process.path)) {
            // The strict comparison keeps the first process seen on a tie; the app loop below does
            // the same.
            if (!bestProcess || footprint->second > bestProcessBytes) {
                bestProcess = &process;
                bestProcessBytes = footprint->second;
            }
        }
    }

    const AppRef* bestApp = nullptr;
    uint64_t bestAppBytes = 0;
    for (const AppRef& app : apps) {
        if (neverBlamed(app.bundleID)) continue;
        const auto total = totals.find(app.pid);
        if (total == totals.end()) continue;
        if (!bestApp || total->second > bestAppBytes) {
            bestApp = &app;
            bestAppBytes = total->second;
        }
    }

    // A process wins only when strictly larger than the best app, so a tie goes to the app. Only
    // the winner is checked against the minimum.
    if (bestProcess && (!bestApp || bestAppBytes < bestProcessBytes)) {
        if (bestProcessBytes < t.minCulpritBytes) return std::nullopt;
        // The only call of args, made once for the chosen process.
        const auto [role, detail] = SwapBreakdownBuilder::role(bestProcess->path, args(bestProcess->pid));
        const bool script = role == SwapProcessRole::script;
        ThrashCulprit culprit;
        culprit.kind = ThrashCulprit::Kind::process;
        culprit.pid = bestProcess->pid;
        culprit.name = SwapBreakdownBuilder::standaloneName(bestProcess->path);
        if (script) culprit.detail = detail;
        culprit.path = bestProcess->path;
        culprit.footprintBytes = bestProcessBytes;
        // The programs that hold the session together are named, but never offered for stopping.
        culprit.canStop = (script || bestProcess->path.find(".app/") == std::string::npos) &&
                          ProcessStop::mayStop(bestProcess->path);
        return culprit;
    }
    // A 2 GiB app total passes the standard 1 GiB minimum; a 900 MiB total returns none.
    if (!bestApp || bestAppBytes < t.minCulpritBytes) return std::nullopt;
    ThrashCulprit culprit;
    culprit.kind = ThrashCulprit::Kind::app;
    culprit.pid = bestApp->pid;
    culprit.name = bestApp->name;
    culprit.bundleID = bestApp->bundleID;
    culprit.bundlePath = bestApp->bundlePath;
    culprit.path = bestApp->bundlePath;
    culprit.footprintBytes = bestAppBytes;
    // An app culprit is never offered for stopping here; capture records why an action on it may
    // be blocked.
    culprit.canStop = false;
    return culprit;
}

std::optional<ThrashAlert> ThrashPolicy::capture(double rate, double heavyFor,
                                                 const std::optional<MemorySnapshot>& memory,
                                                 const std::filesystem::path& storeURL, const ThrashThresholds& t) {
    // Only footprints are sampled, and processes whose footprint could not be read drop out in
    // pickCulprit.
    const UserProcessScan scan = ProcessTable::scanUserProcesses(ProcessTable::currentUid(), {.footprint = true});
    std::unordered_map<int32_t, uint64_t> footprints;
    footprints.reserve(scan.samples().size());
    for (const ProcessSample& sample : scan.samples()) {
        if (sample.footprintBytes) footprints.emplace(sample.entry.pid, *sample.footprintBytes);
    }
    const std::vector<AppRef> apps = AppMemory::runningApps();
    const int32_t selfPid = Platform::get<ProcessSource>().currentPid();

    std::optional<ThrashCulprit> culprit =
        pickCulprit(apps, scan.entries(), footprints, [](int32_t pid) { return SwapProbe::arguments(pid); }, selfPid, t);
    if (!culprit) return std::nullopt;

    if (culprit->kind == ThrashCulprit::Kind::process) {
        // The start time is stored next to the pid in the alert.
        culprit->startTime = ProcessStop::startTime(culprit->pid);
    } else {
        // The snapshot is limited to the culprit's pid. If no entry matches, blockedBy stays
        // absent.
        const LiveSnapshot snapshot = SnapshotBuilder::capture(Clock::now(), storeURL, std::set<int32_t>{culprit->pid});
        for (const Report::AppEntry& entry : snapshot.apps) {
            if (entry.pid == culprit->pid) {
                culprit->blockedBy = LeakActions::block(entry, snapshot.accessibilityTrusted);
                break;
            }
        }
    }

    ThrashAlert alert;
    alert.rateBytesPerMinute = rate;
    // For example, 150 s of heavy swapping is stored as 2.5 minutes.
    alert.minutes = heavyFor / 60;
    // Without a memory snapshot the swap in use is reported as 0.
    alert.swapUsedBytes = memory ? memory->swapUsedBytes : 0;
    alert.culprit = std::move(*culprit);
    return alert;
}

}  // namespace vornell
