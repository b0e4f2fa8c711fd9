#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/RuleEngine.hpp"
#include "VornellCore/Snapshot.hpp"

namespace vornell {

// Since when swap use has stayed above its ratio of physical memory. Held in memory only.
struct SwapTracker {
    std::optional<Date> highSince{};

    bool operator==(const SwapTracker&) const = default;

    // Keeps (or starts at `now`) the high period while physical memory is known and swap in use is strictly
    // above `physical` × `ratio`; clears it otherwise.
    void update(uint64_t swapUsed, uint64_t physical, Date now, double ratio);
};

// {"highSince": seconds since 1970}, the key left out when absent.
json::OrderedJson toJSON(const SwapTracker& tracker);

// The space of one volume.
struct DiskSpace {
    uint64_t freeBytes = 0;   // available for important use, never negative
    uint64_t totalBytes = 0;

    bool operator==(const DiskSpace&) const = default;

    // freeBytes ÷ totalBytes; 1.0 for a volume of no size.
    double freeRatio() const;

    // The volume that holds `path`; absent when its capacity cannot be read or its total is not above 0.
    static std::optional<DiskSpace> current(const std::string& path);
};

json::OrderedJson toJSON(const DiskSpace& disk);

struct SwapDiskThresholds {
    double swapRatio = 0.5;
    double swapSustained = 1800;
    double diskFreeRatio = 0.1;
    double minIdle = 600;
    int64_t maxSuggestions = 3;

    bool operator==(const SwapDiskThresholds&) const = default;

    static const SwapDiskThresholds standard;
};

// One idle app suggested for quitting.
struct AppSuggestion {
    int32_t pid = 0;
    std::string bundleID{};
    std::string name{};
    std::string bundlePath{};
    uint64_t footprintBytes = 0;
    double idleSeconds = 0;

    int32_t id() const { return pid; }
    bool operator==(const AppSuggestion&) const = default;

    // Strict: every key is required; throws json::DecodeError.
    static AppSuggestion fromJSON(const json::Json& object);
};

json::OrderedJson toJSON(const AppSuggestion& suggestion);

// One standing warning.
struct SwapDiskWarning {
    enum class Kind { swapHigh, diskLow };

    Kind kind = Kind::swapHigh;
    std::optional<uint64_t> swapUsedBytes{};
    std::optional<uint64_t> physicalBytes{};
    std::optional<double> minutes{};
    std::optional<uint64_t> diskFreeBytes{};
    std::optional<uint64_t> diskTotalBytes{};
    std::vector<AppSuggestion> suggestions{};  // largest first; empty for the disk warning

    // A list holds at most one warning of each kind.
    std::string_view id() const;
    bool operator==(const SwapDiskWarning&) const = default;

    // Strict: "kind" and "suggestions" are required, the rest optional; throws json::DecodeError.
    static SwapDiskWarning fromJSON(const json::Json& object);
};

std::string_view rawValue(SwapDiskWarning::Kind kind);
template <>
std::optional<SwapDiskWarning::Kind> fromRawValue<SwapDiskWarning::Kind>(std::string_view text);

// Keys in field order, the absent optionals left out. Throws json::EncodeError for a number that is not finite.
json::OrderedJson toJSON(const SwapDiskWarning& warning);

namespace SwapDiskAdvisor {

// The decision reasons whose apps are never suggested.
bool isProtective(Decision::Reason reason);

// The swap warning (when swap has been high for long enough and still is), with the largest idle apps that
// can safely be quit, then the disk warning (when the free fraction is below its threshold). Pure.
std::vector<SwapDiskWarning> evaluate(uint64_t swapUsed, uint64_t physical, std::optional<Date> swapHighSince,
                                      Date now, const std::optional<DiskSpace>& disk,
                                      const std::vector<Report::AppEntry>& apps,
                                      const std::vector<Decision>& decisions, const SwapDiskThresholds& t);

}  // namespace SwapDiskAdvisor

namespace SwapDiskStore {
// "warnings.json" in the folder of the activity store file.
std::filesystem::path url(const std::filesystem::path& forStore);
// The warnings in the file; empty when it is missing, unreadable or does not decode. Never throws.
std::vector<SwapDiskWarning> load(const std::filesystem::path& from);
// Writes the list atomically, compact, keys in field order, creating the folder first. Throws the folder,
// encoding or write error.
void save(const std::vector<SwapDiskWarning>& warnings, const std::filesystem::path& to);
}  // namespace SwapDiskStore

}  // namespace vornell
