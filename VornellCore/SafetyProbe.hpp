#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/SafetySources.hpp"
#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"

namespace vornell {

// One audio process object of the audio system.
struct AudioActivity {
    int32_t pid = 0;
    std::optional<std::string> bundleID;  // absent when the audio system gives none or an empty text
    bool output = false;                  // playing
    bool input = false;                   // recording (the microphone)

    bool operator==(const AudioActivity&) const = default;

    static AudioActivity fromJSON(const json::Json& object);
};
json::OrderedJson toJSON(const AudioActivity& activity);

// One power-management assertion.
struct PowerAssertion {
    std::string type;                    // "?" when the record gives none
    std::string name;                    // empty when none
    std::optional<Date> heldSince;
    std::optional<int32_t> onBehalfOfPid;

    bool operator==(const PowerAssertion&) const = default;

    static PowerAssertion fromJSON(const json::Json& object, json::DateEncoding dates);
};
json::OrderedJson toJSON(const PowerAssertion& assertion, json::DateEncoding dates);

// The safety state of one app, over all of its processes.
struct AppSafety {
    bool audioOutput = false;
    bool audioInput = false;
    std::vector<PowerAssertion> sleepAssertions;  // only the blocking types
    bool visibleWindow = false;

    // Playing, recording or keeping the machine awake. A visible window alone does not make an app busy:
    // it only matters while the user is active, which is the rule engine's call.
    bool busy() const { return audioOutput || audioInput || !sleepAssertions.empty(); }

    bool operator==(const AppSafety&) const = default;

    static AppSafety fromJSON(const json::Json& object, json::DateEncoding dates);
};
json::OrderedJson toJSON(const AppSafety& safety, json::DateEncoding dates);

// The machine-wide picture one probe returns; every app's `AppSafety` is folded from it.
struct SafetySnapshot {
    std::map<int32_t, AudioActivity> audio;
    std::map<int32_t, std::vector<PowerAssertion>> assertions;  // every assertion, not filtered by type
    std::optional<double> userIdleSeconds;
    std::set<int32_t> visibleWindowPids;

    bool operator==(const SafetySnapshot&) const = default;

    // The safety of one app from the identifiers of its processes (its own and those assigned to it).
    AppSafety app(const std::vector<int32_t>& pids) const;
};

// Raw assertion records per process, in the platform's order: the process-identifier number and the
// text-keyed records of the assertions it holds.
using RawProcessAssertions = std::vector<std::pair<PlistNumber, std::vector<PlistRecord>>>;

// Stateless reads of the four safety sources. Nothing here throws, logs or writes: a failing source gives
// an empty or absent value.
struct SafetyProbe {
    // The assertion types that keep the machine, the display or the disk from idling.
    static inline const std::set<std::string> blockingAssertionTypes{
        "PreventUserIdleSystemSleep", "PreventSystemSleep",      "NoIdleSleepAssertion",
        "PreventUserIdleDisplaySleep", "NoDisplaySleepAssertion", "PreventDiskIdle",
    };

    static SafetySnapshot snapshot();
    static std::vector<AudioActivity> audioProcesses();
    static std::map<int32_t, std::vector<PowerAssertion>> powerAssertions();
    static std::map<int32_t, std::vector<PowerAssertion>> parseAssertions(const RawProcessAssertions& raw);
    static std::optional<double> userIdleSeconds();
    static std::set<int32_t> visibleWindowPids();
};

}  // namespace vornell
