#include "VornellCore/DiagnosticReport.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "Platform/Clock.hpp"
#include "Platform/MainBundle.hpp"
#include "Platform/UserDefaults.hpp"
#include "VornellCore/Logger.hpp"
#include "VornellCore/Text.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

constexpr double gibibyte = 1073741824.0;

std::string gigabytes(uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / gibibyte); }

// Hours as the user set them: a whole number without decimals, anything else with one.
std::string fmtHours(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15) {
        return fmt::format("{}", static_cast<int64_t>(value));
    }
    return fmt::format("{:.1f}", value);
}

std::string updateLine(const UpdateFeed::Status& status) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // An address can carry a user name or password; the report may be shared, so they never show.
            if constexpr (std::is_same_v<T, UpdateFeed::Status::Ready>) {
                return "ready, feed " + UpdateFeed::displayText(value.feed);
            } else if constexpr (std::is_same_v<T, UpdateFeed::Status::InvalidFeed>) {
                return "feed address not usable (" + UpdateFeed::displayText(value.text) + ")";
            } else if constexpr (std::is_same_v<T, UpdateFeed::Status::MissingFeed>) {
                return "not set up in this build (no feed address)";
            } else {
                return "feed set, signing key missing";
            }
        },
        status.value());
}

// The document with every key and every string redacted, numbers and literals as they were. The texts are
// redacted as they are, before they are encoded: in the encoded text an escape such as "\n" glued to a name
// hides where the name starts, and a replacement could rewrite the syntax around a string (a computer named
// "true", a path rule swallowing the backslash of an escaped quote).
class DocumentRedactor {
public:
    explicit DocumentRedactor(const DiagnosticRedactor& redactor) : redactor_(redactor) {}

    json::Json operator()(const json::Json& value) {
        if (value.is_string()) return text(value.get_ref<const std::string&>());
        if (value.is_array()) {
            json::Json items = json::Json::array();
            for (const json::Json& item : value) items.push_back((*this)(item));
            return items;
        }
        if (!value.is_object()) return value;
        // Keys that read alike once redacted ("org.alice.app" and "org.<user>.app") must not overwrite each
        // other: the keys the redactor leaves alone keep their names, each other one takes the first free
        // " (N)" after its redacted name.
        json::Json members = json::Json::object();
        std::vector<std::pair<std::string, const json::Json*>> renamed;
        for (const auto& [key, item] : value.items()) {
            std::string redactedKey = text(key);
            if (redactedKey == key) {
                members[key] = (*this)(item);
            } else {
                renamed.emplace_back(std::move(redactedKey), &item);
            }
        }
        for (const auto& [key, item] : renamed) {
            std::string free = key;
            for (int number = 2; members.contains(free); ++number) free = key + " (" + std::to_string(number) + ")";
            members[free] = (*this)(*item);
        }
        return members;
    }

private:
    // A report repeats its keys in every entry and an app's id in several sections: each text is redacted
    // once.
    const std::string& text(const std::string& original) {
        auto found = redacted_.find(original);
        if (found == redacted_.end()) found = redacted_.emplace(original, redactor_.redact(original)).first;
        return found->second;
    }

    const DiagnosticRedactor& redactor_;
    std::unordered_map<std::string, std::string> redacted_;
};

std::string reportJSON(const Report& report, const DiagnosticRedactor& redactor) {
    try {
        const JSONEncoder encoder = ReportBuilder::encoder(true);
        return encoder.encode(DocumentRedactor(redactor)(json::sorted(toJSON(report, encoder.dateEncoding))));
    } catch (const std::exception&) {
        return "(could not encode)";
    }
}

std::string settingsJSON(const VornellSettings& settings, const DiagnosticRedactor& redactor) {
    try {
        const JSONEncoder encoder{json::DateEncoding::iso8601, json::WriteOptions{.pretty = true}};
        return encoder.encode(DocumentRedactor(redactor)(toJSON(settings)));
    } catch (const std::exception&) {
        return "(could not encode)";
    }
}

std::string systemLine(const DiagnosticInput& input) {
    const MachineFacts& machine = input.machine;
    const std::string release = machine.kernelRelease.value_or(input.report.host.osVersion);
    if (machine.systemName) return *machine.systemName + ", kernel " + release;
    return release;
}

std::string machineLine(const DiagnosticInput& input) {
    const MachineFacts& machine = input.machine;
    const Report::HostInfo& host = input.report.host;
    const int64_t cores = machine.physicalCores > 0  ? machine.physicalCores
                          : machine.logicalCPUs > 0 ? machine.logicalCPUs
                                                    : host.cpuCount;
    std::string line = machine.productName.value_or(host.model) + ", " + gigabytes(host.physicalMemoryBytes) +
                       " RAM, " + std::to_string(cores) + " CPU cores";
    if (machine.logicalCPUs > 0 && machine.logicalCPUs != cores) {
        line += ", " + std::to_string(machine.logicalCPUs) + " threads";
    }
    if (machine.cpuModel) line += " (" + *machine.cpuModel + ")";
    return line;
}

std::string permissionsLine(const DiagnosticInput& input) {
    if (input.permissions) {
        std::string line = "Permissions: ";
        bool first = true;
        for (const PermissionKind kind : allPermissionKinds) {
            if (!first) line += ", ";
            first = false;
            line += std::string(rawValue(kind)) + " " + std::string(rawValue((*input.permissions)[kind]));
        }
        return line;
    }
    const Report::SessionInfo& session = input.report.session;
    return "Permissions: accessibility " + std::string(session.accessibilityTrusted ? "granted" : "missing") +
           ", notifications " + session.notifications + ", loginItem " + session.loginItem + ", purgeHelper " +
           session.purgeHelper;
}

std::string memoryLine(const Report& report) {
    if (!report.memory) return "Memory: could not be measured";
    const MemorySnapshot& memory = *report.memory;
    return "Memory: " + gigabytes(memory.usedBytes) + " of " + gigabytes(memory.physicalBytes) + " used, pressure " +
           memory.pressure + ", swap " + gigabytes(memory.swapUsedBytes) + " of " + gigabytes(memory.swapTotalBytes);
}

std::string clockTime(Date date) {
    const double seconds = date.secondsSince1970();
    if (!std::isfinite(seconds)) return "00:00:00";
    int64_t ofDay = static_cast<int64_t>(std::floor(std::fmod(std::floor(seconds), 86400.0)));
    if (ofDay < 0) ofDay += 86400;
    return fmt::format("{:02}:{:02}:{:02}", ofDay / 3600, ofDay / 60 % 60, ofDay % 60);
}

std::optional<std::string> readSmall(const std::filesystem::path& path) {
    // Firmware and kernel texts are short; a huge file there is not what it claims to be.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > (1u << 20)) return std::nullopt;
    return Text::readFile(path);
}

std::string trimmed(std::string_view text) { return Text::trimmingWhitespace(text); }

// Characters that break a line, steer a terminal or reorder how a line reads: the C0 and C1 controls, DEL,
// the Unicode line and paragraph separators and the bidirectional embeddings, overrides and isolates.
bool isControl(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// One line of the report as it is written. Texts from outside the program (app names, a feed, paths,
// firmware texts, logged messages) may hold line breaks and other controls: written raw they could forge
// report lines ("Updates: ready, ..."), hide a line or steer the reader's terminal. Each is written as a
// visible escape instead.
std::string escapedLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Text::forEachCodePoint(text, [&](char32_t point, size_t at, size_t length) {
        if (!isControl(point)) {
            out.append(text.substr(at, length));
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\r') {
            out += "\\r";
        } else if (point == '\t') {
            out += "\\t";
        } else if (point < 0x80) {
            out += fmt::format("\\x{:02X}", static_cast<uint32_t>(point));
        } else {
            out += fmt::format("\\u{:04X}", static_cast<uint32_t>(point));
        }
    });
    return out;
}

// A JSON block of the report: its writer escapes the C0 controls in strings but writes DEL, the C1
// controls, the line separators and the bidirectional controls as they are; those can only stand inside
// strings, where a "\u" escape reads back as the same text.
std::string escapedJSON(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Text::forEachCodePoint(text, [&](char32_t point, size_t at, size_t length) {
        if (point >= 0x20 && isControl(point)) {
            out += fmt::format("\\u{:04X}", static_cast<uint32_t>(point));
        } else {
            out.append(text.substr(at, length));
        }
    });
    return out;
}

}  // namespace

// ---- Machine facts --------------------------------------------------------------------------------------

std::optional<std::string> MachineFacts::prettyName(std::string_view osRelease) {
    std::size_t start = 0;
    while (start <= osRelease.size()) {
        std::size_t end = osRelease.find('\n', start);
        if (end == std::string_view::npos) end = osRelease.size();
        const std::string line = trimmed(osRelease.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string_view value = std::string_view(line).substr(12);
        std::string result;
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            for (std::size_t i = 1; i < value.size() && value[i] != quote; ++i) {
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                result += value[i];
            }
        } else {
            result = std::string(value);
        }
        result = trimmed(Text::decodeUTF8Lossy(result));
        if (result.empty()) return std::nullopt;
        return result;
    }
    return std::nullopt;
}

MachineFacts MachineFacts::cpu(std::string_view cpuinfo) {
    MachineFacts facts;
    std::set<std::pair<std::string, std::string>> cores;
    std::string package, core;
    const auto closeBlock = [&] {
        if (!core.empty()) cores.emplace(package, core);
        package.clear();
        core.clear();
    };
    std::size_t start = 0;
    while (start < cpuinfo.size()) {
        std::size_t end = cpuinfo.find('\n', start);
        if (end == std::string_view::npos) end = cpuinfo.size();
        const std::string_view line = cpuinfo.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (trimmed(line).empty()) closeBlock();
            continue;
        }
        const std::string key = trimmed(line.substr(0, colon));
        const std::string value = trimmed(Text::decodeUTF8Lossy(line.substr(colon + 1)));
        if (key == "processor") {
            // x86 and arm64 number their processors here; old ARM kernels name the model with this key.
            if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                closeBlock();
                ++facts.logicalCPUs;
            } else if (!facts.cpuModel && !value.empty()) {
                facts.cpuModel = value;
            }
        } else if ((key == "model name" || key == "cpu model" || key == "Model" || key == "cpu") && !value.empty() &&
                   !facts.cpuModel) {
            facts.cpuModel = value;
        } else if (key == "physical id") {
            package = value;
        } else if (key == "core id") {
            core = value;
        }
    }
    closeBlock();
    facts.physicalCores = static_cast<int64_t>(cores.size());
    return facts;
}

std::optional<std::string> MachineFacts::firmwareText(std::string_view bytes) {
    const std::size_t end = bytes.find_first_of(std::string_view("\0\n", 2));
    std::string text = trimmed(Text::decodeUTF8Lossy(bytes.substr(0, end)));
    if (text.empty()) return std::nullopt;
    return text;
}

MachineFacts MachineFacts::read(const std::filesystem::path& root) {
    MachineFacts facts;
    if (const auto cpuinfo = readSmall(root / "proc/cpuinfo")) facts = cpu(*cpuinfo);
    for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
        if (const auto text = readSmall(root / file)) {
            facts.systemName = prettyName(*text);
            break;
        }
    }
    if (const auto release = readSmall(root / "proc/sys/kernel/osrelease")) facts.kernelRelease = firmwareText(*release);
    for (const char* file : {"sys/class/dmi/id/product_name", "sys/firmware/devicetree/base/model"}) {
        if (const auto text = readSmall(root / file)) {
            if ((facts.productName = firmwareText(*text))) break;
        }
    }
    return facts;
}

// ---- The report -----------------------------------------------------------------------------------------

DiagnosticInput DiagnosticReport::liveInput(const std::filesystem::path& storeURL,
                                            const std::optional<std::filesystem::path>& settingsURL,
                                            bool withPermissions, bool withLog, Date now) {
    MainBundle& bundle = Platform::get<MainBundle>();
    const std::optional<InfoDictionary> info = bundle.infoDictionary();
    const VornellSettings settings = VornellSettings::load(settingsURL.value_or(VornellSettings::url(storeURL)));

    DiagnosticInput input;
    input.report = ReportBuilder::make(now, settings, storeURL, std::nullopt);
    input.appName = VornellInfo::appName(info);
    input.versionLine = VornellInfo::versionLine(info);
    input.bundleID = VornellInfo::mainBundleID;
    if (info) {
        if (const auto found = info->find("CFBundleIdentifier"); found != info->end()) {
            if (const std::string* id = std::get_if<std::string>(&found->second); id && !id->empty()) input.bundleID = *id;
        }
    }
    input.now = now;
    input.settings = settings;
    if (withPermissions) input.permissions = PermissionProbe::current(permissionTimeout);
    input.onboarding = Onboarding::load(Onboarding::url(storeURL));
    input.update = UpdateFeed::status(bundle, Platform::get<UserDefaults>());
    if (withLog) input.logLines = recentLog(logLimit, logLookBack);
    input.machine = MachineFacts::read();
    return input;
}

std::vector<std::string> DiagnosticReport::weeklySection(const std::vector<WeeklyAppMemory>& entries) {
    std::vector<std::string> lines = {
        "== This week ==",
        "Top apps by average memory while open, last " + std::to_string(weeklyDays) + " days (kept only on this Mac):",
    };
    if (entries.empty()) lines.push_back("(no history yet)");
    int number = 1;
    for (const WeeklyAppMemory& entry : entries) {
        std::string line = std::to_string(number++) + ". " + entry.name;
        if (!entry.bundleID.empty()) line += " (" + entry.bundleID + ")";
        line += ": average " + gigabytes(entry.averageBytes) + ", peak " + gigabytes(entry.peakBytes) + ", seen " +
                std::to_string(entry.hoursSeen) + " h on " + std::to_string(entry.daysSeen) + " day(s)";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string DiagnosticReport::render(const DiagnosticInput& input, const DiagnosticRedactor& redactor) {
    const Report& report = input.report;
    const VornellSettings& settings = input.settings;
    std::vector<std::string> lines;
    lines.push_back(input.appName + " diagnostic report");
    lines.push_back("Created: " + input.now.iso8601());
    lines.push_back("");
    lines.push_back("This file was saved on your Mac and has not been sent anywhere.");
    lines.push_back("Read it before you share it. Your home folder is shown as ~, and your user name and");
    lines.push_back("computer name are replaced with <user> and <computer>. It lists the names of open apps.");
    lines.push_back("");
    lines.push_back("== Summary ==");
    lines.push_back("App: " + input.appName + " " + input.versionLine + " (" + input.bundleID + ")");
    lines.push_back("macOS: " + systemLine(input));
    lines.push_back("Mac: " + machineLine(input));
    lines.push_back(std::string("Mode: ") +
                    (settings.dryRun ? "watch only (nothing is closed)" : "real (closes apps by the rules)"));
    lines.push_back("Closing: after " + fmtHours(settings.idleHours) + " h, scope " +
                    std::string(rawValue(settings.scope)) + ", trigger " + std::string(rawValue(settings.trigger)) +
                    ", how " + std::string(rawValue(settings.mode)));
    lines.push_back("Purge: " + std::string(rawValue(settings.purge)));
    lines.push_back(permissionsLine(input));
    lines.push_back("Setup guide: " + (input.onboarding.completedVersion
                                           ? "completed (v" + std::to_string(*input.onboarding.completedVersion) + ")"
                                           : std::string("not completed")));
    lines.push_back("Updates: " + updateLine(input.update));
    lines.push_back(memoryLine(report));
    lines.push_back("Apps tracked: " + std::to_string(report.apps.size()));
    int64_t closed = 0, wouldClose = 0, refused = 0;
    for (const DailySummary& day : report.activityDaily) {
        closed += day.closed;
        wouldClose += day.wouldClose;
        refused += day.refused;
    }
    lines.push_back("Last 7 days: closed " + std::to_string(closed) + ", would close " + std::to_string(wouldClose) +
                    ", did not quit " + std::to_string(refused));
    lines.push_back("Findings now: " + std::to_string(report.leaks.size()) + " growing, " +
                    std::to_string(report.runaways.size()) + " high CPU, " + std::to_string(report.warnings.size()) +
                    " swap/disk warnings");
    lines.push_back("");
    for (std::string& line : weeklySection(report.memoryWeekly)) lines.push_back(std::move(line));
    lines.push_back("");
    lines.push_back("== Settings ==");
    const std::size_t settingsBlock = lines.size();
    lines.push_back(settingsJSON(settings, redactor));
    lines.push_back("");
    lines.push_back("== Report ==");
    const std::size_t reportBlock = lines.size();
    lines.push_back(reportJSON(report, redactor));
    lines.push_back("");
    lines.push_back("== Recent log ==");
    if (input.logLines.empty()) lines.push_back("(no log lines from this run)");
    for (const std::string& line : input.logLines) lines.push_back(line);
    lines.push_back("");

    // Every element but the two JSON blocks is one line, whatever its texts hold. Each is redacted before it
    // is escaped, so the redactor sees outside texts as they are (an escape such as "\n" glued to a user
    // name would hide where the name starts); none of its patterns spans a line break, so this is the
    // redaction of the joined text. The JSON blocks had their keys and strings redacted before they were
    // encoded and are left alone here: a pass over their text could only break them.
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += i == settingsBlock || i == reportBlock ? escapedJSON(lines[i]) : escapedLine(redactor.redact(lines[i]));
    }
    return text;
}

std::vector<std::string> DiagnosticReport::recentLog(int limit, double since) {
    if (limit <= 0) return {};
    const Date from = Clock::now() - since;
    std::vector<std::string> lines;
    for (const LogLine& line : Logger::recentLines()) {
        if (line.subsystem != VornellInfo::subsystem || line.time < from) continue;
        lines.push_back(clockTime(line.time) + " [" + line.category + "] " + line.text);
    }
    if (lines.size() > static_cast<std::size_t>(limit)) {
        lines.erase(lines.begin(), lines.end() - limit);
    }
    return lines;
}

std::string DiagnosticReport::fileName(std::string_view appName, Date now, int64_t secondsFromGMT) {
    std::string safe;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(appName.data());
    utf8proc_ssize_t at = 0;
    const auto size = static_cast<utf8proc_ssize_t>(appName.size());
    while (at < size) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &scalar);
        if (length <= 0) {
            safe += '-';
            ++at;
            continue;
        }
        switch (utf8proc_category(scalar)) {
            case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
            case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
            case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
                safe.append(appName.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length)));
                break;
            default:
                safe += '-';
        }
        at += length;
    }
    if (safe.empty()) safe = "App";

    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    const double seconds = std::floor(now.secondsSince1970()) + static_cast<double>(secondsFromGMT);
    if (std::isfinite(seconds) && std::fabs(seconds) < 1.0e15) {
        const auto time = static_cast<std::time_t>(seconds);
        std::tm parts{};
        if (gmtime_r(&time, &parts)) {
            year = parts.tm_year + 1900;
            month = parts.tm_mon + 1;
            day = parts.tm_mday;
            hour = parts.tm_hour;
            minute = parts.tm_min;
        }
    }
    return fmt::format("{}-diagnostics-{:04}-{:02}-{:02}-{:02}{:02}.txt", safe, year, month, day, hour, minute);
}

}  // namespace vornell
