#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace vornell {

// ---- Enumerations -----------------------------------------------------------------------------------

// The kind of memory a swapped amount belongs to. A small class around the cases so that the category
// classifier and the case list sit where callers look for them (`SwapKind::classify`, `SwapKind::allCases`)
// while the cases still read and switch like a plain enumeration (`SwapKind::gpu`).
class SwapKind {
public:
    enum Value : uint8_t { gpu, javascript, pageContent, heap, other };

    constexpr SwapKind(Value value) : value_(value) {}  // NOLINT: implicit on purpose
    constexpr operator Value() const { return value_; }

    static const std::array<SwapKind, 5> allCases;

    // The kind of a footprint category name (its lower-cased form decides).
    static SwapKind classify(std::string_view category);

private:
    Value value_;
};

inline constexpr std::array<SwapKind, 5> SwapKind::allCases{SwapKind::gpu, SwapKind::javascript, SwapKind::pageContent,
                                                            SwapKind::heap, SwapKind::other};

std::string_view rawValue(SwapKind kind);
template <>
std::optional<SwapKind> fromRawValue<SwapKind>(std::string_view text);

// What a process is within its program.
enum class SwapProcessRole { main, renderer, extensionProcess, gpu, utility, helper, script };
std::string_view rawValue(SwapProcessRole role);
template <>
std::optional<SwapProcessRole> fromRawValue<SwapProcessRole>(std::string_view text);

// The advice attached to a group.
enum class SwapAdvice { gpuJob, scriptJob, manyCopies, browserTabs, webAppRestart, quitIfUnused };
std::string_view rawValue(SwapAdvice advice);
template <>
std::optional<SwapAdvice> fromRawValue<SwapAdvice>(std::string_view text);

// ---- Records ----------------------------------------------------------------------------------------

// One kind with its swapped bytes (at their uncompressed size).
struct SwapKindAmount {
    SwapKind kind = SwapKind::other;
    uint64_t bytes = 0;

    SwapKindAmount() = default;
    SwapKindAmount(SwapKind kind, uint64_t bytes) : kind(kind), bytes(bytes) {}
    static SwapKindAmount fromJSON(const json::Json& object);
    bool operator==(const SwapKindAmount&) const = default;
};

// One process as the footprint tool reported it. Not encodable.
struct MeasuredProcess {
    struct Category {
        uint64_t dirty = 0;
        uint64_t swapped = 0;
        bool operator==(const Category&) const = default;
    };

    int32_t pid = 0;
    std::string name;
    uint64_t footprintBytes = 0;
    std::map<std::string, Category> categories;

    MeasuredProcess() = default;
    MeasuredProcess(int32_t pid, std::string name, uint64_t footprintBytes, std::map<std::string, Category> categories)
        : pid(pid), name(std::move(name)), footprintBytes(footprintBytes), categories(std::move(categories)) {}

    // The swapped bytes of all categories. The figures come from another program, so the sum saturates
    // rather than wrapping round to a small number.
    uint64_t swappedBytes() const;

    bool operator==(const MeasuredProcess&) const = default;
};

// One process of a group as the breakdown shows it.
struct SwapProcess {
    int32_t pid = 0;
    std::string name;
    SwapProcessRole role = SwapProcessRole::main;
    std::optional<std::string> detail;
    uint64_t footprintBytes = 0;
    uint64_t swappedBytes = 0;
    std::vector<SwapKindAmount> kinds;  // largest first, only kinds with bytes

    static SwapProcess fromJSON(const json::Json& object);
    bool operator==(const SwapProcess&) const = default;
};

// One owner (a running app, or a program outside every running app) with its processes.
struct SwapGroup {
    std::string id;  // "app:<pid>" or "cmd:<standalone name>"
    std::string name;
    std::optional<std::string> bundleID;
    std::optional<std::string> bundlePath;
    std::optional<int32_t> appPid;
    uint64_t footprintBytes = 0;
    uint64_t swappedBytes = 0;
    int64_t processCount = 0;
    std::vector<SwapKindAmount> kinds;     // largest first
    std::vector<SwapProcess> processes;    // most swapped first, at most five
    SwapAdvice advice = SwapAdvice::quitIfUnused;

    bool isApp() const { return bundleID.has_value(); }
    std::optional<SwapKind> dominantKind() const;
    // Only a real app other than this one and the file manager, with everything a relaunch needs.
    bool canRestart() const;

    static SwapGroup fromJSON(const json::Json& object);
    bool operator==(const SwapGroup&) const = default;
};

// The result of one swap breakdown.
struct SwapOverview {
    // How much the machine reads back from swap.
    enum class Activity { calm, moderate, heavy };
    static constexpr double moderateBytesPerMinute = 20971520.0;  // 20 MiB
    static constexpr double heavyBytesPerMinute = 209715200.0;    // 200 MiB

    Date measuredAt;
    uint64_t swapUsedBytes = 0;
    uint64_t swapTotalBytes = 0;
    uint64_t compressorRAMBytes = 0;
    uint64_t pushedOutBytes = 0;
    uint64_t measuredSwappedBytes = 0;
    int64_t measuredProcessCount = 0;
    std::vector<SwapGroup> groups;  // most swapped first
    std::optional<double> swapInBytesPerMinute;
    double durationSeconds = 0;

    std::optional<Activity> activity() const;
    // The band of a rate (the same bands the text report and the menu's attention item use).
    static Activity activity(double bytesPerMinute);

    // A canned overview that stands in for live data in previews; defined beside the attention item.
    static SwapOverview sample(Date now);

    // Strict: a missing required key, a wrong type or an unknown case throws json::DecodeError.
    static SwapOverview fromJSON(const json::Json& object, json::DateEncoding dates);
    bool operator==(const SwapOverview&) const = default;
};

std::string_view rawValue(SwapOverview::Activity activity);
template <>
std::optional<SwapOverview::Activity> fromRawValue<SwapOverview::Activity>(std::string_view text);

// ---- JSON forms (keys in field order; absent optionals left out) --------------------------------------

json::OrderedJson toJSON(const SwapKindAmount& amount);
json::OrderedJson toJSON(const SwapProcess& process);
json::OrderedJson toJSON(const SwapGroup& group);
// The date is written in `dates`; the command line uses the report encoder's (ISO 8601).
json::OrderedJson toJSON(const SwapOverview& overview, json::DateEncoding dates);

// ---- The builder ------------------------------------------------------------------------------------

// Turns per-process swap measurements into a `SwapOverview`. Stateless; every operation is pure.
struct SwapBreakdownBuilder {
    // A group survives only with at least this many swapped bytes (50 MiB).
    static constexpr uint64_t minGroupBytes = 52428800;

    // The running app that owns a process, or none.
    static std::optional<AppRef> owner(const ProcEntry& of, const std::vector<AppRef>& apps);

    // The role of a process within its program, and what the role names more closely.
    static std::pair<SwapProcessRole, std::optional<std::string>> role(std::string_view path,
                                                                        const std::vector<std::string>& args);

    // The display name of a program that belongs to no running app.
    static std::string standaloneName(std::string_view path);

    // The path up to and including the first ".app" that is followed by "/".
    static std::optional<std::string> outerBundle(std::string_view path);

    // Swap-in bytes per minute between two counter samples; absent over less than 3 seconds or when the
    // counter went back.
    static std::optional<double> swapInRate(const VMCounters& previous, Date previousAt, const VMCounters& current,
                                            Date currentAt, uint64_t pageSize);
    // The same rule over a span measured on the monotonic clock.
    static std::optional<double> swapInRate(const VMCounters& previous, const VMCounters& current, double seconds,
                                            uint64_t pageSize);

    static SwapOverview build(Date now, const std::optional<MemorySnapshot>& memory, const std::vector<AppRef>& apps,
                              const std::vector<ProcEntry>& processes,
                              const std::map<int32_t, MeasuredProcess>& measured,
                              const std::map<int32_t, std::vector<std::string>>& args, int maxGroups,
                              double duration);

    // ---- Internal to the breakdown (public for its tests) ----

    static const std::set<std::string, std::less<>>& interpreters();
    static const std::set<std::string, std::less<>>& browsers();

    // A measured process's swapped bytes by kind, largest first.
    static std::vector<SwapKindAmount> kinds(const MeasuredProcess& process);

    static SwapAdvice advice(const std::optional<std::string>& bundleID, bool inBundle,
                             const std::vector<SwapKindAmount>& kinds, const std::vector<SwapProcess>& processes,
                             int64_t processCount);
};

// Helpers shared by the swap breakdown and its text report.
namespace swaptext {
// The number of characters as a reader sees them (extended grapheme clusters).
size_t characterCount(std::string_view text);
// The first `count` characters as a reader sees them.
std::string characterPrefix(std::string_view text, size_t count);
// a + b, or the largest value instead of wrapping round.
constexpr uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}
constexpr uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}
}  // namespace swaptext

}  // namespace vornell

template <>
struct std::hash<vornell::SwapKind> {
    size_t operator()(vornell::SwapKind kind) const noexcept { return static_cast<size_t>(kind); }
};
