/*
 * Specifies, through GoogleTest cases, how AppActivityState folds TrackerEvents into per-process
 * records, an open frontmost interval and per-day foreground totals, and how it writes and reads
 * its JSON form. Each test builds a fresh state and feeds events through apply in time order. It
 * then checks the records, the frontmost pid and start, the heartbeat and the day map. Day keys
 * follow the local calendar, so the fixture pins the process zone to UTC through ScopedTimeZone,
 * and the day-split and pruning tests switch to a central European rule with daylight-saving
 * changes. Parameterized suites probe the boundaries: launch-time tolerance, the reconcile gap
 * limit and interval splits across midnight and clock changes.
 */
#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/AppActivityState.hpp"

namespace vornell {
namespace {

using test::ScopedTimeZone;

}  // namespace

// Inline: under the sanitizers every test file goes into one executable, and other files print dates alike.
inline void PrintTo(const Date& date, std::ostream* out) { *out << std::fixed << date.secondsSince1970(); }

namespace {

// POSIX-style zone rule handed to ScopedTimeZone; the day-split and pruning cases below rely on
// its clock changes on the nights of 2025-03-30 and 2025-10-26, as their expected shares show.
constexpr const char* centralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Precondition: iso must parse, since the optional from fromISO8601 is dereferenced without a
// check; only literals known to parse are passed in.
Date at(const char* iso) { return *Date::fromISO8601(iso); }

// Builds a Running payload whose name is the text after the last dot of bundleID and whose path is
// derived from that name, e.g. "com.example.Notes" gives name "Notes" and
// "/Applications/Notes.app"; launchedAt stays absent unless given.
TrackerEvent::Running running(int32_t pid, std::string bundleID, std::optional<Date> launchedAt = std::nullopt) {
    // With no dot at all, rfind returns npos and npos + 1 wraps to 0, so the whole identifier
    // becomes the name.
    const std::string name = bundleID.substr(bundleID.rfind('.') + 1);
    return {AppRef{pid, bundleID, name, "/Applications/" + name + ".app"}, launchedAt};
}

// Every test runs in UTC unless it sets a zone of its own, so day keys never follow the machine's zone.
class AppActivityStateTest : public ::testing::Test {
protected:
    // Declared before t0 so the zone is in force for the whole test; under "UTC0" every day key of
    // t0 is "2027-01-15".
    ScopedTimeZone zone_{"UTC0"};
    // Reference instant; tests shift it by seconds with Date arithmetic, and it sits at 10:00 so
    // intervals of a few minutes around it stay within one UTC day.
    const Date t0 = at("2027-01-15T10:00:00Z");
};

// ---- Launches and matching -------------------------------------------------------------------------

TEST_F(AppActivityStateTest, LaunchCreatesAFreshRecordAndLeavesTheFrontmostFieldsAlone) {
    AppActivityState state;
    // An activation arriving before any record exists still sets frontmostPid and frontmostSince;
    // the launch that follows must leave both untouched.
    state.apply(TrackerEvent::activated(7, t0 - 10));
    state.apply(TrackerEvent::launched(running(42, "com.example.Notes", t0 - 3), t0));
    ASSERT_EQ(state.instances.size(), 1u);
    const AppInstanceRecord& record = state.instances[0];
    EXPECT_EQ(record.bundleID, "com.example.Notes");
    EXPECT_EQ(record.name, "Notes");
    EXPECT_EQ(record.pid, 42);
    EXPECT_EQ(record.bundlePath, "/Applications/Notes.app");
    // launchedAt comes from the process's own launch time in the payload (t0 - 3), while
    // observedSince is the time the event was applied (t0).
    EXPECT_EQ(record.launchedAt, t0 - 3);
    EXPECT_EQ(record.observedSince, t0);
    EXPECT_FALSE(record.lastActivatedAt);
    EXPECT_FALSE(record.lastUsedAt);
    EXPECT_EQ(record.activationCount, 0);
    EXPECT_EQ(record.foregroundSeconds, 0);
    EXPECT_EQ(state.frontmostPid, 7);
    EXPECT_EQ(state.frontmostSince, t0 - 10);
}

// Offsets in seconds from the test's base time for the stored launch time and the re-reported one;
// replaced states whether the second launch must discard the record's history.
struct LaunchTimeCase {
    double recordLaunch;
    double eventLaunch;
    bool replaced;
};

// GoogleTest picks this overload to describe a parameter in failure output.
void PrintTo(const LaunchTimeCase& c, std::ostream* out) {
    *out << "record launched +" << c.recordLaunch << " s, event +" << c.eventLaunch << " s"
         << (c.replaced ? ": replaced" : ": kept");
}

// Inherits the UTC zone and t0 from the fixture while taking LaunchTimeCase parameters.
class LaunchTimeMatching : public AppActivityStateTest, public ::testing::WithParamInterface<LaunchTimeCase> {};

TEST_P(LaunchTimeMatching, ALaunchTimeOneSecondAwayIsAnotherProcess) {
    const LaunchTimeCase c = GetParam();
    // Base is an hour before t0 so that launch, activation at +10 s and the switch to pid 9 at +40
    // s give the record 30 s of foreground and one activation, history that a replacement would
    // visibly reset.
    const Date base = t0 - 3600;
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(42, "com.example.Mail", base + c.recordLaunch), base));
    state.apply(TrackerEvent::activated(42, base + 10));
    state.apply(TrackerEvent::activated(9, base + 40));
    // Copied so a kept record can be compared field by field, through operator==, with what it was
    // before the second launch.
    const AppInstanceRecord before = state.instances.at(0);

    // The same process identifier and bundle reported again, with its own idea of the launch time.
    auto event = running(42, "com.example.Mail", base + c.eventLaunch);
    // A new name shows whether the second launch's data was taken: a kept record still has the old
    // name.
    event.app.name = "Renamed";
    state.apply(TrackerEvent::launched(event, t0));
    ASSERT_EQ(state.instances.size(), 1u);
    // Replacement happens when the two launch times differ by one second or more: 0.0 against 1.0
    // replaces, 0.0 against 0.999 keeps.
    if (c.replaced) {
        EXPECT_EQ(state.instances[0].observedSince, t0);
        EXPECT_EQ(state.instances[0].activationCount, 0);
        EXPECT_EQ(state.instances[0].foregroundSeconds, 0);
        EXPECT_EQ(state.instances[0].name, "Renamed");
        EXPECT_EQ(state.instances[0].launchedAt, base + c.eventLaunch);
    } else {
        EXPECT_EQ(state.instances[0], before);
    }
}

// Each near case appears in both directions (0.0/0.4 and 0.4/0.0, 0.0/1.0 and 1.0/0.0), showing
// that only the size of the difference counts, not its sign.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchTimeMatching,
                         ::testing::Values(LaunchTimeCase{0.0, 0.4, false}, LaunchTimeCase{0.4, 0.0, false},
                                           LaunchTimeCase{0.0, 0.999, false}, LaunchTimeCase{0.0, 1.0, true},
                                           LaunchTimeCase{1.0, 0.0, true}, LaunchTimeCase{0.0, 120.0, true}));

// Identical launch times (both t0 - 100) do not save the record: a different bundle under the same
// pid is treated as a new process, with observedSince at the launch time t0 and no activations.
TEST_F(AppActivityStateTest, ALaunchOfAnotherBundleUnderAKnownPidReplacesTheRecord) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(42, "com.example.Old", t0 - 100), t0 - 100));
    state.apply(TrackerEvent::activated(42, t0 - 90));
    state.apply(TrackerEvent::launched(running(42, "com.example.New", t0 - 100), t0));
    ASSERT_EQ(state.instances.size(), 1u);
    EXPECT_EQ(state.instances[0].bundleID, "com.example.New");
    EXPECT_EQ(state.instances[0].observedSince, t0);
    EXPECT_EQ(state.instances[0].activationCount, 0);
}

// When either side lacks a launch time the record is matched on pid and bundle alone and kept as
// is; in the {none, t0 - 5000} case the event's launch time is not merged in, so launchedAt stays
// absent.
TEST_F(AppActivityStateTest, WithoutALaunchTimeOnEitherSideTheRecordMatchesOnPidAndBundle) {
    const std::optional<Date> none;
    const std::vector<std::pair<std::optional<Date>, std::optional<Date>>> cases = {
        {none, t0 - 5000}, {t0 - 5000, none}, {none, none}};
    for (const auto& [recordLaunch, eventLaunch] : cases) {
        AppActivityState state;
        state.apply(TrackerEvent::launched(running(42, "com.example.Mail", recordLaunch), t0 - 100));
        state.apply(TrackerEvent::launched(running(42, "com.example.Mail", eventLaunch), t0));
        ASSERT_EQ(state.instances.size(), 1u);
        EXPECT_EQ(state.instances[0].observedSince, t0 - 100);
        EXPECT_EQ(state.instances[0].launchedAt, recordLaunch);
    }
}

// The instances vector is assigned directly, bypassing apply, to build a state that apply itself
// would not produce: two records with pid 42 and a third with pid 5 in between.
TEST_F(AppActivityStateTest, OnlyTheFirstRecordWithAPidIsACandidateAndAddingRemovesEveryDuplicate) {
    AppActivityState state;
    AppInstanceRecord stale;
    stale.bundleID = "com.example.Stale";
    stale.pid = 42;
    AppInstanceRecord other = stale;
    other.pid = 5;
    AppInstanceRecord duplicate = stale;
    duplicate.bundleID = "com.example.Mail";
    state.instances = {stale, other, duplicate};

    // record returns the first entry with the pid, here the stale one, not the matching Mail entry
    // further down.
    EXPECT_EQ(state.record(42)->bundleID, "com.example.Stale");
    // The matching duplicate further down does not count: the first record with the pid is the only candidate.
    state.apply(TrackerEvent::launched(running(42, "com.example.Mail"), t0));
    // The launch mismatches the first candidate's bundle, so every pid-42 entry is removed, the
    // matching duplicate included, and the fresh record is appended after the surviving pid-5
    // entry, giving [5, Mail].
    ASSERT_EQ(state.instances.size(), 2u);
    EXPECT_EQ(state.instances[0].pid, 5);
    EXPECT_EQ(state.instances[1].bundleID, "com.example.Mail");
    EXPECT_EQ(state.instances[1].observedSince, t0);
}

// ---- Foreground intervals --------------------------------------------------------------------------

TEST_F(AppActivityStateTest, ActivationClosesThePreviousIntervalAndCountsTheNewApp) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.B"), t0 - 600));
    // Full timestamps rather than offsets from t0, so the 30 s interval between the two
    // activations is visible in the literals.
    state.apply(TrackerEvent::activated(1, at("2027-01-15T10:00:00Z")));
    state.apply(TrackerEvent::activated(2, at("2027-01-15T10:00:30Z")));

    // A's interval runs from 10:00:00 to 10:00:30; closing it credits 30 s to the record and the
    // day map and sets lastUsedAt to the closing time.
    const auto a = *state.record(1);
    EXPECT_EQ(a.foregroundSeconds, 30);
    EXPECT_EQ(a.lastUsedAt, at("2027-01-15T10:00:30Z"));
    EXPECT_EQ(a.activationCount, 1);
    EXPECT_EQ(state.foregroundByDay.at("2027-01-15").at("com.example.A"), 30);
    // B's interval is still open, so nothing is booked for B until something closes it.
    EXPECT_FALSE(state.foregroundByDay.at("2027-01-15").contains("com.example.B"));

    const auto b = *state.record(2);
    EXPECT_EQ(b.activationCount, 1);
    // An activation stamps both lastActivatedAt and lastUsedAt with its own time, but B's
    // foregroundSeconds stays 0 because its interval has only just opened.
    EXPECT_EQ(b.lastActivatedAt, at("2027-01-15T10:00:30Z"));
    EXPECT_EQ(b.lastUsedAt, at("2027-01-15T10:00:30Z"));
    EXPECT_EQ(b.foregroundSeconds, 0);
    EXPECT_EQ(state.frontmostPid, 2);
    EXPECT_EQ(state.frontmostSince, at("2027-01-15T10:00:30Z"));
}

TEST_F(AppActivityStateTest, ReactivatingTheFrontmostAppCreditsItAndCountsAgain) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    // Activating the app that is already in front closes its running interval (45 s), opens a new
    // one at t0 + 45 and adds a second activation.
    state.apply(TrackerEvent::activated(1, t0 + 45));
    EXPECT_EQ(state.record(1)->foregroundSeconds, 45);
    EXPECT_EQ(state.record(1)->activationCount, 2);
    EXPECT_EQ(state.frontmostSince, t0 + 45);
}

TEST_F(AppActivityStateTest, ActivationOfAnUnknownProcessOnlyMovesTheFrontmostFields) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    // Pid 99 has no record, so the interval it opens belongs to nobody.
    state.apply(TrackerEvent::activated(99, t0));
    state.apply(TrackerEvent::activated(1, t0 + 30));
    // Nobody owned the 30 seconds in front.
    EXPECT_TRUE(state.foregroundByDay.empty());
    EXPECT_EQ(state.record(1)->activationCount, 1);
    EXPECT_EQ(state.frontmostPid, 1);
}

// The closing time t0 - 5 is before the interval start t0, so the credit is zero rather than
// negative, and lastUsedAt keeps the activation time instead of moving back.
TEST_F(AppActivityStateTest, AClosingTimeNotAfterTheIntervalStartCreditsNothing) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    state.apply(TrackerEvent::sleep(t0 - 5));  // a clock stepped back
    EXPECT_EQ(state.record(1)->foregroundSeconds, 0);
    EXPECT_EQ(state.record(1)->lastUsedAt, t0);
    EXPECT_TRUE(state.foregroundByDay.empty());

    AppActivityState same;
    same.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    same.apply(TrackerEvent::activated(1, t0));
    // The second case closes at exactly the start time: an empty interval books nothing, not even
    // a zero entry in the day map.
    same.apply(TrackerEvent::activated(2, t0));
    EXPECT_TRUE(same.foregroundByDay.empty());
    EXPECT_EQ(same.record(1)->lastUsedAt, t0);
}

// zone is handed to ScopedTimeZone, from and to bound A's foreground interval, and expected holds
// the seconds each local day key must receive.
struct IntervalCase {
    const char* zone;
    const char* from;
    const char* to;
    std::map<std::string, double> expected;
};

// Names a case by its interval and zone in failure output.
void PrintTo(const IntervalCase& c, std::ostream* out) { *out << c.from << " to " << c.to << " in " << c.zone; }

// Uses plain TestWithParam rather than the fixture, so each case installs only its own zone.
class DaySplit : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(DaySplit, AnIntervalIsCreditedToEachCalendarDayItCovers) {
    const IntervalCase c = GetParam();
    // Installed before any event is applied, so every day key in this test comes from the case's
    // zone.
    ScopedTimeZone zone(c.zone);
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), at(c.from) - 60));
    state.apply(TrackerEvent::activated(1, at(c.from)));
    // Pid 2 has no record; its activation only serves to close A's interval at the case's end
    // time.
    state.apply(TrackerEvent::activated(2, at(c.to)));

    std::map<std::string, double> credited;
    double sum = 0;
    // The per-day shares must add up to the whole interval, so no second is lost or counted twice
    // at a day boundary.
    for (const auto& [day, apps] : state.foregroundByDay) {
        credited[day] = apps.at("com.example.A");
        sum += apps.at("com.example.A");
    }
    EXPECT_EQ(credited, c.expected);
    EXPECT_EQ(state.record(1)->foregroundSeconds, at(c.to) - at(c.from));
    EXPECT_EQ(sum, at(c.to) - at(c.from));
}

// Worked numbers for the fall-back case: 2025-10-25T23:00+02:00 is 21:00Z and
// 2025-10-27T01:00+01:00 is 00:00Z; local 2025-10-26 runs from 22:00Z on the 25th to 23:00Z on the
// 26th, 25 hours or 90000 s, with 3600 s on each side.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaySplit,
    ::testing::Values(
        // Across midnight.
        IntervalCase{"UTC0", "2027-01-15T23:50:00Z", "2027-01-16T00:20:00Z",
                     {{"2027-01-15", 600}, {"2027-01-16", 1200}}},
        // Midnight in the local zone, not in UTC.
        IntervalCase{centralEurope, "2027-01-15T23:50:00+01:00", "2027-01-16T00:20:00+01:00",
                     {{"2027-01-15", 600}, {"2027-01-16", 1200}}},
        // Ending exactly at midnight credits nothing to the next day.
        IntervalCase{"UTC0", "2027-01-15T23:00:00Z", "2027-01-16T00:00:00Z", {{"2027-01-15", 3600}}},
        // Spring forward: the night of the change has an hour less.
        IntervalCase{centralEurope, "2025-03-29T23:00:00+01:00", "2025-03-30T04:00:00+02:00",
                     {{"2025-03-29", 3600}, {"2025-03-30", 10800}}},
        // Fall back: a whole 25-hour day between two partial ones.
        IntervalCase{centralEurope, "2025-10-25T23:00:00+02:00", "2025-10-27T01:00:00+01:00",
                     {{"2025-10-25", 3600}, {"2025-10-26", 90000}, {"2025-10-27", 3600}}},
        // Within one day across the fall-back hour.
        IntervalCase{centralEurope, "2025-10-26T01:00:00+02:00", "2025-10-26T05:00:00+01:00",
                     {{"2025-10-26", 18000}}}));

TEST_F(AppActivityStateTest, SleepAndWakeCreditNothingForTheTimeAsleep) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    // The interval opens at t0; the sleep at t0 + 100 closes it for 100 s and clears
    // frontmostSince, but keeps frontmostPid so the wake knows whom to resume.
    state.apply(TrackerEvent::activated(1, t0));
    state.apply(TrackerEvent::sleep(t0 + 100));
    EXPECT_TRUE(state.asleep);
    EXPECT_EQ(state.frontmostPid, 1);
    EXPECT_FALSE(state.frontmostSince);
    EXPECT_EQ(state.lastHeartbeat, t0 + 100);
    EXPECT_EQ(state.record(1)->foregroundSeconds, 100);

    // The wake reopens the interval for the kept pid at the wake time, so the 4900 s asleep are
    // never credited; the later switch at t0 + 5060 adds 60 s for a total of 160.
    state.apply(TrackerEvent::wake(t0 + 5000));
    EXPECT_FALSE(state.asleep);
    EXPECT_EQ(state.frontmostSince, t0 + 5000);
    EXPECT_EQ(state.lastHeartbeat, t0 + 5000);
    state.apply(TrackerEvent::activated(2, t0 + 5060));
    EXPECT_EQ(state.record(1)->foregroundSeconds, 160);
    EXPECT_EQ(state.foregroundByDay.at("2027-01-15").at("com.example.A"), 160);
}

// With no frontmost pid remembered, a wake has no one to open an interval for, and frontmostSince
// stays absent.
TEST_F(AppActivityStateTest, WakeWithoutAFrontmostAppOpensNoInterval) {
    AppActivityState state;
    state.apply(TrackerEvent::sleep(t0));
    state.apply(TrackerEvent::wake(t0 + 10));
    EXPECT_FALSE(state.frontmostSince);
    EXPECT_FALSE(state.frontmostPid);
}

TEST_F(AppActivityStateTest, AnActivationWhileAsleepWaitsForTheWakeToOpenItsInterval) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.B"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    state.apply(TrackerEvent::sleep(t0 + 10));
    // An activation while asleep still counts and moves frontmostPid to B, but opens no interval;
    // B's time starts at the wake (t0 + 300), so by t0 + 330 it has 30 s, not 310.
    state.apply(TrackerEvent::activated(2, t0 + 20));
    EXPECT_EQ(state.frontmostPid, 2);
    EXPECT_FALSE(state.frontmostSince);
    EXPECT_EQ(state.record(2)->activationCount, 1);
    EXPECT_EQ(state.record(2)->lastActivatedAt, t0 + 20);
    // A was credited only up to the sleep at t0 + 10.
    EXPECT_EQ(state.record(1)->foregroundSeconds, 10);

    state.apply(TrackerEvent::wake(t0 + 300));
    EXPECT_EQ(state.frontmostSince, t0 + 300);
    state.apply(TrackerEvent::activated(1, t0 + 330));
    EXPECT_EQ(state.record(2)->foregroundSeconds, 30);
}

TEST_F(AppActivityStateTest, TerminationOfTheFrontmostAppCreditsItsLastIntervalFirst) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    // Termination first credits the frontmost interval (t0 to t0 + 75) to the record and the day
    // map, then removes the record and clears both frontmost fields; the day-map check shows the
    // credit happened before the removal.
    state.apply(TrackerEvent::terminated(1, t0 + 75));
    EXPECT_FALSE(state.record(1));
    EXPECT_FALSE(state.frontmostPid);
    EXPECT_FALSE(state.frontmostSince);
    EXPECT_EQ(state.foregroundByDay.at("2027-01-15").at("com.example.A"), 75);
}

TEST_F(AppActivityStateTest, TerminationOfAnotherAppLeavesTheFrontmostFieldsAlone) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.B"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    // Terminating a background app removes only its record; the running interval of A stays open
    // and nothing is booked yet.
    state.apply(TrackerEvent::terminated(2, t0 + 75));
    state.apply(TrackerEvent::terminated(77, t0 + 80));  // never seen: removes nothing
    EXPECT_FALSE(state.record(2));
    ASSERT_TRUE(state.record(1));
    EXPECT_EQ(state.frontmostPid, 1);
    EXPECT_EQ(state.frontmostSince, t0);
    EXPECT_TRUE(state.foregroundByDay.empty());
}

TEST_F(AppActivityStateTest, TwoInstancesOfOneAppAreKeptApartByPid) {
    AppActivityState state;
    // Same bundle, different pids and launch times, so the second launch adds a record instead of
    // matching the first.
    state.apply(TrackerEvent::launched(running(1, "com.example.Term", t0 - 900), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.Term", t0 - 500), t0 - 500));
    ASSERT_EQ(state.instances.size(), 2u);
    state.apply(TrackerEvent::activated(2, t0));
    state.apply(TrackerEvent::activated(1, t0 + 40));
    // Foreground seconds go to the record of the pid that was in front (pid 2, 40 s); pid 1 has
    // only just been activated.
    EXPECT_EQ(state.record(2)->foregroundSeconds, 40);
    EXPECT_EQ(state.record(1)->foregroundSeconds, 0);
    EXPECT_EQ(state.record(1)->activationCount, 1);
    // Both instances add up under their shared bundle identifier.
    state.apply(TrackerEvent::activated(2, t0 + 60));
    // The day map is keyed by bundle, so pid 2's 40 s and pid 1's 20 s (from t0 + 40 to t0 + 60)
    // add up to 60 under one entry.
    EXPECT_EQ(state.foregroundByDay.at("2027-01-15").at("com.example.Term"), 60);

    // Pid 2 is in front since t0 + 60, so its termination at t0 + 70 credits that interval before
    // removing its record; pid 1 keeps its own 20 s.
    state.apply(TrackerEvent::terminated(2, t0 + 70));
    ASSERT_EQ(state.instances.size(), 1u);
    EXPECT_EQ(state.instances[0].pid, 1);
    EXPECT_EQ(state.instances[0].foregroundSeconds, 20);
}

// ---- Reconcile and sync ----------------------------------------------------------------------------

struct GapCase {
    std::optional<double> heartbeatAge;  // seconds before the reconcile; absent: no heartbeat
    // Whether the surviving record's observedSince is expected to restart at the reconcile time.
    bool restarted;
};

// Names a gap case by its heartbeat age and expected outcome.
void PrintTo(const GapCase& c, std::ostream* out) {
    if (c.heartbeatAge) {
        *out << "heartbeat " << *c.heartbeatAge << " s before";
    } else {
        *out << "no heartbeat";
    }
    *out << (c.restarted ? ": restarted" : ": kept");
}

class ReconcileGap : public AppActivityStateTest, public ::testing::WithParamInterface<GapCase> {};

// Setup gives the record observedSince t0 - 5000 and one activation; the reconcile at t0 passes a
// limit of 300 s, and the gap is t0 minus the last heartbeat.
TEST_P(ReconcileGap, SurvivorsRestartTheirObservationOnlyAfterAGapLongerThanTheLimit) {
    const GapCase c = GetParam();
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A", t0 - 9000), t0 - 5000));
    state.apply(TrackerEvent::activated(1, t0 - 4000));
    // Overwritten after the events so the gap before the reconcile is exactly heartbeatAge, or no
    // heartbeat at all.
    state.lastHeartbeat = c.heartbeatAge ? std::optional<Date>(t0 - *c.heartbeatAge) : std::nullopt;

    // Arguments are the running apps, the frontmost pid (none here), the reconcile time and the
    // gap limit in seconds.
    state.apply(TrackerEvent::reconcile({running(1, "com.example.A", t0 - 9000)}, std::nullopt, t0, 300));
    ASSERT_EQ(state.instances.size(), 1u);
    EXPECT_EQ(state.instances[0].observedSince, c.restarted ? t0 : t0 - 5000);
    EXPECT_EQ(state.instances[0].activationCount, 1);  // the survivor keeps its history
}

// The limit is exclusive: gaps of 299 and 300 s keep the old observation start, 301 s restarts it,
// and a missing heartbeat counts as an unknown gap that always restarts.
INSTANTIATE_TEST_SUITE_P(Cases, ReconcileGap,
                         ::testing::Values(GapCase{299.0, false}, GapCase{300.0, false}, GapCase{301.0, true},
                                           GapCase{std::nullopt, true}));

TEST_F(AppActivityStateTest, ReconcileNeverMovesAnObservationStartBackwards) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 + 50));
    // The reconcile time t0 is earlier than the record's observedSince of t0 + 50, and the
    // expected start stays at t0 + 50.
    state.apply(TrackerEvent::reconcile({running(1, "com.example.A")}, std::nullopt, t0, 300));
    EXPECT_EQ(state.instances.at(0).observedSince, t0 + 50);
}

TEST_F(AppActivityStateTest, ReconcileCreditsTheOpenIntervalOnlyUpToTheLastHeartbeat) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    state.apply(TrackerEvent::heartbeat(t0 + 120));
    // The interval opened at t0 is credited only to the heartbeat at t0 + 120, 120 s, not to the
    // reconcile time at t0 + 200; with no frontmost pid given, both frontmost fields end up empty.
    state.apply(TrackerEvent::reconcile({running(1, "com.example.A")}, std::nullopt, t0 + 200, 300));
    EXPECT_EQ(state.record(1)->foregroundSeconds, 120);
    EXPECT_EQ(state.record(1)->lastUsedAt, t0 + 120);
    EXPECT_EQ(state.foregroundByDay.at("2027-01-15").at("com.example.A"), 120);
    EXPECT_FALSE(state.frontmostPid);
    EXPECT_FALSE(state.frontmostSince);
}

TEST_F(AppActivityStateTest, ReconcileAfterAStopWhileAsleepClosesNothingAndWakesTheModel) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    state.apply(TrackerEvent::sleep(t0 + 60));
    // A stale open interval in a damaged store must not be credited while the model says it slept.
    state.frontmostSince = t0 + 60;
    state.apply(TrackerEvent::heartbeat(t0 + 90));
    // Because the model is asleep, the forced frontmostSince is not closed: the record keeps its
    // 60 s from before the sleep, and the reconcile clears asleep.
    state.apply(TrackerEvent::reconcile({running(1, "com.example.A")}, std::nullopt, t0 + 100, 300));
    EXPECT_EQ(state.record(1)->foregroundSeconds, 60);
    EXPECT_FALSE(state.asleep);
}

TEST_F(AppActivityStateTest, ReconcileRebuildsTheListInRunningOrderAndMarksTheFrontmostApp) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.B"), t0 - 600));
    state.apply(TrackerEvent::launched(running(3, "com.example.Gone"), t0 - 600));
    state.apply(TrackerEvent::activated(2, t0 - 500));
    state.apply(TrackerEvent::activated(1, t0 - 400));
    state.apply(TrackerEvent::heartbeat(t0 - 60));

    // Pid 3 is absent from the running list and pid 4 is new; pid 2 is named frontmost.
    state.apply(TrackerEvent::reconcile(
        {running(4, "com.example.New"), running(2, "com.example.B"), running(1, "com.example.A")}, 2, t0, 300));
    // The rebuilt list follows the running list's order (4, 2, 1), drops pid 3 and gives the new
    // pid 4 observedSince at the reconcile time.
    ASSERT_EQ(state.instances.size(), 3u);
    EXPECT_EQ(state.instances[0].pid, 4);
    EXPECT_EQ(state.instances[0].observedSince, t0);
    EXPECT_EQ(state.instances[1].pid, 2);
    EXPECT_EQ(state.instances[2].pid, 1);
    // Pid 1's interval opened at t0 - 400 and is closed at the heartbeat t0 - 60, giving 340 s.
    EXPECT_EQ(state.instances[2].foregroundSeconds, 340);  // up to the heartbeat only

    // The frontmost record gets lastActivatedAt, lastUsedAt and frontmostSince at the reconcile
    // time, while observedSince keeps its launch-time value.
    const auto b = *state.record(2);
    EXPECT_EQ(b.lastActivatedAt, t0);
    EXPECT_EQ(b.lastUsedAt, t0);
    EXPECT_EQ(b.activationCount, 1);  // a reconcile is no activation
    EXPECT_EQ(b.observedSince, t0 - 600);
    EXPECT_EQ(state.frontmostPid, 2);
    EXPECT_EQ(state.frontmostSince, t0);
    // The reconcile also stores its own time as the heartbeat and leaves the model awake.
    EXPECT_EQ(state.lastHeartbeat, t0);
    EXPECT_FALSE(state.asleep);
}

TEST_F(AppActivityStateTest, ReconcileWithAFrontmostAppThatHasNoRecordStillOpensItsInterval) {
    AppActivityState state;
    // Pid 55 is not in the running list, yet it still becomes frontmost with an interval opened at
    // t0; pid 1 is not marked as activated.
    state.apply(TrackerEvent::reconcile({running(1, "com.example.A")}, 55, t0, 300));
    EXPECT_EQ(state.frontmostPid, 55);
    EXPECT_EQ(state.frontmostSince, t0);
    EXPECT_FALSE(state.record(1)->lastActivatedAt);
}

TEST_F(AppActivityStateTest, SyncAndReconcileWithNoRunningAppsDropEveryRecord) {
    // Runs the same check once through sync and once through reconcile, streaming the flag into
    // the failure message.
    for (const bool reconcile : {false, true}) {
        AppActivityState state;
        state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
        state.apply(TrackerEvent::launched(running(2, "com.example.B"), t0 - 600));
        state.apply(reconcile ? TrackerEvent::reconcile({}, std::nullopt, t0, 300) : TrackerEvent::sync({}, t0));
        EXPECT_TRUE(state.instances.empty()) << reconcile;
    }
}

TEST_F(AppActivityStateTest, SyncWithoutTheFrontmostAppClosesItsIntervalAndClearsTheFrontmostFields) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.B"), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0));
    // Sync drops A, the frontmost app, so its interval from t0 to t0 + 90 is booked before the
    // record goes and both frontmost fields are cleared; the sync time also becomes the heartbeat.
    state.apply(TrackerEvent::sync({running(2, "com.example.B")}, t0 + 90));
    EXPECT_FALSE(state.frontmostPid);
    EXPECT_FALSE(state.frontmostSince);
    EXPECT_FALSE(state.record(1));
    EXPECT_EQ(state.foregroundByDay.at("2027-01-15").at("com.example.A"), 90);
    EXPECT_EQ(state.lastHeartbeat, t0 + 90);
}

TEST_F(AppActivityStateTest, SyncKeepsKnownInstancesReplacesReusedPidsAndNeverSetsAFrontmostApp) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A", t0 - 700), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.B", t0 - 700), t0 - 600));
    state.apply(TrackerEvent::launched(running(3, "com.example.C", t0 - 700), t0 - 600));
    state.apply(TrackerEvent::activated(1, t0 - 500));
    // Sleeping before the sync leaves pid 1 frontmost without an open interval, so the test can
    // check that sync keeps this suspended state.
    state.apply(TrackerEvent::sleep(t0 - 400));

    // Pid 1 matches on bundle and launch time; pid 3's launch time differs by 50 s and pid 2 now
    // reports another bundle, so both count as new processes; pid 5 is unseen.
    state.apply(TrackerEvent::sync({running(5, "com.example.E"), running(3, "com.example.C", t0 - 650),
                                    running(2, "com.example.Other", t0 - 700), running(1, "com.example.A", t0 - 700)},
                                   t0));
    ASSERT_EQ(state.instances.size(), 4u);
    // Known instances keep their place and history; the others follow in running order.
    EXPECT_EQ(state.instances[0].pid, 1);
    EXPECT_EQ(state.instances[0].observedSince, t0 - 600);
    EXPECT_EQ(state.instances[0].activationCount, 1);
    EXPECT_EQ(state.instances[1].pid, 5);
    EXPECT_EQ(state.instances[1].observedSince, t0);
    EXPECT_EQ(state.instances[2].pid, 3);
    EXPECT_EQ(state.instances[2].observedSince, t0);
    EXPECT_EQ(state.instances[3].pid, 2);
    EXPECT_EQ(state.instances[3].bundleID, "com.example.Other");
    // The frontmost app still runs: the suspended state stays as it was.
    EXPECT_EQ(state.frontmostPid, 1);
    EXPECT_FALSE(state.frontmostSince);
    EXPECT_TRUE(state.asleep);

    AppActivityState empty;
    // A sync into an empty state with a running app still leaves no frontmost pid.
    empty.apply(TrackerEvent::sync({running(1, "com.example.A")}, t0));
    EXPECT_FALSE(empty.frontmostPid);
}

TEST(AppActivityStatePruning, OnlyTheLastEightDayKeysSurviveASyncOrAReconcile) {
    ScopedTimeZone zone(centralEurope);
    // Eight days back from here cross the spring-forward night.
    const Date t = at("2025-04-03T00:30:00+02:00");
    for (const bool reconcile : {false, true}) {
        AppActivityState state;
        for (const char* day : {"2025-03-25", "2025-03-26", "2025-03-27", "2025-03-30", "2025-04-02", "2025-04-03",
                                "2025-04-04", "2024-04-03"}) {
            // Besides old days, the keys include a day after t (2025-04-04) and the same date a
            // year earlier, and both are expected to be pruned.
            state.foregroundByDay[day]["com.example.A"] = 1;
        }
        state.apply(reconcile ? TrackerEvent::reconcile({}, std::nullopt, t, 300) : TrackerEvent::sync({}, t));
        std::vector<std::string> kept;
        for (const auto& [day, apps] : state.foregroundByDay) kept.push_back(day);
        // The kept keys are 2025-03-27 through 2025-04-03, the eight local days ending on t's day,
        // of which four have entries.
        EXPECT_EQ(kept, (std::vector<std::string>{"2025-03-27", "2025-03-30", "2025-04-02", "2025-04-03"})) << reconcile;
    }
}

TEST_F(AppActivityStateTest, OtherEventsNeverPrune) {
    AppActivityState state;
    // A key far outside any window, so any pruning by these events would remove it.
    state.foregroundByDay["2001-01-01"]["com.example.A"] = 1;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0));
    state.apply(TrackerEvent::activated(1, t0 + 1));
    state.apply(TrackerEvent::sleep(t0 + 2));
    state.apply(TrackerEvent::wake(t0 + 3));
    state.apply(TrackerEvent::heartbeat(t0 + 4));
    state.apply(TrackerEvent::terminated(1, t0 + 5));
    EXPECT_TRUE(state.foregroundByDay.contains("2001-01-01"));
}

// ---- Heartbeat rule --------------------------------------------------------------------------------

struct HeartbeatCase {
    // kind is checked against the event's own kind(); setsBack states whether an earlier event
    // time may lower a stored lastHeartbeat.
    TrackerEvent::Kind kind;
    TrackerEvent event;
    bool setsBack;
};

// Every event is stamped 500 s before the stored heartbeat; launch, activation and termination
// only raise the heartbeat and so leave it, while sleep, wake, heartbeat, sync and reconcile set
// it to their own time.
TEST_F(AppActivityStateTest, EarlierEventsMoveTheHeartbeatBackOnlyWhenTheyStateIt) {
    const Date stored = t0 + 1000;
    const Date earlier = t0 + 500;
    const std::vector<HeartbeatCase> cases = {
        {TrackerEvent::Kind::launched, TrackerEvent::launched(running(8, "com.example.H"), earlier), false},
        {TrackerEvent::Kind::activated, TrackerEvent::activated(1, earlier), false},
        {TrackerEvent::Kind::terminated, TrackerEvent::terminated(1, earlier), false},
        {TrackerEvent::Kind::sleep, TrackerEvent::sleep(earlier), true},
        {TrackerEvent::Kind::wake, TrackerEvent::wake(earlier), true},
        {TrackerEvent::Kind::heartbeat, TrackerEvent::heartbeat(earlier), true},
        {TrackerEvent::Kind::sync, TrackerEvent::sync({running(1, "com.example.A")}, earlier), true},
        {TrackerEvent::Kind::reconcile,
         TrackerEvent::reconcile({running(1, "com.example.A")}, std::nullopt, earlier, 300), true},
    };
    for (const auto& c : cases) {
        AppActivityState state;
        state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0));
        state.lastHeartbeat = stored;
        state.apply(c.event);
        // Printed as an integer so a failure names the case.
        const int kind = static_cast<int>(c.kind);
        EXPECT_EQ(state.lastHeartbeat, c.setsBack ? earlier : stored) << kind;
        EXPECT_EQ(c.event.at(), earlier) << kind;
        EXPECT_EQ(c.event.kind(), c.kind);
    }
    // Later events always move it forward, and the first event sets it.
    AppActivityState fresh;
    // The first event of an empty state sets the heartbeat even though pid 3 has no record; a
    // later termination then raises it.
    fresh.apply(TrackerEvent::activated(3, t0));
    EXPECT_EQ(fresh.lastHeartbeat, t0);
    fresh.apply(TrackerEvent::terminated(3, t0 + 5));
    EXPECT_EQ(fresh.lastHeartbeat, t0 + 5);
}

// ---- Queries ---------------------------------------------------------------------------------------

TEST_F(AppActivityStateTest, IdleSecondsFollowTheFrontmostAndSleepState) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    state.apply(TrackerEvent::launched(running(2, "com.example.B"), t0 - 600));
    // C is first observed 900 s after the time the queries use.
    state.apply(TrackerEvent::launched(running(3, "com.example.C"), t0 + 900));  // observed after `now`
    state.apply(TrackerEvent::activated(2, t0 - 300));
    state.apply(TrackerEvent::activated(1, t0 - 100));

    // An unknown pid gives no value at all rather than zero.
    EXPECT_FALSE(state.idleSeconds(99, t0));
    EXPECT_EQ(state.idleSeconds(1, t0), 0.0);         // in front and awake
    // A's activation at t0 - 100 closed B's interval and stamped B's lastUsedAt, so at t0 B has
    // been idle 100 s.
    EXPECT_EQ(state.idleSeconds(2, t0), 100.0);       // used until B's interval closed at t0 - 100
    // C's idleSince lies after now, and the idle time is clamped to zero instead of turning
    // negative.
    EXPECT_EQ(state.idleSeconds(3, t0), 0.0);         // idleSince after now
    EXPECT_TRUE(state.isFrontmost(1));

    // Sleep closes A's interval and sets its lastUsedAt to t0 + 20, so A is no longer frontmost
    // and at t0 + 50 has been idle 30 s.
    state.apply(TrackerEvent::sleep(t0 + 20));
    EXPECT_FALSE(state.isFrontmost(1));
    EXPECT_EQ(state.idleSeconds(1, t0 + 50), 30.0);  // asleep: now minus idleSince (the sleep)
}

TEST_F(AppActivityStateTest, IdleSinceIsTheLaterOfObservationAndUse) {
    // idleSince returns the later of observedSince and lastUsedAt, so use before the observation
    // start cannot make an app look idle for longer.
    AppInstanceRecord record;
    record.observedSince = t0;
    EXPECT_EQ(record.idleSince(), t0);
    record.lastUsedAt = t0 - 50;
    EXPECT_EQ(record.idleSince(), t0);
    record.lastUsedAt = t0 + 50;
    EXPECT_EQ(record.idleSince(), t0 + 50);
}

TEST_F(AppActivityStateTest, TopForegroundSumsTheLastDaysAndAddsTheOpenInterval) {
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    // Day totals are written directly; A is frontmost with an interval open since t0 - 25 and
    // appears on two days.
    state.foregroundByDay["2027-01-15"] = {{"com.example.A", 10}, {"com.example.B", 50}};
    state.foregroundByDay["2027-01-14"] = {{"com.example.A", 30}, {"com.example.C", 5}};
    state.foregroundByDay["2027-01-13"] = {{"com.example.C", 1000}};
    state.frontmostPid = 1;
    state.frontmostSince = t0 - 25;

    using Total = AppActivityState::ForegroundTotal;
    // With 2 days the sums cover 2027-01-15 and 2027-01-14 only, so C's 1000 s on 01-13 is left
    // out; A gets 10 + 30 + 25 open seconds = 65, and the list is sorted by total, largest first.
    EXPECT_EQ(state.topForeground(2, t0),
              (std::vector<Total>{{"com.example.A", 65}, {"com.example.B", 50}, {"com.example.C", 5}}));
    // Zero or negative day counts take nothing from the map, leaving only the open interval's 25
    // s.
    EXPECT_EQ(state.topForeground(0, t0), (std::vector<Total>{{"com.example.A", 25}}));
    EXPECT_EQ(state.topForeground(-3, t0), (std::vector<Total>{{"com.example.A", 25}}));
    // An interval that starts after `now` adds nothing.
    EXPECT_EQ(state.topForeground(0, t0 - 100), (std::vector<Total>{{"com.example.A", 0}}));
    // Reading does not change the model.
    EXPECT_EQ(state.frontmostSince, t0 - 25);
    EXPECT_EQ(state.foregroundByDay.size(), 3u);

    // An asleep model, or a frontmost pid with no record, contributes no open interval, so with
    // zero days the result is empty.
    state.asleep = true;
    EXPECT_TRUE(state.topForeground(0, t0).empty());
    state.asleep = false;
    state.frontmostPid = 77;  // in front but unknown
    EXPECT_TRUE(state.topForeground(0, t0).empty());
}

TEST_F(AppActivityStateTest, AnIntervalFromCenturiesAgoIsSplitOnlyOverTheKeptDays) {
    // Walking every day of 9,000 years would take seconds and gigabytes; only the kept days get shares.
    AppActivityState state;
    state.apply(TrackerEvent::launched(running(1, "com.example.A"), t0 - 600));
    // Year 100; the interval is opened directly rather than through an activation.
    const Date start = at("0100-03-01T00:00:00Z");
    state.frontmostPid = 1;
    state.frontmostSince = start;
    state.apply(TrackerEvent::activated(2, t0));

    // The record still receives the full length of the interval.
    EXPECT_DOUBLE_EQ(state.instances[0].foregroundSeconds, t0 - start) << "the whole interval is credited";
    ASSERT_EQ(state.foregroundByDay.size(), 8u);
    EXPECT_EQ(state.foregroundByDay.begin()->first, "2027-01-08");
    EXPECT_EQ(state.foregroundByDay.rbegin()->first, "2027-01-15");
    // Only the last eight day keys get shares: 2027-01-08 a full 86400 s and 2027-01-15 the 36000
    // s from UTC midnight to 10:00.
    EXPECT_DOUBLE_EQ(state.foregroundByDay["2027-01-08"]["com.example.A"], 86400);
    EXPECT_DOUBLE_EQ(state.foregroundByDay["2027-01-15"]["com.example.A"], 36000);
}

TEST(AppActivityStateDayKey, DayKeysFollowTheLocalCalendar) {
    ScopedTimeZone zone(centralEurope);
    EXPECT_EQ(AppActivityState::dayKey(at("2026-01-09T12:00:00Z")), "2026-01-09");
    EXPECT_EQ(AppActivityState::dayKey(at("2025-03-05T08:00:00Z")), "2025-03-05");
    // 23:30Z is 00:30 the next day in the central European zone, so the key moves to 2026-01-10.
    EXPECT_EQ(AppActivityState::dayKey(at("2026-01-09T23:30:00Z")), "2026-01-10");
}

// ---- "activity.json" -------------------------------------------------------------------------------

AppActivityState sampleState() {
    // Fixture data for the file tests: fractional dates, a name with escaped quotes, records with
    // different optionals absent (zed has no lastActivatedAt; bare has no launchedAt or
    // lastUsedAt) and two days of totals.
    AppActivityState state;
    AppInstanceRecord zed;
    zed.bundleID = "com.example.zed";
    zed.name = "Zed \"editor\"";
    zed.pid = 42;
    zed.bundlePath = "/Applications/Zed.app";
    zed.launchedAt = Date(1800000000.5);
    zed.observedSince = Date(1800000001);
    zed.lastUsedAt = Date(1800000100.25);
    zed.activationCount = 2;
    zed.foregroundSeconds = 99.75;
    AppInstanceRecord bare;
    bare.bundleID = "com.example.bare";
    bare.name = "Bare";
    bare.pid = 7;
    bare.bundlePath = "/opt/bare";
    bare.observedSince = Date(1799999999);
    bare.lastActivatedAt = Date(1800000050);
    state.instances = {zed, bare};
    state.frontmostPid = 42;
    state.frontmostSince = Date(1800000100.25);
    state.lastHeartbeat = Date(1800000160);
    state.foregroundByDay["2027-01-15"] = {{"com.example.zed", 99.75}, {"com.apple.b", 3}};
    state.foregroundByDay["2027-01-14"] = {{"com.example.a", 1.5}};
    return state;
}

// Pins the exact text: no whitespace, keys sorted at every level, absent optionals omitted, dates
// as plain seconds, whole numbers without a fraction (3, 0), and version 1.
TEST(ActivityFile, IsCompactWithSortedKeysAndDatesInSecondsSince1970) {
    EXPECT_EQ(sampleState().encoded(),
              R"({"asleep":false,"foregroundByDay":{"2027-01-14":{"com.example.a":1.5},)"
              R"("2027-01-15":{"com.apple.b":3,"com.example.zed":99.75}},"frontmostPid":42,)"
              R"("frontmostSince":1800000100.25,"instances":[{"activationCount":2,"bundleID":"com.example.zed",)"
              R"("bundlePath":"/Applications/Zed.app","foregroundSeconds":99.75,"lastUsedAt":1800000100.25,)"
              R"("launchedAt":1800000000.5,"name":"Zed \"editor\"","observedSince":1800000001,"pid":42},)"
              R"({"activationCount":0,"bundleID":"com.example.bare","bundlePath":"/opt/bare","foregroundSeconds":0,)"
              R"("lastActivatedAt":1800000050,"name":"Bare","observedSince":1799999999,"pid":7}],)"
              R"("lastHeartbeat":1800000160,"version":1})");
    // An empty state omits frontmostPid, frontmostSince and lastHeartbeat but always writes
    // asleep, the empty map, the empty list and the version.
    EXPECT_EQ(AppActivityState().encoded(), R"({"asleep":false,"foregroundByDay":{},"instances":[],"version":1})");
}

TEST(ActivityFile, RoundTripsEveryField) {
    const AppActivityState state = sampleState();
    // decode returns an optional state; equality with the source shows that no field is lost or
    // rounded.
    EXPECT_EQ(AppActivityState::decode(state.encoded()), state);
    AppActivityState asleep;
    asleep.asleep = true;
    // A negative pid with asleep set must also survive the round trip.
    asleep.frontmostPid = -3;
    EXPECT_EQ(AppActivityState::decode(asleep.encoded()), asleep);
}

TEST(ActivityFile, KeepsTheFieldOrderInItsUnsortedForm) {
    // toJSON yields a document whose iteration keeps insertion order, unlike the sorted text that
    // encoded produces.
    const auto document = toJSON(sampleState());
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "instances", "frontmostPid", "frontmostSince", "asleep",
                                              "lastHeartbeat", "foregroundByDay"}));
}

TEST(ActivityFile, ReadsUnknownKeysAndNullOptionalsNormally) {
    // An unknown top-level key, an unknown record key and an explicit null launchedAt; the integer
    // 20 is accepted as a date.
    const auto state = AppActivityState::decode(
        R"({"asleep":true,"extra":{"x":[1]},"foregroundByDay":{"2027-01-15":{"a":2}},"instances":[)"
        R"({"activationCount":1,"bundleID":"b","bundlePath":"/p","foregroundSeconds":3,"name":"n",)"
        R"("observedSince":10.5,"pid":4,"launchedAt":null,"future":true}],"lastHeartbeat":20,"version":1})");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->asleep);
    EXPECT_EQ(state->lastHeartbeat, Date(20));
    ASSERT_EQ(state->instances.size(), 1u);
    EXPECT_EQ(state->instances[0].observedSince, Date(10.5));
    EXPECT_FALSE(state->instances[0].launchedAt);
    EXPECT_EQ(state->foregroundByDay.at("2027-01-15").at("a"), 2);
}

TEST(ActivityFile, DamagedOrForeignFilesAreUnreadable) {
    const std::string good = sampleState().encoded();
    // Substitutes the first occurrence of from; the EXPECT_NE makes a case fail loudly if its
    // pattern is no longer in the encoded text, rather than silently testing unchanged input.
    auto replace = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Covers a wrong, textual or fractional version, missing required keys, wrongly typed values,
    // a pid past the 32-bit range, truncation, non-JSON text, an empty string, a top-level array
    // and a 0xFF byte, which never occurs in valid UTF-8.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"version 2", replace(R"("version":1)", R"("version":2)")},
        {"version 0", replace(R"("version":1)", R"("version":0)")},
        {"version as text", replace(R"("version":1)", R"("version":"1")")},
        {"version with fraction", replace(R"("version":1)", R"("version":1.5)")},
        {"no asleep", replace(R"("asleep":false,)", "")},
        {"no instances", replace(R"("frontmostSince":1800000100.25,"instances":[)", R"("frontmostSince":1,"x":[)")},
        {"no day map", replace(R"("foregroundByDay")", R"("foregroundPerDay")")},
        {"pid as text", replace(R"("pid":42)", R"("pid":"42")")},
        {"pid out of range", replace(R"("pid":42)", R"("pid":4294967296)")},
        {"missing observedSince", replace(R"("observedSince":1800000001,)", "")},
        {"seconds as text", replace(R"("com.example.a":1.5)", R"("com.example.a":"1.5")")},
        {"day not an object", replace(R"({"com.example.a":1.5})", "[1.5]")},
        {"frontmostPid with fraction", replace(R"("frontmostPid":42)", R"("frontmostPid":42.5)")},
        {"date as text", replace(R"("lastHeartbeat":1800000160)", R"("lastHeartbeat":"2027-01-15T10:00:00Z")")},
        {"asleep as number", replace(R"("asleep":false)", R"("asleep":0)")},
        {"truncated", good.substr(0, good.size() / 2)},
        {"not JSON", "activity"},
        {"empty", ""},
        {"array", "[]"},
        {"invalid UTF-8", replace(R"("Bare")", "\"B\xff\"")},
    };
    // Every case must decode to an empty optional; the case name is streamed into the failure
    // message.
    for (const auto& [name, text] : cases) EXPECT_FALSE(AppActivityState::decode(text)) << name;
}

}  // namespace
}  // namespace vornell
