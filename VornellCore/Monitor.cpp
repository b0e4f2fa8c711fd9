/*
 * Samples system-wide memory from the kernel and converts samples, page counts, counters and
 * pressure levels to and from JSON. The file-local read helpers each take a KernelReader.
 * snapshot() opens one batch reader and puts every read through it. It then combines page counts,
 * counters, swap usage, page size, physical size, pressure level and free percentage into a
 * MemorySnapshot, whose constructor derives the byte totals. The single-value entry points of
 * Monitor and Sysctl call the same helpers against the Kernel directly, so each of those calls is
 * a separate read. Snapshots read back from JSON skip the constructor, so their derived values
 * stay as stored.
 */
#include "VornellCore/Monitor.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "Platform/Kernel.hpp"
#include "VornellCore/Saturating.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

constexpr std::string_view swapUsageName = "vm.swapusage";
constexpr std::string_view memSizeName = "hw.memsize";
constexpr std::string_view pressureLevelName = "kern.memorystatus_vm_pressure_level";
constexpr std::string_view freePercentName = "kern.memorystatus_level";

// Subtraction that stops at zero instead of wrapping: differenceOrZero(3, 5) is 0, not a value
// near 2^64.
uint64_t differenceOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// ---- Reads against one reader, so that a sample can put all of its questions through one batch ----------

std::optional<int64_t> readInt64(KernelReader& kernel, std::string_view name) {
    // A first call with an empty buffer only asks for the value's size, and that size picks the
    // width to read. A value of any size other than 8 or 4 bytes is refused rather than truncated
    // or padded.
    const std::optional<std::size_t> size = kernel.sysctlByName(name, {});
    if (!size) return std::nullopt;
    if (*size == sizeof(int64_t)) {
        std::array<std::byte, sizeof(int64_t)> buffer{};
        if (!kernel.sysctlByName(name, buffer)) return std::nullopt;
        int64_t value = 0;
        // Copied out with memcpy because a byte array carries no alignment or type guarantee for
        // int64_t.
        std::memcpy(&value, buffer.data(), sizeof value);
        return value;
    }
    if (*size == sizeof(int32_t)) {
        std::array<std::byte, sizeof(int32_t)> buffer{};
        if (!kernel.sysctlByName(name, buffer)) return std::nullopt;
        int32_t value = 0;
        std::memcpy(&value, buffer.data(), sizeof value);
        // Widened with its sign, so a 4-byte -1 becomes the 64-bit -1, not 4294967295.
        return static_cast<int64_t>(value);
    }
    return std::nullopt;
}

std::optional<std::string> readString(KernelReader& kernel, std::string_view name) {
    const std::optional<std::size_t> size = kernel.sysctlByName(name, {});
    // A zero size counts as absent, as does a failed size query; Sysctl::string relies on this.
    if (!size || *size == 0) return std::nullopt;
    std::vector<std::byte> buffer(*size);
    if (!kernel.sysctlByName(name, buffer)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    const std::string_view whole(bytes, buffer.size());
    // With no zero byte, find returns npos and substr(0, npos) keeps the whole buffer. A buffer
    // holding "abc" followed by a zero byte yields "abc".
    const std::size_t end = whole.find('\0');
    return Text::decodeUTF8Lossy(whole.substr(0, end));
}

std::optional<std::pair<VMPageCounts, VMCounters>> readVMStatistics(KernelReader& kernel) {
    const std::optional<VMStatisticsRecord> record = kernel.vmStatistics();
    if (!record) return std::nullopt;
    VMPageCounts pages;
    // Speculative pages are taken out of the free count, and min keeps the result from wrapping.
    // With free 100 and speculative 30 the result is 70; with free 10 and speculative 30 it is 0.
    pages.free = record->free_count - std::min(record->speculative_count, record->free_count);
    pages.active = record->active_count;
    pages.inactive = record->inactive_count;
    pages.speculative = record->speculative_count;
    pages.throttled = record->throttled_count;
    pages.wired = record->wire_count;
    pages.purgeable = record->purgeable_count;
    pages.fileBacked = record->external_page_count;
    pages.anonymous = record->internal_page_count;
    pages.compressorOccupied = record->compressor_page_count;
    pages.compressorStored = record->total_uncompressed_pages_in_compressor;
    VMCounters counters;
    counters.pageins = record->pageins;
    counters.pageouts = record->pageouts;
    counters.swapins = record->swapins;
    counters.swapouts = record->swapouts;
    counters.compressions = record->compressions;
    counters.decompressions = record->decompressions;
    return std::pair{pages, counters};
}

std::optional<Monitor::SwapUsage> readSwapUsage(KernelReader& kernel) {
    std::array<std::byte, sizeof(SwapUsageRecord)> buffer{};
    // The record is read straight into a fixed buffer the size of SwapUsageRecord, with no
    // separate size query.
    const std::optional<std::size_t> copied = kernel.sysctlByName(swapUsageName, buffer);
    // Anything but the whole record is not the record.
    if (!copied || *copied != buffer.size()) return std::nullopt;
    SwapUsageRecord record;
    std::memcpy(&record, buffer.data(), sizeof record);
    // The record's avail field becomes free.
    return Monitor::SwapUsage{.total = record.total, .used = record.used, .free = record.avail};
}

// Monitor::fallbackPageSize (16384) stands in when the kernel reports no page size.
uint64_t readPageSize(KernelReader& kernel) { return kernel.pageSize().value_or(Monitor::fallbackPageSize); }

}  // namespace

// ---- PressureLevel ---------------------------------------------------------------------------------------

int64_t rawValue(PressureLevel level) { return static_cast<int64_t>(level); }

std::string_view name(PressureLevel level) {
    switch (level) {
        case PressureLevel::normal: return "normal";
        case PressureLevel::warning: return "warning";
        case PressureLevel::critical: return "critical";
    }
    // Reached only by a value outside the three enumerators, such as a PressureLevel cast from a
    // raw 3.
    return "unknown";
}

std::optional<PressureLevel> pressureLevelFromRawValue(int64_t rawValue) {
    switch (rawValue) {
        case 1: return PressureLevel::normal;
        case 2: return PressureLevel::warning;
        case 4: return PressureLevel::critical;
        // The raw values are sparse, so 3, 0 or any value other than 1, 2 or 4 is no level.
        default: return std::nullopt;
    }
}

json::OrderedJson toJSON(PressureLevel level) { return rawValue(level); }

PressureLevel pressureLevelFromJSON(const json::Json& value) {
    const int64_t raw = json::read<int64_t>(value);
    if (const auto level = pressureLevelFromRawValue(raw)) return *level;
    // An integer that is no level, such as 3, throws with the number in the message.
    throw json::DecodeError("unknown pressure level " + std::to_string(raw));
}

std::string pressureName(int64_t rawLevel) {
    // The MemorySnapshot constructor uses this; the raw value 0 that snapshot() stores for an
    // unreadable level gives "unknown".
    if (const auto level = pressureLevelFromRawValue(rawLevel)) return std::string(name(*level));
    return "unknown";
}

// ---- Page counts and counters ----------------------------------------------------------------------------

json::OrderedJson toJSON(const VMPageCounts& pages) {
    // The keys are written in the order VMPageCounts declares its fields.
    json::OrderedJson out = json::OrderedJson::object();
    out["free"] = pages.free;
    out["active"] = pages.active;
    out["inactive"] = pages.inactive;
    out["speculative"] = pages.speculative;
    out["throttled"] = pages.throttled;
    out["wired"] = pages.wired;
    out["purgeable"] = pages.purgeable;
    out["fileBacked"] = pages.fileBacked;
    out["anonymous"] = pages.anonymous;
    out["compressorOccupied"] = pages.compressorOccupied;
    out["compressorStored"] = pages.compressorStored;
    return out;
}

// Every key is read with json::require, the same call MemorySnapshot::fromJSON uses for its
// required keys.
VMPageCounts VMPageCounts::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    VMPageCounts pages;
    pages.free = json::require<uint64_t>(object, "free");
    pages.active = json::require<uint64_t>(object, "active");
    pages.inactive = json::require<uint64_t>(object, "inactive");
    pages.speculative = json::require<uint64_t>(object, "speculative");
    pages.throttled = json::require<uint64_t>(object, "throttled");
    pages.wired = json::require<uint64_t>(object, "wired");
    pages.purgeable = json::require<uint64_t>(object, "purgeable");
    pages.fileBacked = json::require<uint64_t>(object, "fileBacked");
    pages.anonymous = json::require<uint64_t>(object, "anonymous");
    pages.compressorOccupied = json::require<uint64_t>(object, "compressorOccupied");
    pages.compressorStored = json::require<uint64_t>(object, "compressorStored");
    return pages;
}

json::OrderedJson toJSON(const VMCounters& counters) {
    json::OrderedJson out = json::OrderedJson::object();
    out["pageins"] = counters.pageins;
    out["pageouts"] = counters.pageouts;
    out["swapins"] = counters.swapins;
    out["swapouts"] = counters.swapouts;
    out["compressions"] = counters.compressions;
    out["decompressions"] = counters.decompressions;
    return out;
}

VMCounters VMCounters::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    VMCounters counters;
    counters.pageins = json::require<uint64_t>(object, "pageins");
    counters.pageouts = json::require<uint64_t>(object, "pageouts");
    counters.swapins = json::require<uint64_t>(object, "swapins");
    counters.swapouts = json::require<uint64_t>(object, "swapouts");
    counters.compressions = json::require<uint64_t>(object, "compressions");
    counters.decompressions = json::require<uint64_t>(object, "decompressions");
    return counters;
}

// ---- MemorySnapshot --------------------------------------------------------------------------------------

MemorySnapshot::MemorySnapshot(uint64_t pageSize, uint64_t physicalBytes, VMPageCounts pages, VMCounters counters,
                               uint64_t swapTotal, uint64_t swapUsed, uint64_t swapFree, int64_t pressureLevel,
                               std::optional<int64_t> memoryFreePercent)
    : pageSize(pageSize),
      physicalBytes(physicalBytes),
      pages(pages),
      counters(counters),
      swapTotalBytes(swapTotal),
      swapUsedBytes(swapUsed),
      swapFreeBytes(swapFree),
      pressureLevel(pressureLevel),
      pressure(pressureName(pressureLevel)),
      memoryFreePercent(memoryFreePercent) {
    // Purgeable pages are taken out of app memory and counted under cached files instead, so each
    // page is counted once. With a page size of 16384, 1000 anonymous and 200 purgeable pages, app
    // memory is 800 pages, or 13,107,200 bytes.
    appMemoryBytes = saturatingMultiply(pageSize, differenceOrZero(pages.anonymous, pages.purgeable));
    wiredBytes = saturatingMultiply(pageSize, pages.wired);
    compressedBytes = saturatingMultiply(pageSize, pages.compressorOccupied);
    cachedFilesBytes = saturatingMultiply(pageSize, saturatingAdd(pages.purgeable, pages.fileBacked));
    // Used memory is app memory plus wired plus compressor-occupied memory; cached files and free
    // pages are not part of it. Taking the example above with 500 wired and 100 compressor pages,
    // used is 1400 pages, or 22,937,600 bytes.
    usedBytes = saturatingAdd(saturatingAdd(appMemoryBytes, wiredBytes), compressedBytes);
    freeBytes = saturatingMultiply(pageSize, pages.free);
}

std::optional<PressureLevel> MemorySnapshot::pressureLevelValue() const {
    return pressureLevelFromRawValue(pressureLevel);
}

double MemorySnapshot::swapToRAMRatio() const {
    // Physical size is 0 when hw.memsize was unreadable or negative, and this guard keeps that
    // case from dividing by zero.
    if (physicalBytes == 0) return 0;
    // With 2 GiB of swap in use and 8 GiB of RAM, the ratio is 0.25.
    return static_cast<double>(swapUsedBytes) / static_cast<double>(physicalBytes);
}

json::OrderedJson toJSON(const MemorySnapshot& snapshot) {
    json::OrderedJson out = json::OrderedJson::object();
    out["pageSize"] = snapshot.pageSize;
    out["physicalBytes"] = snapshot.physicalBytes;
    out["pages"] = toJSON(snapshot.pages);
    out["counters"] = toJSON(snapshot.counters);
    out["swapTotalBytes"] = snapshot.swapTotalBytes;
    out["swapUsedBytes"] = snapshot.swapUsedBytes;
    out["swapFreeBytes"] = snapshot.swapFreeBytes;
    out["pressureLevel"] = snapshot.pressureLevel;
    out["pressure"] = snapshot.pressure;
    // json::setOptional writes the key only when the value is present.
    json::setOptional(out, "memoryFreePercent", snapshot.memoryFreePercent);
    out["appMemoryBytes"] = snapshot.appMemoryBytes;
    out["wiredBytes"] = snapshot.wiredBytes;
    out["compressedBytes"] = snapshot.compressedBytes;
    out["cachedFilesBytes"] = snapshot.cachedFilesBytes;
    out["usedBytes"] = snapshot.usedBytes;
    out["freeBytes"] = snapshot.freeBytes;
    return out;
}

MemorySnapshot MemorySnapshot::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    // The object starts from the default constructor, so nothing is recomputed. The derived fields
    // and the pressure name are taken exactly as written, even if they disagree with the page
    // counts or the raw level.
    MemorySnapshot snapshot;
    snapshot.pageSize = json::require<uint64_t>(object, "pageSize");
    snapshot.physicalBytes = json::require<uint64_t>(object, "physicalBytes");
    snapshot.pages = VMPageCounts::fromJSON(json::member(object, "pages"));
    snapshot.counters = VMCounters::fromJSON(json::member(object, "counters"));
    snapshot.swapTotalBytes = json::require<uint64_t>(object, "swapTotalBytes");
    snapshot.swapUsedBytes = json::require<uint64_t>(object, "swapUsedBytes");
    snapshot.swapFreeBytes = json::require<uint64_t>(object, "swapFreeBytes");
    snapshot.pressureLevel = json::require<int64_t>(object, "pressureLevel");
    snapshot.pressure = json::require<std::string>(object, "pressure");
    snapshot.memoryFreePercent = json::optional<int64_t>(object, "memoryFreePercent");
    snapshot.appMemoryBytes = json::require<uint64_t>(object, "appMemoryBytes");
    snapshot.wiredBytes = json::require<uint64_t>(object, "wiredBytes");
    snapshot.compressedBytes = json::require<uint64_t>(object, "compressedBytes");
    snapshot.cachedFilesBytes = json::require<uint64_t>(object, "cachedFilesBytes");
    snapshot.usedBytes = json::require<uint64_t>(object, "usedBytes");
    snapshot.freeBytes = json::require<uint64_t>(object, "freeBytes");
    return snapshot;
}

// ---- Monitor ---------------------------------------------------------------------------------------------

std::optional<MemorySnapshot> Monitor::snapshot() {
    // Every question of one sample goes through one batch, so each kernel source is read once per sample.
    const std::unique_ptr<KernelReader> batch = Platform::get<Kernel>().readBatch();
    // The reference stays valid while batch lives, which is until the function returns, after the
    // snapshot has been built.
    KernelReader& kernel = *batch;

    const auto statistics = readVMStatistics(kernel);
    // Only the page counts decide whether a sample exists; every later read falls back to a
    // default.
    if (!statistics) return std::nullopt;
    // Unreadable swap becomes zero total, zero used and zero free.
    const SwapUsage swap = readSwapUsage(kernel).value_or(SwapUsage{});
    const uint64_t pageSize = readPageSize(kernel);
    // A negative size cannot be memory; it reads like an unreadable one.
    const uint64_t physicalBytes = static_cast<uint64_t>(std::max<int64_t>(readInt64(kernel, memSizeName).value_or(0), 0));
    // Stored raw, with 0 for unreadable, so the pressure name comes out "unknown".
    const int64_t pressureLevel = readInt64(kernel, pressureLevelName).value_or(0);
    // Left absent rather than defaulted, so toJSON leaves out the key.
    const std::optional<int64_t> memoryFreePercent = readInt64(kernel, freePercentName);

    return MemorySnapshot(pageSize, physicalBytes, statistics->first, statistics->second, swap.total, swap.used,
                          swap.free, pressureLevel, memoryFreePercent);
}

std::optional<std::pair<VMPageCounts, VMCounters>> Monitor::vmStatistics() {
    // Unlike snapshot(), this reads against the Kernel itself rather than a batch, so each call is
    // its own kernel read.
    return readVMStatistics(Platform::get<Kernel>());
}

std::optional<Monitor::SwapUsage> Monitor::swapUsage() { return readSwapUsage(Platform::get<Kernel>()); }

uint64_t Monitor::pageSize() { return readPageSize(Platform::get<Kernel>()); }

std::optional<int64_t> Monitor::pressureLevel() { return readInt64(Platform::get<Kernel>(), pressureLevelName); }

// ---- Sysctl ----------------------------------------------------------------------------------------------

std::optional<int64_t> Sysctl::int64(std::string_view name) { return readInt64(Platform::get<Kernel>(), name); }

std::optional<std::string> Sysctl::string(std::string_view name) {
    return readString(Platform::get<Kernel>(), name);
}

}  // namespace vornell
