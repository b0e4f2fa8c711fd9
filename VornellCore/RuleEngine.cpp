/*
 * Decides, for each running app, whether to keep it, ask about it or close it, and converts
 * decisions and their enums to and from JSON text. `decide` first runs every app through an
 * ordered list of keep checks, and apps that pass none become candidates. The trigger setting and
 * the reported pressure level then choose one treatment for all candidates. A timeout trigger acts
 * on all of them, no pressure keeps all of them, and pressure ranks them so that only the first is
 * acted on. The enum tables invert `rawValue` for decoding.
 */
#include "VornellCore/RuleEngine.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "VornellCore/ControlState.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

// Lookup tables for fromRawValue. A new enumerator needs an entry here as well as a case in its
// rawValue switch, or its text will not decode.
constexpr std::array<Decision::Action, 3> allActions = {Decision::Action::keep, Decision::Action::ask,
                                                        Decision::Action::close};

using R = Decision::Reason;
constexpr std::array<Decision::Reason, Decision::reasonCount> allReasons = {
    R::vornellItself,      R::finder,           R::protected_,      R::paused,          R::noAccessibility,
    R::unsavedDocument,    R::documentsUnknown, R::playingAudio,    R::usingMicrophone, R::sleepAssertion,
    R::frontmost,          R::skippedAfterRefusal, R::snoozed,      R::recentlyUsed,    R::usedWhileObserved,
    R::userActiveVisible,  R::notUnderPressure, R::waitingForTurn,  R::idleTimeout,     R::pressureLargestIdle,
    R::manual,
};

constexpr const char* finderBundleID = "com.apple.finder";

// An absent time never counts as later.
bool laterThan(const std::optional<Date>& time, Date now) { return time && *time > now; }

bool entryLaterThan(const std::map<std::string, Date>& times, const std::string& bundleID, Date now) {
    const auto entry = times.find(bundleID);
    return entry != times.end() && entry->second > now;
}

// The first per-app check that keeps the app, or absent when the app is a candidate.
std::optional<Decision::Reason> keepReason(const EngineApp& app, const EngineInput& input) {
    // Order matters because the first check that holds names the reason. An app that is both
    // protected and frontmost reports protected, and the pause and accessibility checks only
    // report for apps the earlier checks let through.
    const VornellSettings& settings = input.settings;
    if (app.bundleID == VornellInfo::mainBundleID) return R::vornellItself;
    if (app.bundleID == finderBundleID) return R::finder;
    if (settings.protectedBundleIDs.contains(app.bundleID)) return R::protected_;
    if (VornellSettings::inputTools().contains(app.bundleID)) return R::protected_;
    if (laterThan(input.pausedUntil, input.now)) return R::paused;
    if (!input.accessibilityTrusted) return R::noAccessibility;
    if (app.documents.state == DocumentState::edited) return R::unsavedDocument;
    if (app.documents.state == DocumentState::unavailable) return R::documentsUnknown;
    if (app.safety.audioOutput) return R::playingAudio;
    if (app.safety.audioInput) return R::usingMicrophone;
    if (!app.safety.sleepAssertions.empty()) return R::sleepAssertion;
    if (app.frontmost) return R::frontmost;
    if (entryLaterThan(input.skipUntil, app.bundleID, input.now)) return R::skippedAfterRefusal;
    if (entryLaterThan(input.snoozedUntil, app.bundleID, input.now)) return R::snoozed;
    // Not a number on either side passes: the comparison is false.
    if (settings.idleThreshold(app.bundleID) > app.idleSeconds) return R::recentlyUsed;
    if (settings.scope == VornellSettings::Scope::neverUsed && !app.neverActivated) return R::usedWhileObserved;
    // An absent user idle time never triggers this check. A user idle time under userActiveWindow,
    // together with a visible window on the app, does.
    if (input.userIdleSeconds && *input.userIdleSeconds < RuleEngine::userActiveWindow && app.safety.visibleWindow) {
        return R::userActiveVisible;
    }
    return std::nullopt;
}

// Order of the pressure queue: larger footprint first, then longer idle time. An idle time that is not a
// number ranks after every number of the same footprint, so the order stays a strict weak ordering (a
// "not a number is tied with everything" rule is not transitive and would leave the sort undefined).
bool goesBefore(const EngineApp& a, const EngineApp& b) {
    // Equal footprints with idle times of 30 and not-a-number put the 30 first. Two not-a-numbers
    // are tied, so stable_sort keeps their input order.
    if (a.footprintBytes != b.footprintBytes) return a.footprintBytes > b.footprintBytes;
    const bool aUnknown = std::isnan(a.idleSeconds);
    const bool bUnknown = std::isnan(b.idleSeconds);
    if (aUnknown || bUnknown) return !aUnknown && bUnknown;
    return a.idleSeconds > b.idleSeconds;
}

// Only levels 2 and 4 count; an absent level or any other value is treated as no pressure.
bool underPressure(const std::optional<int64_t>& level) { return level && (*level == 2 || *level == 4); }

}  // namespace

std::string_view rawValue(Decision::Action action) {
    switch (action) {
        case Decision::Action::keep: return "keep";
        case Decision::Action::ask: return "ask";
        case Decision::Action::close: return "close";
    }
    // Reached only for a value that matches none of the listed enumerators; it falls back to a
    // known text.
    return "keep";
}

template <>
std::optional<Decision::Action> fromRawValue<Decision::Action>(std::string_view text) {
    for (Decision::Action action : allActions) {
        if (rawValue(action) == text) return action;
    }
    // Unknown text gives absent, and the caller decides how to treat it.
    return std::nullopt;
}

std::string_view rawValue(Decision::Reason reason) {
    switch (reason) {
        case R::vornellItself: return "vornellItself";
        case R::finder: return "finder";
        case R::protected_: return "protected";
        case R::paused: return "paused";
        case R::noAccessibility: return "noAccessibility";
        case R::unsavedDocument: return "unsavedDocument";
        case R::documentsUnknown: return "documentsUnknown";
        case R::playingAudio: return "playingAudio";
        case R::usingMicrophone: return "usingMicrophone";
        case R::sleepAssertion: return "sleepAssertion";
        case R::frontmost: return "frontmost";
        case R::skippedAfterRefusal: return "skippedAfterRefusal";
        case R::snoozed: return "snoozed";
        case R::recentlyUsed: return "recentlyUsed";
        case R::usedWhileObserved: return "usedWhileObserved";
        case R::userActiveVisible: return "userActiveVisible";
        case R::notUnderPressure: return "notUnderPressure";
        case R::waitingForTurn: return "waitingForTurn";
        case R::idleTimeout: return "idleTimeout";
        case R::pressureLargestIdle: return "pressureLargestIdle";
        case R::manual: return "manual";
    }
    return "manual";
}

template <>
std::optional<Decision::Reason> fromRawValue<Decision::Reason>(std::string_view text) {
    for (Decision::Reason reason : allReasons) {
        if (rawValue(reason) == text) return reason;
    }
    return std::nullopt;
}

json::OrderedJson toJSON(const Decision& decision) {
    json::OrderedJson object = json::OrderedJson::object();
    object["bundleID"] = decision.bundleID;
    object["name"] = decision.name;
    object["pid"] = decision.pid;
    object["action"] = rawValue(decision.action);
    object["reason"] = rawValue(decision.reason);
    object["footprintBytes"] = decision.footprintBytes;
    object["idleSeconds"] = json::writeDouble(decision.idleSeconds);
    // rank is written only for ranked decisions, so decoding gives unranked decisions an absent
    // rank.
    json::setOptional(object, "rank", decision.rank);
    return object;
}

Decision Decision::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    Decision decision;
    decision.bundleID = json::require<std::string>(object, "bundleID");
    decision.name = json::require<std::string>(object, "name");
    decision.pid = json::require<int32_t>(object, "pid");
    decision.action = json::readEnum<Action>(json::member(object, "action"), fromRawValue<Action>);
    decision.reason = json::readEnum<Reason>(json::member(object, "reason"), fromRawValue<Reason>);
    decision.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    decision.idleSeconds = json::require<double>(object, "idleSeconds");
    decision.rank = json::optional<int32_t>(object, "rank");
    return decision;
}

// Returns exactly one decision per app, in input order, so each index in `candidates` points at
// the same app in `decisions` and `input.apps`.
std::vector<Decision> RuleEngine::decide(const EngineInput& input) {
    std::vector<Decision> decisions;
    decisions.reserve(input.apps.size());
    std::vector<size_t> candidates;  // indices into both lists, in input order

    for (size_t index = 0; index < input.apps.size(); ++index) {
        const EngineApp& app = input.apps[index];
        // Every decision starts as keep. A keep check overwrites only the reason, and candidates
        // get their final action and reason in the branch below.
        Decision decision{
            .bundleID = app.bundleID,
            .name = app.name,
            .pid = app.pid,
            .action = Decision::Action::keep,
            .reason = R::idleTimeout,
            .footprintBytes = app.footprintBytes,
            .idleSeconds = app.idleSeconds,
            .rank = std::nullopt,
        };
        if (std::optional<Decision::Reason> reason = keepReason(app, input)) {
            decision.reason = *reason;
        } else {
            candidates.push_back(index);
        }
        decisions.push_back(std::move(decision));
    }

    const VornellSettings& settings = input.settings;
    // The timeout trigger ignores the pressure level: every candidate gets its configured action,
    // and none gets a rank.
    if (settings.trigger == VornellSettings::Trigger::onTimeout) {
        for (size_t index : candidates) {
            decisions[index].action = settings.candidateAction(input.apps[index].bundleID);
            decisions[index].reason = R::idleTimeout;
        }
    } else if (!underPressure(input.pressureLevel)) {
        // Candidates keep the keep action and are marked as not under pressure.
        for (size_t index : candidates) decisions[index].reason = R::notUnderPressure;
    } else {
        // Under pressure only the top candidate is acted on. Example: A at 2 GB, B at 3 GB idle 50
        // s and C at 3 GB idle 100 s rank C 1, B 2, A 3. C takes its configured action, while B
        // and A stay keep as waitingForTurn. Full ties keep their input order.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&input](size_t a, size_t b) { return goesBefore(input.apps[a], input.apps[b]); });
        for (size_t place = 0; place < candidates.size(); ++place) {
            Decision& decision = decisions[candidates[place]];
            // Ranks start at 1.
            decision.rank = static_cast<int>(place + 1);
            if (place == 0) {
                decision.action = settings.candidateAction(decision.bundleID);
                decision.reason = R::pressureLargestIdle;
            } else {
                decision.reason = R::waitingForTurn;
            }
        }
    }
    return decisions;
}

}  // namespace vornell
