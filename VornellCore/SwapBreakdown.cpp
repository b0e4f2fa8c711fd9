/*
 * Builds a per-app and per-command breakdown of swapped memory from process measurements, and
 * turns its records to and from JSON. `build` looks up each measured pid in the process table, and
 * `owner` finds the app it belongs to. When there is no owner, `standaloneName` supplies a command
 * name instead. `role` reads the command line, and `kinds` sorts memory category names into swap
 * kinds. Processes are merged under a key of "app:<pid>" or "cmd:<name>", and each group is then
 * summed, sorted, given `advice`, trimmed and filtered. The utf8proc-based text helpers give
 * case-insensitive matching, letter detection and prefixes cut at grapheme boundaries.
 */
#include "VornellCore/SwapBreakdown.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "VornellCore/Text.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {

// ---- Text helpers -----------------------------------------------------------------------------------

namespace swaptext {
namespace {

// Byte offsets where each character (extended grapheme cluster) begins, plus the end of the text. The texts
// reaching here were decoded lossily already; an invalid sequence would count as the U+FFFD it stands for.
std::vector<size_t> characterBoundaries(std::string_view text) {
    std::vector<size_t> boundaries;
    // A negative value means no code point has been seen yet, so the first one always opens a
    // character.
    utf8proc_int32_t previous = -1;
    // utf8proc's grapheme-break state is carried from pair to pair, so it starts at zero for every
    // text.
    utf8proc_int32_t state = 0;
    Text::forEachCodePoint(text, [&](char32_t point, size_t offset, size_t) {
        const auto codepoint = static_cast<utf8proc_int32_t>(point);
        // A break opens a new character. For example, "e" followed by U+0301 gives no break
        // between the two, so the pair counts as one character.
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            boundaries.push_back(offset);
        }
        previous = codepoint;
    });
    // The end offset gives count + 1 entries, and an empty text yields just {0}. For example, "e"
    // plus U+0301 (1 + 2 bytes) gives {0, 3}.
    boundaries.push_back(text.size());
    return boundaries;
}

}  // namespace

// Entries minus the end offset, so an empty text counts 0.
size_t characterCount(std::string_view text) { return characterBoundaries(text).size() - 1; }

std::string characterPrefix(std::string_view text, size_t count) {
    const auto boundaries = characterBoundaries(text);
    // With count characters or fewer, the whole text is returned. For example, "abc" has
    // boundaries {0,1,2,3}: count 2 cuts at offset 2 and gives "ab", while count 3 gives "abc".
    if (count + 1 >= boundaries.size()) return std::string(text);
    return std::string(text.substr(0, boundaries[count]));
}

}  // namespace swaptext

namespace {

// Lowercases code point by code point with utf8proc_tolower, re-encoding each one, so the byte
// length may change.
std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t codepoint = 0;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &codepoint);
        // A non-positive length marks an invalid sequence. Its first byte is copied unchanged and
        // the scan moves one byte on, so malformed input never stalls the loop.
        if (length <= 0) {
            out += text[at];
            ++at;
            continue;
        }
        // Four bytes hold any single UTF-8 encoded code point.
        utf8proc_uint8_t encoded[4];
        const auto written = utf8proc_encode_char(utf8proc_tolower(codepoint), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
        at += static_cast<size_t>(length);
    }
    return out;
}

// True at the first code point in a Unicode letter category (Lu, Ll, Lt, Lm, Lo). Digits,
// punctuation and marks do not count, so "3.12" has no letter.
bool containsLetter(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t codepoint = 0;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &codepoint);
        // Invalid bytes are skipped one at a time and never count as letters.
        if (length <= 0) {
            ++at;
            continue;
        }
        switch (utf8proc_category(codepoint)) {
            case UTF8PROC_CATEGORY_LU:
            case UTF8PROC_CATEGORY_LL:
            case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM:
            case UTF8PROC_CATEGORY_LO: return true;
            default: break;
        }
        at += static_cast<size_t>(length);
    }
    return false;
}

// Strips every trailing slash, so "/" becomes "" and "a//" becomes "a".
std::string_view withoutTrailingSlashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The last component of a path; trailing slashes do not make an empty component, and the root folder
// has no name.
std::string_view lastPathComponent(std::string_view path) {
    // Examples: "/a/b/" gives "b", "name" gives "name", and "/" gives "".
    path = withoutTrailingSlashes(path);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder that holds the last component: "" for a bare name, "/" for a name at the root.
std::string_view deletingLastPathComponent(std::string_view path) {
    path = withoutTrailingSlashes(path);
    const size_t slash = path.rfind('/');
    // A bare name has no folder.
    if (slash == std::string_view::npos) return {};
    // "/bin" gives "/".
    if (slash == 0) return path.substr(0, 1);
    // When only slashes come before the last one, as in "//x", the folder is "/". Otherwise "/a/b"
    // gives "/a".
    return withoutTrailingSlashes(path.substr(0, slash)).empty() ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view deletingPathExtension(std::string_view name) {
    // Only the last dot counts, so "a.b.c" gives "a.b" and "Foo.app" gives "Foo".
    const size_t dot = name.rfind('.');
    // A leading dot starts a hidden name rather than an extension, so ".hidden" stays whole.
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The segments of `text` between `separator`s, empty ones dropped.
std::vector<std::string_view> nonEmptySegments(std::string_view text, char separator) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    // Using <= lets the segment after the last separator be read. The loop ends once `start`
    // passes the end, so "a==b" split on '=' gives {"a", "b"} and "" gives {}.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) segments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// Turns an empty string into an absent value, so no record stores an empty detail.
std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Orders larger amounts first. It is only used with stable sorts, so equal amounts keep their
// earlier order.
bool kindsByBytesDescending(const SwapKindAmount& a, const SwapKindAmount& b) { return a.bytes > b.bytes; }

// Per-kind totals turned into a list in case order, then sorted by bytes, largest first (stable).
std::vector<SwapKindAmount> sortedKinds(const std::array<uint64_t, 5>& totals) {
    std::vector<SwapKindAmount> result;
    for (SwapKind kind : SwapKind::allCases) {
        const uint64_t bytes = totals[static_cast<size_t>(kind)];
        // Kinds with no bytes are left out of the list entirely.
        if (bytes > 0) result.emplace_back(kind, bytes);
    }
    // Ties keep the order of SwapKind::allCases. For example, 10 javascript, 10 pageContent and 30
    // heap give heap, then the other two in case order.
    std::stable_sort(result.begin(), result.end(), kindsByBytesDescending);
    return result;
}

// Returns the first matching amount, or 0 when the kind is not in the list.
uint64_t bytesOf(const std::vector<SwapKindAmount>& kinds, SwapKind kind) {
    for (const auto& amount : kinds) {
        if (amount.kind == kind) return amount.bytes;
    }
    return 0;
}

}  // namespace

// ---- Enumerations -----------------------------------------------------------------------------------

SwapKind SwapKind::classify(std::string_view category) {
    // Matching is case-insensitive. The order of the tests decides overlaps: graphics names win
    // over everything, and the exact tags are checked before the generic prefixes.
    const std::string name = lowercased(category);
    const std::string_view n = name;
    if (n.starts_with("ioaccelerator") || n.starts_with("iosurface") || n.find("(graphics)") != n.npos ||
        n.starts_with("coreanimation") || n.starts_with("gpu ")) {
        return gpu;
    }
    if (n == "app-specific tag 16" || n == "app-specific tag 1") return javascript;
    if (n == "app-specific tag 13" || n == "app-specific tag 14") return pageContent;
    if (n.starts_with("js ") || n.find("javascript") != n.npos) return javascript;
    // Tested before "malloc", so "WebKit Malloc" becomes "webkit malloc" and is classed as
    // pageContent, while "MALLOC_LARGE" is classed as heap.
    if (n.starts_with("webkit")) return pageContent;
    if (n.starts_with("malloc")) return heap;
    return other;
}

std::string_view rawValue(SwapKind kind) {
    // These raw strings are the JSON spelling of each kind. Renaming one breaks reading stored
    // data.
    switch (kind) {
        case SwapKind::gpu: return "gpu";
        case SwapKind::javascript: return "javascript";
        case SwapKind::pageContent: return "pageContent";
        case SwapKind::heap: return "heap";
        case SwapKind::other: return "other";
    }
    // Reached only for a value outside the enumeration.
    return "other";
}

template <>
std::optional<SwapKind> fromRawValue<SwapKind>(std::string_view text) {
    for (SwapKind kind : SwapKind::allCases) {
        if (rawValue(kind) == text) return kind;
    }
    return std::nullopt;
}

namespace {
// These arrays must list every case for caseOf to find it. A case left out could still be written
// by rawValue but would not be read back.
constexpr std::array<SwapProcessRole, 7> allRoles{SwapProcessRole::main,   SwapProcessRole::renderer,
                                                  SwapProcessRole::extensionProcess, SwapProcessRole::gpu,
                                                  SwapProcessRole::utility, SwapProcessRole::helper,
                                                  SwapProcessRole::script};
constexpr std::array<SwapAdvice, 6> allAdvice{SwapAdvice::gpuJob,      SwapAdvice::scriptJob,
                                              SwapAdvice::manyCopies,  SwapAdvice::browserTabs,
                                              SwapAdvice::webAppRestart, SwapAdvice::quitIfUnused};
constexpr std::array<SwapOverview::Activity, 3> allActivities{
    SwapOverview::Activity::calm, SwapOverview::Activity::moderate, SwapOverview::Activity::heavy};

template <class E, size_t N>
std::optional<E> caseOf(const std::array<E, N>& cases, std::string_view text) {
    for (E value : cases) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}
}  // namespace

std::string_view rawValue(SwapProcessRole role) {
    switch (role) {
        case SwapProcessRole::main: return "main";
        case SwapProcessRole::renderer: return "renderer";
        case SwapProcessRole::extensionProcess: return "extensionProcess";
        case SwapProcessRole::gpu: return "gpu";
        case SwapProcessRole::utility: return "utility";
        case SwapProcessRole::helper: return "helper";
        case SwapProcessRole::script: return "script";
    }
    return "main";
}

template <>
std::optional<SwapProcessRole> fromRawValue<SwapProcessRole>(std::string_view text) {
    return caseOf(allRoles, text);
}

std::string_view rawValue(SwapAdvice advice) {
    switch (advice) {
        case SwapAdvice::gpuJob: return "gpuJob";
        case SwapAdvice::scriptJob: return "scriptJob";
        case SwapAdvice::manyCopies: return "manyCopies";
        case SwapAdvice::browserTabs: return "browserTabs";
        case SwapAdvice::webAppRestart: return "webAppRestart";
        case SwapAdvice::quitIfUnused: return "quitIfUnused";
    }
    return "quitIfUnused";
}

template <>
std::optional<SwapAdvice> fromRawValue<SwapAdvice>(std::string_view text) {
    return caseOf(allAdvice, text);
}

std::string_view rawValue(SwapOverview::Activity activity) {
    switch (activity) {
        case SwapOverview::Activity::calm: return "calm";
        case SwapOverview::Activity::moderate: return "moderate";
        case SwapOverview::Activity::heavy: return "heavy";
    }
    return "calm";
}

template <>
std::optional<SwapOverview::Activity> fromRawValue<SwapOverview::Activity>(std::string_view text) {
    return caseOf(allActivities, text);
}

// ---- Records ----------------------------------------------------------------------------------------

uint64_t MeasuredProcess::swappedBytes() const {
    // The sum of the swapped bytes of every memory category of the process.
    uint64_t total = 0;
    for (const auto& [name, category] : categories) total = swaptext::saturatingAdd(total, category.swapped);
    return total;
}

std::optional<SwapKind> SwapGroup::dominantKind() const {
    // Relies on `kinds` being sorted largest first, as sortedKinds makes them, so the front entry
    // is the largest kind.
    if (kinds.empty()) return std::nullopt;
    return kinds.front().kind;
}

bool SwapGroup::canRestart() const {
    // Needs a bundle ID, an app pid and a bundle path, so groups without an owning app never
    // qualify. This app's own bundle and Finder are excluded by ID.
    return bundleID && appPid && bundlePath && *bundleID != VornellInfo::mainBundleID &&
           *bundleID != "com.apple.finder";
}

SwapOverview::Activity SwapOverview::activity(double bytesPerMinute) {
    // Thresholds are half-open: a rate exactly at moderateBytesPerMinute counts as moderate, and
    // one at heavyBytesPerMinute counts as heavy.
    if (bytesPerMinute < moderateBytesPerMinute) return Activity::calm;
    if (bytesPerMinute < heavyBytesPerMinute) return Activity::moderate;
    return Activity::heavy;
}

std::optional<SwapOverview::Activity> SwapOverview::activity() const {
    // No rate means no activity. `build` leaves the rate absent, so this applies until a caller
    // fills it in.
    if (!swapInBytesPerMinute) return std::nullopt;
    return activity(*swapInBytesPerMinute);
}

// ---- JSON -------------------------------------------------------------------------------------------

namespace {

json::OrderedJson kindsToJSON(const std::vector<SwapKindAmount>& kinds) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& amount : kinds) list.push_back(toJSON(amount));
    return list;
}

std::vector<SwapKindAmount> kindsFromJSON(const json::Json& value) {
    return json::readArray<SwapKindAmount>(value, [](const json::Json& item) { return SwapKindAmount::fromJSON(item); });
}

template <class E>
E enumMember(const json::Json& object, std::string_view key) {
    // Reads the member at `key` and maps its text through the fromRawValue specialisation for E.
    return json::readEnum<E>(json::member(object, key), [](std::string_view text) { return fromRawValue<E>(text); });
}

}  // namespace

json::OrderedJson toJSON(const SwapKindAmount& amount) {
    json::OrderedJson object = json::OrderedJson::object();
    // The kind is stored by its raw string, not its numeric value.
    object["kind"] = std::string(rawValue(amount.kind));
    object["bytes"] = amount.bytes;
    return object;
}

json::OrderedJson toJSON(const SwapProcess& process) {
    json::OrderedJson object = json::OrderedJson::object();
    object["pid"] = process.pid;
    object["name"] = process.name;
    object["role"] = std::string(rawValue(process.role));
    // The optional fields go through json::setOptional, and fromJSON reads them back with
    // json::optional.
    json::setOptional(object, "detail", process.detail);
    object["footprintBytes"] = process.footprintBytes;
    object["swappedBytes"] = process.swappedBytes;
    object["kinds"] = kindsToJSON(process.kinds);
    return object;
}

json::OrderedJson toJSON(const SwapGroup& group) {
    json::OrderedJson object = json::OrderedJson::object();
    object["id"] = group.id;
    object["name"] = group.name;
    json::setOptional(object, "bundleID", group.bundleID);
    json::setOptional(object, "bundlePath", group.bundlePath);
    json::setOptional(object, "appPid", group.appPid);
    object["footprintBytes"] = group.footprintBytes;
    object["swappedBytes"] = group.swappedBytes;
    object["processCount"] = group.processCount;
    object["kinds"] = kindsToJSON(group.kinds);
    json::OrderedJson processes = json::OrderedJson::array();
    for (const auto& process : group.processes) processes.push_back(toJSON(process));
    // Processes are written in the group's order, which is largest swap first and at most five.
    object["processes"] = std::move(processes);
    object["advice"] = std::string(rawValue(group.advice));
    return object;
}

json::OrderedJson toJSON(const SwapOverview& overview, json::DateEncoding dates) {
    json::OrderedJson object = json::OrderedJson::object();
    // The same DateEncoding must be passed to fromJSON to read the date back.
    object["measuredAt"] = json::writeDate(overview.measuredAt, dates);
    object["swapUsedBytes"] = overview.swapUsedBytes;
    object["swapTotalBytes"] = overview.swapTotalBytes;
    object["compressorRAMBytes"] = overview.compressorRAMBytes;
    object["pushedOutBytes"] = overview.pushedOutBytes;
    object["measuredSwappedBytes"] = overview.measuredSwappedBytes;
    object["measuredProcessCount"] = overview.measuredProcessCount;
    json::OrderedJson groups = json::OrderedJson::array();
    for (const auto& group : overview.groups) groups.push_back(toJSON(group));
    object["groups"] = std::move(groups);
    // The rate is written only when present, so an absent rate round-trips as absent.
    if (overview.swapInBytesPerMinute) object["swapInBytesPerMinute"] = json::writeDouble(*overview.swapInBytesPerMinute);
    object["durationSeconds"] = json::writeDouble(overview.durationSeconds);
    return object;
}

SwapKindAmount SwapKindAmount::fromJSON(const json::Json& object) {
    // The key names here mirror toJSON. Renaming a key means changing both sides.
    return SwapKindAmount(enumMember<SwapKind>(object, "kind"), json::require<uint64_t>(object, "bytes"));
}

SwapProcess SwapProcess::fromJSON(const json::Json& object) {
    SwapProcess process;
    process.pid = json::require<int32_t>(object, "pid");
    process.name = json::require<std::string>(object, "name");
    process.role = enumMember<SwapProcessRole>(object, "role");
    process.detail = json::optional<std::string>(object, "detail");
    process.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    process.swappedBytes = json::require<uint64_t>(object, "swappedBytes");
    // Read back as written; the order is not re-sorted.
    process.kinds = kindsFromJSON(json::member(object, "kinds"));
    return process;
}

SwapGroup SwapGroup::fromJSON(const json::Json& object) {
    SwapGroup group;
    group.id = json::require<std::string>(object, "id");
    group.name = json::require<std::string>(object, "name");
    group.bundleID = json::optional<std::string>(object, "bundleID");
    group.bundlePath = json::optional<std::string>(object, "bundlePath");
    group.appPid = json::optional<int32_t>(object, "appPid");
    group.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    group.swappedBytes = json::require<uint64_t>(object, "swappedBytes");
    // The stored count can exceed the number of processes listed, because only the top five are
    // kept.
    group.processCount = json::require<int64_t>(object, "processCount");
    group.kinds = kindsFromJSON(json::member(object, "kinds"));
    group.processes = json::readArray<SwapProcess>(json::member(object, "processes"),
                                                   [](const json::Json& item) { return SwapProcess::fromJSON(item); });
    group.advice = enumMember<SwapAdvice>(object, "advice");
    return group;
}

SwapOverview SwapOverview::fromJSON(const json::Json& object, json::DateEncoding dates) {
    SwapOverview overview;
    overview.measuredAt = json::requireDate(object, "measuredAt", dates);
    overview.swapUsedBytes = json::require<uint64_t>(object, "swapUsedBytes");
    overview.swapTotalBytes = json::require<uint64_t>(object, "swapTotalBytes");
    overview.compressorRAMBytes = json::require<uint64_t>(object, "compressorRAMBytes");
    overview.pushedOutBytes = json::require<uint64_t>(object, "pushedOutBytes");
    overview.measuredSwappedBytes = json::require<uint64_t>(object, "measuredSwappedBytes");
    overview.measuredProcessCount = json::require<int64_t>(object, "measuredProcessCount");
    overview.groups = json::readArray<SwapGroup>(json::member(object, "groups"),
                                                 [](const json::Json& item) { return SwapGroup::fromJSON(item); });
    overview.swapInBytesPerMinute = json::optional<double>(object, "swapInBytesPerMinute");
    overview.durationSeconds = json::require<double>(object, "durationSeconds");
    return overview;
}

// ---- The builder ------------------------------------------------------------------------------------

const std::set<std::string, std::less<>>& SwapBreakdownBuilder::interpreters() {
    // Exact lowercase executable names. Versioned names such as "python3.12" are caught instead by
    // the prefix tests in `role`.
    static const std::set<std::string, std::less<>> names{"python", "node", "ruby", "java", "bun",
                                                          "deno",   "perl", "php",  "uv"};
    return names;
}

const std::set<std::string, std::less<>>& SwapBreakdownBuilder::browsers() {
    // Matched exactly and case-sensitively in `advice`, where a match overrides every other
    // advice.
    static const std::set<std::string, std::less<>> ids{
        "com.google.Chrome",       "com.google.Chrome.beta",     "com.google.Chrome.canary",
        "com.brave.Browser",       "com.microsoft.edgemac",      "company.thebrowser.Browser",
        "com.apple.Safari",        "org.mozilla.firefox",        "com.operasoftware.Opera",
        "com.vivaldi.Vivaldi",     "app.zen-browser.zen",        "org.chromium.Chromium"};
    return ids;
}

std::optional<AppRef> SwapBreakdownBuilder::owner(const ProcEntry& of, const std::vector<AppRef>& apps) {
    // First step: the process is itself an app's process.
    for (const auto& app : apps) {
        if (app.pid == of.pid) return app;
    }

    const AppRef* best = nullptr;
    for (const auto& app : apps) {
        // The bundle path with a "/" appended unless it ends in one must begin the process's path.
        const std::string& bundle = app.bundlePath;
        if (!of.path.starts_with(bundle)) continue;
        // For example, "/Applications/Foo.app" matches "/Applications/Foo.app/Contents/MacOS/Foo"
        // but not "/Applications/Foo.app2/x". It also does not match a path equal to the bundle
        // itself.
        if (!bundle.ends_with('/') && (of.path.size() == bundle.size() || of.path[bundle.size()] != '/')) continue;
        // Both paths are prefixes of one path, so comparing their byte lengths orders them as their
        // character counts would.
        if (!best || app.bundlePath.size() > best->bundlePath.size()) best = &app;
    }
    // The longest, innermost matching bundle wins. Among equal lengths, the first app listed
    // stays.
    if (best) return *best;

    // Last step: only processes from system paths are credited to their responsible pid, and only
    // when that pid differs from their own and belongs to a listed app.
    if (of.responsiblePid && *of.responsiblePid != of.pid &&
        (of.path.starts_with("/System/") || of.path.starts_with("/usr/libexec/"))) {
        for (const auto& app : apps) {
            if (app.pid == *of.responsiblePid) return app;
        }
    }
    return std::nullopt;
}

std::pair<SwapProcessRole, std::optional<std::string>> SwapBreakdownBuilder::role(
    std::string_view path, const std::vector<std::string>& args) {
    // Only the lowercased last component of the executable path is compared, so "/usr/bin/Python3"
    // matches the "python" prefix.
    const std::string executable = lowercased(lastPathComponent(path));

    if (interpreters().contains(executable) || executable.starts_with("python") || executable.starts_with("ruby")) {
        // Starts at index 1 to skip the program name in argument 0.
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& argument = args[i];
            // With -m or -c, the next argument (a module name or inline code) becomes the detail,
            // cut to 40 characters. A trailing -m with nothing after it gives no detail.
            if (argument == "-m" || argument == "-c") {
                if (i + 1 >= args.size()) return {SwapProcessRole::script, std::nullopt};
                return {SwapProcessRole::script, nonEmpty(swaptext::characterPrefix(args[i + 1], 40))};
            }
            // The first non-option argument is taken as the script, and its file name is the
            // detail. For example, ["python3", "-u", "/x/train.py"] gives script with "train.py".
            if (!argument.starts_with('-')) {
                // An empty argument names no script.
                return {SwapProcessRole::script, nonEmpty(std::string(lastPathComponent(argument)))};
            }
        }
        return {SwapProcessRole::script, std::nullopt};
    }

    // Non-interpreters are told apart by their first "--type=" argument. Without one, the process
    // is main.
    constexpr std::string_view typePrefix = "--type=";
    auto typeArgument = std::find_if(args.begin(), args.end(),
                                     [&](const std::string& argument) { return argument.starts_with(typePrefix); });
    if (typeArgument == args.end()) return {SwapProcessRole::main, std::nullopt};
    const std::string_view type = std::string_view(*typeArgument).substr(typePrefix.size());

    if (type == "renderer") {
        // "--extension-process" may appear anywhere in the arguments, not only after the type
        // argument.
        const bool extension = std::find(args.begin(), args.end(), "--extension-process") != args.end();
        return {extension ? SwapProcessRole::extensionProcess : SwapProcessRole::renderer, std::nullopt};
    }
    if (type == "gpu-process") return {SwapProcessRole::gpu, std::nullopt};
    if (type == "utility") {
        constexpr std::string_view subTypePrefix = "--utility-sub-type=";
        auto subType = std::find_if(args.begin(), args.end(), [&](const std::string& argument) {
            return argument.starts_with(subTypePrefix);
        });
        if (subType == args.end()) return {SwapProcessRole::utility, std::nullopt};
        // Only the value is split, so an empty value names no service (rather than the option itself).
        const auto byEquals = nonEmptySegments(std::string_view(*subType).substr(subTypePrefix.size()), '=');
        if (byEquals.empty()) return {SwapProcessRole::utility, std::nullopt};
        const auto byDots = nonEmptySegments(byEquals.back(), '.');
        if (byDots.empty()) return {SwapProcessRole::utility, std::nullopt};
        return {SwapProcessRole::utility, std::string(byDots.back())};
    }
    // Any other type becomes a helper with the type as its detail. An empty type gives no detail.
    return {SwapProcessRole::helper, nonEmpty(std::string(type))};
}

std::optional<std::string> SwapBreakdownBuilder::outerBundle(std::string_view path) {
    // The first ".app/" marks the outermost bundle, so a helper app nested inside an app maps to
    // the enclosing app.
    const size_t at = path.find(".app/");
    if (at == std::string_view::npos) return std::nullopt;
    // Adding 4 keeps ".app" but drops the slash. For example,
    // "/Applications/Foo.app/Contents/MacOS/Foo" gives "/Applications/Foo.app".
    return std::string(path.substr(0, at + 4));
}

std::string SwapBreakdownBuilder::standaloneName(std::string_view path) {
    if (auto bundle = outerBundle(path)) {
        // A process inside a bundle is named after the bundle, without its extension.
        return std::string(deletingPathExtension(lastPathComponent(*bundle)));
    }
    const std::string_view name = lastPathComponent(path);
    // A letterless name, such as a bare version number, is replaced by the folder name, skipping a
    // folder named exactly "versions". For example, "/opt/tool/versions/1.2.3" gives "tool".
    if (!containsLetter(name)) {
        std::string_view folder = deletingLastPathComponent(path);
        if (lastPathComponent(folder) == "versions") folder = deletingLastPathComponent(folder);
        const std::string_view folderName = lastPathComponent(folder);
        if (!folderName.empty()) return std::string(folderName);
    }
    // Every python-prefixed executable collapses to one name, so python3 and python3.12 processes
    // share the group key "cmd:Python".
    if (lowercased(name).starts_with("python")) return "Python";
    return std::string(name);
}

std::optional<double> SwapBreakdownBuilder::swapInRate(const VMCounters& previous, Date previousAt,
                                                       const VMCounters& current, Date currentAt,
                                                       uint64_t pageSize) {
    // Delegates with the difference of the two dates as the interval.
    return swapInRate(previous, current, currentAt - previousAt, pageSize);
}

std::optional<double> SwapBreakdownBuilder::swapInRate(const VMCounters& previous, const VMCounters& current,
                                                       double seconds, uint64_t pageSize) {
    // Written as a negation so that NaN is rejected as well as intervals under three seconds.
    if (!(seconds >= 3.0)) return std::nullopt;
    // A counter that went backwards gives no rate, rather than a wrapped unsigned difference.
    if (current.swapins < previous.swapins) return std::nullopt;
    const double bytes = static_cast<double>(current.swapins - previous.swapins) * static_cast<double>(pageSize);
    // For example, 1200 swap-ins over 30 s with 16384-byte pages give 19,660,800 bytes, divided by
    // 30 and times 60: 39,321,600 bytes per minute.
    return bytes / seconds * 60.0;
}

std::vector<SwapKindAmount> SwapBreakdownBuilder::kinds(const MeasuredProcess& process) {
    std::array<uint64_t, 5> totals{};
    for (const auto& [name, category] : process.categories) {
        // Categories with nothing swapped are skipped, so they never create a zero kind.
        if (category.swapped == 0) continue;
        // Indexed by the kind's numeric value, which must stay below 5 to fit the array.
        uint64_t& total = totals[static_cast<size_t>(SwapKind::classify(name))];
        total = swaptext::saturatingAdd(total, category.swapped);
    }
    return sortedKinds(totals);
}

SwapAdvice SwapBreakdownBuilder::advice(const std::optional<std::string>& bundleID, bool inBundle,
                                        const std::vector<SwapKindAmount>& kinds,
                                        const std::vector<SwapProcess>& processes, int64_t processCount) {
    uint64_t total = 0;
    for (const auto& amount : kinds) total = swaptext::saturatingAdd(total, amount.bytes);
    // Divides by `total`. Every call below is reached only when `total` is above zero.
    const auto share = [&](SwapKind kind) {
        return static_cast<double>(bytesOf(kinds, kind)) / static_cast<double>(total);
    };

    // Browsers get tab advice whatever their memory makeup.
    if (bundleID && browsers().contains(*bundleID)) return SwapAdvice::browserTabs;
    // A group with neither a bundle ID nor a bundle path is treated as a command-line job.
    if (!bundleID && !inBundle) {
        // Half or more of the swap in GPU kinds wins first.
        if (total > 0 && share(SwapKind::gpu) >= 0.5) return SwapAdvice::gpuJob;
        // The count here covers every member of the group, not only the five kept for display.
        if (processCount > 2) return SwapAdvice::manyCopies;
        const bool runsScript = std::any_of(processes.begin(), processes.end(), [](const SwapProcess& process) {
            return process.role == SwapProcessRole::script;
        });
        return runsScript ? SwapAdvice::scriptJob : SwapAdvice::quitIfUnused;
    }
    if (total == 0) return SwapAdvice::quitIfUnused;
    // For example, 30 MB javascript plus 20 MB page content out of 125 MB total is 0.4, which
    // gives webAppRestart.
    if (share(SwapKind::javascript) + share(SwapKind::pageContent) >= 0.4) return SwapAdvice::webAppRestart;
    return SwapAdvice::quitIfUnused;
}

SwapOverview SwapBreakdownBuilder::build(Date now, const std::optional<MemorySnapshot>& memory,
                                         const std::vector<AppRef>& apps, const std::vector<ProcEntry>& processes,
                                         const std::map<int32_t, MeasuredProcess>& measured,
                                         const std::map<int32_t, std::vector<std::string>>& args, int maxGroups,
                                         double duration) {
    // The table entries of the measured processes; the first entry of a pid counts.
    std::unordered_map<int32_t, const ProcEntry*> table;
    table.reserve(measured.size());
    for (const auto& entry : processes) {
        if (measured.contains(entry.pid)) table.emplace(entry.pid, &entry);
    }

    // Keeps the table entry so the bundle search below can read its path. Pointers into
    // `processes` are valid only during this call.
    struct Member {
        SwapProcess process;
        const ProcEntry* entry;  // null when the pid was missing from the table
    };
    struct Acc {
        std::string name;
        std::optional<AppRef> app;
        std::vector<Member> procs;
        std::array<uint64_t, 5> kindTotals{};
    };
    // An ordered map, so groups are built in key order, and equal-sized groups end up ordered by
    // id.
    std::map<std::string, Acc> accumulators;

    // Static, so `role` can take a reference to it for pids without recorded arguments.
    static const std::vector<std::string> noArguments;
    uint64_t measuredSwapped = 0;
    for (const auto& [pid, m] : measured) {
        const auto found = table.find(pid);
        const ProcEntry* entry = found == table.end() ? nullptr : found->second;
        // A pid missing from the table uses its measured name as its path and has no responsible
        // pid. `owner` can then match it only by pid or by bundle prefix.
        ProcEntry standIn;
        if (!entry) {
            standIn.pid = pid;
            standIn.path = m.name;
            standIn.responsiblePid = std::nullopt;
        }
        const ProcEntry& e = entry ? *entry : standIn;

        const std::optional<AppRef> appOwner = owner(e, apps);
        const std::string standalone = appOwner ? std::string() : standaloneName(e.path);
        // For example, two python3 processes with no owning app both land in "cmd:Python".
        const std::string key = appOwner ? "app:" + std::to_string(appOwner->pid) : "cmd:" + standalone;

        const auto argumentsFound = args.find(pid);
        auto [processRole, detail] =
            role(e.path, argumentsFound == args.end() ? noArguments : argumentsFound->second);
        // An app's own process is main whatever its arguments say.
        if (appOwner && appOwner->pid == pid) processRole = SwapProcessRole::main;

        SwapProcess process;
        process.pid = pid;
        process.name = m.name;
        process.role = processRole;
        process.detail = std::move(detail);
        process.footprintBytes = m.footprintBytes;
        process.swappedBytes = m.swappedBytes();
        process.kinds = kinds(m);
        measuredSwapped = swaptext::saturatingAdd(measuredSwapped, process.swappedBytes);

        auto [it, inserted] = accumulators.try_emplace(key);
        Acc& acc = it->second;
        // Name and app come from the first process with this key. Later processes with the same
        // key share them.
        if (inserted) {
            acc.name = appOwner ? appOwner->name : standalone;
            acc.app = appOwner;
        }
        // Group kind totals are summed from each process's kinds, which were already filtered and
        // sorted.
        for (const auto& amount : process.kinds) {
            uint64_t& total = acc.kindTotals[static_cast<size_t>(amount.kind)];
            total = swaptext::saturatingAdd(total, amount.bytes);
        }
        acc.procs.push_back(Member{std::move(process), entry});
    }

    std::vector<SwapGroup> groups;
    groups.reserve(accumulators.size());
    for (auto& [key, acc] : accumulators) {
        SwapGroup group;
        group.id = key;
        group.name = acc.name;
        if (acc.app) {
            group.bundleID = acc.app->bundleID;
            group.bundlePath = acc.app->bundlePath;
            group.appPid = acc.app->pid;
        } else {
            // A group without an owning app takes a bundle path from the first member that has a
            // table entry inside an "/Applications/" bundle. That path makes `inBundle` true for
            // its advice.
            for (const auto& member : acc.procs) {
                if (!member.entry || member.entry->path.find(".app/") == std::string::npos) continue;
                auto bundle = outerBundle(member.entry->path);
                if (bundle && bundle->starts_with("/Applications/")) {
                    group.bundlePath = std::move(bundle);
                    break;
                }
            }
        }
        group.kinds = sortedKinds(acc.kindTotals);

        std::vector<SwapProcess> sorted;
        sorted.reserve(acc.procs.size());
        // Totals are summed while each process is moved out of its member.
        for (auto& member : acc.procs) {
            group.footprintBytes = swaptext::saturatingAdd(group.footprintBytes, member.process.footprintBytes);
            group.swappedBytes = swaptext::saturatingAdd(group.swappedBytes, member.process.swappedBytes);
            sorted.push_back(std::move(member.process));
        }
        // Stable, so equal amounts keep pid order from the measured map.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const SwapProcess& a, const SwapProcess& b) { return a.swappedBytes > b.swappedBytes; });
        // Counted before the list is cut to five. `advice` also sees the full list.
        group.processCount = static_cast<int64_t>(sorted.size());
        group.advice = advice(group.bundleID, group.bundlePath.has_value(), group.kinds, sorted, group.processCount);
        sorted.resize(std::min<size_t>(sorted.size(), 5));
        group.processes = std::move(sorted);

        // Small groups are dropped here, yet their bytes stay in measuredSwapped.
        if (group.swappedBytes >= minGroupBytes) groups.push_back(std::move(group));
    }

    std::sort(groups.begin(), groups.end(), [](const SwapGroup& a, const SwapGroup& b) {
        // Largest first, with the id as a tie-break so the order does not depend on iteration.
        if (a.swappedBytes != b.swappedBytes) return a.swappedBytes > b.swappedBytes;
        return a.id < b.id;
    });
    // A negative maxGroups is treated as 0 and leaves no groups.
    groups.resize(std::min<size_t>(groups.size(), static_cast<size_t>(std::max(maxGroups, 0))));

    SwapOverview overview;
    overview.measuredAt = now;
    // Without a memory snapshot, the system-wide fields keep SwapOverview's defaults.
    if (memory) {
        overview.swapUsedBytes = memory->swapUsedBytes;
        overview.swapTotalBytes = memory->swapTotalBytes;
        overview.compressorRAMBytes = memory->compressedBytes;
        // Bytes held by the compressor, from pages times page size.
        overview.pushedOutBytes = swaptext::saturatingMultiply(memory->pageSize, memory->pages.compressorStored);
    }
    overview.measuredSwappedBytes = measuredSwapped;
    // Counts every measured pid, including those in dropped or cut groups.
    overview.measuredProcessCount = static_cast<int64_t>(measured.size());
    overview.groups = std::move(groups);
    // The rate needs two samples and is filled in separately via swapInRate.
    overview.swapInBytesPerMinute = std::nullopt;
    overview.durationSeconds = duration;
    return overview;
}

}  // namespace vornell
