/*
 * Keeps a per-app, per-day record of memory use and stores it as JSON beside the activity store
 * file. record folds one snapshot's app entries into the day of `now`, prune drops days outside
 * the kept window, and top ranks the apps over a window of days. Entries are grouped by key
 * (bundle identifier, else "name:" and the name), so several entries of one app in one sample add
 * into a single footprint. A day keeps a running total and sample count, from which its average is
 * recomputed on each sample, plus its peak and the distinct hours seen. load turns any read or
 * decode failure into an empty rollup; save writes a pruned copy.
 */
#include "VornellCore/MemoryRollup.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "VornellCore/AppActivityState.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Saturating.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

constexpr json::DateEncoding dates = json::DateEncoding::secondsSince1970;

// Sums of stored byte counts stop at the largest value rather than wrapping round to a small one.
uint64_t add(uint64_t a, uint64_t b) {
    // Example: with a = max - 10 and b = 20, b exceeds the room left, so the result is max rather
    // than a wrapped 9.
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

MemoryRollup::Day dayFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    MemoryRollup::Day day;
    day.day = json::require<std::string>(object, "day");
    day.averageBytes = json::require<uint64_t>(object, "averageBytes");
    day.peakBytes = json::require<uint64_t>(object, "peakBytes");
    day.hoursSeen = json::require<int64_t>(object, "hoursSeen");
    day.samples = json::require<int64_t>(object, "samples");
    day.totalBytes = json::require<uint64_t>(object, "totalBytes");
    // Hours are taken as stored; nothing here sorts or deduplicates them.
    day.hours = json::readArray<int64_t>(json::member(object, "hours"), json::read<int64_t>);
    return day;
}

MemoryRollup::App appFromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    MemoryRollup::App app;
    app.key = json::require<std::string>(object, "key");
    app.bundleID = json::require<std::string>(object, "bundleID");
    app.name = json::require<std::string>(object, "name");
    app.days = json::readArray<MemoryRollup::Day>(json::member(object, "days"), dayFromJSON);
    return app;
}

json::Json toJSON(const MemoryRollup::Day& day) {
    json::Json object = json::Json::object();
    object["day"] = day.day;
    object["averageBytes"] = day.averageBytes;
    object["peakBytes"] = day.peakBytes;
    object["hoursSeen"] = day.hoursSeen;
    object["samples"] = day.samples;
    object["totalBytes"] = day.totalBytes;
    object["hours"] = day.hours;
    return object;
}

json::Json toJSON(const MemoryRollup::App& app) {
    json::Json days = json::Json::array();
    for (const MemoryRollup::Day& day : app.days) days.push_back(toJSON(day));
    json::Json object = json::Json::object();
    object["key"] = app.key;
    object["bundleID"] = app.bundleID;
    object["name"] = app.name;
    object["days"] = std::move(days);
    return object;
}

}  // namespace

// ---- Rows ----------------------------------------------------------------------------------------------

WeeklyAppMemory WeeklyAppMemory::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    WeeklyAppMemory row;
    row.key = json::require<std::string>(object, "key");
    row.bundleID = json::require<std::string>(object, "bundleID");
    row.name = json::require<std::string>(object, "name");
    row.averageBytes = json::require<uint64_t>(object, "averageBytes");
    row.peakBytes = json::require<uint64_t>(object, "peakBytes");
    row.hoursSeen = json::require<int64_t>(object, "hoursSeen");
    row.daysSeen = json::require<int64_t>(object, "daysSeen");
    return row;
}

json::OrderedJson toJSON(const WeeklyAppMemory& row) {
    json::OrderedJson object = json::OrderedJson::object();
    object["key"] = row.key;
    object["bundleID"] = row.bundleID;
    object["name"] = row.name;
    object["averageBytes"] = row.averageBytes;
    object["peakBytes"] = row.peakBytes;
    object["hoursSeen"] = row.hoursSeen;
    object["daysSeen"] = row.daysSeen;
    return object;
}

// ---- Rollup --------------------------------------------------------------------------------------------

std::string MemoryRollup::key(const std::string& bundleID, const std::string& name) {
    // Example: an empty bundle identifier and name "Foo" give "name:Foo".
    return bundleID.empty() ? "name:" + name : bundleID;
}

bool MemoryRollup::record(const std::vector<Report::AppEntry>& entries, Date now, double minInterval) {
    // A sample is skipped only when all four hold: a previous sample exists, now is not before it,
    // the gap is under minInterval, and both fall on the same day. With minInterval 300 and the
    // last sample at 10:00, 10:03 is skipped and 10:05 is taken; 23:58 then 00:01 is taken because
    // the day keys differ.
    if (lastSampleAt && !(now < *lastSampleAt) && now - *lastSampleAt < minInterval &&
        AppActivityState::dayKey(*lastSampleAt) == AppActivityState::dayKey(now)) {
        return false;
    }
    // Set before the entries are read, so an empty entry list still counts as a sample for the
    // interval check.
    lastSampleAt = now;
    const std::string today = AppActivityState::dayKey(now);
    const int64_t hour = Calendar::hour(now);

    struct Group {
        std::string key;
        std::string bundleID;
        std::string name;
        uint64_t total = 0;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> groupIndex;
    for (const Report::AppEntry& entry : entries) {
        std::string appKey = key(entry.bundleID, entry.name);
        // try_emplace keeps the first index for a key, so groups stay in first-seen order and new
        // apps are appended in input order.
        auto [it, added] = groupIndex.try_emplace(appKey, groups.size());
        if (added) groups.push_back(Group{std::move(appKey), {}, {}, 0});
        Group& group = groups[it->second];
        group.total = add(group.total, entry.footprintBytes);
        // When several entries share a key, the last entry's bundle id and name are kept.
        group.bundleID = entry.bundleID;
        group.name = entry.name;
    }

    for (Group& group : groups) {
        auto app = std::find_if(apps.begin(), apps.end(), [&](const App& a) { return a.key == group.key; });
        if (app == apps.end()) {
            apps.push_back(App{group.key, group.bundleID, group.name, {}});
            app = apps.end() - 1;
        } else {
            // An existing app takes the latest name; its key and bundle id stay as first recorded.
            app->name = group.name;
        }
        // Searched from the back, where the day of `now` sits when days are ascending.
        auto day = std::find_if(app->days.rbegin(), app->days.rend(), [&](const Day& d) { return d.day == today; });
        if (day != app->days.rend()) {
            // A stored count may already be at the top; it stays there rather than turning negative.
            day->samples = saturatingAdd(day->samples, int64_t{1});
            day->totalBytes = add(day->totalBytes, group.total);
            // samples is at least 1 here, so the division is defined. Example: a total of 300 MB
            // after 3 samples gives an average of 100 MB.
            day->averageBytes = day->totalBytes / static_cast<uint64_t>(day->samples);
            day->peakBytes = std::max(day->peakBytes, group.total);
            // An hour is added once and the list re-sorted, keeping hours distinct and ascending
            // so hoursSeen equals their count.
            if (std::find(day->hours.begin(), day->hours.end(), hour) == day->hours.end()) {
                day->hours.push_back(hour);
                std::sort(day->hours.begin(), day->hours.end());
            }
            day->hoursSeen = static_cast<int64_t>(day->hours.size());
        } else {
            // Fields in order: day, average, peak, hoursSeen 1, samples 1, total, hours. The sort
            // keeps days ascending even when the clock was set back and the new day falls before
            // stored ones.
            app->days.push_back(Day{today, group.total, group.total, 1, 1, group.total, {hour}});
            std::stable_sort(app->days.begin(), app->days.end(),
                             [](const Day& a, const Day& b) { return a.day < b.day; });
        }
    }

    // Pruning happens only when a sample is taken.
    prune(now, keepDays);
    return true;
}

std::string MemoryRollup::firstDayKey(Date now, int days) {
    const Date start = Calendar::startOfDay(now);
    // days is raised to at least 1. Example: days 7 on day D gives the key of D minus 6 days, so
    // the window is D-6 through D.
    return AppActivityState::dayKey(Calendar::addingDays(start, -(std::max(days, 1) - 1)));
}

void MemoryRollup::prune(Date now, int keep) {
    const std::string first = firstDayKey(now, keep);
    // A day goes when its key sorts before the window's first key; apps left with no days are then
    // removed.
    for (App& app : apps) std::erase_if(app.days, [&](const Day& day) { return day.day < first; });
    std::erase_if(apps, [](const App& app) { return app.days.empty(); });
}

std::vector<WeeklyAppMemory> MemoryRollup::top(Date now, int days, int limit) const {
    // A zero or negative limit gives an empty list.
    if (limit <= 0) return {};
    const std::string first = firstDayKey(now, days);
    const std::string last = AppActivityState::dayKey(now);

    std::vector<WeeklyAppMemory> rows;
    for (const App& app : apps) {
        uint64_t total = 0;
        int64_t samples = 0;
        WeeklyAppMemory row{app.key, app.bundleID, app.name, 0, 0, 0, 0};
        for (const Day& day : app.days) {
            // Days after today, which a clock set back can leave, and days without samples do not
            // count.
            if (day.day < first || day.day > last || day.samples < 1) continue;
            total = add(total, day.totalBytes);
            samples = saturatingAdd(samples, day.samples);
            row.peakBytes = std::max(row.peakBytes, day.peakBytes);
            row.hoursSeen = saturatingAdd(row.hoursSeen, day.hoursSeen);
            row.daysSeen += 1;
        }
        if (row.daysSeen == 0) continue;
        // Total bytes over total samples, so days weigh by their sample counts. Example: day A
        // with 2 samples totalling 200 and day B with 1 sample totalling 400 give 600 / 3 = 200,
        // not the 250 of averaging the daily averages.
        row.averageBytes = total / static_cast<uint64_t>(std::max<int64_t>(1, samples));
        rows.push_back(std::move(row));
    }
    // stable_sort leaves rows that tie on all three keys in the rollup's app order.
    std::stable_sort(rows.begin(), rows.end(), [](const WeeklyAppMemory& a, const WeeklyAppMemory& b) {
        if (a.averageBytes != b.averageBytes) return a.averageBytes > b.averageBytes;
        if (a.peakBytes != b.peakBytes) return a.peakBytes > b.peakBytes;
        return a.name < b.name;
    });
    if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
    return rows;
}

MemoryRollup MemoryRollup::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    MemoryRollup rollup;
    rollup.version = json::require<int64_t>(object, "version");
    // When absent, lastSampleAt stays empty and the next record is always taken.
    rollup.lastSampleAt = json::optionalDate(object, "lastSampleAt", dates);
    rollup.apps = json::readArray<App>(json::member(object, "apps"), appFromJSON);
    return rollup;
}

json::Json toJSON(const MemoryRollup& rollup) {
    json::Json apps = json::Json::array();
    for (const MemoryRollup::App& app : rollup.apps) apps.push_back(toJSON(app));
    json::Json object = json::Json::object();
    object["version"] = rollup.version;
    if (rollup.lastSampleAt) object["lastSampleAt"] = json::writeDate(*rollup.lastSampleAt, dates);
    object["apps"] = std::move(apps);
    return object;
}

// ---- The file ------------------------------------------------------------------------------------------

std::filesystem::path MemoryRollupStore::url(const std::filesystem::path& forStore) {
    return forStore.parent_path() / fileName;
}

MemoryRollup MemoryRollupStore::load(const std::filesystem::path& from) {
    MemoryRollup rollup;
    try {
        const std::optional<std::string> bytes = Text::readFile(from);
        // A missing or unreadable file gives an empty rollup at currentVersion.
        if (!bytes) return MemoryRollup();
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return MemoryRollup();
        rollup = MemoryRollup::fromJSON(*document);
    } catch (const std::exception&) {
        return MemoryRollup();
    }
    // Days with fewer than one sample are dropped, then apps left with no days.
    for (MemoryRollup::App& app : rollup.apps) {
        std::erase_if(app.days, [](const MemoryRollup::Day& day) { return day.samples < 1; });
    }
    std::erase_if(rollup.apps, [](const MemoryRollup::App& app) { return app.days.empty(); });
    return rollup;
}

void MemoryRollupStore::save(const MemoryRollup& rollup, const std::filesystem::path& to, Date now) {
    // Pruning a copy leaves the caller's rollup unchanged.
    MemoryRollup copy = rollup;
    copy.prune(now, MemoryRollup::keepDays);
    const std::string bytes = json::write(toJSON(copy));
    SafeWrite::write(bytes, to);
}

std::vector<WeeklyAppMemory> MemoryRollupStore::weeklyTop(const std::filesystem::path& storeURL, Date now, int limit) {
    // Reads the file anew on each call; nothing is cached.
    return load(url(storeURL)).top(now, MemoryRollup::weekDays, limit);
}

}  // namespace vornell
