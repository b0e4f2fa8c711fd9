/*
 * Exercises RuleEngine::decide, which turns an EngineInput into exactly one Decision per app, in
 * input order. The input holds the apps, settings, pressure level, user idle time and timed pause,
 * skip and snooze controls. baseInput and idleApp together give one app that passes every per-app
 * check and ends as an idleTimeout candidate, so each test changes only the fields it is about.
 * Per-app checks run in a fixed order, and the first one that applies keeps the app with that
 * reason. The remaining candidates are then settled: all at once when the trigger is the time-out,
 * or one at a time through a ranked queue when it is memory pressure. The stored names and JSON
 * form of Decision are checked too.
 */
#include "VornellCore/RuleEngine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VornellCore/ControlState.hpp"

namespace vornell {
namespace {

using A = Decision::Action;
using R = Decision::Reason;
using testing::IsEmpty;

// A fixed clock keeps every result independent of real time; pause, skip and snooze times are all
// written as offsets from it.
const Date now = Date::fromSecondsSince1970(1'800'000'000);
constexpr double hour = 3600;
// Used to check idle times and thresholds that are not numbers, both in the checks and in the
// queue order.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// A decimal gigabyte, so footprints compare as plain multiples such as 2 * GB against 3 * GB.
constexpr uint64_t GB = 1'000'000'000ULL;

// An app that passes every per-app check under `baseInput()`.
EngineApp idleApp(std::string bundleID = "com.example.app", uint64_t footprint = GB, double idle = 10 * hour) {
    // Ten idle hours is past the default four-hour threshold, neverActivated satisfies the
    // never-used scope, and clean documents pass the document check; together this is what makes
    // the app a candidate.
    EngineApp app;
    app.bundleID = std::move(bundleID);
    app.name = app.bundleID + " name";
    app.pid = 4242;
    app.footprintBytes = footprint;
    app.idleSeconds = idle;
    app.neverActivated = true;
    app.documents = DocumentStatus{DocumentState::clean, "allSaved", 1, 0};
    return app;
}

// Pressure level 1 counts as no pressure, and a user idle for 3600 seconds is well past the
// 120-second active window, so neither the queue nor the active-user check changes the outcome.
EngineInput baseInput(std::vector<EngineApp> apps = {idleApp()}) {
    EngineInput input;
    input.now = now;
    input.apps = std::move(apps);
    input.settings = VornellSettings();  // ask mode, on time-out, never-used scope, 4 hours
    input.pressureLevel = 1;
    input.userIdleSeconds = 3600;
    input.accessibilityTrusted = true;
    return input;
}

// Expects exactly one decision. It returns a default Decision when there is none, so a failing
// test reports its mismatch instead of calling front() on an empty vector.
Decision only(const EngineInput& input) {
    const std::vector<Decision> decisions = RuleEngine::decide(input);
    EXPECT_EQ(decisions.size(), 1u);
    return decisions.empty() ? Decision() : decisions.front();
}

// ---- Stored texts ---------------------------------------------------------------------------------

TEST(DecisionReason, TwentyOneCasesInOrderStoredByName) {
    // Listed in enum order: index N must map to the Nth enumerator, both when writing the raw
    // value and when reading it back.
    const std::vector<std::string> names = {
        "vornellItself",    "finder",         "protected",        "paused",          "noAccessibility",
        "unsavedDocument",  "documentsUnknown", "playingAudio",   "usingMicrophone", "sleepAssertion",
        "frontmost",        "skippedAfterRefusal", "snoozed",     "recentlyUsed",    "usedWhileObserved",
        "userActiveVisible", "notUnderPressure", "waitingForTurn", "idleTimeout",    "pressureLargestIdle",
        "manual",
    };
    // Stops the loop before the static_cast could produce a value outside the enum if the count
    // and the list differ.
    ASSERT_EQ(names.size(), static_cast<size_t>(Decision::reasonCount));
    for (size_t index = 0; index < names.size(); ++index) {
        const auto reason = static_cast<R>(index);
        EXPECT_EQ(rawValue(reason), names[index]) << index;
        EXPECT_EQ(fromRawValue<R>(names[index]), reason) << names[index];
    }
    // Lookup is exact and case-sensitive. The stored name is "protected", not the C++ enumerator
    // name protected_, so the trailing underscore is rejected.
    for (const char* text : {"Protected", "protected_", "", "idletimeout"}) {
        EXPECT_EQ(fromRawValue<R>(text), std::nullopt) << text;
    }
}

TEST(DecisionAction, ThreeCasesInOrderStoredByName) {
    // The underlying values 0, 1 and 2 are checked as well as the names, because the cast to
    // size_t depends on the declaration order.
    const std::pair<A, const char*> cases[] = {{A::keep, "keep"}, {A::ask, "ask"}, {A::close, "close"}};
    for (size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(static_cast<size_t>(cases[index].first), index);
        EXPECT_EQ(rawValue(cases[index].first), cases[index].second);
        EXPECT_EQ(fromRawValue<A>(cases[index].second), cases[index].first);
    }
    EXPECT_EQ(fromRawValue<A>("Keep"), std::nullopt);
}

// ---- JSON -----------------------------------------------------------------------------------------

Decision sampleDecision(std::optional<int> rank) {
    // The footprint is 2^64 - 1, the largest uint64_t, so the JSON writer must keep the full
    // unsigned range; the idle time has a fraction to check that doubles keep it.
    return Decision{"com.example.app", "Example", 321, A::close, R::pressureLargestIdle, 18'446'744'073'709'551'615ULL,
                    36000.5, rank};
}

TEST(DecisionJSON, KeysInFieldOrderAndRankOnlyWhenPresent) {
    // Ordered JSON keeps the struct's field order, and rank comes last when it is present.
    const json::OrderedJson withRank = toJSON(sampleDecision(1));
    EXPECT_EQ(json::write(withRank),
              R"({"bundleID":"com.example.app","name":"Example","pid":321,"action":"close",)"
              R"("reason":"pressureLargestIdle","footprintBytes":18446744073709551615,"idleSeconds":36000.5,"rank":1})");
    const json::OrderedJson withoutRank = toJSON(sampleDecision(std::nullopt));
    EXPECT_FALSE(withoutRank.contains("rank"));
    // Seven keys: rank is left out, not written as null.
    EXPECT_EQ(withoutRank.size(), 7u);
}

TEST(DecisionJSON, ReadsBackAndRequiresEveryKeyButRank) {
    for (const std::optional<int> rank : {std::optional<int>(), std::optional<int>(3)}) {
        // json::sorted reorders the keys, so reading must not depend on the order in which the
        // keys were written.
        const json::Json document = json::sorted(toJSON(sampleDecision(rank)));
        EXPECT_EQ(Decision::fromJSON(document), sampleDecision(rank));
    }
    const json::Json full = json::sorted(toJSON(sampleDecision(2)));
    // Each required key is removed in turn; only rank may be missing.
    for (const char* key : {"bundleID", "name", "pid", "action", "reason", "footprintBytes", "idleSeconds"}) {
        json::Json document = full;
        document.erase(key);
        EXPECT_THROW(Decision::fromJSON(document), json::DecodeError) << key;
    }
    // Each value has the wrong content: a name in the wrong case, an unknown reason, a fractional
    // pid, a negative unsigned footprint and a rank given as a string.
    const std::pair<const char*, json::Json> wrong[] = {
        {"action", "Keep"}, {"reason", "bored"}, {"pid", 1.5}, {"footprintBytes", -1}, {"rank", "1"}};
    for (const auto& [key, value] : wrong) {
        json::Json document = full;
        document[key] = value;
        EXPECT_THROW(Decision::fromJSON(document), json::DecodeError) << key;
    }
}

// NaN has no JSON number form, so encoding throws instead of writing a value that could not be
// read back.
TEST(DecisionJSON, IdleTimeThatIsNoNumberCannotBeWritten) {
    Decision decision = sampleDecision(std::nullopt);
    decision.idleSeconds = nan;
    EXPECT_THROW(toJSON(decision), json::EncodeError);
}

// ---- Per-app checks -------------------------------------------------------------------------------

// Makes step `step` of the per-app checks apply to the only app of `input`.
void applyStep(int step, EngineInput& input) {
    // The step numbers follow the engine's check order, and reasonOfStep holds the reason each
    // step should produce. Steps 1, 2 and 4 replace the bundle identifier and so cannot be
    // combined. Step 3 protects whatever identifier the app has at that point.
    EngineApp& app = input.apps.front();
    switch (step) {
        case 1: app.bundleID = "com.tarnwick.vornell"; break;
        case 2: app.bundleID = "com.apple.finder"; break;
        case 3: input.settings.protectedBundleIDs.insert(app.bundleID); break;
        // This identifier is kept as protected even when it is not in protectedBundleIDs (see
        // reasonOfStep[4] and the test that clears the list).
        case 4: app.bundleID = "com.logi.cp-dev-mgr"; break;
        // One second ahead, because a control whose time equals now has no effect.
        case 5: input.pausedUntil = now + 1; break;
        case 6: input.accessibilityTrusted = false; break;
        case 7: app.documents = DocumentStatus{DocumentState::edited, "axEdited", 2, 1}; break;
        case 8: app.documents = DocumentStatus{DocumentState::unavailable, "axError:-25200", 0, 0}; break;
        case 9: app.safety.audioOutput = true; break;
        case 10: app.safety.audioInput = true; break;
        case 11: app.safety.sleepAssertions.push_back(PowerAssertion{"PreventSystemSleep", "sync", now, {}}); break;
        case 12: app.frontmost = true; break;
        case 13: input.skipUntil[app.bundleID] = now + 1; break;
        case 14: input.snoozedUntil[app.bundleID] = now + 1; break;
        // One second short of the default four-hour threshold, i.e. 14399 seconds.
        case 15: app.idleSeconds = 4 * hour - 1; break;
        case 16: app.neverActivated = false; break;
        case 17:
            // Sixty seconds is inside the 120-second active window; the check needs a visible
            // window as well.
            input.userIdleSeconds = 60;
            app.safety.visibleWindow = true;
            break;
    }
}

// Index 0 is padding so that the index equals the step number.
const R reasonOfStep[18] = {R::manual /* unused */,
                            R::vornellItself,
                            R::finder,
                            R::protected_,
                            R::protected_,
                            R::paused,
                            R::noAccessibility,
                            R::unsavedDocument,
                            R::documentsUnknown,
                            R::playingAudio,
                            R::usingMicrophone,
                            R::sleepAssertion,
                            R::frontmost,
                            R::skippedAfterRefusal,
                            R::snoozed,
                            R::recentlyUsed,
                            R::usedWhileObserved,
                            R::userActiveVisible};

// The first line checks that the untouched base app really is a candidate, so each step alone must
// turn it into a kept app. Kept apps never carry a rank.
TEST(RuleEngineChecks, EachCheckAloneKeepsTheAppWithItsReason) {
    EXPECT_EQ(only(baseInput()).reason, R::idleTimeout) << "the base app is a candidate";
    for (int step = 1; step <= 17; ++step) {
        EngineInput input = baseInput();
        applyStep(step, input);
        const Decision decision = only(input);
        EXPECT_EQ(decision.action, A::keep) << "step " << step;
        EXPECT_EQ(rawValue(decision.reason), rawValue(reasonOfStep[step])) << "step " << step;
        EXPECT_EQ(decision.rank, std::nullopt) << "step " << step;
    }
}

// Applies every later step too; the result must still be the reason of the lowest-numbered step.
TEST(RuleEngineChecks, TheFirstApplyingCheckWinsOverAllLaterOnes) {
    for (int first = 1; first <= 17; ++first) {
        EngineInput input = baseInput();
        // Later steps first, so a later bundle identifier never hides an earlier one; step 8 would replace
        // the edited document of step 7, so it joins only when it is the first.
        for (int step = 17; step >= first; --step) {
            // Step 8 overwrites the document status set by step 7, which would leave step 7
            // untested when step 7 is the first.
            if (step == 8 && first != 8) continue;
            if (step <= 4 && step != first) continue;  // one bundle identifier at a time
            applyStep(step, input);
        }
        // Step 3 is skipped when step 1 or 2 comes first, so protection is added here to show that
        // the own-app and Finder checks come before it.
        if (first <= 2) input.settings.protectedBundleIDs.insert(input.apps.front().bundleID);
        const Decision decision = only(input);
        EXPECT_EQ(decision.action, A::keep) << "step " << first;
        EXPECT_EQ(rawValue(decision.reason), rawValue(reasonOfStep[first])) << "step " << first;
    }
}

TEST(RuleEngineChecks, OwnAppAndFinderAreKeptWhateverTheSettingsSay) {
    // With an empty protected list and quiet mode these identifiers are still kept, so their
    // handling does not depend on the settings.
    for (const char* id : {"com.tarnwick.vornell", "com.apple.finder", "com.logi.optionsplus",
                           "org.pqrs.Karabiner-Elements.Settings"}) {
        EngineInput input = baseInput({idleApp(id)});
        input.settings.protectedBundleIDs.clear();
        input.settings.mode = VornellSettings::Mode::quiet;
        EXPECT_EQ(only(input).action, A::keep) << id;
    }
    // Audio is a later check and pause covers only ordinary apps, so the identity reasons must
    // still win.
    EngineInput audio = baseInput({idleApp("com.tarnwick.vornell")});
    audio.apps[0].safety.audioOutput = true;
    EXPECT_EQ(only(audio).reason, R::vornellItself);
    EngineInput paused = baseInput({idleApp("com.apple.finder")});
    paused.pausedUntil = now + 60;
    EXPECT_EQ(only(paused).reason, R::finder);
}

TEST(RuleEngineChecks, TimesEqualToNowHaveNoEffect) {
    // Each entry sets one timed control. Offsets of -1 and 0 must leave the app a candidate; 0.001
    // and 1 must apply, so "until" means strictly after now.
    const struct {
        const char* name;
        void (*set)(EngineInput&, Date);
        R reason;
    } controls[] = {
        {"pause", [](EngineInput& in, Date t) { in.pausedUntil = t; }, R::paused},
        {"skip", [](EngineInput& in, Date t) { in.skipUntil["com.example.app"] = t; }, R::skippedAfterRefusal},
        {"snooze", [](EngineInput& in, Date t) { in.snoozedUntil["com.example.app"] = t; }, R::snoozed},
    };
    const struct {
        double offset;
        bool applies;
    } times[] = {{-1, false}, {0, false}, {0.001, true}, {1, true}};
    for (const auto& control : controls) {
        for (const auto& time : times) {
            EngineInput input = baseInput();
            control.set(input, now + time.offset);
            const R expected = time.applies ? control.reason : R::idleTimeout;
            EXPECT_EQ(rawValue(only(input).reason), rawValue(expected)) << control.name << " at now+" << time.offset;
        }
    }
    // Skip and snooze are keyed by bundle identifier, so entries for another app change nothing
    // here.
    EngineInput otherApp = baseInput();
    otherApp.skipUntil["com.example.other"] = now + 60;
    otherApp.snoozedUntil["com.example.other"] = now + 60;
    EXPECT_EQ(only(otherApp).reason, R::idleTimeout) << "controls of another app";
}

TEST(RuleEngineChecks, PauseAndMissingPermissionCoverEveryOrdinaryApp) {
    // Apps a and b are ordinary apps, so pause overrides even b's audio. Finder and the protected
    // c come earlier in the check order and keep their own reasons.
    EngineInput input = baseInput({idleApp("a"), idleApp("b"), idleApp("com.apple.finder"), idleApp("c")});
    input.apps[1].safety.audioOutput = true;
    input.settings.protectedBundleIDs = {"c"};
    input.pausedUntil = now + 1;
    input.accessibilityTrusted = false;
    std::vector<R> reasons;
    for (const Decision& decision : RuleEngine::decide(input)) reasons.push_back(decision.reason);
    EXPECT_THAT(reasons, testing::ElementsAre(R::paused, R::paused, R::finder, R::protected_));

    // With the pause cleared, the missing accessibility permission becomes the first check that
    // applies to the ordinary apps.
    input.pausedUntil.reset();
    reasons.clear();
    for (const Decision& decision : RuleEngine::decide(input)) reasons.push_back(decision.reason);
    EXPECT_THAT(reasons, testing::ElementsAre(R::noAccessibility, R::noAccessibility, R::finder, R::protected_));
}

TEST(RuleEngineChecks, DocumentStates) {
    const std::pair<DocumentState, R> cases[] = {
        {DocumentState::edited, R::unsavedDocument},
        {DocumentState::unavailable, R::documentsUnknown},
        {DocumentState::clean, R::idleTimeout},
        {DocumentState::notReported, R::idleTimeout},
    };
    for (const auto& [state, reason] : cases) {
        EngineInput input = baseInput();
        input.apps[0].documents.state = state;
        // Audio output is set on every case, so a document state that passes shows playingAudio
        // instead of idleTimeout; this proves the document check ran first and did not keep the
        // app.
        input.apps[0].safety.audioOutput = true;  // a later check: never the reason before the documents'
        const R expected = reason == R::idleTimeout ? R::playingAudio : reason;
        EXPECT_EQ(rawValue(only(input).reason), rawValue(expected)) << rawValue(state);
    }
}

TEST(RuleEngineChecks, IdleThreshold) {
    // The app is a candidate once idle >= threshold. A per-app hours entry replaces idleHours even
    // when it is longer: 8 hours means 28800 seconds, so an app idle for 18000 seconds stays
    // recentlyUsed. For 0.5 hours the threshold is 1800 seconds, so 1799 is recent and 1800 is
    // not. A NaN idle time or threshold never keeps the app, and a negative idle time counts as
    // recent.
    const struct {
        const char* name;
        double idleHours;
        std::optional<double> perApp;
        double idleSeconds;
        R reason;
    } cases[] = {
        {"a second short", 4, {}, 4 * hour - 1, R::recentlyUsed},
        {"exactly the threshold", 4, {}, 4 * hour, R::idleTimeout},
        {"past it", 4, {}, 4 * hour + 1, R::idleTimeout},
        {"own half hour, idle 29 min", 4, 0.5, 1799, R::recentlyUsed},
        {"own half hour, idle 30 min", 4, 0.5, 1800, R::idleTimeout},
        {"own zero hours", 4, 0.0, 0, R::idleTimeout},
        {"own hours win over shorter idleHours", 1, 8.0, 5 * hour, R::recentlyUsed},
        {"idle time not a number", 4, {}, nan, R::idleTimeout},
        {"threshold not a number", nan, {}, 0, R::idleTimeout},
        {"negative idle", 4, {}, -5, R::recentlyUsed},
    };
    for (const auto& c : cases) {
        EngineInput input = baseInput();
        input.settings.idleHours = c.idleHours;
        if (c.perApp) input.settings.perAppIdleHours["com.example.app"] = *c.perApp;
        // The lookup goes by bundle identifier, so a large entry for another app must not raise
        // this app's threshold.
        input.settings.perAppIdleHours["com.example.other"] = 100;  // another app's entry plays no part
        input.apps[0].idleSeconds = c.idleSeconds;
        EXPECT_EQ(rawValue(only(input).reason), rawValue(c.reason)) << c.name;
    }
}

TEST(RuleEngineChecks, Scope) {
    // Only the never-used scope keeps apps that were activated while observed (usedWhileObserved);
    // the untouched scope ignores neverActivated.
    const struct {
        VornellSettings::Scope scope;
        bool neverActivated;
        R reason;
    } cases[] = {
        {VornellSettings::Scope::neverUsed, true, R::idleTimeout},
        {VornellSettings::Scope::neverUsed, false, R::usedWhileObserved},
        {VornellSettings::Scope::untouched, true, R::idleTimeout},
        {VornellSettings::Scope::untouched, false, R::idleTimeout},
    };
    for (const auto& c : cases) {
        EngineInput input = baseInput();
        input.settings.scope = c.scope;
        input.apps[0].neverActivated = c.neverActivated;
        EXPECT_EQ(rawValue(only(input).reason), rawValue(c.reason))
            << rawValue(c.scope) << " neverActivated=" << c.neverActivated;
    }
}

TEST(RuleEngineChecks, ActiveUserAndVisibleWindow) {
    // The app is kept only when the user has been idle for less than 120 seconds and the app has a
    // visible window: 119.9 keeps it, 120 does not. An absent or NaN user idle time never keeps
    // it.
    const struct {
        std::optional<double> userIdle;
        bool visible;
        R reason;
    } cases[] = {
        {60, true, R::userActiveVisible},   {60, false, R::idleTimeout},  {119.9, true, R::userActiveVisible},
        {120, true, R::idleTimeout},        {0, true, R::userActiveVisible}, {std::nullopt, true, R::idleTimeout},
        {nan, true, R::idleTimeout},        {3600, true, R::idleTimeout},
    };
    for (const auto& c : cases) {
        EngineInput input = baseInput();
        input.userIdleSeconds = c.userIdle;
        input.apps[0].safety.visibleWindow = c.visible;
        EXPECT_EQ(rawValue(only(input).reason), rawValue(c.reason))
            << (c.userIdle ? std::to_string(*c.userIdle) : "absent") << " visible=" << c.visible;
    }
}

// ---- Settling the candidates ----------------------------------------------------------------------

TEST(RuleEngineSettle, OnTimeoutActsOnEveryCandidateWithoutRank) {
    // With the time-out trigger there is no queue and so no rank. Quiet mode closes plain
    // candidates, but apps in alwaysAskBundleIDs are asked; ask mode asks about every candidate.
    // "young" has been idle for only 60 seconds, so it is kept as recentlyUsed before its
    // always-ask entry matters.
    const struct {
        VornellSettings::Mode mode;
        A plain, careful;
    } cases[] = {
        {VornellSettings::Mode::quiet, A::close, A::ask},
        {VornellSettings::Mode::ask, A::ask, A::ask},
    };
    for (const auto& c : cases) {
        EngineInput input = baseInput({idleApp("one"), idleApp("careful"), idleApp("two"), idleApp("young", GB, 60)});
        input.settings.mode = c.mode;
        input.settings.alwaysAskBundleIDs = {"careful", "young"};
        const std::vector<Decision> decisions = RuleEngine::decide(input);
        ASSERT_EQ(decisions.size(), 4u);
        const A expected[] = {c.plain, c.careful, c.plain, A::keep};
        for (size_t index = 0; index < 4; ++index) {
            EXPECT_EQ(decisions[index].action, expected[index]) << rawValue(c.mode) << " " << index;
            EXPECT_EQ(decisions[index].rank, std::nullopt);
        }
        EXPECT_EQ(decisions[0].reason, R::idleTimeout);
        EXPECT_EQ(decisions[3].reason, R::recentlyUsed);
    }
}

TEST(RuleEngineSettle, WatchOnlyIsNotTheEnginesConcern) {
    // dryRun plays no part in decide: both calls give equal decisions, and a quiet-mode candidate
    // is still marked close.
    EngineInput input = baseInput({idleApp("one"), idleApp("two", 2 * GB)});
    input.settings.mode = VornellSettings::Mode::quiet;
    input.settings.dryRun = true;
    const std::vector<Decision> watching = RuleEngine::decide(input);
    input.settings.dryRun = false;
    EXPECT_EQ(RuleEngine::decide(input), watching);
    EXPECT_EQ(watching[0].action, A::close);
}

// Footprints of 2, 2 and 3 GB with 10, 20 and 5 idle hours. The queue puts three-five first
// (largest footprint), then two-twenty (same size as two-ten but idle longer), then two-ten, so
// the ranks in input order are 3, 2, 1.
std::vector<EngineApp> specQueue() {
    return {idleApp("two-ten", 2 * GB, 10 * hour), idleApp("two-twenty", 2 * GB, 20 * hour),
            idleApp("three-five", 3 * GB, 5 * hour)};
}

TEST(RuleEngineSettle, UnderPressureOneAppIsActedOnLargestFirst) {
    // Pressure levels 2 and 4 both count as pressure. Only the rank-1 app is acted on; the others
    // wait with their rank.
    for (const int64_t level : {2, 4}) {
        for (const auto mode : {VornellSettings::Mode::ask, VornellSettings::Mode::quiet}) {
            EngineInput input = baseInput(specQueue());
            input.settings.trigger = VornellSettings::Trigger::onlyUnderPressure;
            input.settings.mode = mode;
            input.pressureLevel = level;
            const std::vector<Decision> decisions = RuleEngine::decide(input);
            ASSERT_EQ(decisions.size(), 3u);
            EXPECT_EQ(decisions[0].bundleID, "two-ten") << "decisions keep the input order";
            EXPECT_EQ(decisions[0].rank, 3);
            EXPECT_EQ(decisions[1].rank, 2);
            EXPECT_EQ(decisions[2].rank, 1);
            EXPECT_EQ(decisions[0].action, A::keep);
            EXPECT_EQ(decisions[0].reason, R::waitingForTurn);
            EXPECT_EQ(decisions[1].action, A::keep);
            EXPECT_EQ(decisions[1].reason, R::waitingForTurn);
            EXPECT_EQ(decisions[2].action, mode == VornellSettings::Mode::ask ? A::ask : A::close);
            EXPECT_EQ(decisions[2].reason, R::pressureLargestIdle);
        }
    }
}

TEST(RuleEngineSettle, WithoutPressureEveryCandidateWaits) {
    // Absent, 0, 1, 3, 5 and -2 are not pressure. 4294967298 is 2^32 + 2, so the level is compared
    // as a full 64-bit value and not reduced to 2.
    for (const std::optional<int64_t> level :
         {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(1), std::optional<int64_t>(3),
          std::optional<int64_t>(5), std::optional<int64_t>(-2), std::optional<int64_t>(4'294'967'298)}) {
        EngineInput input = baseInput(specQueue());
        input.settings.trigger = VornellSettings::Trigger::onlyUnderPressure;
        input.settings.mode = VornellSettings::Mode::quiet;
        input.pressureLevel = level;
        for (const Decision& decision : RuleEngine::decide(input)) {
            EXPECT_EQ(decision.action, A::keep);
            EXPECT_EQ(decision.reason, R::notUnderPressure);
            EXPECT_EQ(decision.rank, std::nullopt);
        }
    }
}

TEST(RuleEngineSettle, AlwaysAskAppsAreAskedAboutUnderPressureToo) {
    EngineInput input = baseInput(specQueue());
    input.settings.trigger = VornellSettings::Trigger::onlyUnderPressure;
    input.settings.mode = VornellSettings::Mode::quiet;
    // An always-ask app at rank 1 is asked about even in quiet mode.
    input.settings.alwaysAskBundleIDs = {"three-five"};
    input.pressureLevel = 2;
    EXPECT_EQ(RuleEngine::decide(input)[2].action, A::ask);
}

TEST(RuleEngineSettle, KeptAppsHaveNoPlaceInTheQueue) {
    std::vector<EngineApp> apps = specQueue();
    // Finder (9 GB) and the audio-playing app (8 GB) are larger than every candidate but get no
    // rank, because kept apps never enter the queue.
    apps.insert(apps.begin() + 1, idleApp("com.apple.finder", 9 * GB));
    apps.push_back(idleApp("playing", 8 * GB));
    apps.back().safety.audioOutput = true;
    EngineInput input = baseInput(apps);
    input.settings.trigger = VornellSettings::Trigger::onlyUnderPressure;
    input.pressureLevel = 4;
    const std::vector<Decision> decisions = RuleEngine::decide(input);
    std::vector<std::optional<int>> ranks;
    for (const Decision& decision : decisions) ranks.push_back(decision.rank);
    EXPECT_THAT(ranks, testing::ElementsAre(3, std::nullopt, 2, 1, std::nullopt));
    EXPECT_EQ(decisions[1].reason, R::finder);
    EXPECT_EQ(decisions[4].reason, R::playingAudio);
}

// The order the pressure queue must give: larger footprint, then longer idle time, an idle time that is no
// number after every number, then the input order.
std::vector<int> expectedRanks(const std::vector<EngineApp>& apps) {
    std::vector<size_t> order(apps.size());
    std::iota(order.begin(), order.end(), 0);
    const auto key = [&apps](size_t i) {
        const bool unknown = std::isnan(apps[i].idleSeconds);
        return std::make_tuple(-static_cast<long double>(apps[i].footprintBytes), unknown ? 1 : 0,
                               unknown ? 0.0 : -apps[i].idleSeconds, i);
    };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<int> ranks(apps.size());
    for (size_t place = 0; place < order.size(); ++place) ranks[order[place]] = static_cast<int>(place + 1);
    return ranks;
}

// idleHours = 0 makes every per-app idle test pass, NaN included. Level 2 turns the queue on. An
// app without a rank shows as -1.
std::vector<int> engineRanks(std::vector<EngineApp> apps) {
    EngineInput input = baseInput(std::move(apps));
    input.settings.trigger = VornellSettings::Trigger::onlyUnderPressure;
    input.settings.idleHours = 0;  // every app is past its threshold, whatever its idle time
    input.pressureLevel = 2;
    std::vector<int> ranks;
    for (const Decision& decision : RuleEngine::decide(input)) ranks.push_back(decision.rank.value_or(-1));
    return ranks;
}

// a to d tie on footprint and idle time and keep their input order behind e, which has been idle
// longer.
TEST(RuleEngineQueue, TiesKeepTheInputOrder) {
    std::vector<EngineApp> apps;
    for (const char* id : {"a", "b", "c", "d"}) apps.push_back(idleApp(id, GB, 5 * hour));
    apps.push_back(idleApp("e", GB, 6 * hour));
    EXPECT_THAT(engineRanks(apps), testing::ElementsAre(2, 3, 4, 5, 1));
}

TEST(RuleEngineQueue, IdleTimeThatIsNoNumberGoesAfterTheNumbers) {
    const struct {
        const char* name;
        std::vector<std::pair<uint64_t, double>> apps;  // footprint, idle
        std::vector<int> ranks;
    } cases[] = {
        {"one unknown among numbers", {{GB, nan}, {GB, 5}, {GB, 10}}, {3, 2, 1}},
        {"unknowns keep their order", {{GB, nan}, {GB, 5}, {GB, nan}, {GB, 10}, {GB, 3}}, {4, 2, 5, 1, 3}},
        {"all unknown", {{GB, nan}, {GB, nan}, {GB, nan}}, {1, 2, 3}},
        {"footprint still decides first", {{GB, nan}, {2 * GB, nan}, {GB, 100}}, {3, 1, 2}},
        {"unknown with the largest footprint leads", {{3 * GB, nan}, {GB, 1e9}}, {1, 2}},
        {"infinite idle time is a number", {{GB, nan}, {GB, std::numeric_limits<double>::infinity()}}, {2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<EngineApp> apps;
        for (const auto& [footprint, idle] : c.apps) apps.push_back(idleApp("app" + std::to_string(apps.size()), footprint, idle));
        EXPECT_EQ(engineRanks(apps), c.ranks) << c.name;
        EXPECT_EQ(expectedRanks(apps), c.ranks) << c.name << " (reference)";
    }
}

TEST(RuleEngineQueue, ManyAppsWithUnknownIdleTimesSortConsistently) {
    // The fixed seed repeats the same 20 rounds on every run. About one idle value in seven is
    // NaN, and 300 apps give many ties, so any inconsistent NaN ordering in the engine's sort
    // shows up as a mismatch with the reference.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> footprint(1, 4);
    std::uniform_int_distribution<int> idle(0, 6);
    for (int round = 0; round < 20; ++round) {
        std::vector<EngineApp> apps;
        for (int index = 0; index < 300; ++index) {
            const int value = idle(random);
            apps.push_back(idleApp("app" + std::to_string(index), static_cast<uint64_t>(footprint(random)) * GB,
                                   value == 0 ? nan : value * hour));
        }
        EXPECT_EQ(engineRanks(apps), expectedRanks(apps)) << "round " << round;
    }
}

// ---- Whole decisions ------------------------------------------------------------------------------

TEST(RuleEngine, EmptyInputGivesNoDecisions) { EXPECT_THAT(RuleEngine::decide(baseInput({})), IsEmpty()); }

TEST(RuleEngine, DecisionsCarryTheAppUnchanged) {
    // The largest footprint, a negative pid and a non-ASCII name must come through unchanged. The
    // second app is kept because of its own identifier.
    EngineApp app = idleApp("com.example.carry", 18'446'744'073'709'551'615ULL, 86400.25);
    app.name = "Carry Ümlaut";
    app.pid = -7;
    EngineInput input = baseInput({app, idleApp("com.tarnwick.vornell", 5, 1)});
    const std::vector<Decision> decisions = RuleEngine::decide(input);
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0], (Decision{"com.example.carry", "Carry Ümlaut", -7, A::ask, R::idleTimeout,
                                      18'446'744'073'709'551'615ULL, 86400.25, std::nullopt}));
    EXPECT_EQ(decisions[1], (Decision{"com.tarnwick.vornell", "com.tarnwick.vornell name", 4242, A::keep,
                                      R::vornellItself, 5, 1, std::nullopt}));
    // decide depends only on its input, so a second call gives equal decisions.
    EXPECT_EQ(RuleEngine::decide(input), decisions) << "equal inputs give equal decisions";
}

TEST(RuleEngine, Constants) {
    // The user-active window is 120 seconds, and a refusal skip lasts 86400 seconds, one day.
    EXPECT_EQ(RuleEngine::userActiveWindow, 120);
    EXPECT_EQ(RuleEngine::refusalSkip, 86400);
}

}  // namespace
}  // namespace vornell
