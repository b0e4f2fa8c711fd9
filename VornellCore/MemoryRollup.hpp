#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Snapshot.hpp"

namespace vornell {

// One app's memory over a window of days.
struct WeeklyAppMemory {
    std::string key{};
    std::string bundleID{};  // empty for an app keyed by name
    std::string name{};
    uint64_t averageBytes = 0;
    uint64_t peakBytes = 0;
    int64_t hoursSeen = 0;
    int64_t daysSeen = 0;

    bool operator==(const WeeklyAppMemory&) const = default;

    // Strict: every key is required; throws json::DecodeError.
    static WeeklyAppMemory fromJSON(const json::Json& object);
};

// Keys in field order.
json::OrderedJson toJSON(const WeeklyAppMemory& row);

// Per app and calendar day, how much memory the app used while it ran: average and peak of its footprint,
// the samples that saw it and the hours of the day they fell in. Days follow the user's calendar (the
// local time zone).
struct MemoryRollup {
    struct Day {
        std::string day;  // the day key
        uint64_t averageBytes = 0;
        uint64_t peakBytes = 0;
        int64_t hoursSeen = 0;
        int64_t samples = 0;
        uint64_t totalBytes = 0;
        std::vector<int64_t> hours;  // distinct, ascending

        bool operator==(const Day&) const = default;
    };
    struct App {
        std::string key;
        std::string bundleID;
        std::string name;
        std::vector<Day> days;  // ascending by day key

        bool operator==(const App&) const = default;
    };

    static constexpr int64_t currentVersion = 1;
    static constexpr int keepDays = 14;
    static constexpr double sampleInterval = 300;
    static constexpr int weekDays = 7;

    int64_t version = currentVersion;
    std::optional<Date> lastSampleAt{};
    std::vector<App> apps{};  // in the order their keys were first recorded

    bool operator==(const MemoryRollup&) const = default;

    // The bundle identifier when there is one, else "name:" and the name.
    static std::string key(const std::string& bundleID, const std::string& name);

    // Takes one snapshot's apps as a sample unless the last sample was taken less than `minInterval` seconds
    // earlier on the same day; then prunes to `keepDays`. Returns whether the sample was taken. A time before
    // the last sample (the clock was set back) is always taken.
    bool record(const std::vector<Report::AppEntry>& entries, Date now, double minInterval);
    // Removes the days before the window of `keepDays` days that ends on the day of `now`, then the apps
    // left without days.
    void prune(Date now, int keepDays);
    // The day key of the first day of the window of `days` days that ends on the day of `now`.
    static std::string firstDayKey(Date now, int days);
    // The apps over the window of `days` days ending today, highest average first (then higher peak, then
    // name), at most `limit` of them.
    std::vector<WeeklyAppMemory> top(Date now, int days, int limit) const;

    // Strict: every key but "lastSampleAt" is required; throws json::DecodeError.
    static MemoryRollup fromJSON(const json::Json& object);
};

// Keys sorted at every level, dates as seconds since 1970. Throws json::EncodeError for a date that is not
// finite.
json::Json toJSON(const MemoryRollup& rollup);

namespace MemoryRollupStore {
inline constexpr const char* fileName = "memory-weekly.json";

// "memory-weekly.json" in the folder of the activity store file.
std::filesystem::path url(const std::filesystem::path& forStore);
// The rollup in the file, without stored days of no samples and apps left without days; an empty rollup
// when the file is missing, unreadable or does not decode. Never throws.
MemoryRollup load(const std::filesystem::path& from);
// Writes a copy pruned to `MemoryRollup::keepDays` at `now`, compact with sorted keys, atomically. Throws the
// encoding or write error; `rollup` itself is not changed.
void save(const MemoryRollup& rollup, const std::filesystem::path& to, Date now);
// The top list over the last week from the rollup file beside the activity store file.
std::vector<WeeklyAppMemory> weeklyTop(const std::filesystem::path& storeURL, Date now, int limit);
}  // namespace MemoryRollupStore

}  // namespace vornell
