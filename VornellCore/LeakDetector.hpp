#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Snapshot.hpp"

namespace vornell {

// A short footprint history of every running app instance: about one sample an hour, at most two days.
struct FootprintHistory {
    static constexpr size_t maxSamples = 48;

    struct Sample {
        Date at;
        uint64_t bytes = 0;

        Sample() = default;
        Sample(Date at, uint64_t bytes) : at(at), bytes(bytes) {}
        bool operator==(const Sample&) const = default;
    };

    // The samples of one app instance. `name` and `bundlePath` are those seen when the series began.
    struct Series {
        std::string bundleID;
        std::string name;
        int32_t pid = 0;
        std::string bundlePath;
        std::optional<Date> launchedAt;
        Date firstSeen;
        std::vector<Sample> samples;  // oldest first
        std::optional<Date> alertedAt;

        bool operator==(const Series&) const = default;
    };

    std::vector<Series> series;

    FootprintHistory() = default;
    bool operator==(const FootprintHistory&) const = default;

    // Takes the footprints of the snapshot's apps: drops the series of instances that are gone, adds a sample
    // to each instance at most every `minInterval` seconds, and starts a series for every new instance.
    void record(const std::vector<Report::AppEntry>& apps, Date now, double minInterval);
    // Notes that a leak alert for the instance with this pid was counted at `at`.
    void markAlerted(int32_t pid, Date at);
};

struct LeakThresholds {
    double minSpan = 0;
    double ratio = 0;
    uint64_t minBytes = 0;
    double warmUp = 0;
    int64_t sustainedSamples = 0;
    double cooldown = 0;
    double sampleInterval = 0;

    bool operator==(const LeakThresholds&) const = default;

    static const LeakThresholds standard;
};

inline const LeakThresholds LeakThresholds::standard{10800, 2.0, 1610612736ULL, 3600, 2, 86400, 3600};

// One app instance whose footprint has stayed far above an earlier low point.
struct LeakFinding {
    std::string bundleID;
    std::string name;
    int32_t pid = 0;
    std::string bundlePath;
    uint64_t fromBytes = 0;
    uint64_t toBytes = 0;
    double hours = 0;
    bool alreadyAlerted = false;

    int32_t id() const { return pid; }
    bool operator==(const LeakFinding&) const = default;

    // Strict: all eight keys required; throws json::DecodeError.
    static LeakFinding fromJSON(const json::Json& object);
};

// Keys in field order. Throws json::EncodeError when `hours` is not finite.
json::OrderedJson toJSON(const LeakFinding& finding);

namespace LeakDetector {
// At most one finding per series, in series order. Pure.
std::vector<LeakFinding> detect(const FootprintHistory& history, Date now, const LeakThresholds& t);
// The findings whose pid runs now under the finding's own bundle identifier, in the order given.
std::vector<LeakFinding> onlyRunning(const std::vector<LeakFinding>& findings,
                                     const std::map<int32_t, std::string>& running);
}  // namespace LeakDetector

// "memory-history.json": keys sorted, compact, dates as seconds since 1970.
namespace LeakStore {
std::filesystem::path url(const std::filesystem::path& forStore);
// The stored history; an empty one when the file is missing, unreadable or does not decode in full.
FootprintHistory load(const std::filesystem::path& from);
// Creates the folder, then replaces the file atomically; throws the platform's error.
void save(const FootprintHistory& history, const std::filesystem::path& to);

// The codec on its own, over bytes, so damaged files can be exercised directly.
FootprintHistory decode(std::string_view bytes);  // throws json::DecodeError
std::string encode(const FootprintHistory& history);  // throws json::EncodeError
}  // namespace LeakStore

}  // namespace vornell
