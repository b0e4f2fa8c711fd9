/*
 * Keeps short in-memory series of each user process's cumulative CPU time, finds the processes
 * that kept a core busy over the threshold window, and reads and writes those findings as a JSON
 * list. `recordLive` scans the process table once, feeds the readings to `CPUHistory::record`, and
 * returns the table so that `detect` can match busy processes to their owning apps through
 * `AppMemory::assign`. `detect` only reads the history, and a series must span at least the window
 * before it can yield a finding. `RunawayAdvice` maps a finding to what the shell offers, and
 * `RunawayStore` keeps the list beside the activity store.
 */
#include "VornellCore/RunawayDetector.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Platform/ProcessSource.hpp"
#include "VornellCore/ChainStop.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Text.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

constexpr const char* finderBundleID = "com.apple.finder";

// B − A as a double, negative when the counter went down (possible only in a history built by hand),
// so an unsigned wrap can never pose as a huge rate.
double difference(uint64_t b, uint64_t a) {
    // The subtraction happens in unsigned arithmetic on the larger minus the smaller, so the
    // magnitude is exact before conversion. For example, b = 5 and a = 8 gives -3.
    return b >= a ? static_cast<double>(b - a) : -static_cast<double>(a - b);
}

// Trailing slashes are dropped first, so "/usr/bin/" gives "bin". "/" and "//" both give "/", a
// text with no slash is returned whole, and an empty text stays empty.
std::string lastPathComponent(const std::string& path) {
    std::string_view view = path;
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    const size_t slash = view.rfind('/');
    if (slash == std::string_view::npos || view.size() == 1) return std::string(view);
    return std::string(view.substr(slash + 1));
}

}  // namespace

// ---- CPU time ------------------------------------------------------------------------------------------

std::optional<uint64_t> ProcessCPU::totalNanos(int32_t pid) { return Platform::get<ProcessSource>().cpuNanos(pid); }

// The new map is built from `entries` alone, so any process missing from this reading loses its
// series. Old series are moved over instead of copied.
void CPUHistory::record(const std::vector<Entry>& entries, Date now) {
    std::map<int32_t, Proc> next;
    for (const Entry& entry : entries) {
        // A repeated identifier continues the series this recording already touched.
        auto found = next.find(entry.pid);
        if (found == next.end()) {
            auto old = procs.find(entry.pid);
            if (old != procs.end()) {
                // Erasing the old entry after the move means a pid repeated later in the same call
                // is found in `next`, so its reading extends this call's series.
                found = next.emplace(entry.pid, std::move(old->second)).first;
                procs.erase(old);
            }
        }
        // Example: the last sample holds 5e9 ns and the new reading is 2e9 ns, so the counter went
        // back. The series is replaced by one holding only the new sample, and no rate can be
        // taken until the next tick.
        const bool restart = found == next.end() || found->second.path != entry.path ||
                             (!found->second.samples.empty() &&
                              (entry.cpuNanos < found->second.samples.back().cpuNanos ||
                               now < found->second.samples.back().at));
        if (restart) {
            Proc fresh{entry.pid, entry.path, {}};
            // A series fills to its bound within `maxSamples` ticks: one block of that size at once spares the
            // copies of every regrowth and the unused half of the last doubled block.
            fresh.samples.reserve(maxSamples);
            fresh.samples.push_back(Sample{now, entry.cpuNanos});
            next.insert_or_assign(entry.pid, std::move(fresh));
            continue;
        }
        std::vector<Sample>& samples = found->second.samples;
        // A full series of 30 keeps its newest 29 samples before the push, so the size never
        // exceeds `maxSamples`.
        if (samples.size() >= maxSamples) samples.erase(samples.begin(), samples.end() - (maxSamples - 1));
        samples.push_back(Sample{now, entry.cpuNanos});
    }
    procs = std::move(next);
}

// Every scanned process goes into the returned table, but only those whose CPU time could be read
// become entries. A process without a readable time therefore loses its series on this tick.
std::vector<ProcEntry> CPUHistory::recordLive(Date now) {
    ProcessScanFields fields;
    fields.cpuTime = true;
    const UserProcessScan scan = ProcessTable::scanUserProcesses(ProcessTable::currentUid(), fields);
    std::vector<Entry> entries;
    std::vector<ProcEntry> table;
    entries.reserve(scan.samples().size());
    table.reserve(scan.samples().size());
    for (const ProcessSample& sample : scan.samples()) {
        table.push_back(sample.entry);
        if (sample.cpuNanos) entries.push_back(Entry{sample.entry.pid, sample.entry.path, *sample.cpuNanos});
    }
    record(entries, now);
    return table;
}

// These are 600 seconds and 80 percent of one core, the same as the field defaults.
const RunawayThresholds RunawayThresholds::standard{600, 80};

// ---- Findings ------------------------------------------------------------------------------------------

bool RunawayFinding::isSafariHelper() const {
    // This is true only when no owning app was found. It uses the same path test that
    // `RunawayAdvice` applies to unowned findings.
    return !appName && path.find("/SafariPlatformSupport.framework/") != std::string::npos;
}

// The `require` keys must be present with the right type. The `optional` keys become absent when
// missing.
RunawayFinding RunawayFinding::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    RunawayFinding finding;
    finding.pid = json::require<int32_t>(object, "pid");
    finding.name = json::require<std::string>(object, "name");
    finding.path = json::require<std::string>(object, "path");
    finding.averagePercent = json::require<double>(object, "averagePercent");
    finding.minutes = json::require<double>(object, "minutes");
    finding.appBundleID = json::optional<std::string>(object, "appBundleID");
    finding.appPid = json::optional<int32_t>(object, "appPid");
    finding.appName = json::optional<std::string>(object, "appName");
    finding.appBundlePath = json::optional<std::string>(object, "appBundlePath");
    finding.canQuit = json::require<bool>(object, "canQuit");
    return finding;
}

json::OrderedJson toJSON(const RunawayFinding& finding) {
    json::OrderedJson object = json::OrderedJson::object();
    object["pid"] = finding.pid;
    object["name"] = finding.name;
    object["path"] = finding.path;
    object["averagePercent"] = json::writeDouble(finding.averagePercent);
    object["minutes"] = json::writeDouble(finding.minutes);
    json::setOptional(object, "appBundleID", finding.appBundleID);
    json::setOptional(object, "appPid", finding.appPid);
    json::setOptional(object, "appName", finding.appName);
    json::setOptional(object, "appBundlePath", finding.appBundlePath);
    object["canQuit"] = finding.canQuit;
    return object;
}

// The checks run in a fixed order. `canQuit` wins. An unowned process in the Safari support
// framework points to quitting Safari, and any other unowned process gets the restart advice. An
// owner named "Finder" also gets restart, and any other owner is named for quitting.
RunawayAdvice::RunawayAdvice(const RunawayFinding& finding) {
    if (finding.canQuit) {
        kind = Kind::quitButton;
    } else if (!finding.appName) {
        if (finding.path.find("/SafariPlatformSupport.framework/") != std::string::npos) {
            kind = Kind::tryQuitting;
            appName = "Safari";
        } else {
            kind = Kind::restartIfPersists;
        }
    } else if (*finding.appName == "Finder") {
        kind = Kind::restartIfPersists;
    } else {
        kind = Kind::tryQuitting;
        appName = *finding.appName;
    }
}

// ---- Detection -----------------------------------------------------------------------------------------

const std::vector<std::string_view> RunawayDetector::systemPrefixes = {
    "/System/", "/usr/", "/bin/", "/sbin/", "/Library/Apple/", "/private/var/db/",
    "/Applications/Xcode.app/Contents/Developer/",
};

// This is a plain prefix test with no normalization. "/usr/local/bin/tool" counts as system, while
// "/Users/x/System/tool" does not.
bool RunawayDetector::isSystem(std::string_view path) {
    return std::any_of(systemPrefixes.begin(), systemPrefixes.end(),
                       [path](std::string_view prefix) { return path.starts_with(prefix); });
}

std::vector<RunawayFinding> RunawayDetector::detect(const CPUHistory& history, const std::vector<AppRef>& apps,
                                                    const std::vector<ProcEntry>& processes, Date now,
                                                    const RunawayThresholds& t) {
    (void)now;  // each window ends at its series' own last sample
    std::vector<RunawayFinding> findings;
    // An empty history returns at once, before the app-to-process assignment is ever computed.
    if (history.procs.empty()) return findings;

    // Owners are looked up only for series that turn out busy, so the assignment is made on first need.
    std::optional<std::unordered_map<int32_t, const AppRef*>> owners;
    const auto ownerOf = [&](int32_t pid) -> const AppRef* {
        if (!owners) {
            owners.emplace();
            const auto assignment = AppMemory::assign(apps, processes);
            for (const AppRef& app : apps) {
                const auto found = assignment.find(app.pid);
                if (found == assignment.end()) continue;
                // `try_emplace` keeps the first app in `apps` order that claims a pid when several
                // do.
                for (const int32_t member : found->second) owners->try_emplace(member, &app);
            }
        }
        const auto found = owners->find(pid);
        return found == owners->end() ? nullptr : found->second;
    };

    for (const auto& [pid, series] : history.procs) {
        const std::vector<CPUHistory::Sample>& samples = series.samples;
        if (samples.empty()) continue;
        const CPUHistory::Sample& last = samples.back();

        // The newest sample at least one window older than the last one.
        size_t start = samples.size();
        for (size_t i = samples.size(); i-- > 0;) {
            if (last.at - samples[i].at >= t.window) {
                start = i;
                break;
            }
        }
        if (start == samples.size()) continue;

        bool anyRate = false;
        bool busy = true;
        // The scan stops at the first interval below the threshold. An interval of zero, negative
        // or NaN length gives no rate and is skipped. Example: 480e9 ns over 600 s gives 80
        // percent, which still counts as busy at 80.
        for (size_t i = start; i + 1 < samples.size() && busy; ++i) {
            const double seconds = samples[i + 1].at - samples[i].at;
            if (!(seconds > 0)) continue;
            anyRate = true;
            const double rate = difference(samples[i + 1].cpuNanos, samples[i].cpuNanos) / (seconds * 1e9) * 100;
            if (rate < t.percent) busy = false;
        }
        // Without `anyRate`, a span made only of zero-length intervals would pass with `busy`
        // still true.
        if (!anyRate || !busy) continue;

        const CPUHistory::Sample& first = samples[start];
        const double elapsed = last.at - first.at;
        RunawayFinding finding;
        finding.pid = series.pid;
        finding.name = lastPathComponent(series.path);
        finding.path = series.path;
        // The average covers the whole span from `first` to `last`, not a single interval. For
        // example, 540e9 ns over 600 s gives 90.
        finding.averagePercent = difference(last.cpuNanos, first.cpuNanos) / (elapsed * 1e9) * 100;
        finding.minutes = elapsed / 60;
        // A process with no owning app keeps `canQuit` false and has no app fields.
        if (const AppRef* owner = ownerOf(series.pid)) {
            finding.appBundleID = owner->bundleID;
            finding.appPid = owner->pid;
            finding.appName = owner->name;
            finding.appBundlePath = owner->bundlePath;
            finding.canQuit = !isSystem(series.path) && !ChainStop::isSessionInfrastructure(series.path) &&
                              owner->bundleID != VornellInfo::mainBundleID && owner->bundleID != finderBundleID;
        }
        findings.push_back(std::move(finding));
    }

    // The history map iterates by ascending pid, and the stable sort keeps that order among
    // findings with equal averages.
    std::stable_sort(findings.begin(), findings.end(), [](const RunawayFinding& a, const RunawayFinding& b) {
        return a.averagePercent > b.averagePercent;
    });
    return findings;
}

// ---- The file ------------------------------------------------------------------------------------------

std::filesystem::path RunawayStore::url(const std::filesystem::path& forStore) {
    // For example, "/a/b/store.json" gives "/a/b/runaways.json".
    return forStore.parent_path() / "runaways.json";
}

// A missing file, text that does not parse, and any exception thrown while decoding all give an
// empty list.
std::vector<RunawayFinding> RunawayStore::load(const std::filesystem::path& from) {
    try {
        const std::optional<std::string> bytes = Text::readFile(from);
        if (!bytes) return {};
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return {};
        return json::readArray<RunawayFinding>(*document, RunawayFinding::fromJSON);
    } catch (const std::exception&) {
        return {};
    }
}

void RunawayStore::save(const std::vector<RunawayFinding>& findings, const std::filesystem::path& to) {
    // A bare file name has no parent path, so no folder is created for it.
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path());
    json::OrderedJson list = json::OrderedJson::array();
    for (const RunawayFinding& finding : findings) list.push_back(toJSON(finding));
    SafeWrite::write(json::write(list), to);
}

}  // namespace vornell
