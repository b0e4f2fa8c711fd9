#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/SmartPurgePolicy.hpp"
#include "VornellCore/UUID.hpp"

namespace vornell {

struct MemorySnapshot;

// One memory measurement around a purge, `offsetSeconds` after the record's start.
struct MemorySample {
    double offsetSeconds = 0;
    uint64_t freeBytes = 0;
    uint64_t inactiveBytes = 0;
    uint64_t compressedBytes = 0;
    uint64_t swapUsedBytes = 0;
    int64_t pressureLevel = 0;  // raw: 1 normal, 2 warning, 4 critical, 0 unknown

    MemorySample() = default;
    MemorySample(double offsetSeconds, uint64_t freeBytes, uint64_t inactiveBytes, uint64_t compressedBytes,
                 uint64_t swapUsedBytes, int64_t pressureLevel)
        : offsetSeconds(offsetSeconds), freeBytes(freeBytes), inactiveBytes(inactiveBytes),
          compressedBytes(compressedBytes), swapUsedBytes(swapUsedBytes), pressureLevel(pressureLevel) {}
    MemorySample(const MemorySnapshot& snapshot, double offset);

    bool operator==(const MemorySample&) const = default;

    static MemorySample fromJSON(const json::Json& value);
};
json::Json toJSON(const MemorySample& sample);

// One purge attempt, whatever its outcome.
struct PurgeRecord {
    UUID id;
    Date at;  // taken before the purge request
    SmartPurgeDecision::Trigger trigger = SmartPurgeDecision::Trigger::manual;
    int32_t status = -1;  // 0 success, > 0 the command's exit status, -1 not started or no reply, -2 too soon
    std::string output;
    std::optional<MemorySample> before;
    std::vector<MemorySample> after;  // the immediate sample first, then the follow-ups

    PurgeRecord() = default;
    PurgeRecord(UUID id, Date at, SmartPurgeDecision::Trigger trigger, int32_t status, std::string output,
                std::optional<MemorySample> before = std::nullopt, std::vector<MemorySample> after = {})
        : id(id), at(at), trigger(trigger), status(status), output(std::move(output)), before(std::move(before)),
          after(std::move(after)) {}

    // Free memory gained between `before` and the first sample of `after` taken less than 5 seconds after
    // the start; absent without either. May be negative.
    std::optional<int64_t> freedBytes() const;

    bool operator==(const PurgeRecord&) const = default;

    // `dates`: the form of "at"; seconds since 1970 in the log file, the embedding document's own form in a
    // report or the menu's content.
    static PurgeRecord fromJSON(const json::Json& value,
                                json::DateEncoding dates = json::DateEncoding::secondsSince1970);
};
json::Json toJSON(const PurgeRecord& record, json::DateEncoding dates = json::DateEncoding::secondsSince1970);

// "purge-log.json" beside the activity store: every purge attempt of the last 60 days, oldest first.
struct PurgeLog {
    static constexpr int retentionDays = 60;
    // The name a log that could not be decoded is moved to before a write replaces it.
    static constexpr const char* damagedSuffix = ".damaged";

    static std::filesystem::path url(const std::filesystem::path& forStore);

    // The records in file order. Never fails: a missing, unreadable or damaged file gives an empty list.
    static std::vector<PurgeRecord> read(const std::filesystem::path& from);
    // The records of `bytes` in order; throws json::DecodeError unless they decode as a whole.
    static std::vector<PurgeRecord> decode(std::string_view bytes);
    // The compact, key-sorted text of the file; throws json::EncodeError for a non-finite number.
    static std::string encode(const std::vector<PurgeRecord>& records);

    // Writes the records dated later than 60 days before `now`, atomically. A file already there that holds
    // something but does not decode is first moved aside to "purge-log.json.damaged" (replacing an older
    // one), so that no write ever destroys history it could not read. Throws on failure, leaving the file
    // as it was; so, having logged why, when either name holds something that is not a file (a folder, a
    // device, a FIFO, a socket, or a link to one), which is never moved, replaced or written over.
    static void write(const std::vector<PurgeRecord>& records, const std::filesystem::path& to, Date now);
    // Replaces the record with the same id in place, or appends it; writes at the current time.
    static void upsert(const PurgeRecord& record, const std::filesystem::path& at);
    // As `upsert`, but only when a record with the same id is there; false, writing nothing, otherwise.
    static bool updateExisting(const PurgeRecord& record, const std::filesystem::path& at);
};

}  // namespace vornell
