/*
 * Checks the smart purge policy's decisions and the small types around it. Parameterised cases
 * start from an input that meets every condition, change one or more fields, and compare a
 * one-line rendering of the decision: "run" with its trigger, or "wait" with its blockers in
 * order. The boundaries exercised are an idle time of at least 300 s, a last purge at least 1800 s
 * ago, a battery level above 20 when on battery, and a pressure level of at least 2 held for at
 * least 120 s. Further tests cover the fixed purge hour in local time, how the pressure tracker
 * follows the start of an elevated period, its JSON form, the trigger and blocker texts, and the
 * power state read through the platform override.
 */
#include "VornellCore/SmartPurgePolicy.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakePowerSource.hpp"
#include "support/ScopedTimeZone.hpp"

namespace vornell {
namespace {

using Blocker = SmartPurgeDecision::Blocker;
using Trigger = SmartPurgeDecision::Trigger;
using Purge = VornellSettings::Purge;

// Every condition met for a smart purge.
SmartPurgeInput ready(Date now = Date(1'800'000'000.0)) {
    // Pressure has been at level 2 for 600 s, the user idle for 900 s, the last purge was two
    // hours ago and power is not on battery, so each value sits well past its boundary and one
    // change in a case decides the result.
    return SmartPurgeInput{.now = now,
                           .mode = Purge::smart,
                           .fixedHour = std::nullopt,
                           .pressureLevel = 2,
                           .pressureElevatedSince = now - 600.0,
                           .userIdleSeconds = 900.0,
                           .lastPurgeAt = now - 7200.0,
                           .power = PowerState(false)};
}

// A single string comparison checks both the outcome and the order of the blockers; a run carries
// no blockers, so only its trigger is printed.
std::string describe(const SmartPurgeDecision& decision) {
    if (decision.isRun()) return "run " + std::string(rawValue(*decision.trigger()));
    std::string text = "wait";
    for (Blocker blocker : decision.blockers()) text += " " + std::string(rawValue(blocker));
    return text;
}

// name becomes the test's name suffix, change edits the ready input in place, and expected is the
// describe text that decide must produce.
struct PolicyCase {
    const char* name;
    void (*change)(SmartPurgeInput&);
    const char* expected;
};

class SmartPurgePolicyDecide : public testing::TestWithParam<PolicyCase> {};

TEST_P(SmartPurgePolicyDecide, GivesTheRunOrTheBlockersInOrder) {
    // Pinning the zone makes the local hour that decide sees independent of the host, even though
    // no fixed hour is set in these cases.
    test::ScopedTimeZone zone("UTC0");
    SmartPurgeInput input = ready();
    GetParam().change(input);
    EXPECT_EQ(describe(SmartPurgePolicy::decide(input)), GetParam().expected);
}

// Each boundary is tested from both sides, for example idle 300 runs while 299.9 waits, and an
// unknown value counts against running except for an unknown last purge.
INSTANTIATE_TEST_SUITE_P(
    Blockers, SmartPurgePolicyDecide,
    testing::Values(
        PolicyCase{"allMet", [](SmartPurgeInput&) {}, "run smart"},
        PolicyCase{"off", [](SmartPurgeInput& i) { i.mode = Purge::off; }, "wait disabled"},
        PolicyCase{"manualOnlyAndEverythingElseWrong",
                   [](SmartPurgeInput& i) {
                       // In manual-only mode the result is only "disabled", although the missing
                       // pressure, the missing idle time and a purge at this very moment would
                       // each block on their own.
                       i.mode = Purge::manualOnly;
                       i.pressureLevel.reset();
                       i.userIdleSeconds.reset();
                       i.lastPurgeAt = i.now;
                   },
                   "wait disabled"},
        PolicyCase{"idleExactly300", [](SmartPurgeInput& i) { i.userIdleSeconds = 300.0; }, "run smart"},
        PolicyCase{"idle299.9", [](SmartPurgeInput& i) { i.userIdleSeconds = 299.9; }, "wait userActive"},
        PolicyCase{"idleUnknown", [](SmartPurgeInput& i) { i.userIdleSeconds.reset(); }, "wait userActive"},
        PolicyCase{"lastPurge1800Ago", [](SmartPurgeInput& i) { i.lastPurgeAt = i.now - 1800.0; }, "run smart"},
        PolicyCase{"lastPurge1799Ago", [](SmartPurgeInput& i) { i.lastPurgeAt = i.now - 1799.0; }, "wait tooSoon"},
        PolicyCase{"lastPurgeInTheFuture", [](SmartPurgeInput& i) { i.lastPurgeAt = i.now + 5000.0; },
                   "wait tooSoon"},
        PolicyCase{"lastPurgeUnknown", [](SmartPurgeInput& i) { i.lastPurgeAt.reset(); }, "run smart"},
        PolicyCase{"battery20", [](SmartPurgeInput& i) { i.power = PowerState(true, 20); }, "wait lowBattery"},
        PolicyCase{"battery21", [](SmartPurgeInput& i) { i.power = PowerState(true, 21); }, "run smart"},
        PolicyCase{"batteryUnknown", [](SmartPurgeInput& i) { i.power = PowerState(true); }, "wait lowBattery"},
        PolicyCase{"mainsAt5", [](SmartPurgeInput& i) { i.power = PowerState(false, 5); }, "run smart"},
        PolicyCase{"sustained120", [](SmartPurgeInput& i) { i.pressureElevatedSince = i.now - 120.0; }, "run smart"},
        PolicyCase{"sustained119", [](SmartPurgeInput& i) { i.pressureElevatedSince = i.now - 119.0; },
                   "wait pressureNotSustained"},
        PolicyCase{"elevatedSinceUnknown", [](SmartPurgeInput& i) { i.pressureElevatedSince.reset(); },
                   "wait pressureNotSustained"},
        PolicyCase{"critical", [](SmartPurgeInput& i) { i.pressureLevel = 4; }, "run smart"},
        PolicyCase{"level1", [](SmartPurgeInput& i) { i.pressureLevel = 1; }, "wait pressureNotElevated"},
        PolicyCase{"level0", [](SmartPurgeInput& i) { i.pressureLevel = 0; }, "wait pressureNotElevated"},
        PolicyCase{"levelUnknown", [](SmartPurgeInput& i) { i.pressureLevel.reset(); }, "wait pressureNotElevated"},
        PolicyCase{"everythingAgainst",
                   [](SmartPurgeInput& i) {
                       // Pressure level 1 is reported as pressureNotElevated, not
                       // pressureNotSustained, although the elevated start is still set, and the
                       // pressure blocker comes before userActive, tooSoon and lowBattery.
                       i.userIdleSeconds.reset();
                       i.lastPurgeAt = i.now - 600.0;
                       i.power = PowerState(true, 15);
                       i.pressureLevel = 1;
                   },
                   "wait pressureNotElevated userActive tooSoon lowBattery"},
        PolicyCase{"notSustainedComesFirstToo",
                   [](SmartPurgeInput& i) {
                       // An elevated start at now means 0 s sustained, so pressureNotSustained
                       // takes the first slot; the last purge is unchanged, so no tooSoon appears.
                       i.pressureElevatedSince = i.now;
                       i.power = PowerState(true, 3);
                       i.userIdleSeconds = 1.0;
                   },
                   "wait pressureNotSustained userActive lowBattery"}),
    [](const testing::TestParamInfo<PolicyCase>& info) {
        // Test names may hold only letters, digits and underscores, so "idle299.9" becomes
        // "idle2999".
        std::string name = info.param.name;
        std::erase(name, '.');
        return name;
    });

TEST(SmartPurgePolicy, FixedHourRunsScheduledWithoutPressureWhenNothingElseBlocks) {
    // 03:40 local time in a zone an hour east of UTC (02:40 UTC).
    test::ScopedTimeZone zone("CET-1");
    // Taking the remainder modulo 86 400 off the base time lands on midnight UTC; adding 2 h 40
    // min gives 02:40 UTC, which the zone shows as 03:40.
    const Date now(1'800'000'000.0 - std::fmod(1'800'000'000.0, 86'400.0) + 2 * 3600 + 40 * 60);
    SmartPurgeInput input = ready(now);
    // With pressure below level 2 and no elevated start, only the fixed hour can trigger a run.
    input.pressureLevel = 1;
    input.pressureElevatedSince.reset();
    input.fixedHour = 3;
    EXPECT_EQ(describe(SmartPurgePolicy::decide(input)), "run scheduled");

    input.fixedHour = 2;  // the UTC hour is not the user's hour
    EXPECT_EQ(describe(SmartPurgePolicy::decide(input)), "wait pressureNotElevated");

    input.fixedHour = 3;
    input.userIdleSeconds = 10.0;
    // A scheduled purge still reports the missing pressure first, then the active user who blocks
    // it.
    EXPECT_EQ(describe(SmartPurgePolicy::decide(input)), "wait pressureNotElevated userActive");

    // A purge of any outcome 1800 seconds ago no longer holds the next one back within the same hour.
    input.userIdleSeconds = 600.0;
    // Exactly 1800 s runs and 1799 s waits, the same boundary as for a smart purge.
    input.lastPurgeAt = now - 1800.0;
    EXPECT_EQ(describe(SmartPurgePolicy::decide(input)), "run scheduled");
    input.lastPurgeAt = now - 1799.0;
    EXPECT_EQ(describe(SmartPurgePolicy::decide(input)), "wait pressureNotElevated tooSoon");
}

// Samples arrive 10 s apart; the start stays at 0 through the levels 2, 4 and 2, is cleared by
// level 1, starts again at 40, is cleared by level 0, starts at 60, is cleared by an unknown level
// and starts once more at 80.
TEST(PressureTracker, HoldsTheStartOfTheCurrentElevatedPeriod) {
    PressureTracker tracker;
    EXPECT_FALSE(tracker.elevatedSince.has_value());
    const std::vector<std::pair<std::optional<int64_t>, std::optional<double>>> steps = {
        {2, 0.0}, {4, 0.0}, {2, 0.0}, {1, std::nullopt}, {2, 40.0}, {0, std::nullopt},
        {4, 60.0}, {std::nullopt, std::nullopt}, {3, 80.0}};
    double time = 0;
    for (const auto& [level, expected] : steps) {
        // The tracker is fed the level and the sample's time, and the expected start is checked
        // after each step.
        tracker.update(level, Date(time));
        EXPECT_EQ(tracker.elevatedSince, expected ? std::optional<Date>(Date(*expected)) : std::nullopt)
            << "at " << time;
        time += 10;
    }
}

// An absent start writes no key at all, and an empty object reads back as a tracker without a
// start.
TEST(PressureTracker, EncodesOnlyAPresentStart) {
    PressureTracker tracker;
    EXPECT_EQ(json::write(toJSON(tracker)), "{}");
    EXPECT_EQ(PressureTracker::fromJSON(json::Json::object()), tracker);
    // The written value equals the seconds since 2001 that the date was built from.
    tracker.elevatedSince = Date::fromSecondsSince2001(100.5);
    EXPECT_EQ(json::write(toJSON(tracker)), R"({"elevatedSince":100.5})");
    EXPECT_EQ(PressureTracker::fromJSON(toJSON(tracker)), tracker);
}

// Raw texts are case-sensitive, so "Smart" is rejected, and text that names no blocker, such as
// "battery", yields nullopt.
TEST(SmartPurgeDecision, TriggerAndBlockerTextsRoundTrip) {
    for (Trigger trigger : {Trigger::manual, Trigger::smart, Trigger::scheduled}) {
        EXPECT_EQ(fromRawValue<Trigger>(rawValue(trigger)), trigger);
    }
    EXPECT_EQ(rawValue(Trigger::scheduled), "scheduled");
    EXPECT_EQ(fromRawValue<Trigger>("Smart"), std::nullopt);
    EXPECT_EQ(fromRawValue<Blocker>("pressureNotSustained"), Blocker::pressureNotSustained);
    EXPECT_EQ(fromRawValue<Blocker>("battery"), std::nullopt);
    // A run has a trigger and no blockers; a wait has no trigger and keeps its blockers in the
    // order given.
    const SmartPurgeDecision run = SmartPurgeDecision::run(Trigger::smart);
    EXPECT_TRUE(run.isRun());
    EXPECT_EQ(run.trigger(), Trigger::smart);
    EXPECT_TRUE(run.blockers().empty());
    const SmartPurgeDecision wait = SmartPurgeDecision::wait({Blocker::userActive, Blocker::tooSoon});
    EXPECT_FALSE(wait.isRun());
    EXPECT_EQ(wait.trigger(), std::nullopt);
    EXPECT_EQ(wait.blockers(), (std::vector<Blocker>{Blocker::userActive, Blocker::tooSoon}));
}

TEST(PowerState, CurrentComesFromThePlatformPowerSource) {
    test::FakePowerSource source(PowerState(true, 42));
    // While the override lives, PowerState::current reads the fake source instead of the machine.
    Platform::Override<PowerSource> override(source);
    EXPECT_EQ(PowerState::current(), PowerState(true, 42));
}

}  // namespace
}  // namespace vornell
