#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/DocumentProbe.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/SafetyProbe.hpp"
#include "VornellCore/Settings.hpp"

namespace vornell {

struct LiveSnapshot;

// The short-term controls over closing, kept in "control.json": per-app skips after a refusal to quit,
// per-app snoozes of a question, and a global pause. Entries expire by time: one that is not later than
// the evaluation time has no effect.
struct ControlState {
    std::map<std::string, Date> skipUntil;
    std::map<std::string, Date> snoozedUntil;
    std::optional<Date> pausedUntil;

    bool operator==(const ControlState&) const = default;

    // "control.json" beside the default activity store.
    static std::filesystem::path defaultURL();
    // The state in the file; empty when it is missing, unreadable or does not decode. Never throws and
    // logs nothing.
    static ControlState load(const std::filesystem::path& from);
    // The state in the file for changing and saving it back: empty when there is no file, absent when a
    // file is there but cannot be read or decoded, which must then be left as it is. Never throws.
    static std::optional<ControlState> loadForUpdate(const std::filesystem::path& from);
    // Writes the file atomically (compact, keys sorted, times as seconds since 1970), creating its folder
    // first. Throws the folder, encoding or write error unchanged; the value is not changed.
    void save(const std::filesystem::path& to) const;
    // Drops every skip and snooze that is not later than `now`, and the pause when it is not.
    void prune(Date now);

    // Strict: "skipUntil" and "snoozedUntil" are required, "pausedUntil" is optional; throws
    // json::DecodeError.
    static ControlState fromJSON(const json::Json& object);
};

// Keys sorted; "pausedUntil" only when set. Throws json::EncodeError for a time that is not finite.
json::Json toJSON(const ControlState& control);

// One running app as the rule engine sees it, copied from the live snapshot's entry.
struct EngineApp {
    std::string bundleID;
    std::string name;
    int32_t pid = 0;
    uint64_t footprintBytes = 0;
    double idleSeconds = 0;
    bool neverActivated = false;
    bool frontmost = false;
    AppSafety safety;
    DocumentStatus documents;

    bool operator==(const EngineApp&) const = default;
};

// Everything the rule engine looks at for one evaluation.
struct EngineInput {
    Date now;
    std::vector<EngineApp> apps;  // in the snapshot's order (largest footprint first)
    VornellSettings settings;
    // The raw level of the memory sample (1 normal, 2 warning, 4 critical, 0 unreadable); absent
    // without a sample.
    std::optional<int64_t> pressureLevel;
    std::optional<double> userIdleSeconds;
    bool accessibilityTrusted = false;
    std::optional<Date> pausedUntil;
    std::map<std::string, Date> skipUntil;
    std::map<std::string, Date> snoozedUntil;

    bool operator==(const EngineInput&) const = default;

    // The input of one evaluation from a snapshot, the settings and the controls, all copied unchanged:
    // expired controls stay (the caller prunes first when it wants them gone).
    static EngineInput make(const LiveSnapshot& snapshot, const VornellSettings& settings,
                            const ControlState& control);
};

}  // namespace vornell
