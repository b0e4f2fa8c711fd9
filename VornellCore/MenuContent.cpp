/*
 * Turns a state report into the menu's plain data model, round-trips that model through JSON, and
 * supplies the locale-aware number formatting the menu text needs. Locale::current reads the
 * environment's numeric separators once, and Format::bytes and Format::duration reduce raw sizes
 * and spans to short values. MenuContent::make copies the report's memory header, keeps the
 * largest apps as rows, each with its decision, tone and always-ask item, and lists the planned
 * non-keep decisions in rank order. The toJSON functions write keys in a fixed order, the fromJSON
 * readers take the same keys back, and enumerations travel as their rawValue texts.
 */
#include "VornellCore/MenuContent.hpp"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "VornellCore/Text.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {

// Opens a private numeric locale rather than querying the process locale, copies both separators
// out, and falls back to POSIX when the decimal separator is unusable.
Locale Locale::current() {
    // newlocale with "" reads LC_ALL, LC_NUMERIC and LANG itself, in that order of precedence, and leaves
    // the process-wide locale alone.
    locale_t numeric = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    // A null result means the named locale is not installed or cannot be built, so the POSIX "."
    // is used.
    if (numeric == static_cast<locale_t>(nullptr)) return posix();
    const char* radix = ::nl_langinfo_l(RADIXCHAR, numeric);
    // The texts from nl_langinfo_l belong to the locale object, so they are copied into strings
    // before freelocale releases it.
    std::string separator = radix ? radix : "";
    const char* thousands = ::nl_langinfo_l(THOUSEP, numeric);
    std::string grouping = thousands ? thousands : "";
    ::freelocale(numeric);
    // A separator in a legacy encoding would garble the UTF-8 texts it goes into.
    const auto isUTF8 = [](const std::string& text) { return Text::decodeUTF8Lossy(text) == text; };
    // A text counts as UTF-8 when lossy decoding leaves it unchanged; an empty or non-UTF-8
    // decimal separator drops the whole locale to POSIX.
    if (separator.empty() || !isUTF8(separator)) return posix();
    // An unusable grouping separator, or one equal to the decimal, is left to the one-argument
    // constructor. For example, "," with no thousands separator groups with ".".
    if (grouping.empty() || !isUTF8(grouping) || grouping == separator) return Locale(std::move(separator));
    return Locale(std::move(separator), std::move(grouping));
}

Locale Locale::posix() { return Locale("."); }

namespace {

// printf-style "%.Nf" in the given locale. fmt formats locale-independently (with "." and the same
// correctly rounded digits as printf), so the process-wide locale cannot leak in; the separator is
// swapped in afterwards.
std::string fixed(double value, int decimals, const Locale& locale) {
    // The nested "{}" supplies the precision, so value 1.5 with decimals 1 gives "1.5". Under a
    // "," locale the result is "1,5".
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // Fixed notation yields at most one '.', and none when decimals is 0, so a single replace
    // suffices.
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        text.replace(dot, 1, locale.decimalSeparator());
    }
    return text;
}

}  // namespace

std::string Format::bytes(uint64_t bytes, const Locale& locale) {
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    constexpr double mib = 1024.0 * 1024.0;
    constexpr uint64_t thousandMiB = 1000ull * 1024ull * 1024ull;
    const double g = static_cast<double>(bytes) / gib;
    // Checked first so that sizes of 10 GiB and above drop the decimal place.
    if (g >= 10) return fixed(g, 0, locale) + " GB";
    // Below 1000 MiB whole megabytes are shown. A value just under the limit can still round up to
    // "1000 MB". From 1000 MiB up to 10 GiB the one-decimal GB form follows, so exactly 1000 MiB
    // shows "1.0 GB".
    if (bytes < thousandMiB) return fixed(static_cast<double>(bytes) / mib, 0, locale) + " MB";
    return fixed(g, 1, locale) + " GB";
}

// NaN must be caught first: every comparison with NaN is false, so it would otherwise fall through
// to the days branch and reach the integer conversion.
Format::Duration Format::duration(double seconds) {
    if (std::isnan(seconds)) return {1, Unit::minutes};
    // Truncates toward zero and clamps, because converting a double outside the int64_t range is
    // undefined behaviour.
    const auto whole = [](double quotient) -> int64_t {
        const double truncated = std::trunc(quotient);
        // ±2^63 bound the range (2^63 itself is just outside it); beyond them the value saturates.
        if (truncated >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (truncated <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(truncated);
    };
    // Under an hour counts minutes, floored at 1, so 59 s, 0 s and any negative span all give (1,
    // minutes), while 150 s gives (2, minutes).
    if (seconds < 3600) return {std::max<int64_t>(1, whole(seconds / 60)), Unit::minutes};
    // From 3600 s up to a day counts whole hours, so 7199 s is 1 hour and 86399 s is 23 hours.
    if (seconds < 86400) return {whole(seconds / 3600), Unit::hours};
    // Anything longer, including +infinity, counts whole days; infinity saturates at the int64_t
    // maximum.
    return {whole(seconds / 86400), Unit::days};
}

std::string_view rawValue(Format::Unit unit) {
    switch (unit) {
        case Format::Unit::minutes: return "minutes";
        case Format::Unit::hours: return "hours";
        case Format::Unit::days: return "days";
    }
    // Reached only for a value outside the three enumerators.
    return "minutes";
}

template <>
std::optional<Format::Unit> fromRawValue<Format::Unit>(std::string_view text) {
    // Scans every unit for a matching text; an unknown text gives nullopt.
    for (auto unit : {Format::Unit::minutes, Format::Unit::hours, Format::Unit::days}) {
        if (rawValue(unit) == text) return unit;
    }
    return std::nullopt;
}

}  // namespace vornell

// ---- The menu model ---------------------------------------------------------------------------------------

namespace vornell {
namespace {

// Rows with this bundle ID get canQuit false, just like the app's own bundle ID.
constexpr const char* finderBundleID = "com.apple.finder";

// Keys are written in field order, and notice is written only when it holds a value.
json::OrderedJson toJSON(const MenuContent::Header& header) {
    json::OrderedJson object = json::OrderedJson::object();
    object["pressureLevel"] = header.pressureLevel;
    object["pressure"] = header.pressure;
    object["usedBytes"] = header.usedBytes;
    object["physicalBytes"] = header.physicalBytes;
    object["swapUsedBytes"] = header.swapUsedBytes;
    object["swapTotalBytes"] = header.swapTotalBytes;
    object["dryRun"] = header.dryRun;
    object["accessibilityTrusted"] = header.accessibilityTrusted;
    json::setOptional(object, "notice", header.notice);
    object["purgeMode"] = header.purgeMode;
    return object;
}

// Reads back exactly the keys that toJSON writes; only notice may be absent.
MenuContent::Header headerFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    MenuContent::Header header;
    header.pressureLevel = json::require<int64_t>(object, "pressureLevel");
    header.pressure = json::require<std::string>(object, "pressure");
    header.usedBytes = json::require<uint64_t>(object, "usedBytes");
    header.physicalBytes = json::require<uint64_t>(object, "physicalBytes");
    header.swapUsedBytes = json::require<uint64_t>(object, "swapUsedBytes");
    header.swapTotalBytes = json::require<uint64_t>(object, "swapTotalBytes");
    header.dryRun = json::require<bool>(object, "dryRun");
    header.accessibilityTrusted = json::require<bool>(object, "accessibilityTrusted");
    header.notice = json::optional<std::string>(object, "notice");
    header.purgeMode = json::require<std::string>(object, "purgeMode");
    return header;
}

// idleSeconds goes through json::writeDouble, and enumerations are written as their rawValue
// texts. alwaysAskToggle is written only when a toggle is offered.
json::OrderedJson toJSON(const MenuContent::Row& row) {
    json::OrderedJson object = json::OrderedJson::object();
    object["pid"] = row.pid;
    object["bundleID"] = row.bundleID;
    object["name"] = row.name;
    object["bundlePath"] = row.bundlePath;
    object["footprintBytes"] = row.footprintBytes;
    object["processCount"] = row.processCount;
    object["idleSeconds"] = json::writeDouble(row.idleSeconds);
    object["frontmost"] = row.frontmost;
    object["action"] = std::string(rawValue(row.action));
    object["reason"] = std::string(rawValue(row.reason));
    object["tone"] = std::string(rawValue(row.tone));
    object["canQuit"] = row.canQuit;
    object["alwaysAsk"] = row.alwaysAsk;
    if (row.alwaysAskToggle) object["alwaysAskToggle"] = std::string(rawValue(*row.alwaysAskToggle));
    return object;
}

// Each enumeration is parsed with its fromRawValue through json::readEnum, so its text must be one
// that rawValue produces.
MenuContent::Row rowFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    MenuContent::Row row;
    row.pid = json::require<int32_t>(object, "pid");
    row.bundleID = json::require<std::string>(object, "bundleID");
    row.name = json::require<std::string>(object, "name");
    row.bundlePath = json::require<std::string>(object, "bundlePath");
    row.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    row.processCount = json::require<int64_t>(object, "processCount");
    row.idleSeconds = json::require<double>(object, "idleSeconds");
    row.frontmost = json::require<bool>(object, "frontmost");
    row.action = json::readEnum<Decision::Action>(json::member(object, "action"), fromRawValue<Decision::Action>);
    row.reason = json::readEnum<Decision::Reason>(json::member(object, "reason"), fromRawValue<Decision::Reason>);
    row.tone = json::readEnum<MenuContent::Tone>(json::member(object, "tone"), fromRawValue<MenuContent::Tone>);
    row.canQuit = json::require<bool>(object, "canQuit");
    row.alwaysAsk = json::require<bool>(object, "alwaysAsk");
    // A missing alwaysAskToggle key leaves the row with no toggle, mirroring how toJSON omits it.
    if (const json::Json* toggle = json::optionalMember(object, "alwaysAskToggle")) {
        row.alwaysAskToggle =
            json::readEnum<MenuContent::AlwaysAskToggle>(*toggle, fromRawValue<MenuContent::AlwaysAskToggle>);
    }
    return row;
}

json::OrderedJson toJSON(const MenuContent::Upcoming& upcoming) {
    json::OrderedJson object = json::OrderedJson::object();
    object["pid"] = upcoming.pid;
    object["name"] = upcoming.name;
    object["footprintBytes"] = upcoming.footprintBytes;
    object["idleSeconds"] = json::writeDouble(upcoming.idleSeconds);
    object["action"] = std::string(rawValue(upcoming.action));
    json::setOptional(object, "rank", upcoming.rank);
    return object;
}

// rank is optional on both sides; the other five keys are read with json::require.
MenuContent::Upcoming upcomingFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    MenuContent::Upcoming upcoming;
    upcoming.pid = json::require<int32_t>(object, "pid");
    upcoming.name = json::require<std::string>(object, "name");
    upcoming.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    upcoming.idleSeconds = json::require<double>(object, "idleSeconds");
    upcoming.action = json::readEnum<Decision::Action>(json::member(object, "action"), fromRawValue<Decision::Action>);
    upcoming.rank = json::optional<int64_t>(object, "rank");
    return upcoming;
}

}  // namespace

// Any action other than keep is pending whatever the reason; only kept apps are coloured by the
// reason for keeping them.
MenuContent::Tone MenuContent::tone(Decision::Reason reason, Decision::Action action) {
    if (action != Decision::Action::keep) return Tone::pending;
    using R = Decision::Reason;
    switch (reason) {
        case R::vornellItself:
        case R::finder:
        case R::protected_:
            return Tone::protected_;
        case R::unsavedDocument:
        case R::documentsUnknown:
        case R::playingAudio:
        case R::usingMicrophone:
        case R::sleepAssertion:
        case R::frontmost:
        case R::userActiveVisible:
            return Tone::busy;
        // Every other reason, including the Row default recentlyUsed, reads as neutral.
        default:
            return Tone::neutral;
    }
}

// The order of checks decides the offer: an app already on the always-ask list can be taken off
// even in ask mode, while adding needs a mode other than ask and an app that is not protected by
// reason or by the protected list.
std::optional<MenuContent::AlwaysAskToggle> MenuContent::alwaysAskToggle(
    const std::string& bundleID, bool canQuit, Decision::Reason reason, const std::optional<VornellSettings>& settings) {
    if (!settings || !canQuit) return std::nullopt;
    if (settings->alwaysAskBundleIDs.contains(bundleID)) return AlwaysAskToggle::remove;
    if (settings->mode == VornellSettings::Mode::ask) return std::nullopt;
    if (reason == Decision::Reason::protected_) return std::nullopt;
    if (settings->protectedBundleIDs.contains(bundleID)) return std::nullopt;
    return AlwaysAskToggle::add;
}

MenuContent MenuContent::make(const Report& report, std::optional<Date> pausedUntil,
                              const std::optional<VornellSettings>& settings) {
    MenuContent content;
    Header& header = content.header;
    if (report.memory) {
        header.pressureLevel = report.memory->pressureLevel;
        header.pressure = report.memory->pressure;
        header.usedBytes = report.memory->usedBytes;
        header.physicalBytes = report.memory->physicalBytes;
        header.swapUsedBytes = report.memory->swapUsedBytes;
        header.swapTotalBytes = report.memory->swapTotalBytes;
    } else {
        // Without a memory snapshot only the physical size is known; pressure stays "unknown",
        // level 0, and the byte counts stay 0.
        header.physicalBytes = report.host.physicalMemoryBytes;
    }
    header.dryRun = report.vornell.dryRun;
    header.purgeMode = report.vornell.purgeMode;
    header.accessibilityTrusted = report.session.accessibilityTrusted;
    header.notice = report.session.notice;

    // Maps pid to decision; emplace keeps the first decision when a pid repeats. The pointers
    // refer into report.decisions and are used only within this call.
    std::map<int32_t, const Decision*> decisions;
    for (const Decision& decision : report.decisions) decisions.emplace(decision.pid, &decision);

    std::vector<const Report::AppEntry*> apps;
    apps.reserve(report.apps.size());
    for (const Report::AppEntry& app : report.apps) apps.push_back(&app);
    // Sorts largest footprint first, and the stable sort keeps report order among equal footprints
    // before the list is cut to maxRows (8).
    std::stable_sort(apps.begin(), apps.end(), [](const Report::AppEntry* a, const Report::AppEntry* b) {
        return a->footprintBytes > b->footprintBytes;
    });
    if (apps.size() > static_cast<size_t>(maxRows)) apps.resize(maxRows);
    for (const Report::AppEntry* app : apps) {
        Row row;
        row.pid = app->pid;
        row.bundleID = app->bundleID;
        row.name = app->name;
        row.bundlePath = app->bundlePath;
        row.footprintBytes = app->footprintBytes;
        row.processCount = app->processCount;
        row.idleSeconds = app->idleSeconds;
        row.frontmost = app->frontmost;
        // An app without a decision keeps the Row defaults keep/recentlyUsed, which gives tone
        // neutral.
        if (const auto found = decisions.find(app->pid); found != decisions.end()) {
            row.action = found->second->action;
            row.reason = found->second->reason;
        }
        row.tone = tone(row.reason, row.action);
        row.canQuit = app->bundleID != VornellInfo::mainBundleID && app->bundleID != finderBundleID;
        row.alwaysAsk = settings && settings->alwaysAskBundleIDs.contains(app->bundleID);
        // Uses canQuit and reason as set just above, so apps that cannot be quit never get a
        // toggle.
        row.alwaysAskToggle = alwaysAskToggle(row.bundleID, row.canQuit, row.reason, settings);
        content.rows.push_back(std::move(row));
    }

    // Draws on every non-keep decision, including those for apps cut from or absent in the rows.
    std::vector<const Decision*> planned;
    for (const Decision& decision : report.decisions) {
        if (decision.action != Decision::Action::keep) planned.push_back(&decision);
    }
    std::stable_sort(planned.begin(), planned.end(), [](const Decision* a, const Decision* b) {
        // An unranked decision goes after every ranked one.
        constexpr int64_t unranked = std::numeric_limits<int64_t>::max();
        // Ranks 2, none and 1 sort as 1, 2, unranked. Equal ranks put the larger footprint first,
        // and the stable sort keeps report order after that.
        const int64_t rankA = a->rank ? int64_t{*a->rank} : unranked;
        const int64_t rankB = b->rank ? int64_t{*b->rank} : unranked;
        if (rankA != rankB) return rankA < rankB;
        return a->footprintBytes > b->footprintBytes;
    });
    for (const Decision* decision : planned) {
        content.upcoming.push_back({decision->pid, decision->name, decision->footprintBytes, decision->idleSeconds,
                                    decision->action, decision->rank});
    }

    // The first entry of each history is treated as the current one; empty histories leave today
    // and lastPurge unset.
    if (!report.activityDaily.empty()) content.today = report.activityDaily.front();
    content.pausedUntil = pausedUntil;
    if (!report.purges.empty()) content.lastPurge = report.purges.front();
    content.purgeWeekly = report.purgeWeekly;
    content.leaks = report.leaks;
    content.runaways = report.runaways;
    content.warnings = report.warnings;
    content.weekly = report.memoryWeekly;
    return content;
}

// Optional sections appear only when set, and the arrays are always written, empty or not.
json::OrderedJson toJSON(const MenuContent& content, json::DateEncoding dates) {
    json::OrderedJson object = json::OrderedJson::object();
    object["header"] = toJSON(content.header);
    object["rows"] = json::writeArray(content.rows, [](const MenuContent::Row& row) { return toJSON(row); });
    object["upcoming"] =
        json::writeArray(content.upcoming, [](const MenuContent::Upcoming& item) { return toJSON(item); });
    if (content.today) object["today"] = toJSON(*content.today);
    if (content.pausedUntil) object["pausedUntil"] = json::writeDate(*content.pausedUntil, dates);
    if (content.lastPurge) object["lastPurge"] = toJSON(*content.lastPurge, dates);
    if (content.purgeWeekly) object["purgeWeekly"] = toJSON(*content.purgeWeekly);
    object["leaks"] = json::writeArray(content.leaks, [](const LeakFinding& finding) { return toJSON(finding); });
    object["runaways"] =
        json::writeArray(content.runaways, [](const RunawayFinding& finding) { return toJSON(finding); });
    object["warnings"] =
        json::writeArray(content.warnings, [](const SwapDiskWarning& warning) { return toJSON(warning); });
    object["weekly"] = json::writeArray(content.weekly, [](const WeeklyAppMemory& row) { return toJSON(row); });
    return object;
}

// The arrays and header are looked up with json::member, while today, pausedUntil, lastPurge and
// purgeWeekly may each be absent.
MenuContent MenuContent::fromJSON(const json::Json& value, json::DateEncoding dates) {
    const json::Json& object = json::object(value);
    MenuContent content;
    content.header = headerFromJSON(json::member(object, "header"));
    content.rows = json::readArray<Row>(json::member(object, "rows"), rowFromJSON);
    content.upcoming = json::readArray<Upcoming>(json::member(object, "upcoming"), upcomingFromJSON);
    if (const json::Json* today = json::optionalMember(object, "today")) content.today = DailySummary::fromJSON(*today);
    content.pausedUntil = json::optionalDate(object, "pausedUntil", dates);
    if (const json::Json* purge = json::optionalMember(object, "lastPurge")) {
        content.lastPurge = PurgeRecord::fromJSON(*purge, dates);
    }
    if (const json::Json* weekly = json::optionalMember(object, "purgeWeekly")) {
        content.purgeWeekly = PurgeSummary::fromJSON(*weekly);
    }
    content.leaks = json::readArray<LeakFinding>(json::member(object, "leaks"), LeakFinding::fromJSON);
    content.runaways = json::readArray<RunawayFinding>(json::member(object, "runaways"), RunawayFinding::fromJSON);
    content.warnings = json::readArray<SwapDiskWarning>(json::member(object, "warnings"), SwapDiskWarning::fromJSON);
    content.weekly = json::readArray<WeeklyAppMemory>(json::member(object, "weekly"), WeeklyAppMemory::fromJSON);
    return content;
}

// The trailing underscore of protected_ is not part of the text, which is "protected".
std::string_view rawValue(MenuContent::Tone tone) {
    switch (tone) {
        case MenuContent::Tone::protected_: return "protected";
        case MenuContent::Tone::busy: return "busy";
        case MenuContent::Tone::neutral: return "neutral";
        case MenuContent::Tone::pending: return "pending";
    }
    return "neutral";
}

template <>
std::optional<MenuContent::Tone> fromRawValue<MenuContent::Tone>(std::string_view text) {
    for (const MenuContent::Tone tone : {MenuContent::Tone::protected_, MenuContent::Tone::busy,
                                         MenuContent::Tone::neutral, MenuContent::Tone::pending}) {
        if (rawValue(tone) == text) return tone;
    }
    return std::nullopt;
}

// Any value other than add is written as "remove".
std::string_view rawValue(MenuContent::AlwaysAskToggle toggle) {
    return toggle == MenuContent::AlwaysAskToggle::add ? "add" : "remove";
}

template <>
std::optional<MenuContent::AlwaysAskToggle> fromRawValue<MenuContent::AlwaysAskToggle>(std::string_view text) {
    if (text == "add") return MenuContent::AlwaysAskToggle::add;
    if (text == "remove") return MenuContent::AlwaysAskToggle::remove;
    return std::nullopt;
}

// Precedence runs critical level 4, then any alert, then warning level 2, then the plain icon; so
// level 2 with an alert shows the exclamation circle.
std::string MenuIcon::name(int64_t pressureLevel, bool hasAlert) {
    if (pressureLevel == 4) return "exclamationmark.triangle.fill";
    if (hasAlert) return "exclamationmark.circle";
    if (pressureLevel == 2) return "memorychip.fill";
    return "memorychip";
}

}  // namespace vornell
