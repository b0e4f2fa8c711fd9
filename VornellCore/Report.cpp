/*
 * Assembles, encodes and decodes the full state report. `ReportBuilder::make` takes one live
 * sample, reads each state file beside the store, runs the rule engine on the sample and fills the
 * report's sections. `toJSON` and `Report::fromJSON` map the same sections to keys, and the
 * file-local helpers handle the meta, host and session blocks. `encode` sorts the keys at every
 * level before writing. `osVersion` reduces a kernel release text to three numeric parts for the
 * host block.
 */
#include "VornellCore/Report.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "Platform/ProcessSource.hpp"
#include "VornellCore/DocumentProbe.hpp"
#include "VornellCore/LoginItem.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

// Each block writer emits keys in its struct's field order; `ReportBuilder::encode` sorts them
// before printing.
json::OrderedJson toJSON(const Report::VornellMeta& meta) {
    json::OrderedJson object = json::OrderedJson::object();
    object["version"] = meta.version;
    object["pid"] = meta.pid;
    object["dryRun"] = meta.dryRun;
    object["purgeMode"] = meta.purgeMode;
    return object;
}

json::OrderedJson toJSON(const Report::HostInfo& host) {
    json::OrderedJson object = json::OrderedJson::object();
    object["model"] = host.model;
    object["osVersion"] = host.osVersion;
    object["physicalMemoryBytes"] = host.physicalMemoryBytes;
    object["cpuCount"] = host.cpuCount;
    return object;
}

// userIdleSeconds and notice are written only when present, so decoding gives them back as absent.
json::OrderedJson toJSON(const Report::SessionInfo& session) {
    json::OrderedJson object = json::OrderedJson::object();
    if (session.userIdleSeconds) object["userIdleSeconds"] = json::writeDouble(*session.userIdleSeconds);
    object["accessibilityTrusted"] = session.accessibilityTrusted;
    json::setOptional(object, "notice", session.notice);
    object["notifications"] = session.notifications;
    object["loginItem"] = session.loginItem;
    object["purgeHelper"] = session.purgeHelper;
    return object;
}

// Braced initialisers evaluate left to right, so when several keys are missing, the earliest in
// field order is looked up, and fails, first.
Report::VornellMeta metaFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    return {json::require<std::string>(object, "version"), json::require<int32_t>(object, "pid"),
            json::require<bool>(object, "dryRun"), json::require<std::string>(object, "purgeMode")};
}

Report::HostInfo hostFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    return {json::require<std::string>(object, "model"), json::require<std::string>(object, "osVersion"),
            json::require<uint64_t>(object, "physicalMemoryBytes"), json::require<int64_t>(object, "cpuCount")};
}

Report::SessionInfo sessionFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    return {json::optional<double>(object, "userIdleSeconds"), json::require<bool>(object, "accessibilityTrusted"),
            json::optional<std::string>(object, "notice"), json::require<std::string>(object, "notifications"),
            json::require<std::string>(object, "loginItem"), json::require<std::string>(object, "purgeHelper")};
}

std::string_view purgeModeName(VornellSettings::Purge purge) { return rawValue(purge); }

// The kernel release of the running system, e.g. "6.1.0-18-amd64".
std::string kernelRelease() {
    struct utsname names {};
    // On failure the release is empty, and osVersion then gives "0.0.0".
    if (uname(&names) != 0) return {};
    return names.release;
}

// Memory size comes from the snapshot when there is one, otherwise from hw.memsize when that reads
// as positive, and otherwise stays 0. sysconf returns -1 on error, so the CPU count falls back to
// 1.
Report::HostInfo host(const std::optional<MemorySnapshot>& memory) {
    Report::HostInfo info;
    info.model = Sysctl::string("hw.model").value_or("unknown");
    info.osVersion = ReportBuilder::osVersion(kernelRelease());
    if (memory) {
        info.physicalMemoryBytes = memory->physicalBytes;
    } else if (const std::optional<int64_t> bytes = Sysctl::int64("hw.memsize"); bytes && *bytes > 0) {
        info.physicalMemoryBytes = static_cast<uint64_t>(*bytes);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    info.cpuCount = online > 0 ? online : 1;
    return info;
}

}  // namespace

// Lists every member by hand. A member added to Report must be added here too, or two reports that
// differ only in it compare equal.
bool Report::operator==(const Report& other) const {
    return schema == other.schema && generatedAt == other.generatedAt && vornell == other.vornell &&
           host == other.host && memory == other.memory && session == other.session && apps == other.apps &&
           decisions == other.decisions && activity == other.activity && activityDaily == other.activityDaily &&
           purges == other.purges && purgeWeekly == other.purgeWeekly && leaks == other.leaks &&
           runaways == other.runaways && warnings == other.warnings && memoryWeekly == other.memoryWeekly;
}

// Sections appear in field order. `dates` reaches every nested writer that holds a time, and the
// memory section is left out when absent.
json::OrderedJson toJSON(const Report& report, json::DateEncoding dates) {
    json::OrderedJson object = json::OrderedJson::object();
    object["schema"] = report.schema;
    object["generatedAt"] = json::writeDate(report.generatedAt, dates);
    object["vornell"] = toJSON(report.vornell);
    object["host"] = toJSON(report.host);
    if (report.memory) object["memory"] = toJSON(*report.memory);
    object["session"] = toJSON(report.session);
    object["apps"] = json::writeArray(report.apps, [dates](const Report::AppEntry& app) { return toJSON(app, dates); });
    object["decisions"] = json::writeArray(report.decisions, [](const Decision& decision) { return toJSON(decision); });
    object["activity"] =
        json::writeArray(report.activity, [dates](const ExecutionOutcome& outcome) { return toJSON(outcome, dates); });
    object["activityDaily"] =
        json::writeArray(report.activityDaily, [](const DailySummary& day) { return toJSON(day); });
    object["purges"] =
        json::writeArray(report.purges, [dates](const PurgeRecord& record) { return toJSON(record, dates); });
    object["purgeWeekly"] = toJSON(report.purgeWeekly);
    object["leaks"] = json::writeArray(report.leaks, [](const LeakFinding& finding) { return toJSON(finding); });
    object["runaways"] =
        json::writeArray(report.runaways, [](const RunawayFinding& finding) { return toJSON(finding); });
    object["warnings"] =
        json::writeArray(report.warnings, [](const SwapDiskWarning& warning) { return toJSON(warning); });
    object["memoryWeekly"] =
        json::writeArray(report.memoryWeekly, [](const WeeklyAppMemory& row) { return toJSON(row); });
    return object;
}

// Reads the sections in the order `toJSON` writes them. At this level only memory is optional, and
// every array goes through readArray with its element decoder.
Report Report::fromJSON(const json::Json& value, json::DateEncoding dates) {
    const json::Json& object = json::object(value);
    Report report;
    report.schema = json::require<int64_t>(object, "schema");
    report.generatedAt = json::requireDate(object, "generatedAt", dates);
    report.vornell = metaFromJSON(json::member(object, "vornell"));
    report.host = hostFromJSON(json::member(object, "host"));
    if (const json::Json* memory = json::optionalMember(object, "memory")) {
        report.memory = MemorySnapshot::fromJSON(*memory);
    }
    report.session = sessionFromJSON(json::member(object, "session"));
    report.apps = json::readArray<AppEntry>(json::member(object, "apps"), [dates](const json::Json& item) {
        return AppEntry::fromJSON(item, dates);
    });
    report.decisions = json::readArray<Decision>(json::member(object, "decisions"), Decision::fromJSON);
    report.activity = json::readArray<ExecutionOutcome>(
        json::member(object, "activity"),
        [dates](const json::Json& item) { return ExecutionOutcome::fromJSON(item, dates); });
    report.activityDaily = json::readArray<DailySummary>(json::member(object, "activityDaily"), DailySummary::fromJSON);
    report.purges = json::readArray<PurgeRecord>(json::member(object, "purges"), [dates](const json::Json& item) {
        return PurgeRecord::fromJSON(item, dates);
    });
    report.purgeWeekly = PurgeSummary::fromJSON(json::member(object, "purgeWeekly"));
    report.leaks = json::readArray<LeakFinding>(json::member(object, "leaks"), LeakFinding::fromJSON);
    report.runaways = json::readArray<RunawayFinding>(json::member(object, "runaways"), RunawayFinding::fromJSON);
    report.warnings = json::readArray<SwapDiskWarning>(json::member(object, "warnings"), SwapDiskWarning::fromJSON);
    report.memoryWeekly =
        json::readArray<WeeklyAppMemory>(json::member(object, "memoryWeekly"), WeeklyAppMemory::fromJSON);
    return report;
}

// ---- ReportBuilder --------------------------------------------------------------------------------------

Report ReportBuilder::make(Date now, const VornellSettings& settings, const std::filesystem::path& storeURL,
                           const std::optional<ControlState>& control) {
    // The sample is taken first, because its memory snapshot, apps and accessibility flag feed
    // both the decisions and the host and session blocks.
    const LiveSnapshot sample = SnapshotBuilder::capture(now, storeURL, std::nullopt);
    // A control state passed in by the caller is used instead of the file beside the store.
    const ControlState controlState = control ? *control : ControlState::load(storeURL.parent_path() / "control.json");

    Report report;
    report.generatedAt = now;
    report.decisions = RuleEngine::decide(SnapshotBuilder::engineInput(sample, settings, controlState));

    const std::vector<ExecutionOutcome> journal = ActivityLog::read(ActivityLog::url(storeURL));
    std::vector<PurgeRecord> records = PurgeLog::read(PurgeLog::url(storeURL));

    report.vornell = {VornellInfo::version(), Platform::get<ProcessSource>().currentPid(), settings.dryRun,
                      std::string(purgeModeName(settings.purge))};
    report.host = host(sample.memory);
    report.memory = sample.memory;
    report.session.userIdleSeconds = sample.userIdleSeconds;
    report.session.accessibilityTrusted = sample.accessibilityTrusted;
    report.session.notifications = NotificationStatus::current(notificationTimeout);
    report.session.loginItem = LoginItem::statusName();
    report.session.purgeHelper = PurgeDaemon::statusName();
    report.apps = sample.apps;
    report.activity = ActivityLog::recent(journal, activityLimit);
    report.activityDaily = ActivityLog::daily(journal, now, activityDays);

    // The summary is built from the whole log before the sort and trim below. It therefore sees
    // every record in its window, not only the ones kept for display.
    report.purgeWeekly = PurgeSummary::make(records, now, purgeDays);
    // Newest first; stable_sort keeps file order among records with equal times. Only the first
    // purgeLimit (5) records remain after the resize.
    std::stable_sort(records.begin(), records.end(),
                     [](const PurgeRecord& a, const PurgeRecord& b) { return a.at > b.at; });
    if (records.size() > static_cast<size_t>(purgeLimit)) records.resize(purgeLimit);
    report.purges = std::move(records);

    // A pid seen twice belongs to the first (larger) app.
    std::map<int32_t, std::string> running;
    // emplace leaves an existing key untouched, which is how the first app keeps a repeated pid.
    for (const Report::AppEntry& app : sample.apps) running.emplace(app.pid, app.bundleID);
    const FootprintHistory history = LeakStore::load(LeakStore::url(storeURL));
    // Findings are detected over the whole history, then limited to pids present in `running`.
    report.leaks = LeakDetector::onlyRunning(LeakDetector::detect(history, now, LeakThresholds::standard), running);

    report.runaways = RunawayStore::load(RunawayStore::url(storeURL));
    report.warnings = SwapDiskStore::load(SwapDiskStore::url(storeURL));
    if (!sample.accessibilityTrusted) report.session.notice = std::string(DocumentProbe::noPermissionNotice);
    // Keeps the top weeklyLimit (5) rows over the last weeklyDays (7) days.
    report.memoryWeekly = MemoryRollupStore::load(MemoryRollupStore::url(storeURL)).top(now, weeklyDays, weeklyLimit);
    return report;
}

JSONEncoder ReportBuilder::encoder(bool pretty) {
    // Times are ISO 8601 and slashes are left unescaped; only the layout depends on `pretty`.
    return JSONEncoder{json::DateEncoding::iso8601, json::WriteOptions{.pretty = pretty, .escapeSlashes = false}};
}

std::string ReportBuilder::encode(const Report& report, bool pretty) {
    const JSONEncoder encoder = ReportBuilder::encoder(pretty);
    // toJSON uses the encoder's own date encoding, so the times in the text are in the form
    // `decoder()` reads.
    return encoder.encode(json::sorted(toJSON(report, encoder.dateEncoding)));
}

// Reads up to three dot-separated numbers from the start of the text. "6.1.0-18-amd64" stops at
// '-' after the third part, giving "6.1.0". "5.15" runs out after two parts, giving "5.15.0". "6."
// has an empty second part, giving "6.0.0", and text starting with a non-digit gives "0.0.0".
std::string ReportBuilder::osVersion(std::string_view release) {
    std::string result;
    std::size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        uint64_t value = 0;
        bool digits = false;
        // Digits stop being taken once the value reaches 100,000,000, so it never exceeds
        // 999,999,999. A longer run of digits then ends the version, since the next character is a
        // digit rather than a dot.
        while (at < release.size() && release[at] >= '0' && release[at] <= '9' && value < 100000000) {
            value = value * 10 + static_cast<uint64_t>(release[at] - '0');
            digits = true;
            ++at;
        }
        if (part > 0) result += '.';
        result += std::to_string(value);
        // Only a dot continues the version; anything else ends it and the missing parts read 0.
        if (!digits || at >= release.size() || release[at] != '.') {
            for (int rest = part + 1; rest < 3; ++rest) result += ".0";
            return result;
        }
        // Steps past the dot to the start of the next part.
        ++at;
    }
    return result;
}

}  // namespace vornell
