/*
 * Tests the rule that decides whether an alert is shown and whether it sounds: a per-key throttle
 * judges the age of the last counted alert, a file beside the store keeps it, and a sound gate
 * combines the verdict with who is recording to pick a plan. Coroutine plans run on a virtual-time
 * loop through awaitOn, while the Microphone fake answers a list the test edits and counts each
 * check. Delivery chains plan, show and record for one key, so later cases trace an alert over
 * days and weeks.
 */
#include "VornellCore/AlertThrottle.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

using Verdict = AlertThrottle::Verdict;
using testing::ElementsAre;
using testing::IsEmpty;

// Every age below is measured back from this fixed instant, so no case depends on the real clock.
const Date T = Date::fromSecondsSince1970(1'800'000'000);

// Awaits one plan on the test's loop and hands back what it produced.
template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> work, std::optional<T>* out) {
    *out = co_await std::move(work);
}

template <class T>
T awaitOn(test::VirtualTime& time, asio::awaitable<T> work) {
    // Holds the result outside the coroutine; it stays empty if the work never finishes.
    std::optional<T> result;
    time.loop().spawn(storeInto(std::move(work), &result));
    // Runs only what is ready now without moving virtual time, so a plan that waited on a timer
    // would leave the result empty, fail the expectation and hand back T{} so the test can go on.
    time.runReady();
    EXPECT_TRUE(result.has_value()) << "the coroutine did not finish";
    return result.value_or(T{});
}

// A microphone check that answers a list the test changes and counts how often it was asked.
struct Microphone {
    // Shared so that a MicCheck made earlier still sees later edits to the list, as the
    // muted-delivery case does when it clears it mid-test.
    std::shared_ptr<std::vector<std::string>> users = std::make_shared<std::vector<std::string>>();
    // Atomic so the count stays correct if the check is called from another thread.
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

    MicCheck check() const {
        // Captures the shared pointers by value, so the check keeps the list and the count alive
        // on its own.
        return MicCheck([users = users, asked = asked] {
            asked->fetch_add(1);
            return *users;
        });
    }
};

// ---- Throttle ------------------------------------------------------------------------------------------

TEST(AlertThrottle, VerdictAtTheEdgesOfTheDayAndTheWeek) {
    struct Case {
        std::optional<double> age;
        Verdict expected;
    };
    // Ages in seconds: 86400 is a day and 604800 a week, so 0 to 86399 skips, 86400 to 604799
    // repeats, 604800 starts afresh, and a last alert in the future (age -30) also skips.
    const Case cases[] = {
        {std::nullopt, Verdict::first}, {0, Verdict::skip},         {86399, Verdict::skip},
        {86400, Verdict::again},        {604799, Verdict::again},   {604800, Verdict::first},
        {-30, Verdict::skip},
    };
    for (const Case& c : cases) {
        AlertThrottle throttle;
        if (c.age) throttle.lastAlert["memory-pressure"] = T - *c.age;
        EXPECT_EQ(throttle.verdict("memory-pressure", T), c.expected) << "age " << c.age.value_or(-1);
        // A key with no entry is always first, whatever another key holds.
        EXPECT_EQ(throttle.verdict("/usr/bin/other", T), Verdict::first);
    }
}

TEST(AlertThrottle, MarkingPrunesEntriesAWeekOldAndStampsTheKey) {
    AlertThrottle throttle;
    // At T the first entry is exactly a week old and goes; "almost" is one second short and stays;
    // "key" is overwritten with T.
    throttle.lastAlert = {{"week-old", T - 604800}, {"almost", T - 604799}, {"key", T - 90000}};
    throttle.markAlerted("key", T);
    EXPECT_EQ(throttle.lastAlert, (std::map<std::string, Date>{{"almost", T - 604799}, {"key", T}}));
}

TEST(AlertThrottle, AThrottleNeverMarkedKeepsItsOldEntries) {
    AlertThrottle throttle;
    throttle.lastAlert = {{"old", T - 10 * 86400.0}};
    // Judging only reads the map: an entry ten days old is treated as first yet pruned only when
    // some key is marked.
    EXPECT_EQ(throttle.verdict("old", T), Verdict::first);
    EXPECT_EQ(throttle.lastAlert.size(), 1u);
}

// ---- The file ------------------------------------------------------------------------------------------

TEST(AlertThrottle, FileSitsBesideTheStore) {
    // The store's file name is replaced, its folder kept.
    EXPECT_EQ(AlertThrottle::url("/data/vornell/activity.json"), "/data/vornell/alert-throttle.json");
}

TEST(AlertThrottle, SavesDatesAsSecondsSince2001AndReadsThemBack) {
    test::TemporaryFolder folder;
    const auto path = folder / "nested/alert-throttle.json";
    AlertThrottle throttle;
    throttle.lastAlert = {{"memory-pressure", T + 0.5}};
    // Save makes the missing "nested" folder itself.
    throttle.save(path);
    // T + 0.5 is 1800000000.5 seconds after 1970; minus the 978307200-second gap to 2001 (checked
    // below) gives 821692800.5.
    EXPECT_EQ(test::TemporaryFolder::read(path), R"({"lastAlert":{"memory-pressure":821692800.5}})");
    EXPECT_EQ(AlertThrottle::load(path), throttle);
}

TEST(AlertThrottle, ANumberWrittenAsSecondsSince1970IsReadAsSecondsSince2001) {
    test::TemporaryFolder folder;
    // Stored numbers carry no epoch marker, so this value, meant after 1970, is read as after
    // 2001.
    const auto path = folder.write("alert-throttle.json", R"({"lastAlert":{"memory-pressure":1800000000}})");
    const AlertThrottle throttle = AlertThrottle::load(path);
    ASSERT_EQ(throttle.lastAlert.size(), 1u);
    EXPECT_EQ(throttle.lastAlert.at("memory-pressure"), Date::fromSecondsSince2001(1'800'000'000));
    EXPECT_EQ(throttle.lastAlert.at("memory-pressure").secondsSince1970(), 1'800'000'000 + 978'307'200.0);
    // Read as 2001-based, that stamp lies 31 years ahead of the 1970 reading, so the key is still silent.
    EXPECT_EQ(throttle.verdict("memory-pressure", T + 2 * 604800.0), Verdict::skip);
}

TEST(AlertThrottle, DamagedEmptyOrMissingFilesReadAsEmptyAndStayUntouched) {
    test::TemporaryFolder folder;
    EXPECT_EQ(AlertThrottle::load(folder / "missing.json"), AlertThrottle());
    // Empty, truncated, wrong top-level type, no lastAlert, lastAlert not an object, a text date,
    // a null date, and a key holding a raw byte: each reads as an empty throttle.
    const char* damaged[] = {
        "",
        "{",
        "[]",
        "{}",
        R"({"lastAlert":[]})",
        R"({"lastAlert":{"k":"yesterday"}})",
        R"({"lastAlert":{"k":null}})",
        "{\"lastAlert\":{\"\xff\":1}}",
    };
    for (const char* content : damaged) {
        const auto path = folder.write("alert-throttle.json", content);
        EXPECT_EQ(AlertThrottle::load(path), AlertThrottle()) << content;
        EXPECT_EQ(test::TemporaryFolder::read(path), content) << "loading never rewrites the file";
    }
    // Reading a folder fails and gives an empty throttle rather than an error.
    EXPECT_EQ(AlertThrottle::load(folder.path()), AlertThrottle()) << "a folder is unreadable";
}

TEST(AlertThrottle, UnknownKeysAreIgnored) {
    test::TemporaryFolder folder;
    const auto path = folder.write("alert-throttle.json", R"({"extra":true,"lastAlert":{"k":10}})");
    // The extra field is skipped and 10 is read as ten seconds after 2001.
    EXPECT_EQ(AlertThrottle::load(path).lastAlert.at("k"), Date::fromSecondsSince2001(10));
}

TEST(AlertThrottle, SaveThrowsWhenTheFolderCannotBeMadeAndWhenADateIsNotFinite) {
    test::TemporaryFolder folder;
    const auto blocker = folder.write("file", "x");
    AlertThrottle throttle;
    throttle.lastAlert = {{"k", T}};
    // The folder cannot be made because a regular file has its name.
    EXPECT_ANY_THROW(throttle.save(blocker / "alert-throttle.json"));

    throttle.lastAlert["k"] = Date(std::numeric_limits<double>::infinity());
    const auto path = folder.write("alert-throttle.json", "previous");
    // The encoding fails before anything is written, so the earlier content stays in place.
    EXPECT_THROW(throttle.save(path), json::EncodeError);
    EXPECT_EQ(test::TemporaryFolder::read(path), "previous");
}

// ---- Plans ---------------------------------------------------------------------------------------------

TEST(AlertSoundPlan, OnlyAShownUnmutedPlanCounts) {
    // The skip plan equals one with all flags false and no users.
    EXPECT_EQ(AlertSoundPlan::skip, (AlertSoundPlan{false, false, false, {}}));
    EXPECT_FALSE(AlertSoundPlan::skip.countsForThrottle());
    // Only plans that show without being muted for the microphone stamp the throttle.
    EXPECT_TRUE(AlertSoundPlan::repeat().countsForThrottle());
    EXPECT_TRUE(AlertSoundPlan::withSound().countsForThrottle());
    EXPECT_FALSE(AlertSoundPlan::muted({"com.example.rec"}).countsForThrottle());
}

TEST(AlertSoundPlan, AppliesTheDefaultSoundOnlyWhenThePlanMaySound) {
    NotificationContent content;
    AlertSoundPlan::withSound().apply(content);
    EXPECT_EQ(content.sound, NotificationContent::Sound::defaultSound);
    // Apply overwrites the sound rather than only adding one: a repeat turns the earlier default
    // sound off.
    AlertSoundPlan::repeat().apply(content);
    EXPECT_EQ(content.sound, NotificationContent::Sound::none);
    AlertSoundPlan::applySound(true, content);
    EXPECT_EQ(content.sound, NotificationContent::Sound::defaultSound);
}

TEST(AlertSoundPlan, AlwaysSoundsUnlessSomeoneRecords) {
    test::VirtualTime time;
    Microphone mic;
    EXPECT_EQ(awaitOn(time, AlertSoundPlan::always(mic.check())), AlertSoundPlan::withSound());
    *mic.users = {"com.example.rec", "pid 42"};
    // The muted plan carries the recorders' names in the order the check gave them.
    EXPECT_EQ(awaitOn(time, AlertSoundPlan::always(mic.check())), AlertSoundPlan::muted({"com.example.rec", "pid 42"}));
    // Each call asks the microphone once, so two plans make two asks.
    EXPECT_EQ(mic.asked->load(), 2);
}

// ---- Microphone ----------------------------------------------------------------------------------------

TEST(MicCheck, ListsOtherRecordersByBundleOrPidInOrderWithDuplicates) {
    const std::vector<AudioActivity> activities = {
        {.pid = 10, .bundleID = "com.example.rec", .output = false, .input = true},
        {.pid = 11, .bundleID = "com.example.player", .output = true, .input = false},
        {.pid = 77, .bundleID = "com.tarnwick.vornell", .output = true, .input = true},
        {.pid = 12, .bundleID = std::nullopt, .output = false, .input = true},
        {.pid = 13, .bundleID = "com.example.rec", .output = true, .input = true},
    };
    // Only entries with input active are kept; pid 77, the caller's own process, is left out
    // though it records; an entry without a bundle ID is named "pid 12"; order and the repeated
    // bundle stay.
    EXPECT_THAT(MicCheck::micUsers(activities, 77), ElementsAre("com.example.rec", "pid 12", "com.example.rec"));
    EXPECT_THAT(MicCheck::micUsers({}, 77), IsEmpty());
}

TEST(MicCheck, FixedAnswersItsListOnTheBackgroundPool) {
    test::VirtualTime time;
    const MicCheck check = MicCheck::fixed({"pid 5"});
    // users answers at once, while current gives the same list through an awaitable.
    EXPECT_THAT(check.users(), ElementsAre("pid 5"));
    EXPECT_THAT(awaitOn(time, check.current()), ElementsAre("pid 5"));
}

// ---- Sound gate ----------------------------------------------------------------------------------------

TEST(AlertSoundGate, VerdictsSkipAndAgainNeverAskTheMicrophone) {
    test::VirtualTime time;
    Microphone mic;
    *mic.users = {"com.example.rec"};
    const AlertSoundGate gate;
    // These two verdicts settle the plan alone, which is why the count of asks below stays zero.
    EXPECT_EQ(awaitOn(time, gate.plan("k", Verdict::skip, T, mic.check())), AlertSoundPlan::skip);
    EXPECT_EQ(awaitOn(time, gate.plan("k", Verdict::again, T, mic.check())), AlertSoundPlan::repeat());
    EXPECT_EQ(mic.asked->load(), 0);
}

TEST(AlertSoundGate, FirstSoundsWhenTheMicrophoneIsFreeAndShowsAMutedAlertOnceADay) {
    struct Case {
        std::vector<std::string> users;
        std::optional<double> mutedAgo;
        AlertSoundPlan expected;
    };
    // On a first verdict a free microphone sounds even just after a mute, while a busy one mutes
    // unless the key was muted less than a day ago.
    const Case cases[] = {
        {{}, std::nullopt, AlertSoundPlan::withSound()},
        {{}, 10, AlertSoundPlan::withSound()},
        {{"pid 9"}, std::nullopt, AlertSoundPlan::muted({"pid 9"})},
        {{"pid 9"}, 86399, AlertSoundPlan::skip},
        {{"pid 9"}, 86400, AlertSoundPlan::muted({"pid 9"})},
    };
    test::VirtualTime time;
    for (const Case& c : cases) {
        Microphone mic;
        *mic.users = c.users;
        AlertSoundGate gate;
        if (c.mutedAgo) gate.mutedAt["k"] = T - *c.mutedAgo;
        // A fresh mark on another key must not silence "k".
        gate.mutedAt["other"] = T;
        EXPECT_EQ(awaitOn(time, gate.plan("k", Verdict::first, T, mic.check())), c.expected)
            << c.users.size() << " users, muted " << c.mutedAgo.value_or(-1) << " s ago";
        // A first verdict asks the microphone exactly once, whatever the outcome.
        EXPECT_EQ(mic.asked->load(), 1);
    }
}

TEST(AlertSoundGate, ThePlanUsesTheGateAsItWasWhenPlanningBegan) {
    test::VirtualTime time;
    Microphone mic;
    *mic.users = {"pid 9"};
    auto gate = std::make_unique<AlertSoundGate>();
    // Muted ten seconds before T, so a plan taken from this state skips.
    gate->mutedAt["k"] = T - 10;
    std::optional<AlertSoundPlan> plan;
    time.loop().spawn(storeInto(gate->plan("k", Verdict::first, T, mic.check()), &plan));
    // The plan was already made from the gate's state, so the skip still comes out after the gate
    // is destroyed and before the loop resumes.
    gate.reset();  // the loop may change or drop the gate while the check runs
    time.runReady();
    EXPECT_EQ(plan, AlertSoundPlan::skip);
}

TEST(AlertSoundGate, RecordingDropsDayOldMarksAndMarksOnlyMutedPlans) {
    AlertSoundGate gate;
    gate.mutedAt = {{"day-old", T - 86400}, {"fresh", T - 86399}, {"k", T - 5}};
    // Shown prunes marks at least a day old and a sounding plan clears the key's own mark, leaving
    // only "fresh".
    gate.shown("k", AlertSoundPlan::withSound(), T);
    EXPECT_EQ(gate.mutedAt, (std::map<std::string, Date>{{"fresh", T - 86399}}));
    gate.shown("k", AlertSoundPlan::muted({"pid 9"}), T + 1);
    EXPECT_EQ(gate.mutedAt, (std::map<std::string, Date>{{"k", T + 1}})) << "one second later, \"fresh\" is a day old";
}

TEST(AlertSoundGate, OnlyCountedDeliveriesStampTheThrottle) {
    struct Case {
        AlertSoundPlan plan;
        bool counts;
    };
    const Case cases[] = {
        {AlertSoundPlan::withSound(), true},
        {AlertSoundPlan::repeat(), true},
        {AlertSoundPlan::muted({"pid 9"}), false},
        {AlertSoundPlan::skip, false},
    };
    for (const Case& c : cases) {
        AlertSoundGate gate;
        AlertThrottle throttle;
        // shown reports whether the plan counted, stamps the throttle only then, and marks the
        // gate only for a plan muted for the microphone.
        EXPECT_EQ(gate.shown("k", c.plan, T, throttle), c.counts);
        EXPECT_EQ(throttle.lastAlert.contains("k"), c.counts);
        EXPECT_EQ(gate.mutedAt.contains("k"), c.plan.mutedForMic);
    }
}

// One key followed through the delivery rule as the evaluation loop applies it at each tick: plan, a shell
// that shows every alert, record.
struct Delivery {
    AlertThrottle throttle;
    AlertSoundGate gate;
    Microphone mic;

    AlertSoundPlan deliver(test::VirtualTime& time, Date at) {
        // This overload takes the throttle and works out the verdict itself.
        const AlertSoundPlan plan = awaitOn(time, gate.plan("/opt/app/worker", throttle, at, mic.check()));
        // Only shown plans are recorded, as a shell that shows every alert would.
        if (plan.show) gate.shown("/opt/app/worker", plan, at, throttle);
        return plan;
    }
};

TEST(AlertSoundGate, APersistingAlertSoundsThenRepeatsSilentlyOnceADayThenCountsAsNewAfterAWeek) {
    test::VirtualTime time;
    Delivery d;
    // Trace: T sounds and stamps T; at 86399 s it skips; at exactly a day it repeats and stamps
    // again; an hour later skips; a day after that repeats once more.
    EXPECT_EQ(d.deliver(time, T), AlertSoundPlan::withSound());
    EXPECT_EQ(d.deliver(time, T + 86399), AlertSoundPlan::skip);
    EXPECT_EQ(d.deliver(time, T + 86400), AlertSoundPlan::repeat());
    EXPECT_EQ(d.deliver(time, T + 86400 + 3600), AlertSoundPlan::skip);
    EXPECT_EQ(d.deliver(time, T + 2 * 86400.0), AlertSoundPlan::repeat());
    EXPECT_EQ(d.mic.asked->load(), 1) << "repeats cost no microphone check";
    // Every repeat counted, so a week without any counted delivery starts at the last repeat.
    EXPECT_EQ(d.deliver(time, T + 2 * 86400.0 + 604799), AlertSoundPlan::repeat());
    // One full week after the last counted repeat, the verdict is first again, so the alert
    // sounds.
    EXPECT_EQ(d.deliver(time, T + 2 * 86400.0 + 604799 + 604800), AlertSoundPlan::withSound());
}

TEST(AlertSoundGate, AMutedDeliveryDoesNotCountAndSoundsOnceTheMicrophoneIsFree) {
    test::VirtualTime time;
    Delivery d;
    *d.mic.users = {"com.example.rec"};
    // A muted delivery leaves the throttle empty but marks the gate at T.
    EXPECT_EQ(d.deliver(time, T), AlertSoundPlan::muted({"com.example.rec"}));
    EXPECT_THAT(d.throttle.lastAlert, IsEmpty());
    // No throttle entry means a first verdict, but the busy microphone and a mute 60 seconds ago
    // make it skip.
    EXPECT_EQ(d.deliver(time, T + 60), AlertSoundPlan::skip) << "busy microphone, muted within the day";
    EXPECT_EQ(d.deliver(time, T + 86400), AlertSoundPlan::muted({"com.example.rec"})) << "once a day";
    d.mic.users->clear();
    EXPECT_EQ(d.throttle.verdict("/opt/app/worker", T + 86460), Verdict::first);
    // With the microphone free the first verdict sounds, clearing the mute mark and stamping the
    // throttle at T + 86460.
    EXPECT_EQ(d.deliver(time, T + 86460), AlertSoundPlan::withSound());
    EXPECT_THAT(d.gate.mutedAt, IsEmpty());
    EXPECT_EQ(d.throttle.lastAlert.at("/opt/app/worker"), T + 86460);
}

}  // namespace
}  // namespace vornell
