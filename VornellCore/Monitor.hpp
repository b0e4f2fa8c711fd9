#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VornellCore/JSON.hpp"

namespace vornell {

// The kernel's memory-pressure level. Levels compare by raw value.
enum class PressureLevel : int64_t {
    normal = 1,
    warning = 2,
    critical = 4,
};

int64_t rawValue(PressureLevel level);
std::string_view name(PressureLevel level);
// The level of a raw value: only 1, 2 and 4 are levels.
std::optional<PressureLevel> pressureLevelFromRawValue(int64_t rawValue);
// In JSON a level is its raw integer; reading anything else throws json::DecodeError.
json::OrderedJson toJSON(PressureLevel level);
PressureLevel pressureLevelFromJSON(const json::Json& value);

// The name of a raw level as read: "normal", "warning", "critical", or "unknown" for any other value.
std::string pressureName(int64_t rawLevel);

// Page counts from the kernel's virtual-memory statistics, in pages.
struct VMPageCounts {
    uint64_t free = 0;  // free pages that are not speculative
    uint64_t active = 0;
    uint64_t inactive = 0;
    uint64_t speculative = 0;
    uint64_t throttled = 0;
    uint64_t wired = 0;
    uint64_t purgeable = 0;
    uint64_t fileBacked = 0;
    uint64_t anonymous = 0;
    uint64_t compressorOccupied = 0;  // pages the compressor itself occupies
    uint64_t compressorStored = 0;    // pages stored in the compressor, at their uncompressed size

    bool operator==(const VMPageCounts&) const = default;

    static VMPageCounts fromJSON(const json::Json& value);
};
json::OrderedJson toJSON(const VMPageCounts& pages);

// Cumulative paging counters since boot.
struct VMCounters {
    uint64_t pageins = 0;
    uint64_t pageouts = 0;
    uint64_t swapins = 0;
    uint64_t swapouts = 0;
    uint64_t compressions = 0;
    uint64_t decompressions = 0;

    bool operator==(const VMCounters&) const = default;

    static VMCounters fromJSON(const json::Json& value);
};
json::OrderedJson toJSON(const VMCounters& counters);

// One system-wide memory sample. The six byte values at the end are derived from the page counts once, when
// the sample is made, and stored; a sample read back from JSON keeps them as written.
struct MemorySnapshot {
    uint64_t pageSize = 0;
    uint64_t physicalBytes = 0;
    VMPageCounts pages;
    VMCounters counters;
    uint64_t swapTotalBytes = 0;
    uint64_t swapUsedBytes = 0;
    uint64_t swapFreeBytes = 0;
    int64_t pressureLevel = 0;  // raw, as read; 0 when unreadable
    std::string pressure = "unknown";
    std::optional<int64_t> memoryFreePercent;  // as read, not clamped
    uint64_t appMemoryBytes = 0;
    uint64_t wiredBytes = 0;
    uint64_t compressedBytes = 0;
    uint64_t cachedFilesBytes = 0;
    uint64_t usedBytes = 0;
    uint64_t freeBytes = 0;

    MemorySnapshot() = default;
    // A sample from the given values: `pressure` and the derived values are computed exactly as a live
    // sample computes them. A product or sum beyond 64 bits stops at the largest 64-bit value rather than
    // wrapping round to a small one.
    MemorySnapshot(uint64_t pageSize, uint64_t physicalBytes, VMPageCounts pages, VMCounters counters,
                   uint64_t swapTotal, uint64_t swapUsed, uint64_t swapFree, int64_t pressureLevel,
                   std::optional<int64_t> memoryFreePercent);

    // The level of `pressureLevel`; absent when the raw value is no level.
    std::optional<PressureLevel> pressureLevelValue() const;
    // Swap in use per byte of physical memory; 0 when physical memory is unknown.
    double swapToRAMRatio() const;

    bool operator==(const MemorySnapshot&) const = default;

    // Strict: every key is required except "memoryFreePercent"; throws json::DecodeError.
    static MemorySnapshot fromJSON(const json::Json& value);
};
// Keys in field order; "memoryFreePercent" only when present.
json::OrderedJson toJSON(const MemorySnapshot& snapshot);

// System-wide memory sampling. Stateless: every call is a fresh read of the kernel.
struct Monitor final {
    Monitor() = delete;

    struct SwapUsage {
        uint64_t total = 0;
        uint64_t used = 0;
        uint64_t free = 0;
        bool operator==(const SwapUsage&) const = default;
    };

    // The page size used when the kernel does not report one.
    static constexpr uint64_t fallbackPageSize = 16384;

    // One complete sample; absent only when the page counts cannot be read.
    static std::optional<MemorySnapshot> snapshot();
    static std::optional<std::pair<VMPageCounts, VMCounters>> vmStatistics();
    static std::optional<SwapUsage> swapUsage();
    static uint64_t pageSize();
    static std::optional<int64_t> pressureLevel();
};

// Named kernel values.
struct Sysctl final {
    Sysctl() = delete;

    // A 4- or 8-byte value as a signed 64-bit integer (a 4-byte one widened with its sign); absent for any
    // other size or when the value cannot be read.
    static std::optional<int64_t> int64(std::string_view name);
    // A text value: the bytes before the first zero byte, invalid UTF-8 replaced; absent when the value is
    // empty or cannot be read.
    static std::optional<std::string> string(std::string_view name);
};

}  // namespace vornell
