/*
 * Tests LinuxWorkspaceEvents, which polls the Workspace's running applications every pollInterval
 * while observers are registered. It diffs each list against the previous picture to report
 * launches and terminations. It also watches the gap between a boottime clock and a monotonic
 * clock, reporting a sleep and a wake when that gap grows. The fixture drives everything through
 * VirtualTime. Its clock lambda builds boottime as monotonic plus boottime_, so suspendFor can add
 * suspended time without moving monotonic time. Every observer appends its label and event to
 * delivered_. The tests pin down the event order, the pid-reuse rules and when polling runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/WorkspaceEvents.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// One delivered call: the label of the observer that ran and a copy of its event.
struct Delivered {
    std::string observer;
    WorkspaceEvent event;
};

class LinuxWorkspaceEventsTest : public ::testing::Test {
protected:
    // Launch dates count back from the test's start, so the same call always gives the same app.
    RunningApplication app(int32_t pid, const std::string& name, double launchedBeforeStart = 100) {
        // Bundle id, name and path all derive from name, so app(10, "Editor") built twice compares
        // equal to what the observer received.
        return test::FakeWorkspace::regularApp(pid, "org.example." + name, name, "/opt/" + name,
                                               start_ - launchedBeforeStart);
    }
    // Registers one observer per notification, named after it.
    void observeAll() {
        const std::vector<std::pair<WorkspaceNotification, std::string>> names = {
            {WorkspaceNotification::didLaunchApplication, "launch"},
            {WorkspaceNotification::didActivateApplication, "activate"},
            {WorkspaceNotification::didTerminateApplication, "terminate"},
            {WorkspaceNotification::willSleep, "sleep"},
            {WorkspaceNotification::didWake, "wake"},
        };
        for (const auto& [name, label] : names) {
            // The label is copied into the lambda so each handler keeps its own string after the
            // loop moves on.
            registrations_.push_back(events_.addObserver(
                name, [this, label = label](const WorkspaceEvent& event) { delivered_.push_back({label, event}); }));
        }
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> result;
        for (const auto& d : delivered_) result.push_back(d.observer);
        return result;
    }
    void suspendFor(double secondsAsleep) {
        // Only boottime_ moves, so the gap between the two clocks grows by the argument.
        // suspendFor(1.0) takes it from 5000 s to 5001 s.
        boottime_ += std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secondsAsleep));
    }

    test::FakeWorkspace workspace_;
    Platform::Override<Workspace> workspaceOverride_{workspace_};
    // After the substitutes, so that it goes first: background work ends before they do.
    test::VirtualTime time_;
    const Date start_ = time_.wall().now();
    // The clock pair: monotonic follows virtual time; boottime also counts the suspended time.
    nanoseconds boottime_ = seconds(5000);
    // events_ comes after workspaceOverride_, time_, start_ and boottime_, so everything the
    // lambda and the polls touch already exists when it is built.
    LinuxWorkspaceEvents events_{[this] {
        const nanoseconds monotonic = Clock::monotonic();
        return LinuxWorkspaceEvents::BootClocks{boottime_ + monotonic, monotonic};
    }};
    std::vector<WorkspaceEvents::Registration> registrations_;
    std::vector<Delivered> delivered_;
};

TEST_F(LinuxWorkspaceEventsTest, ReportsLaunchesAndQuitsAfterTheStartingPicture) {
    workspace_.add(app(10, "Editor"));
    workspace_.add(app(11, "Browser"));
    observeAll();
    // Polls fall at whole multiples of the interval; every check below stays well clear of them.
    time_.advance(1.5 * LinuxWorkspaceEvents::pollInterval);
    EXPECT_TRUE(delivered_.empty());  // what ran at the start is no news

    const RunningApplication player = app(12, "Player", 1);
    const RunningApplication viewer = app(13, "Viewer", 1);
    workspace_.add(player);
    workspace_.add(viewer);
    workspace_.remove(10);
    // Time is now at 1.75 intervals, before the poll at 2.0, so the changes are not seen yet.
    time_.advance(LinuxWorkspaceEvents::pollInterval * 0.25);
    EXPECT_TRUE(delivered_.empty());
    // Time reaches 2.25 intervals, passing the poll at 2.0.
    time_.advance(LinuxWorkspaceEvents::pollInterval * 0.5);

    // At one poll, the termination comes before the launches, and the launches arrive in the order
    // 12 then 13.
    ASSERT_EQ(labels(), (std::vector<std::string>{"terminate", "launch", "launch"}));
    RunningApplication gone = app(10, "Editor");
    // The terminated app is reported as it was listed, with only the terminated flag set.
    gone.terminated = true;
    EXPECT_EQ(delivered_[0].event.application, gone);
    EXPECT_EQ(delivered_[1].event.application, player);
    EXPECT_EQ(delivered_[2].event.application, viewer);
    for (const auto& d : delivered_) EXPECT_FALSE(d.event.at);

    delivered_.clear();
    // Twenty more seconds with an unchanged list bring no repeats.
    time_.advance(20);
    EXPECT_TRUE(delivered_.empty());
}

TEST_F(LinuxWorkspaceEventsTest, AReusedPidIsAQuitFollowedByALaunch) {
    RunningApplication relaunched = app(10, "Editor", 2);
    RunningApplication otherBundle = app(10, "Editor");
    otherBundle.bundleIdentifier = "org.example.Other";
    RunningApplication renamed = app(10, "Editor");
    renamed.localizedName = "Editor 2";
    // The same pid counts as a new app when its launch date or bundle id changes. A changed
    // display name alone does not.
    for (const auto& [name, replacement, expected] :
         {std::tuple{"relaunched", relaunched, true}, std::tuple{"other bundle", otherBundle, true},
          std::tuple{"renamed", renamed, false}}) {
        workspace_.clear();
        delivered_.clear();
        // Dropping every observer lets observeAll below take a fresh picture containing pid 10 as
        // Editor.
        for (auto r : registrations_) events_.removeObserver(r);
        registrations_.clear();
        workspace_.add(app(10, "Editor"));
        observeAll();
        // The swap happens before the first poll, so that poll compares the replacement against
        // the picture taken at registration.
        workspace_.clear();
        workspace_.add(replacement);
        time_.advance(1.5 * LinuxWorkspaceEvents::pollInterval);
        if (expected) {
            ASSERT_EQ(labels(), (std::vector<std::string>{"terminate", "launch"})) << name;
            EXPECT_EQ(delivered_[1].event.application, replacement) << name;
        } else {
            EXPECT_TRUE(delivered_.empty()) << name;
        }
    }
}

TEST_F(LinuxWorkspaceEventsTest, AJumpOfTheSuspendedTimeIsASleepAndAWake) {
    struct Case {
        double suspended;
        bool reported;
    };
    observeAll();
    // Each round covers exactly one poll, half an interval after the suspension.
    time_.advance(LinuxWorkspaceEvents::pollInterval * 0.5);
    // Half a second of suspension goes unreported, while one second is reported. The final 0.0
    // shows that the earlier 600 s jump is not reported twice.
    for (const Case c : {Case{0.0, false}, Case{0.5, false}, Case{1.0, true}, Case{600.0, true}, Case{0.0, false}}) {
        delivered_.clear();
        suspendFor(c.suspended);
        // The poll this round crosses falls half an interval from now.
        const Date pollAt = time_.wall().now() + LinuxWorkspaceEvents::pollInterval * 0.5;
        time_.advance(LinuxWorkspaceEvents::pollInterval);
        if (!c.reported) {
            EXPECT_TRUE(delivered_.empty()) << c.suspended;
            continue;
        }
        ASSERT_EQ(labels(), (std::vector<std::string>{"sleep", "wake"})) << c.suspended;
        ASSERT_TRUE(delivered_[0].event.at);
        // Seen at the poll, the sleep began as long before it as the machine was suspended.
        EXPECT_NEAR(*delivered_[0].event.at - pollAt, -c.suspended, 0.05) << c.suspended;
        // Sleep and wake events carry no application, and only the sleep carries a time.
        EXPECT_FALSE(delivered_[0].event.application);
        EXPECT_FALSE(delivered_[1].event.at);
    }
}

TEST_F(LinuxWorkspaceEventsTest, ASleepIsReportedBeforeTheAppChangesSeenAtTheSamePoll) {
    workspace_.add(app(10, "Editor"));
    observeAll();
    suspendFor(3600);
    workspace_.remove(10);
    time_.advance(1.5 * LinuxWorkspaceEvents::pollInterval);
    // The sleep and wake from the clock gap come before the termination found by the same poll.
    EXPECT_EQ(labels(), (std::vector<std::string>{"sleep", "wake", "terminate"}));
}

TEST_F(LinuxWorkspaceEventsTest, WatchesOnlyWhileSomebodyListens) {
    workspace_.add(app(10, "Editor"));
    time_.advance(10);
    // With no observers registered, ten seconds pass without a single look at the running
    // applications.
    EXPECT_EQ(workspace_.runningApplicationsCalls(), 0);

    observeAll();
    time_.advance(10 * LinuxWorkspaceEvents::pollInterval);
    const int callsWhileWatching = workspace_.runningApplicationsCalls();
    // Ten intervals of watching give at least ten polls.
    EXPECT_GE(callsWhileWatching, 10);

    for (auto r : registrations_) events_.removeObserver(r);
    events_.removeObserver(12345);  // unknown: ignored
    registrations_.clear();
    workspace_.add(app(11, "Browser"));
    suspendFor(100);
    time_.advance(10 * LinuxWorkspaceEvents::pollInterval);
    // The call count is unchanged, so polling stopped once the last observer was removed, and the
    // new app and the 100 s jump went unseen.
    EXPECT_EQ(workspace_.runningApplicationsCalls(), callsWhileWatching);
    EXPECT_TRUE(delivered_.empty());

    // Listening again starts from a new picture: the app and the sleep of the quiet time are not news.
    observeAll();
    time_.advance(3 * LinuxWorkspaceEvents::pollInterval);
    EXPECT_TRUE(delivered_.empty());
}

TEST_F(LinuxWorkspaceEventsTest, DeliversToTheObserversOfOneNotificationInRegistrationOrder) {
    std::vector<std::string> calls;
    WorkspaceEvents::Registration second = 0;
    events_.addObserver(WorkspaceNotification::didLaunchApplication, [&](const WorkspaceEvent&) {
        calls.push_back("first");
        events_.removeObserver(second);  // removed before its turn: not called
    });
    second = events_.addObserver(WorkspaceNotification::didLaunchApplication,
                                 [&](const WorkspaceEvent&) { calls.push_back("second"); });
    events_.addObserver(WorkspaceNotification::didLaunchApplication,
                        [&](const WorkspaceEvent&) { calls.push_back("third"); });
    events_.addObserver(WorkspaceNotification::didTerminateApplication,
                        [&](const WorkspaceEvent&) { calls.push_back("terminate"); });
    workspace_.add(app(10, "Editor"));
    time_.advance(1.5 * LinuxWorkspaceEvents::pollInterval);
    // "third" still runs after "second" is removed in the middle of the delivery.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
}

TEST_F(LinuxWorkspaceEventsTest, AHandlerMayEndTheWatchingInTheMiddleOfAPoll) {
    std::vector<WorkspaceEvents::Registration> all;
    int launches = 0;
    all.push_back(events_.addObserver(WorkspaceNotification::didLaunchApplication, [&](const WorkspaceEvent&) {
        ++launches;
        for (auto r : all) events_.removeObserver(r);
    }));
    workspace_.add(app(10, "Editor"));
    workspace_.add(app(11, "Browser"));
    // Both apps appear at the same poll. The first launch removes the only observer, so the second
    // launch is dropped and no later poll delivers anything.
    time_.advance(3 * LinuxWorkspaceEvents::pollInterval);
    EXPECT_EQ(launches, 1);
}

TEST(LinuxWorkspaceEventsLive, TheRealClockPairNeverShowsNegativeSuspendedTime) {
    // Reads the real kernel clocks. Boottime also counts suspended time, so it can never be behind
    // monotonic.
    const auto clocks = LinuxWorkspaceEvents::readKernelClocks();
    EXPECT_GT(clocks.monotonic.count(), 0);
    EXPECT_GE(clocks.boottime, clocks.monotonic);
}

}  // namespace
}  // namespace vornell
