#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/DiagnosticRedactor.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Report.hpp"
#include "VornellCore/Settings.hpp"
#include "VornellCore/UpdateFeed.hpp"

namespace vornell {

// What the machine lines of the diagnostic report say about this computer: the distribution, the kernel,
// the hardware product and the processor. Each value is absent (or 0) when its source cannot be read.
struct MachineFacts {
    std::optional<std::string> systemName;     // PRETTY_NAME of os-release
    std::optional<std::string> kernelRelease;  // e.g. "6.1.0-18-amd64"
    std::optional<std::string> productName;    // the firmware's product name, else the device-tree model
    std::optional<std::string> cpuModel;
    int64_t logicalCPUs = 0;    // processor entries
    int64_t physicalCores = 0;  // distinct (package, core) pairs; 0 when the kernel does not say

    bool operator==(const MachineFacts&) const = default;

    // Reads "etc/os-release" (else "usr/lib/os-release"), "proc/sys/kernel/osrelease",
    // "sys/class/dmi/id/product_name" (else "sys/firmware/devicetree/base/model") and "proc/cpuinfo" under
    // `root`. Never throws.
    static MachineFacts read(const std::filesystem::path& root = "/");

    // The pure readers of those files' bytes.
    static std::optional<std::string> prettyName(std::string_view osRelease);
    static MachineFacts cpu(std::string_view cpuinfo);
    // A one-line firmware text: up to the first NUL or line break, trimmed, invalid UTF-8 replaced; absent
    // when nothing is left.
    static std::optional<std::string> firmwareText(std::string_view bytes);
};

// Everything the diagnostic report shows, gathered once.
struct DiagnosticInput {
    std::string appName;
    std::string versionLine;
    std::string bundleID;
    Date now;
    Report report;
    VornellSettings settings;
    std::optional<PermissionSnapshot> permissions;
    OnboardingRecord onboarding;
    UpdateFeed::Status update = UpdateFeed::Status::missingFeed();
    std::vector<std::string> logLines;  // oldest first
    MachineFacts machine;
};

// The plain-text report a user can read and then share: installation, machine, settings, permissions,
// memory, recent activity, the settings and state report as JSON and the recent log, with personal details
// taken out by the redactor.
struct DiagnosticReport {
    static constexpr int weeklyDays = 7;
    static constexpr int logLimit = 300;
    static constexpr double logLookBack = 3600;
    static constexpr double permissionTimeout = 1.0;

    // Reads the settings ("settings.json" beside the store unless `settingsURL` names another file; the
    // defaults when it cannot be read), builds the state report without a control state, probes the
    // permissions when asked, reads the onboarding record, the update configuration, the machine facts and,
    // when asked, this run's log. Never throws.
    static DiagnosticInput liveInput(const std::filesystem::path& storeURL,
                                     const std::optional<std::filesystem::path>& settingsURL, bool withPermissions,
                                     bool withLog, Date now);
    // The redacted text, ending with a line feed. Control characters in the texts it shows are escaped, so
    // that no text can add, end or hide a line. In the JSON blocks each key and string is redacted on its
    // own, so both blocks parse whatever the texts and names; keys that redact alike are all kept, the later
    // ones numbered " (2)", " (3)"... Pure.
    static std::string render(const DiagnosticInput& input, const DiagnosticRedactor& redactor);
    static std::vector<std::string> weeklySection(const std::vector<WeeklyAppMemory>& entries);
    // This process's log lines of the product's subsystem from the last `since` seconds, oldest first, at
    // most the last `limit` of them: "HH:MM:SS [category] message" (UTC).
    static std::vector<std::string> recentLog(int limit, double since);
    // "<name>-diagnostics-YYYY-MM-DD-HHMM.txt" in the time zone `secondsFromGMT` east of UTC; every
    // character of the name that is no letter, mark or number becomes "-", and an empty name "App".
    static std::string fileName(std::string_view appName, Date now, int64_t secondsFromGMT);
};

}  // namespace vornell
