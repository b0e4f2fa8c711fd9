/*
 * Decides the two standing warnings, sustained high swap and low disk, and keeps them in a JSON
 * file. `SwapTracker::update`, fed each sample, holds the start of the current high-swap run.
 * `evaluate` combines that start with the current swap and memory figures, the disk space, the app
 * entries and the rule engine's decisions, and returns at most one warning of each kind, swap
 * first. `SwapDiskStore` writes that list as a JSON array beside the activity store and reads it
 * back, yielding an empty list on any failure.
 */
#include "VornellCore/SwapDiskAdvisor.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Platform/Volumes.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Text.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

// Excluded from suggestions by bundle ID alongside this app itself, whether or not a decision
// covers it.
constexpr const char* finderBundleID = "com.apple.finder";

// Unknown memory (physical 0) is never high, and the test is strict: with 16 GiB physical and
// ratio 0.5, exactly 8 GiB of swap is not high.
bool isHigh(uint64_t swapUsed, uint64_t physical, double ratio) {
    return physical > 0 && static_cast<double>(swapUsed) > static_cast<double>(physical) * ratio;
}

}  // namespace

// ---- Tracker and disk ----------------------------------------------------------------------------------

void SwapTracker::update(uint64_t swapUsed, uint64_t physical, Date now, double ratio) {
    // Any sample at or below the threshold ends the run, so `highSince` is the start of an
    // unbroken high stretch; the second branch keeps the earliest start instead of moving it
    // forward.
    if (!isHigh(swapUsed, physical, ratio)) {
        highSince.reset();
    } else if (!highSince) {
        highSince = now;
    }
}

json::OrderedJson toJSON(const SwapTracker& tracker) {
    json::OrderedJson object = json::OrderedJson::object();
    if (tracker.highSince) {
        // Written as seconds since 1970; the key is left out when there is no high period.
        object["highSince"] = json::writeDate(*tracker.highSince, json::DateEncoding::secondsSince1970);
    }
    return object;
}

double DiskSpace::freeRatio() const {
    // A volume of no size counts as fully free, so it can never raise the disk warning.
    if (totalBytes == 0) return 1.0;
    return static_cast<double>(freeBytes) / static_cast<double>(totalBytes);
}

std::optional<DiskSpace> DiskSpace::current(const std::string& path) {
    const std::optional<VolumeCapacity> capacity = Platform::get<Volumes>().capacity(path);
    // Both figures must be present and the total positive; a negative available amount is clamped
    // to 0 below.
    if (!capacity || !capacity->availableForImportantUsage || !capacity->total || *capacity->total <= 0) {
        return std::nullopt;
    }
    const int64_t available = *capacity->availableForImportantUsage;
    return DiskSpace{available > 0 ? static_cast<uint64_t>(available) : 0, static_cast<uint64_t>(*capacity->total)};
}

json::OrderedJson toJSON(const DiskSpace& disk) {
    json::OrderedJson object = json::OrderedJson::object();
    object["freeBytes"] = disk.freeBytes;
    object["totalBytes"] = disk.totalBytes;
    return object;
}

// The default member values: swap above half of memory for 1800 s, disk below 10% free, apps idle
// 600 s, up to 3 suggestions.
const SwapDiskThresholds SwapDiskThresholds::standard{};

// ---- Records -------------------------------------------------------------------------------------------

AppSuggestion AppSuggestion::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    AppSuggestion suggestion;
    suggestion.pid = json::require<int32_t>(object, "pid");
    suggestion.bundleID = json::require<std::string>(object, "bundleID");
    suggestion.name = json::require<std::string>(object, "name");
    suggestion.bundlePath = json::require<std::string>(object, "bundlePath");
    suggestion.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    suggestion.idleSeconds = json::require<double>(object, "idleSeconds");
    return suggestion;
}

json::OrderedJson toJSON(const AppSuggestion& suggestion) {
    json::OrderedJson object = json::OrderedJson::object();
    object["pid"] = suggestion.pid;
    object["bundleID"] = suggestion.bundleID;
    object["name"] = suggestion.name;
    object["bundlePath"] = suggestion.bundlePath;
    object["footprintBytes"] = suggestion.footprintBytes;
    object["idleSeconds"] = json::writeDouble(suggestion.idleSeconds);
    return object;
}

std::string_view rawValue(SwapDiskWarning::Kind kind) {
    switch (kind) {
        case SwapDiskWarning::Kind::swapHigh: return "swapHigh";
        case SwapDiskWarning::Kind::diskLow: return "diskLow";
    }
    // Reached only for a value outside the listed cases.
    return "swapHigh";
}

template <>
std::optional<SwapDiskWarning::Kind> fromRawValue<SwapDiskWarning::Kind>(std::string_view text) {
    if (text == "swapHigh") return SwapDiskWarning::Kind::swapHigh;
    if (text == "diskLow") return SwapDiskWarning::Kind::diskLow;
    return std::nullopt;
}

std::string_view SwapDiskWarning::id() const { return rawValue(kind); }

SwapDiskWarning SwapDiskWarning::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    SwapDiskWarning warning;
    // "kind" and "suggestions" go through `member` and are required; every other key may be
    // absent.
    warning.kind = json::readEnum<Kind>(json::member(object, "kind"), fromRawValue<Kind>);
    warning.swapUsedBytes = json::optional<uint64_t>(object, "swapUsedBytes");
    warning.physicalBytes = json::optional<uint64_t>(object, "physicalBytes");
    warning.minutes = json::optional<double>(object, "minutes");
    warning.diskFreeBytes = json::optional<uint64_t>(object, "diskFreeBytes");
    warning.diskTotalBytes = json::optional<uint64_t>(object, "diskTotalBytes");
    warning.suggestions = json::readArray<AppSuggestion>(json::member(object, "suggestions"), AppSuggestion::fromJSON);
    return warning;
}

json::OrderedJson toJSON(const SwapDiskWarning& warning) {
    json::OrderedJson object = json::OrderedJson::object();
    object["kind"] = std::string(rawValue(warning.kind));
    json::setOptional(object, "swapUsedBytes", warning.swapUsedBytes);
    json::setOptional(object, "physicalBytes", warning.physicalBytes);
    // Unlike the integer optionals, minutes goes through `writeDouble`, which rejects a number
    // that is not finite.
    if (warning.minutes) object["minutes"] = json::writeDouble(*warning.minutes);
    json::setOptional(object, "diskFreeBytes", warning.diskFreeBytes);
    json::setOptional(object, "diskTotalBytes", warning.diskTotalBytes);
    json::OrderedJson suggestions = json::OrderedJson::array();
    for (const AppSuggestion& suggestion : warning.suggestions) suggestions.push_back(toJSON(suggestion));
    object["suggestions"] = std::move(suggestions);
    return object;
}

// ---- Advice --------------------------------------------------------------------------------------------

bool SwapDiskAdvisor::isProtective(Decision::Reason reason) {
    using R = Decision::Reason;
    // The listed reasons protect an app from being suggested; every other reason leaves it
    // eligible.
    switch (reason) {
        case R::vornellItself:
        case R::finder:
        case R::protected_:
        case R::unsavedDocument:
        case R::documentsUnknown:
        case R::playingAudio:
        case R::usingMicrophone:
        case R::sleepAssertion:
        case R::frontmost: return true;
        default: return false;
    }
}

std::vector<SwapDiskWarning> SwapDiskAdvisor::evaluate(uint64_t swapUsed, uint64_t physical,
                                                       std::optional<Date> swapHighSince, Date now,
                                                       const std::optional<DiskSpace>& disk,
                                                       const std::vector<Report::AppEntry>& apps,
                                                       const std::vector<Decision>& decisions,
                                                       const SwapDiskThresholds& t) {
    std::vector<SwapDiskWarning> warnings;

    // Needs a recorded start, at least `swapSustained` seconds elapsed and swap still high now:
    // high since 10:00 and now 10:30 gives 1800 s, which meets the default.
    if (swapHighSince && now - *swapHighSince >= t.swapSustained && isHigh(swapUsed, physical, t.swapRatio)) {
        std::unordered_map<int32_t, Decision::Reason> reasons;
        // `try_emplace` keeps the first decision for a pid; later decisions for the same pid are
        // ignored.
        for (const Decision& decision : decisions) reasons.try_emplace(decision.pid, decision.reason);

        std::vector<const Report::AppEntry*> kept;
        for (const Report::AppEntry& app : apps) {
            // Written as a negated `>=` so an idle time that is NaN is skipped too.
            if (app.frontmost || !(app.idleSeconds >= t.minIdle)) continue;
            if (app.safety.audioOutput || app.safety.audioInput || !app.safety.sleepAssertions.empty()) continue;
            if (app.documents.state == DocumentState::edited) continue;
            // An app with no decision is not excluded by this check; only a protective reason
            // removes it.
            if (const auto found = reasons.find(app.pid); found != reasons.end() && isProtective(found->second)) {
                continue;
            }
            if (app.bundleID == VornellInfo::mainBundleID || app.bundleID == finderBundleID) continue;
            kept.push_back(&app);
        }
        // The stable sort keeps the input order among apps of equal footprint.
        std::stable_sort(kept.begin(), kept.end(), [](const Report::AppEntry* a, const Report::AppEntry* b) {
            return a->footprintBytes > b->footprintBytes;
        });

        SwapDiskWarning warning;
        warning.kind = SwapDiskWarning::Kind::swapHigh;
        warning.swapUsedBytes = swapUsed;
        warning.physicalBytes = physical;
        // The same span in minutes, e.g. 2700 s gives 45.
        warning.minutes = (now - *swapHighSince) / 60;
        // A zero or negative `maxSuggestions` gives a limit of 0; the swap warning is still
        // emitted, with no suggestions.
        const size_t limit = t.maxSuggestions > 0 ? static_cast<size_t>(t.maxSuggestions) : 0;
        for (size_t i = 0; i < kept.size() && i < limit; ++i) {
            const Report::AppEntry& app = *kept[i];
            warning.suggestions.push_back(
                AppSuggestion{app.pid, app.bundleID, app.name, app.bundlePath, app.footprintBytes, app.idleSeconds});
        }
        warnings.push_back(std::move(warning));
    }

    // Strict comparison: with the 0.1 default, 50 GB free of 500 GB gives exactly 0.1 and raises
    // no warning.
    if (disk && t.diskFreeRatio > disk->freeRatio()) {
        SwapDiskWarning warning;
        warning.kind = SwapDiskWarning::Kind::diskLow;
        warning.diskFreeBytes = disk->freeBytes;
        warning.diskTotalBytes = disk->totalBytes;
        warnings.push_back(std::move(warning));
    }
    return warnings;
}

// ---- The file ------------------------------------------------------------------------------------------

std::filesystem::path SwapDiskStore::url(const std::filesystem::path& forStore) {
    // Sits in the same folder as the store file, whatever that file is named.
    return forStore.parent_path() / "warnings.json";
}

std::vector<SwapDiskWarning> SwapDiskStore::load(const std::filesystem::path& from) {
    // Any exception while reading or decoding is swallowed, so a corrupt file reads as no
    // warnings.
    try {
        const std::optional<std::string> bytes = Text::readFile(from);
        if (!bytes) return {};
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return {};
        return json::readArray<SwapDiskWarning>(*document, SwapDiskWarning::fromJSON);
    } catch (const std::exception&) {
        return {};
    }
}

void SwapDiskStore::save(const std::vector<SwapDiskWarning>& warnings, const std::filesystem::path& to) {
    // The folder is created before writing; a failure here or in the write propagates to the
    // caller.
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path());
    json::OrderedJson list = json::OrderedJson::array();
    for (const SwapDiskWarning& warning : warnings) list.push_back(toJSON(warning));
    SafeWrite::write(json::write(list), to);
}

}  // namespace vornell
