#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/JSON.hpp"

namespace vornell {

// The input of one evaluation; defined in VornellCore/ControlState.hpp.
struct EngineInput;

// One verdict for one running app: keep it, ask about it, or close it, and why.
struct Decision {
    enum class Action { keep, ask, close };

    // The one vocabulary of why an app is left alone or acted on. The order is part of the meaning:
    // the per-app checks give the first 16 cases in this order.
    enum class Reason {
        vornellItself,
        finder,
        protected_,
        paused,
        noAccessibility,
        unsavedDocument,
        documentsUnknown,
        playingAudio,
        usingMicrophone,
        sleepAssertion,
        frontmost,
        skippedAfterRefusal,
        snoozed,
        recentlyUsed,
        usedWhileObserved,
        userActiveVisible,
        notUnderPressure,
        waitingForTurn,
        idleTimeout,
        pressureLargestIdle,
        manual,  // the user's own quit and restart actions; the engine never gives it
    };
    static constexpr int reasonCount = 21;

    std::string bundleID;
    std::string name;
    int32_t pid = 0;
    Action action = Action::keep;
    Reason reason = Reason::vornellItself;
    uint64_t footprintBytes = 0;
    double idleSeconds = 0;
    // The place in the pressure queue (1 = acted on now); only while under pressure with that trigger.
    std::optional<int> rank;

    bool operator==(const Decision&) const = default;

    // Every key is required except "rank".
    static Decision fromJSON(const json::Json& object);
};

std::string_view rawValue(Decision::Action action);
template <>
std::optional<Decision::Action> fromRawValue<Decision::Action>(std::string_view text);
std::string_view rawValue(Decision::Reason reason);
template <>
std::optional<Decision::Reason> fromRawValue<Decision::Reason>(std::string_view text);

// Keys named as the fields, in field order; "rank" left out when absent. Throws json::EncodeError when
// the idle time is not a finite number.
json::OrderedJson toJSON(const Decision& decision);

// The closing policy: a pure function from one evaluation's input to one decision per running app.
struct RuleEngine {
    // User idle time below this counts as the user being active (seconds).
    static constexpr double userActiveWindow = 120;
    // How long an app that refused to quit is left alone (seconds).
    static constexpr double refusalSkip = 86400;

    // One decision per input app, in the input's order. Reads no clock, file or system state.
    static std::vector<Decision> decide(const EngineInput& input);
};

}  // namespace vornell
