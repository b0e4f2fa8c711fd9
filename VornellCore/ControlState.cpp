/*
 * Reads and writes the short-term closing controls as one JSON object, storing every time as
 * seconds since 1970, and copies a live snapshot, the settings and the controls into the rule
 * engine's input. `load` and `loadForUpdate` differ only in failure. `load` turns any failure into
 * an empty state. `loadForUpdate` gives an empty state only when the file, or a folder on its
 * path, is missing, and nothing when a file exists but cannot be read or decoded, so a caller can
 * leave it untouched. `prune` removes expired entries, while `EngineInput::make` copies them as
 * they are.
 */
#include "VornellCore/ControlState.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "VornellCore/AppTracker.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Snapshot.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// Reading and writing share this one encoding, so a saved file loads back with the same times.
constexpr json::DateEncoding dates = json::DateEncoding::secondsSince1970;

std::map<std::string, Date> readTimes(const json::Json& value) {
    std::map<std::string, Date> result;
    for (const auto& [bundleID, time] : json::object(value).items()) result[bundleID] = json::readDate(time, dates);
    return result;
}

json::Json writeTimes(const std::map<std::string, Date>& times) {
    json::Json result = json::Json::object();
    for (const auto& [bundleID, time] : times) result[bundleID] = json::writeDate(time, dates);
    return result;
}

template <class Map>
void dropNotLaterThan(Map& times, Date now) {
    // Written as a negation so an entry equal to `now` is dropped too: a skip until exactly `now`
    // goes. A time that compares false both ways (NaN) is also dropped.
    std::erase_if(times, [now](const auto& entry) { return !(entry.second > now); });
}

}  // namespace

// The control file sits in the same folder as the activity store, whatever that store's file is
// called.
std::filesystem::path ControlState::defaultURL() { return AppTracker::defaultStoreURL().parent_path() / "control.json"; }

ControlState ControlState::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    ControlState control;
    control.skipUntil = readTimes(json::member(object, "skipUntil"));
    control.snoozedUntil = readTimes(json::member(object, "snoozedUntil"));
    control.pausedUntil = json::optionalDate(object, "pausedUntil", dates);
    return control;
}

json::Json toJSON(const ControlState& control) {
    json::Json object = json::Json::object();
    // Left out when unset, so an absent pause reads back as absent through `optionalDate`.
    if (control.pausedUntil) object["pausedUntil"] = json::writeDate(*control.pausedUntil, dates);
    object["skipUntil"] = writeTimes(control.skipUntil);
    object["snoozedUntil"] = writeTimes(control.snoozedUntil);
    return object;
}

ControlState ControlState::load(const std::filesystem::path& from) {
    try {
        const std::optional<std::string> bytes = Text::readFile(from);
        // A missing or unreadable file counts as no controls at all.
        if (!bytes) return ControlState();
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return ControlState();
        return fromJSON(*document);
    } catch (const std::exception&) {
        return ControlState();
    }
}

std::optional<ControlState> ControlState::loadForUpdate(const std::filesystem::path& from) {
    try {
        std::error_code error;
        const std::optional<std::string> bytes = Text::readFile(from, error);
        if (!bytes) {
            // `not_a_directory` covers a path where some folder component is a plain file; that
            // too means no control file exists.
            const bool absent = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
            // Absent tells the caller that a file is there but unusable, and must not be replaced
            // by an empty state.
            return absent ? std::optional<ControlState>(ControlState()) : std::nullopt;
        }
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return std::nullopt;
        return fromJSON(*document);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ControlState::save(const std::filesystem::path& to) const {
    // A bare file name has no parent folder, so there is nothing to create.
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path());
    const std::string bytes = json::write(toJSON(*this));
    SafeWrite::write(bytes, to);
}

void ControlState::prune(Date now) {
    dropNotLaterThan(skipUntil, now);
    dropNotLaterThan(snoozedUntil, now);
    // The pause follows the same rule as the skips and snoozes: a pause ending exactly at `now` is
    // cleared.
    if (pausedUntil && !(*pausedUntil > now)) pausedUntil.reset();
}

EngineInput EngineInput::make(const LiveSnapshot& snapshot, const VornellSettings& settings,
                              const ControlState& control) {
    EngineInput input;
    input.now = snapshot.now;
    input.apps.reserve(snapshot.apps.size());
    for (const Report::AppEntry& entry : snapshot.apps) {
        input.apps.push_back(EngineApp{
            .bundleID = entry.bundleID,
            .name = entry.name,
            .pid = entry.pid,
            .footprintBytes = entry.footprintBytes,
            .idleSeconds = entry.idleSeconds,
            .neverActivated = entry.neverActivated,
            .frontmost = entry.frontmost,
            .safety = entry.safety,
            .documents = entry.documents,
        });
    }
    input.settings = settings;
    // Without a memory sample the level stays absent, which the engine can tell apart from 0
    // (unreadable).
    if (snapshot.memory) input.pressureLevel = snapshot.memory->pressureLevel;
    input.userIdleSeconds = snapshot.userIdleSeconds;
    input.accessibilityTrusted = snapshot.accessibilityTrusted;
    // Copied unpruned; an expired entry still reaches the engine unless the caller ran `prune`
    // first.
    input.pausedUntil = control.pausedUntil;
    input.skipUntil = control.skipUntil;
    input.snoozedUntil = control.snoozedUntil;
    return input;
}

EngineInput SnapshotBuilder::engineInput(const LiveSnapshot& snapshot, const VornellSettings& settings,
                                         const ControlState& control) {
    return EngineInput::make(snapshot, settings, control);
}

}  // namespace vornell
