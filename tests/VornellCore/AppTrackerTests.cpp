#include <gtest/gtest.h>

#include <unistd.h>

#include "support/ScopedTimeZone.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VornellCore/AppTracker.hpp"
#include "VornellCore/Text.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/FakeWorkspaceEvents.hpp"
#include "support/LogCapture.hpp"
#include "support/SpecialFiles.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {

// Inline: under the sanitizers every test file goes into one executable, and other files print dates alike.
inline void PrintTo(const Date& date, std::ostream* out) { *out << std::fixed << date.secondsSince1970(); }

namespace {

namespace fs = std::filesystem;

using test::ScopedTimeZone;

RunningApplication regular(int32_t pid, const std::string& name, std::optional<Date> launchDate = std::nullopt) {
    return test::FakeWorkspace::regularApp(pid, "com.example." + name, name, "/Applications/" + name + ".app",
                                           launchDate);
}

RunningApplication accessory(int32_t pid, const std::string& name) {
    RunningApplication app = regular(pid, name);
    app.activationPolicy = ActivationPolicy::accessory;
    return app;
}

class AppTrackerTest : public ::testing::Test {
protected:
    AppTrackerTest() {
        // Launch dates well before the tests' clock, so launches and syncs agree on them.
        launched_ = time_.wall().now() - 3600;
    }

    // The store file as it is on disk now.
    AppActivityState stored() const {
        auto state = AppTracker::load(store_);
        EXPECT_TRUE(state) << "store file unreadable";
        return state.value_or(AppActivityState());
    }
    std::vector<std::string> trackerLines(LogLevel level) const {
        std::vector<std::string> texts;
        for (const auto& line : log_.lines()) {
            if (line.category == "tracker" && line.level == level) texts.push_back(line.text);
        }
        return texts;
    }
    Date now() { return time_.wall().now(); }
    // Moves virtual time on and puts the wall clock exactly `seconds` later (its small steps add rounding).
    void advance(double seconds) {
        const Date target = now() + seconds;
        time_.advance(seconds);
        time_.wall().set(target);
    }

    ScopedTimeZone zone_{"UTC0"};
    test::TemporaryFolder folder_;
    fs::path store_ = folder_ / "Support/Vornell/activity.json";
    test::FakeWorkspace workspace_;
    Platform::Override<Workspace> workspaceOverride_{workspace_};
    test::FakeWorkspaceEvents events_;
    Platform::Override<WorkspaceEvents> eventsOverride_{events_};
    test::LogCapture log_;
    // After the substitutes, so that it goes first: background work ends before they do.
    test::VirtualTime time_;
    Date launched_;
};

// ---- Loading ---------------------------------------------------------------------------------------

TEST_F(AppTrackerTest, AMissingStoreGivesAFreshStateAndStartingCreatesFolderAndFile) {
    AppTracker tracker(store_);
    EXPECT_EQ(tracker.state(), AppActivityState());
    EXPECT_EQ(tracker.state().version, 1);
    EXPECT_EQ(tracker.storeURL(), store_);
    EXPECT_FALSE(fs::exists(store_.parent_path()));
    EXPECT_TRUE(log_.lines().empty());

    workspace_.add(regular(11, "Mail", launched_));
    workspace_.add(regular(12, "Notes", launched_));
    tracker.start(now());
    ASSERT_TRUE(fs::exists(store_));
    EXPECT_EQ(stored(), tracker.state());
    EXPECT_EQ(tracker.state().instances.size(), 2u);
    EXPECT_EQ(trackerLines(LogLevel::default_),
              std::vector<std::string>{"tracker started records=2 store=" + store_.string()});
    tracker.stop();
}

TEST_F(AppTrackerTest, UnreadableStoresGiveAFreshStateAndStayUntouchedUntilTheFirstSave) {
    AppActivityState good;
    good.instances.push_back({"com.example.Mail", "Mail", 11, "/Applications/Mail.app", std::nullopt, Date(5),
                              std::nullopt, std::nullopt, 3, 12.5});
    std::string versionTwo = good.encoded();
    versionTwo.replace(versionTwo.find(R"("version":1)"), 11, R"("version":2)");
    const std::map<std::string, std::string> files = {
        {"version 2", versionTwo},
        {"broken JSON", good.encoded().substr(0, 40)},
        {"no asleep", R"({"foregroundByDay":{},"instances":[],"version":1})"},
        {"empty", ""},
    };
    for (const auto& [name, content] : files) {
        test::TemporaryFolder folder;
        const fs::path store = folder.write("activity.json", content);
        const auto modified = fs::last_write_time(store);
        {
            EXPECT_FALSE(AppTracker::load(store)) << name;
            const size_t linesBefore = log_.lines().size();
            AppTracker tracker(store);
            EXPECT_EQ(log_.lines().size(), linesBefore) << name;
            EXPECT_EQ(tracker.state(), AppActivityState()) << name;
            EXPECT_EQ(test::TemporaryFolder::read(store), content) << name;
            EXPECT_EQ(fs::last_write_time(store), modified) << name;

            tracker.start(now());
            EXPECT_EQ(AppTracker::load(store), tracker.state()) << name;
            tracker.stop();
        }
    }
    EXPECT_TRUE(trackerLines(LogLevel::error).empty());
}

TEST_F(AppTrackerTest, AReadableStoreIsLoadedAsItStands) {
    AppActivityState good;
    good.instances.push_back({"com.example.Mail", "Mail", 11, "/Applications/Mail.app", launched_, Date(5),
                              Date(6), Date(7), 3, 12.5});
    good.lastHeartbeat = Date(8);
    good.foregroundByDay["2027-01-15"]["com.example.Mail"] = 12.5;
    test::TemporaryFolder folder;
    const fs::path store = folder.write("activity.json", good.encoded());
    EXPECT_EQ(AppTracker::load(store), good);
    EXPECT_EQ(AppTracker(store).state(), good);
    EXPECT_FALSE(AppTracker::load(folder / "missing.json"));
    EXPECT_FALSE(AppTracker::load(folder.path()));  // a folder is no store file
}

// ---- Start, stop and reset -------------------------------------------------------------------------

TEST_F(AppTrackerTest, StartKeepsSurvivorsObservedWithinTheGapAndRestartsThemAfterIt) {
    for (const double age : {200.0, 400.0}) {
        test::TemporaryFolder folder;
        AppActivityState previous;
        previous.instances.push_back({"com.example.Mail", "Mail", 11, "/Applications/Mail.app", launched_,
                                      now() - 3000, std::nullopt, std::nullopt, 0, 0});
        previous.lastHeartbeat = now() - age;
        const fs::path store = folder.write("activity.json", previous.encoded());
        workspace_.clear();
        workspace_.add(regular(11, "Mail", launched_));

        AppTracker tracker(store);
        tracker.start(now());
        ASSERT_EQ(tracker.state().instances.size(), 1u);
        EXPECT_EQ(tracker.state().instances[0].observedSince, age <= AppTracker::gapLimit ? now() - 3000 : now())
            << age;
        tracker.stop();
    }
}

TEST_F(AppTrackerTest, StartMarksTheFrontmostAppAndRegistersTheFiveNotificationsInOrder) {
    workspace_.add(regular(11, "Mail", launched_));
    workspace_.add(regular(12, "Notes", launched_));
    workspace_.add(accessory(13, "Helper"));
    workspace_.setFrontmost(12);
    AppTracker tracker(store_);
    tracker.start(now());

    EXPECT_EQ(events_.registeredNames(),
              (std::vector<WorkspaceNotification>{
                  WorkspaceNotification::didLaunchApplication, WorkspaceNotification::didActivateApplication,
                  WorkspaceNotification::didTerminateApplication, WorkspaceNotification::willSleep,
                  WorkspaceNotification::didWake}));
    ASSERT_EQ(tracker.state().instances.size(), 2u);
    EXPECT_EQ(tracker.state().frontmostPid, 12);
    EXPECT_EQ(tracker.state().frontmostSince, now());
    EXPECT_EQ(tracker.state().record(12)->lastActivatedAt, now());
    EXPECT_EQ(tracker.state().record(12)->activationCount, 0);
    tracker.stop();
}

TEST_F(AppTrackerTest, AfterStopNothingChangesTheStateAndTheFileHoldsTheStopHeartbeat) {
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store_);
    tracker.start(now());
    advance(30);
    const Date stoppedAt = now();
    tracker.stop();
    EXPECT_EQ(events_.observerCount(), 0u);
    EXPECT_EQ(events_.removals(), 5);
    EXPECT_EQ(tracker.state().lastHeartbeat, stoppedAt);
    EXPECT_EQ(stored(), tracker.state());
    EXPECT_EQ(trackerLines(LogLevel::default_).size(), 1u);  // only the start line

    const std::string file = test::TemporaryFolder::read(store_);
    const AppActivityState state = tracker.state();
    workspace_.add(regular(12, "Notes", launched_));
    events_.post(WorkspaceNotification::didLaunchApplication, regular(12, "Notes", launched_));
    events_.post(WorkspaceNotification::willSleep);
    advance(3 * AppTracker::heartbeatInterval);  // no sync either
    EXPECT_EQ(tracker.state(), state);
    EXPECT_EQ(test::TemporaryFolder::read(store_), file);
}

TEST_F(AppTrackerTest, AStartAfterAStopContinuesTheObservationWithinTheGap) {
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store_);
    const Date first = now();
    tracker.start(first);
    tracker.stop();
    advance(120);
    tracker.start(now());
    EXPECT_EQ(tracker.state().record(11)->observedSince, first);
    tracker.stop();
}

TEST_F(AppTrackerTest, ResetStartsAfreshFromTheRunningApps) {
    workspace_.add(regular(11, "Mail", launched_));
    workspace_.add(regular(12, "Notes", launched_));
    AppTracker tracker(store_);
    tracker.start(now());
    advance(10);
    events_.post(WorkspaceNotification::didActivateApplication, regular(11, "Mail", launched_));
    time_.runReady();
    ASSERT_EQ(tracker.state().record(11)->activationCount, 1);

    workspace_.add(regular(13, "Music", launched_));
    workspace_.add(accessory(14, "Helper"));
    workspace_.setFrontmost(11);
    advance(20);
    const Date resetAt = now();
    tracker.reset(resetAt);

    ASSERT_EQ(tracker.state().instances.size(), 3u);
    for (const auto& record : tracker.state().instances) EXPECT_EQ(record.observedSince, resetAt) << record.pid;
    EXPECT_EQ(tracker.state().record(11)->activationCount, 0);
    EXPECT_EQ(tracker.state().record(11)->lastActivatedAt, resetAt);
    EXPECT_EQ(tracker.state().record(11)->foregroundSeconds, 0);
    EXPECT_EQ(stored(), tracker.state());
    EXPECT_EQ(trackerLines(LogLevel::default_).back(), "tracker reset records=3");
    // Registrations stay as they were.
    EXPECT_EQ(events_.observerCount(), 5u);
    EXPECT_EQ(events_.removals(), 0);
    tracker.stop();
}

// ---- Notifications ---------------------------------------------------------------------------------

TEST_F(AppTrackerTest, EveryNotificationIsAppliedAndSavedAtOnce) {
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store_);
    tracker.start(now());

    struct Step {
        WorkspaceNotification name;
        std::optional<RunningApplication> application;
    };
    const std::vector<Step> steps = {
        {WorkspaceNotification::didLaunchApplication, regular(12, "Notes", launched_)},
        {WorkspaceNotification::didActivateApplication, regular(12, "Notes", launched_)},
        {WorkspaceNotification::didActivateApplication, regular(11, "Mail", launched_)},
        {WorkspaceNotification::willSleep, std::nullopt},
        {WorkspaceNotification::didWake, std::nullopt},
        {WorkspaceNotification::didTerminateApplication, regular(11, "Mail", launched_)},
    };
    workspace_.add(regular(12, "Notes", launched_));  // so the sync in between keeps it
    for (const auto& step : steps) {
        advance(15);
        const AppActivityState before = tracker.state();
        events_.post(step.name, step.application);
        time_.runReady();
        EXPECT_NE(tracker.state(), before) << static_cast<int>(step.name);
        EXPECT_EQ(stored(), tracker.state()) << static_cast<int>(step.name);
        EXPECT_EQ(tracker.state().lastHeartbeat, now()) << static_cast<int>(step.name);
    }
    // Notes was in front for 15 seconds, Mail for 15 before the sleep and 15 after the wake; the sleep itself
    // counts for nobody.
    EXPECT_EQ(tracker.state().record(12)->foregroundSeconds, 15);
    ASSERT_EQ(tracker.state().foregroundByDay.size(), 1u);
    EXPECT_EQ(tracker.state().foregroundByDay.begin()->second,
              (std::map<std::string, double>{{"com.example.Mail", 30}, {"com.example.Notes", 15}}));
    EXPECT_FALSE(tracker.state().record(11));
    EXPECT_FALSE(tracker.state().frontmostPid);
    tracker.stop();
}

TEST_F(AppTrackerTest, ActivatingAnUnseenAppLaunchesItFirst) {
    AppTracker tracker(store_);
    tracker.start(now());
    advance(5);
    events_.post(WorkspaceNotification::didActivateApplication, regular(21, "Maps", launched_));
    time_.runReady();
    const auto record = tracker.state().record(21);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->activationCount, 1);
    EXPECT_EQ(record->observedSince, now());
    EXPECT_EQ(record->lastActivatedAt, now());
    EXPECT_EQ(record->lastUsedAt, now());
    EXPECT_EQ(record->launchedAt, launched_);
    EXPECT_EQ(tracker.state().frontmostPid, 21);
    tracker.stop();
}

TEST_F(AppTrackerTest, AnAccessoryActivationMovesTheFrontmostFieldsWithoutARecord) {
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store_);
    tracker.start(now());
    events_.post(WorkspaceNotification::didActivateApplication, accessory(31, "Helper"));
    time_.runReady();
    EXPECT_EQ(tracker.state().frontmostPid, 31);
    EXPECT_FALSE(tracker.state().record(31));

    advance(40);
    events_.post(WorkspaceNotification::didActivateApplication, regular(11, "Mail", launched_));
    time_.runReady();
    EXPECT_TRUE(tracker.state().foregroundByDay.empty());
    EXPECT_EQ(tracker.state().record(11)->foregroundSeconds, 0);
    EXPECT_EQ(tracker.state().record(11)->activationCount, 1);
    tracker.stop();
}

TEST_F(AppTrackerTest, AnyTerminationCountsButOnlyRemovesARecordWithItsPid) {
    workspace_.add(regular(11, "Mail", launched_));
    workspace_.add(regular(12, "Notes", launched_));
    AppTracker tracker(store_);
    tracker.start(now());

    events_.post(WorkspaceNotification::didTerminateApplication, accessory(99, "Helper"));
    time_.runReady();
    EXPECT_EQ(tracker.state().instances.size(), 2u);

    // An accessory app that happens to carry a known pid still ends that record.
    RunningApplication gone = accessory(12, "Helper");
    gone.terminated = true;
    events_.post(WorkspaceNotification::didTerminateApplication, gone);
    time_.runReady();
    ASSERT_EQ(tracker.state().instances.size(), 1u);
    EXPECT_EQ(tracker.state().instances[0].pid, 11);
    tracker.stop();
}

TEST_F(AppTrackerTest, NotificationsWithoutAnApplicationOrWithARejectedOneAreIgnored) {
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store_);
    tracker.start(now());
    const AppActivityState state = tracker.state();
    const std::string file = test::TemporaryFolder::read(store_);
    RunningApplication noBundle = regular(40, "Odd");
    noBundle.bundleIdentifier.reset();
    advance(5);
    events_.post(WorkspaceNotification::didLaunchApplication);
    events_.post(WorkspaceNotification::didActivateApplication);
    events_.post(WorkspaceNotification::didTerminateApplication);
    events_.post(WorkspaceNotification::didLaunchApplication, accessory(41, "Helper"));
    events_.post(WorkspaceNotification::didLaunchApplication, noBundle);
    time_.runReady();
    EXPECT_EQ(tracker.state(), state);
    EXPECT_EQ(test::TemporaryFolder::read(store_), file);
    tracker.stop();
}

TEST_F(AppTrackerTest, AnActivationWhileAsleepLeavesTheAppOutOfFrontUntilTheWake) {
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store_);
    tracker.start(now());
    events_.post(WorkspaceNotification::willSleep);
    time_.runReady();
    advance(10);
    events_.post(WorkspaceNotification::didActivateApplication, regular(11, "Mail", launched_));
    time_.runReady();
    EXPECT_EQ(tracker.state().frontmostPid, 11);
    EXPECT_FALSE(tracker.state().isFrontmost(11));
    EXPECT_FALSE(tracker.state().frontmostSince);
    EXPECT_EQ(tracker.state().idleSeconds(11, now() + 5), 5.0);

    advance(100);
    events_.post(WorkspaceNotification::didWake);
    time_.runReady();
    EXPECT_TRUE(tracker.state().isFrontmost(11));
    EXPECT_EQ(tracker.state().idleSeconds(11, now() + 5), 0.0);
    EXPECT_EQ(tracker.state().frontmostSince, now());
    tracker.stop();
}

TEST_F(AppTrackerTest, ASleepReportedLateIsAppliedAtTheMomentTheSourceGives) {
    workspace_.add(regular(11, "Mail", launched_));
    workspace_.setFrontmost(11);
    AppTracker tracker(store_);
    const Date start = now();
    tracker.start(start);
    advance(3);
    events_.post(WorkspaceNotification::willSleep, std::nullopt, start + 1);
    events_.post(WorkspaceNotification::didWake);
    time_.runReady();
    // Only the second before the sleep was spent in front.
    EXPECT_EQ(tracker.state().record(11)->foregroundSeconds, 1);
    EXPECT_EQ(tracker.state().frontmostSince, now());
    tracker.stop();
}

// ---- The sync timer --------------------------------------------------------------------------------

TEST_F(AppTrackerTest, TheSyncTimerRunsEverySixtySecondsAndSaves) {
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store_);
    const Date start = now();
    tracker.start(start);

    // Apps that come and go without a notification are caught by the next sync.
    workspace_.add(regular(12, "Notes", launched_));
    workspace_.remove(11);
    advance(59);
    EXPECT_EQ(tracker.state().lastHeartbeat, start);
    EXPECT_TRUE(tracker.state().record(11));

    // The timer fires inside one of the clocks' 10 ms steps.
    advance(1.5);
    ASSERT_TRUE(tracker.state().lastHeartbeat);
    EXPECT_NEAR(*tracker.state().lastHeartbeat - start, 60, 0.05);
    EXPECT_FALSE(tracker.state().record(11));
    ASSERT_TRUE(tracker.state().record(12));
    EXPECT_EQ(tracker.state().record(12)->observedSince, tracker.state().lastHeartbeat);
    EXPECT_EQ(stored(), tracker.state());

    advance(120);
    EXPECT_NEAR(*tracker.state().lastHeartbeat - start, 180, 0.05);
    tracker.stop();
}

TEST_F(AppTrackerTest, ADroppedTrackerIsForgottenByItsRegistrationsAndTimer) {
    workspace_.add(regular(11, "Mail", launched_));
    {
        AppTracker tracker(store_);
        tracker.start(now());
    }
    const std::string file = test::TemporaryFolder::read(store_);
    EXPECT_EQ(events_.observerCount(), 5u);  // left in place, holding nothing
    events_.post(WorkspaceNotification::didLaunchApplication, regular(12, "Notes", launched_));
    events_.post(WorkspaceNotification::willSleep);
    advance(2 * AppTracker::heartbeatInterval);
    EXPECT_EQ(test::TemporaryFolder::read(store_), file);
}

// ---- Saving ----------------------------------------------------------------------------------------

TEST_F(AppTrackerTest, AStoreFolderThatCannotBeCreatedLogsEveryFailedSave) {
    folder_.write("blocker", "a file where a folder should be");
    const fs::path store = folder_ / "blocker/Vornell/activity.json";
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store);
    tracker.start(now());
    events_.post(WorkspaceNotification::didLaunchApplication, regular(12, "Notes", launched_));
    time_.runReady();
    tracker.apply(TrackerEvent::heartbeat(now() + 1));

    const auto errors = trackerLines(LogLevel::error);
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& line : errors) EXPECT_EQ(line.rfind("save failed: ", 0), 0u) << line;
    EXPECT_GT(errors[0].size(), std::string("save failed: ").size());
    // The state goes on regardless.
    EXPECT_TRUE(tracker.state().record(12));
    EXPECT_EQ(tracker.state().lastHeartbeat, now() + 1);
    EXPECT_EQ(trackerLines(LogLevel::default_).size(), 1u);  // the start line is still written
    tracker.stop();
    EXPECT_EQ(trackerLines(LogLevel::error).size(), 4u);
}

// Only the latest save tells: one that works after failed ones leaves no problem for the way out.
TEST_F(AppTrackerTest, ASaveThatWorksAfterFailedOnesLeavesNoSaveProblem) {
    const fs::path blocker = folder_.write("blocker", "a file where a folder should be");
    const fs::path store = blocker / "Vornell/activity.json";
    workspace_.add(regular(11, "Mail", launched_));
    AppTracker tracker(store);
    EXPECT_FALSE(tracker.saveProblem());
    tracker.start(now());
    tracker.apply(TrackerEvent::heartbeat(now() + 1));
    ASSERT_TRUE(tracker.saveProblem());
    EXPECT_FALSE(tracker.saveProblem()->empty());

    fs::remove(blocker);  // the folder can be made now
    tracker.apply(TrackerEvent::heartbeat(now() + 2));
    EXPECT_FALSE(tracker.saveProblem()) << tracker.saveProblem().value_or("");
    const std::optional<AppActivityState> saved = AppTracker::load(store);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lastHeartbeat, now() + 2);
    tracker.stop();
    EXPECT_FALSE(tracker.saveProblem()) << tracker.saveProblem().value_or("");
}

TEST_F(AppTrackerTest, ApplyLetsTheShellFeedEventsAndSavesEachOne) {
    AppTracker tracker(store_);
    tracker.apply(TrackerEvent::launched({AppRef{5, "com.example.A", "A", "/A.app"}, std::nullopt}, now()));
    EXPECT_EQ(stored(), tracker.state());
    tracker.apply(TrackerEvent::activated(5, now() + 1));
    EXPECT_EQ(stored().record(5)->activationCount, 1);
}

TEST_F(AppTrackerTest, TheStoreFileIsCompactSortedJSON) {
    workspace_.add(regular(11, "Mail", Date(1799996400.5)));
    AppTracker tracker(store_);
    tracker.start(Date(1800000000));
    EXPECT_EQ(test::TemporaryFolder::read(store_),
              R"({"asleep":false,"foregroundByDay":{},"instances":[{"activationCount":0,"bundleID":"com.example.Mail",)"
              R"("bundlePath":"/Applications/Mail.app","foregroundSeconds":0,"launchedAt":1799996400.5,"name":"Mail",)"
              R"("observedSince":1800000000,"pid":11}],"lastHeartbeat":1800000000,"version":1})");
    tracker.stop();
}

// ---- A store that cannot be read -------------------------------------------------------------------

// A store of another version (as a newer build writes) or a damaged one.
std::map<std::string, std::string> unreadableStores() {
    AppActivityState good;
    good.instances.push_back({"com.example.Mail", "Mail", 11, "/Applications/Mail.app", std::nullopt, Date(5),
                              std::nullopt, std::nullopt, 3, 12.5});
    good.foregroundByDay["2027-01-15"]["com.example.Mail"] = 12.5;
    std::string versionTwo = good.encoded();
    versionTwo.replace(versionTwo.find(R"("version":1)"), 11, R"("version":2)");
    return {
        {"version 2", versionTwo},
        {"truncated JSON", good.encoded().substr(0, 60)},
        {"wrong types", R"({"asleep":"no","foregroundByDay":[],"instances":{},"version":"1"})"},
        {"binary garbage", std::string("\x00\x9f\xff\xfe{\x01\x02\n\x80", 9)},
    };
}

// A store this build cannot read is history nobody can see now, not no history: the first save keeps its
// bytes aside (replacing an older copy), says so once, and later saves leave the copy alone. So is a store
// that is there but cannot be read at all: one larger than anything read whole, or a link to a file that
// gives a read error (the link is what moves).
TEST_F(AppTrackerTest, AnUnreadableStoreIsKeptAsideByTheFirstSave) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& store)> plant;
        std::optional<std::string> content = std::nullopt;  // what the copy holds, when it can be read
    };
    std::vector<Case> cases;
    for (const auto& [name, content] : unreadableStores()) {
        cases.push_back({name, [content](const fs::path& store) { std::ofstream(store) << content; }, content});
    }
    // A hole makes it large without writing it.
    cases.push_back({"larger than the read limit", [](const fs::path& store) {
                         std::ofstream(store) << R"({"asleep":false,"foregroundByDay":{},"instances":[)";
                         fs::resize_file(store, Text::maximumFileBytes + 1);
                     }});
    // Reading this process's memory at address 0 fails with an I/O error.
    cases.push_back({"a link to a file that gives a read error",
                     [](const fs::path& store) { fs::create_symlink("/proc/self/mem", store); }});

    workspace_.add(regular(11, "Mail", launched_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const fs::path aside = folder.write("data/store.json.damaged", "an older unreadable store");
        const fs::path store = folder / "data/store.json";
        c.plant(store);
        const std::string planted = test::identity(store);
        AppTracker tracker(store);
        EXPECT_EQ(test::TemporaryFolder::read(aside), "an older unreadable store") << "moved before the first save";

        tracker.start(now());
        EXPECT_EQ(test::identity(aside), planted);
        if (c.content) {
            EXPECT_EQ(test::TemporaryFolder::read(aside), *c.content);
        }
        EXPECT_EQ(AppTracker::load(store), tracker.state());
        EXPECT_FALSE(tracker.saveProblem());
        events_.post(WorkspaceNotification::didLaunchApplication, regular(12, "Notes", launched_));
        time_.runReady();
        tracker.stop();
        EXPECT_EQ(test::identity(aside), planted);
        ASSERT_TRUE(tracker.state().record(12));
        EXPECT_EQ(AppTracker::load(store), tracker.state());

        std::vector<std::string> notices;
        for (const auto& line : trackerLines(LogLevel::default_)) {
            if (line.find(aside.string()) != std::string::npos) notices.push_back(line);
        }
        const std::string notice =
            "activity store " + store.string() + " could not be read; kept it as " + aside.string();
        EXPECT_EQ(notices, std::vector<std::string>{notice});
    }
    EXPECT_TRUE(trackerLines(LogLevel::error).empty());
}

TEST_F(AppTrackerTest, ALaterUnreadableStoreReplacesTheCopyAndNothingElseIsKeptAside) {
    test::TemporaryFolder folder;
    const fs::path store = folder / "activity.json";
    const fs::path aside = folder / "activity.json.damaged";
    const auto run = [this, &store] {
        AppTracker tracker(store);
        tracker.start(now());
        tracker.stop();
        EXPECT_EQ(AppTracker::load(store), tracker.state());
    };
    const auto stores = unreadableStores();
    folder.write("activity.json", stores.at("version 2"));
    run();
    EXPECT_EQ(test::TemporaryFolder::read(aside), stores.at("version 2"));
    folder.write("activity.json", stores.at("truncated JSON"));
    run();
    EXPECT_EQ(test::TemporaryFolder::read(aside), stores.at("truncated JSON")) << "the latest one is kept";
    run();  // over the readable store the last run saved
    EXPECT_EQ(test::TemporaryFolder::read(aside), stores.at("truncated JSON"));

    // Nothing there, or nothing in it, is nothing to keep; neither is a store that reads, nor an unreadable
    // one deleted after it was read.
    AppActivityState good;
    good.lastHeartbeat = now() - 30;
    struct Case {
        std::string name;
        std::optional<std::string> content;
        bool deletedBeforeTheFirstSave = false;
    };
    const std::vector<Case> nothingToKeep = {{"missing", std::nullopt},
                                             {"empty", ""},
                                             {"blank", " \n\t\r\n"},
                                             {"readable", good.encoded()},
                                             {"unreadable, then deleted", stores.at("version 2"), true}};
    for (const Case& c : nothingToKeep) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder other;
        const fs::path path = other / "activity.json";
        if (c.content) other.write("activity.json", *c.content);
        AppTracker tracker(path);
        if (c.deletedBeforeTheFirstSave) fs::remove(path);
        tracker.start(now());
        EXPECT_FALSE(tracker.saveProblem()) << tracker.saveProblem().value_or("");
        tracker.stop();
        EXPECT_FALSE(tracker.saveProblem()) << tracker.saveProblem().value_or("");
        EXPECT_EQ(AppTracker::load(path), tracker.state());
        EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1) << "only the store";
    }
    const auto notices = trackerLines(LogLevel::default_);
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                            [](const std::string& line) { return line.find("kept it as") != std::string::npos; }),
              2)
        << "one for each store kept aside";
}

// When the store cannot be kept aside, saving over it would destroy it for good: no save goes there until
// keeping it aside succeeds, and the problem is said once.
TEST_F(AppTrackerTest, AnUnreadableStoreThatCannotBeKeptAsideIsNotSavedOver) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& store)> block;
        std::function<void(const fs::path& store)> unblock;
    };
    const auto asideOf = [](fs::path store) { return store += ".damaged"; };
    std::vector<Case> cases = {
        {"a folder at the copy's name",
         [&](const fs::path& store) { fs::create_directories(asideOf(store) / "inside"); },
         [&](const fs::path& store) { fs::remove_all(asideOf(store)); }},
    };
    // Nothing but a file, or a link to one, is replaced by the copy.
    test::TemporaryFolder targets;
    for (const test::SpecialFile& special : test::specialFiles(targets.path())) {
        cases.push_back({special.name + " at the copy's name",
                         [&, make = special.make](const fs::path& store) { make(asideOf(store)); },
                         [&](const fs::path& store) { fs::remove(asideOf(store)); }});
    }
    // Permissions do not hold root back.
    if (geteuid() != 0) {
        cases.push_back({"a read-only store folder",
                         [](const fs::path& store) {
                             fs::permissions(store.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
                         },
                         [](const fs::path& store) { fs::permissions(store.parent_path(), fs::perms::owner_all); }});
    }
    const std::string content = unreadableStores().at("version 2");
    workspace_.add(regular(11, "Mail", launched_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const fs::path store = folder.write("data/activity.json", content);
        const fs::path aside = asideOf(store);
        c.block(store);
        const std::string blocking = test::identity(aside);
        const size_t errorsBefore = trackerLines(LogLevel::error).size();

        AppTracker tracker(store);
        tracker.start(now());
        events_.post(WorkspaceNotification::didLaunchApplication, regular(12, "Notes", launched_));
        time_.runReady();
        tracker.apply(TrackerEvent::heartbeat(now() + 1));
        EXPECT_EQ(test::TemporaryFolder::read(store), content) << "saved over a store it could not keep";
        EXPECT_EQ(test::identity(aside), blocking);
        ASSERT_TRUE(tracker.saveProblem());
        EXPECT_NE(tracker.saveProblem()->find(aside.string()), std::string::npos) << *tracker.saveProblem();
        const auto errors = trackerLines(LogLevel::error);
        ASSERT_EQ(errors.size(), errorsBefore + 1) << "three failed saves, one line";
        EXPECT_EQ(errors.back().rfind("save skipped: " + store.string() + " could not be read", 0), 0u)
            << errors.back();

        // The next save tries again, and once the copy can be made, the store is saved.
        c.unblock(store);
        tracker.apply(TrackerEvent::heartbeat(now() + 2));
        EXPECT_EQ(test::TemporaryFolder::read(aside), content);
        EXPECT_EQ(AppTracker::load(store), tracker.state());
        EXPECT_TRUE(tracker.state().record(12));
        EXPECT_FALSE(tracker.saveProblem());
        tracker.stop();
        EXPECT_EQ(trackerLines(LogLevel::error).size(), errorsBefore + 1);
    }
}

// A folder, a device, a FIFO or a socket at the store's path, or a link to one, is not a store: it is never
// moved aside (that could take a system's device away), and nothing is saved in its place. The reason is said
// once, and the save of the way out fails, as the agent's exit tells.
TEST_F(AppTrackerTest, SomethingOtherThanAFileAtTheStorePathIsNeitherKeptAsideNorSavedOver) {
    test::TemporaryFolder targets;
    const std::vector<test::SpecialFile> specials = test::specialFiles(targets.path());
    std::map<std::string, std::string> targetsBefore;
    for (const auto& entry : fs::directory_iterator(targets.path())) {
        targetsBefore[entry.path().filename()] = test::identity(entry.path());
    }
    workspace_.add(regular(11, "Mail", launched_));
    for (const test::SpecialFile& special : specials) {
        SCOPED_TRACE(special.name);
        test::TemporaryFolder folder;
        const fs::path store = folder / "data/activity.json";
        fs::create_directories(store.parent_path());
        special.make(store);
        const std::string planted = test::identity(store);
        const size_t errorsBefore = trackerLines(LogLevel::error).size();

        AppTracker tracker(store);
        EXPECT_EQ(tracker.state(), AppActivityState());
        tracker.start(now());
        events_.post(WorkspaceNotification::didLaunchApplication, regular(12, "Notes", launched_));
        time_.runReady();
        tracker.stop();

        EXPECT_EQ(test::identity(store), planted);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store.parent_path())) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"activity.json"}) << "no copy, no temporary file";
        EXPECT_TRUE(tracker.state().record(12)) << "the state goes on in memory";
        const std::string problem =
            store.string() + " is " + special.name + ", not a regular file: it is neither kept aside nor saved over";
        EXPECT_EQ(tracker.saveProblem(), problem);
        const auto errors = trackerLines(LogLevel::error);
        ASSERT_EQ(errors.size(), errorsBefore + 1) << "four skipped saves, one line";
        EXPECT_EQ(errors.back(), "save skipped: " + problem);
    }
    for (const auto& [name, before] : targetsBefore) EXPECT_EQ(test::identity(targets / name), before) << name;
}

// ---- Workspace queries -----------------------------------------------------------------------------

TEST_F(AppTrackerTest, RunningKeepsOnlyRegularLiveAppsWithABundle) {
    RunningApplication unnamed = regular(3, "Notes", launched_);
    unnamed.localizedName.reset();
    unnamed.bundleURL = fs::path("/Applications/./Notes.app/");
    RunningApplication terminated = regular(4, "Gone");
    terminated.terminated = true;
    RunningApplication noURL = regular(5, "NoURL");
    noURL.bundleURL.reset();
    RunningApplication noBundle = regular(6, "NoBundle");
    noBundle.bundleIdentifier.reset();
    RunningApplication prohibited = regular(7, "Daemon");
    prohibited.activationPolicy = ActivationPolicy::prohibited;
    for (const auto& app : {regular(2, "Mail"), unnamed, terminated, noURL, noBundle, prohibited, accessory(8, "Bar"),
                            regular(9, "Music", launched_)}) {
        workspace_.add(app);
    }

    const auto list = AppTracker::runningNow();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (TrackerEvent::Running{AppRef{2, "com.example.Mail", "Mail", "/Applications/Mail.app"},
                                               std::nullopt}));
    EXPECT_EQ(list[1], (TrackerEvent::Running{AppRef{3, "com.example.Notes", "Notes", "/Applications/Notes.app"},
                                               launched_}));
    EXPECT_EQ(list[2].app.pid, 9);
    EXPECT_EQ(list[2].launchedAt, launched_);
    EXPECT_FALSE(AppTracker::running(terminated));
    EXPECT_FALSE(AppTracker::running(accessory(8, "Bar")));
}

TEST_F(AppTrackerTest, FrontmostPidComesFromTheWorkspace) {
    EXPECT_FALSE(AppTracker::frontmostPid());
    workspace_.setFrontmost(42);
    EXPECT_EQ(AppTracker::frontmostPid(), 42);
}

TEST(AppTrackerStore, TheDefaultStoreLiesInTheDataHomeAndIsWorkedOutOnce) {
    struct Case {
        std::map<std::string, std::string> environment;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {{{"XDG_DATA_HOME", "/data/home"}, {"HOME", "/home/ada"}}, "/data/home/Vornell/activity.json"},
        {{{"HOME", "/home/ada"}}, "/home/ada/.local/share/Vornell/activity.json"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ada"}}, "/home/ada/.local/share/Vornell/activity.json"},
        {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/ada"}}, "/home/ada/.local/share/Vornell/activity.json"},
    };
    for (const auto& c : cases) {
        const auto url = AppTracker::defaultStoreURL([&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(url, c.expected);
    }
    // Without any usable variable the user database still gives an absolute home.
    const auto fallback = AppTracker::defaultStoreURL([](const char*) -> const char* { return nullptr; });
    EXPECT_EQ(fallback.filename(), "activity.json");
    EXPECT_EQ(fallback.parent_path().filename(), "Vornell");

    const fs::path first = AppTracker::defaultStoreURL();
    EXPECT_EQ(first.filename(), "activity.json");
    EXPECT_EQ(first.parent_path().filename(), "Vornell");
    std::optional<std::string> previous;
    if (const char* value = std::getenv("XDG_DATA_HOME")) previous = value;
    setenv("XDG_DATA_HOME", "/somewhere/else", 1);
    EXPECT_EQ(AppTracker::defaultStoreURL(), first);
    if (previous) setenv("XDG_DATA_HOME", previous->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vornell
