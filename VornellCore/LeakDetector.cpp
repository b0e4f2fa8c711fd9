/*
 * Keeps a rolling memory-footprint history per running app instance and flags apps whose recent
 * footprint has stayed well above an earlier low point. `FootprintHistory::record` is fed the
 * current app list at each tick, dropping series for apps that are gone and appending or starting
 * series. `LeakDetector::detect` then scans that history against `LeakThresholds`, and
 * `markAlerted` stamps a series so later findings can be marked as already alerted within the
 * cooldown. `LeakStore` keeps the history in a JSON file beside the activity store, with dates as
 * seconds since 1970, hand-written on save and strictly decoded on load.
 */
#include "VornellCore/LeakDetector.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "VornellCore/Permissions.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

constexpr json::DateEncoding dates = json::DateEncoding::secondsSince1970;

// Same pid and bundle ID, and launch times within a second when both are known; with either launch
// time missing, pid and bundle ID alone decide.
bool sameInstance(const FootprintHistory::Series& series, const Report::AppEntry& app) {
    if (series.pid != app.pid || series.bundleID != app.bundleID) return false;
    if (series.launchedAt && app.launchedAt) return std::fabs(*series.launchedAt - *app.launchedAt) < 1.0;
    return true;
}

// Strict decoding: a missing key, a wrong type or an out-of-range value throws DecodeError, which
// `load` turns into an empty history.
FootprintHistory::Sample readSample(const json::Json& value) {
    const json::Json& object = json::object(value);
    return {json::requireDate(object, "at", dates), json::require<uint64_t>(object, "bytes")};
}

FootprintHistory::Series readSeries(const json::Json& value) {
    const json::Json& object = json::object(value);
    FootprintHistory::Series series;
    series.bundleID = json::require<std::string>(object, "bundleID");
    series.name = json::require<std::string>(object, "name");
    series.pid = json::require<int32_t>(object, "pid");
    series.bundlePath = json::require<std::string>(object, "bundlePath");
    series.launchedAt = json::optionalDate(object, "launchedAt", dates);
    series.firstSeen = json::requireDate(object, "firstSeen", dates);
    series.samples = json::readArray<FootprintHistory::Sample>(json::member(object, "samples"), readSample);
    series.alertedAt = json::optionalDate(object, "alertedAt", dates);
    return series;
}

// The file is rewritten at every tick and holds up to 48 samples per running app, so it is written
// straight into one buffer rather than through a document tree; the output is what the shared writer gives
// for the same document (keys sorted, compact).
void appendDate(std::string& out, Date date) {
    // Whole seconds below 2^53 in magnitude are exact in a double, so they print as integers
    // (1700000000.0 gives "1700000000"); anything else goes through the shared writer, which
    // yields the same text it would for the tree.
    const double seconds = date.secondsSince1970();
    if (std::trunc(seconds) == seconds && std::fabs(seconds) < 9007199254740992.0) {
        fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(seconds));
    } else {
        out += json::write(json::writeDate(date, dates));  // throws for a date that is not finite
    }
}

// The shared writer does the string escaping, so names with quotes or control characters come out
// exactly as in a tree-built document.
void appendText(std::string& out, const std::string& text) { out += json::write(json::Json(text)); }

void appendSeries(std::string& out, const FootprintHistory::Series& series) {
    // Keys are written in sorted order by hand; `alertedAt` sorts first, so when present it
    // carries its own trailing comma and every later key leads with one.
    out += '{';
    if (series.alertedAt) {
        out += "\"alertedAt\":";
        appendDate(out, *series.alertedAt);
        out += ',';
    }
    out += "\"bundleID\":";
    appendText(out, series.bundleID);
    out += ",\"bundlePath\":";
    appendText(out, series.bundlePath);
    out += ",\"firstSeen\":";
    appendDate(out, series.firstSeen);
    if (series.launchedAt) {
        out += ",\"launchedAt\":";
        appendDate(out, *series.launchedAt);
    }
    out += ",\"name\":";
    appendText(out, series.name);
    fmt::format_to(std::back_inserter(out), ",\"pid\":{},\"samples\":[", series.pid);
    bool first = true;
    for (const auto& sample : series.samples) {
        out += first ? "{\"at\":" : ",{\"at\":";
        first = false;
        appendDate(out, sample.at);
        fmt::format_to(std::back_inserter(out), ",\"bytes\":{}}}", sample.bytes);
    }
    out += "]}";
}

}  // namespace

void FootprintHistory::record(const std::vector<Report::AppEntry>& apps, Date now, double minInterval) {
    std::unordered_set<int32_t> running;
    running.reserve(apps.size());
    for (const auto& app : apps) running.insert(app.pid);
    // Series whose pid is not in this tick's list are gone, so an app that quits loses its
    // history.
    std::erase_if(series, [&](const Series& s) { return !running.contains(s.pid); });

    for (const auto& app : apps) {
        const auto same = std::find_if(series.begin(), series.end(), [&](const Series& s) { return sameInstance(s, app); });
        if (same != series.end()) {
            // Samples closer together than `minInterval` are skipped, so frequent ticks do not
            // crowd the capped buffer.
            if (!same->samples.empty() && now - same->samples.back().at < minInterval) continue;
            same->samples.emplace_back(now, app.footprintBytes);
            // Only one sample is added per pass, so removing one oldest sample keeps the size at
            // `maxSamples` at most.
            if (same->samples.size() > maxSamples) same->samples.erase(same->samples.begin());
            continue;
        }
        // A reused pid, or the same app relaunched: the old instance's samples say nothing about this one.
        std::erase_if(series, [&](const Series& s) { return s.pid == app.pid; });
        Series fresh;
        fresh.bundleID = app.bundleID;
        fresh.name = app.name;
        fresh.pid = app.pid;
        fresh.bundlePath = app.bundlePath;
        fresh.launchedAt = app.launchedAt;
        // Without a known launch time the first sighting counts as the start, which is what the
        // detector's warm-up is measured from.
        fresh.firstSeen = app.launchedAt.value_or(now);
        fresh.samples.emplace_back(now, app.footprintBytes);
        series.push_back(std::move(fresh));
    }
}

void FootprintHistory::markAlerted(int32_t pid, Date at) {
    // Only the first series with that pid is marked; an unknown pid changes nothing.
    const auto found = std::find_if(series.begin(), series.end(), [&](const Series& s) { return s.pid == pid; });
    if (found != series.end()) found->alertedAt = at;
}

LeakFinding LeakFinding::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    LeakFinding finding;
    finding.bundleID = json::require<std::string>(object, "bundleID");
    finding.name = json::require<std::string>(object, "name");
    finding.pid = json::require<int32_t>(object, "pid");
    finding.bundlePath = json::require<std::string>(object, "bundlePath");
    finding.fromBytes = json::require<uint64_t>(object, "fromBytes");
    finding.toBytes = json::require<uint64_t>(object, "toBytes");
    finding.hours = json::require<double>(object, "hours");
    finding.alreadyAlerted = json::require<bool>(object, "alreadyAlerted");
    return finding;
}

// Keys in field order; `writeDouble` throws EncodeError when `hours` is not finite.
json::OrderedJson toJSON(const LeakFinding& finding) {
    json::OrderedJson object = json::OrderedJson::object();
    object["bundleID"] = finding.bundleID;
    object["name"] = finding.name;
    object["pid"] = finding.pid;
    object["bundlePath"] = finding.bundlePath;
    object["fromBytes"] = finding.fromBytes;
    object["toBytes"] = finding.toBytes;
    object["hours"] = json::writeDouble(finding.hours);
    object["alreadyAlerted"] = finding.alreadyAlerted;
    return object;
}

std::vector<LeakFinding> LeakDetector::detect(const FootprintHistory& history, Date now, const LeakThresholds& t) {
    std::vector<LeakFinding> findings;
    for (const auto& series : history.series) {
        const auto& samples = series.samples;
        if (t.sustainedSamples <= 0) continue;  // an empty recent window shows nothing
        // The last `n` samples form the window, and at least one sample must precede it to serve
        // as a baseline.
        const auto n = static_cast<uint64_t>(t.sustainedSamples);
        if (samples.size() < n + 1) continue;
        const size_t windowStart = samples.size() - n;
        const Date windowAt = samples[windowStart].at;

        const FootprintHistory::Sample* baseline = nullptr;
        for (const auto& sample : samples) {
            // The baseline is the smallest sample taken at least `warmUp` after the instance was
            // first seen and at least `minSpan` before the window opens; the negated tests also
            // exclude a sample when a threshold is not a number.
            if (!(sample.at - series.firstSeen >= t.warmUp) || !(windowAt - sample.at >= t.minSpan)) continue;
            if (!baseline || sample.bytes < baseline->bytes) baseline = &sample;
        }
        // A zero baseline is skipped, since any growth over zero bytes says nothing as a ratio.
        if (!baseline || baseline->bytes == 0) continue;

        // Every window sample must reach both `minBytes` and baseline times `ratio`: with a 200 MB
        // baseline and ratio 1.5, window samples of 310, 320 and 305 MB all clear 300 MB and make
        // a finding.
        const double least = static_cast<double>(baseline->bytes) * t.ratio;
        const bool grown = std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(windowStart), samples.end(),
                                       [&](const FootprintHistory::Sample& s) {
                                           return s.bytes >= t.minBytes && static_cast<double>(s.bytes) >= least;
                                       });
        if (!grown) continue;

        LeakFinding finding;
        finding.bundleID = series.bundleID;
        finding.name = series.name;
        finding.pid = series.pid;
        finding.bundlePath = series.bundlePath;
        finding.fromBytes = baseline->bytes;
        finding.toBytes = samples.back().bytes;
        // Hours from the baseline to the latest sample, so 7200 seconds apart gives 2.
        finding.hours = (samples.back().at - baseline->at) / 3600;
        // Findings are still reported during the cooldown; they are only flagged so the caller can
        // hold back a second alert.
        finding.alreadyAlerted = series.alertedAt && now - *series.alertedAt < t.cooldown;
        findings.push_back(std::move(finding));
    }
    return findings;
}

std::vector<LeakFinding> LeakDetector::onlyRunning(const std::vector<LeakFinding>& findings,
                                                   const std::map<int32_t, std::string>& running) {
    std::vector<LeakFinding> result;
    for (const auto& finding : findings) {
        // A finding is kept only while its pid still belongs to the same bundle ID, so a pid
        // reused by another app drops it.
        const auto found = running.find(finding.pid);
        if (found != running.end() && found->second == finding.bundleID) result.push_back(finding);
    }
    return result;
}

std::filesystem::path LeakStore::url(const std::filesystem::path& forStore) {
    // The history lives beside the store, so every store path shares its folder's history file.
    return forStore.parent_path() / "memory-history.json";
}

FootprintHistory LeakStore::decode(std::string_view bytes) {
    const std::optional<json::Json> document = json::parse(bytes);
    if (!document) throw json::DecodeError("not JSON");
    FootprintHistory history;
    // The top level must be an object with a "series" array; other top-level keys are ignored.
    history.series = json::readArray<FootprintHistory::Series>(json::member(json::object(*document), "series"),
                                                               readSeries);
    return history;
}

std::string LeakStore::encode(const FootprintHistory& history) {
    std::string out;
    size_t samples = 0;
    for (const auto& series : history.series) samples += series.samples.size();
    // The reservation is only a size estimate per series and per sample; the string still grows
    // past it when needed.
    out.reserve(64 + history.series.size() * 160 + samples * 36);
    out += "{\"series\":[";
    for (size_t index = 0; index < history.series.size(); ++index) {
        if (index > 0) out += ',';
        appendSeries(out, history.series[index]);
    }
    out += "]}";
    return out;
}

FootprintHistory LeakStore::load(const std::filesystem::path& from) {
    try {
        const std::optional<std::string> bytes = Text::readFile(from);
        // A file that cannot be read starts an empty history, as does any decode failure below, so
        // a damaged file is discarded rather than stopping the program.
        if (!bytes) return FootprintHistory();
        return decode(*bytes);
    } catch (const std::exception&) {
        return FootprintHistory();
    }
}

void LeakStore::save(const FootprintHistory& history, const std::filesystem::path& to) {
    // Folders are created first so the first save works under a fresh store folder; failures throw
    // to the caller.
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path());
    SafeWrite::write(encode(history), to);
}

}  // namespace vornell
