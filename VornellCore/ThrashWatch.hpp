#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/RuleEngine.hpp"

namespace vornell {

struct ThrashThresholds {
    double heavyBytesPerMinute = 0;
    double sustained = 0;
    double cooldown = 0;
    double sampleInterval = 0;
    uint64_t minCulpritBytes = 0;

    bool operator==(const ThrashThresholds&) const = default;

    static const ThrashThresholds standard;
};

inline const ThrashThresholds ThrashThresholds::standard{209715200, 120, 1800, 30, 1073741824ULL};

// Successive readings of the kernel's cumulative swap-in counter turned into a rate, and since when that
// rate has been heavy. Kept in memory only.
struct ThrashTracker {
    std::optional<Date> heavySince;
    std::optional<double> rate;  // bytes per minute
    std::optional<uint64_t> lastSwapins;
    std::optional<Date> lastAt;

    bool operator==(const ThrashTracker&) const = default;

    // Takes one reading: `swapins` pages of `pageSize` bytes read back from swap since boot, at `now`. A
    // reading too close to the last, too far from it, earlier than it, or with a smaller counter restarts
    // the measurement from this reading.
    void update(uint64_t swapins, uint64_t pageSize, Date now, const ThrashThresholds& t);
    bool shouldAlert(Date now, std::optional<Date> lastAlertAt, const ThrashThresholds& t) const;
    // Seconds of the current heavy period; 0 when not heavy.
    double heavyFor(Date now) const;
};

// The app or process most likely to blame for heavy swapping.
struct ThrashCulprit {
    enum class Kind { app, process };

    Kind kind = Kind::app;
    int32_t pid = 0;
    std::string name;
    std::optional<std::string> detail;
    std::optional<std::string> bundleID;
    std::optional<std::string> bundlePath;
    std::string path;
    uint64_t footprintBytes = 0;
    std::optional<uint64_t> startTime;  // microseconds since 1970
    std::optional<Decision::Reason> blockedBy;
    bool canStop = false;

    bool operator==(const ThrashCulprit&) const = default;

    // `name`, followed by " (detail)" when there is a detail.
    std::string displayName() const;

    // Strict: the required keys, known kind and reason texts; throws json::DecodeError.
    static ThrashCulprit fromJSON(const json::Json& object);
};

std::string_view rawValue(ThrashCulprit::Kind kind);
template <>
std::optional<ThrashCulprit::Kind> fromRawValue<ThrashCulprit::Kind>(std::string_view text);

// Keys in field order, absent values left out.
json::OrderedJson toJSON(const ThrashCulprit& culprit);

struct ThrashAlert {
    double rateBytesPerMinute = 0;
    double minutes = 0;
    uint64_t swapUsedBytes = 0;
    ThrashCulprit culprit;

    bool operator==(const ThrashAlert&) const = default;

    static ThrashAlert fromJSON(const json::Json& object);
};

// Keys in field order. Throws json::EncodeError for a rate or duration that is not finite.
json::OrderedJson toJSON(const ThrashAlert& alert);

namespace ThrashPolicy {
// System software that is never named as a culprit on its own.
inline const std::vector<std::string_view> systemPrefixes = {"/System/", "/usr/libexec/", "/usr/sbin/", "/sbin/",
                                                             "/Library/Apple/"};

using Arguments = std::function<std::vector<std::string>(int32_t)>;

// The app whose processes together hold the most memory, or the largest process that belongs to no app
// and is not system software, whichever is larger (the app on a tie); none below `t.minCulpritBytes`.
// Pure apart from one call of `args` for a process culprit.
std::optional<ThrashCulprit> pickCulprit(const std::vector<AppRef>& apps, const std::vector<ProcEntry>& processes,
                                         const std::unordered_map<int32_t, uint64_t>& footprints,
                                         const Arguments& args, int32_t selfPid, const ThrashThresholds& t);

// Samples the user's processes and apps, picks the culprit and packs the alert. Blocks while it samples:
// call it off the main thread.
std::optional<ThrashAlert> capture(double rate, double heavyFor, const std::optional<MemorySnapshot>& memory,
                                   const std::filesystem::path& storeURL, const ThrashThresholds& t);
}  // namespace ThrashPolicy

}  // namespace vornell
