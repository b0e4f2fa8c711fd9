#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/ControlState.hpp"
#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/PurgeLog.hpp"
#include "VornellCore/PurgeSummary.hpp"
#include "VornellCore/RuleEngine.hpp"
#include "VornellCore/RunawayDetector.hpp"
#include "VornellCore/Settings.hpp"

namespace vornell {

// Declared in their own headers, which need `Report::AppEntry` themselves; they are included at the end.
struct LeakFinding;
struct SwapDiskWarning;
struct WeeklyAppMemory;

// The schema-1 state report: everything the system knows at one moment, as one document. A snapshot: it is
// made by `ReportBuilder::make` or decoded, never stored.
struct Report {
    static constexpr int currentSchema = 1;

    // The per-app record of the whole system; defined beside the live snapshot that alone fills it.
    struct AppEntry;

    struct VornellMeta {
        std::string version;
        int32_t pid = 0;
        bool dryRun = true;
        std::string purgeMode;  // "off", "smart" or "manualOnly"

        bool operator==(const VornellMeta&) const = default;
    };

    struct HostInfo {
        std::string model;      // "unknown" when it cannot be read
        std::string osVersion;  // major.minor.patch
        uint64_t physicalMemoryBytes = 0;
        int64_t cpuCount = 0;

        bool operator==(const HostInfo&) const = default;
    };

    struct SessionInfo {
        std::optional<double> userIdleSeconds;
        bool accessibilityTrusted = false;
        std::optional<std::string> notice;  // only while accessibility is not trusted
        std::string notifications;
        std::string loginItem;
        std::string purgeHelper;

        bool operator==(const SessionInfo&) const = default;
    };

    int64_t schema = currentSchema;
    Date generatedAt;
    VornellMeta vornell;
    HostInfo host;
    std::optional<MemorySnapshot> memory;
    SessionInfo session;
    std::vector<AppEntry> apps;
    std::vector<Decision> decisions;
    std::vector<ExecutionOutcome> activity;
    std::vector<DailySummary> activityDaily;
    std::vector<PurgeRecord> purges;
    PurgeSummary purgeWeekly = PurgeSummary::make({}, Date(), 7);
    std::vector<LeakFinding> leaks;
    std::vector<RunawayFinding> runaways;
    std::vector<SwapDiskWarning> warnings;
    std::vector<WeeklyAppMemory> memoryWeekly;

    bool operator==(const Report&) const;

    // Requires every key but the optional ones ("memory", "userIdleSeconds", "notice" and the apps' three
    // optional times); ignores unknown keys. Throws json::DecodeError.
    static Report fromJSON(const json::Json& object, json::DateEncoding dates);
};

// Keys in field order (sort with json::sorted for the printed form), absent optionals left out; every time,
// the purge records' included, in `dates`. Throws json::EncodeError for a number or time that is not finite.
json::OrderedJson toJSON(const Report& report, json::DateEncoding dates);

struct ReportBuilder {
    // The report's windows: journal entries and days, purge records and days, weekly rows and days, and the
    // longest wait for the notification status.
    static constexpr int activityLimit = 20;
    static constexpr int activityDays = 7;
    static constexpr int purgeLimit = 5;
    static constexpr int purgeDays = 7;
    static constexpr int weeklyDays = 7;
    static constexpr int weeklyLimit = 5;
    static constexpr double notificationTimeout = 2;

    // One live sample plus the state files beside `storeURL`, each read whole and at most once: the
    // control file (only when `control` is absent, never pruned), the journal, the purge log, the leak
    // history, the runaway and warning lists and the weekly rollup. A missing or damaged file gives its
    // empty value. Never throws, never writes; blocks up to 2 seconds for the notification status.
    static Report make(Date now, const VornellSettings& settings, const std::filesystem::path& storeURL,
                       const std::optional<ControlState>& control);

    // The writer of every JSON document the command line prints: ISO 8601 times (UTC, whole seconds, "Z"),
    // keys sorted at every level, slashes unescaped; pretty-printed only when asked.
    static JSONEncoder encoder(bool pretty);
    // The reader of such documents: times as ISO 8601 text in the same form.
    static json::DateEncoding decoder() { return json::DateEncoding::iso8601; }

    // The report as the command line prints it: sorted keys, ISO 8601 times. Throws json::EncodeError.
    static std::string encode(const Report& report, bool pretty);

    // The running system's version as major.minor.patch from a kernel release text such as
    // "6.1.0-18-amd64"; missing parts count as 0.
    static std::string osVersion(std::string_view release);
};

}  // namespace vornell

#include "VornellCore/LeakDetector.hpp"
#include "VornellCore/MemoryRollup.hpp"
#include "VornellCore/Snapshot.hpp"
#include "VornellCore/SwapDiskAdvisor.hpp"
