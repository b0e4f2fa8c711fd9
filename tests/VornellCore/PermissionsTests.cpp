/*
 * Exercises the permission model: mapping raw platform statuses onto PermissionState, the
 * four-field PermissionSnapshot with its required and granted queries and its strict JSON, and the
 * onboarding rules that decide whether the flow shows at launch and where it starts. It also
 * covers the onboarding record file and NotificationStatus::current, which asks a
 * NotificationCenter and waits up to a time-out for the completion. Each platform dependency is
 * replaced through Platform::Override guards for the test's lifetime, and scripted centers control
 * when, where and whether the completion runs. Bus tests start a private session bus and skip when
 * the daemon is missing, and the last test installs no overrides at all.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NotificationCenter.hpp"
#include "VornellCore/Permissions.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using State = PermissionState;
using Kind = PermissionKind;

// ---- Mappings and the snapshot ------------------------------------------------------------------------

TEST(PermissionSnapshotTest, MapsRawStatusesOntoStates) {
    // Matching is exact and case-sensitive: "Authorized" and the empty text fall through to
    // notRequested like any unlisted status, not to granted.
    const std::vector<std::pair<std::string, State>> notification = {
        {"authorized", State::granted}, {"provisional", State::granted}, {"ephemeral", State::granted},
        {"denied", State::denied},      {"unavailable", State::unavailable}, {"notDetermined", State::notRequested},
        {"unknown", State::notRequested}, {"Authorized", State::notRequested}, {"", State::notRequested}};
    for (const auto& [text, state] : notification) EXPECT_EQ(PermissionSnapshot::notificationState(text), state) << text;

    // Service statuses fall back to off, not notRequested, for any text not matched exactly,
    // including "Enabled" with a capital.
    const std::vector<std::pair<std::string, State>> service = {
        {"enabled", State::granted},    {"requiresApproval", State::needsApproval}, {"unavailable", State::unavailable},
        {"notRegistered", State::off},  {"notFound", State::off}, {"unknown", State::off}, {"Enabled", State::off}};
    for (const auto& [text, state] : service) EXPECT_EQ(PermissionSnapshot::serviceState(text), state) << text;

    // The trusted flag alone decides accessibility, so true yields granted even though the
    // notification text is "denied"; the three strings fill the other fields in order.
    EXPECT_EQ(PermissionSnapshot::from(true, "denied", "enabled", "requiresApproval"),
              (PermissionSnapshot{State::granted, State::denied, State::granted, State::needsApproval}));
    // An untrusted process has never been refused: the platform cannot tell a refusal from no request.
    EXPECT_EQ(PermissionSnapshot::from(false, "unavailable", "unavailable", "unavailable"),
              (PermissionSnapshot{State::notRequested, State::unavailable, State::unavailable, State::unavailable}));
}

// In these cases missingRequired lists only the required kinds that are notRequested or denied, in
// accessibility-then-notifications order, leaving unavailable ones out. grantedCount counts
// granted across all four fields, so needsApproval adds nothing.
TEST(PermissionSnapshotTest, MissingRequiredAndGrantedCount) {
    struct Case {
        PermissionSnapshot snapshot;
        std::vector<Kind> missing;
        int granted;
    };
    // Brace order is accessibility, notifications, loginItem, purgeHelper, the same order
    // operator[] reads back below.
    const std::vector<Case> cases = {
        {{State::notRequested, State::unavailable, State::off, State::off}, {Kind::accessibility}, 0},
        {{State::unavailable, State::unavailable, State::unavailable, State::unavailable}, {}, 0},
        {{State::granted, State::granted, State::off, State::off}, {}, 2},
        {{State::granted, State::notRequested, State::granted, State::off}, {Kind::notifications}, 2},
        {{State::denied, State::denied, State::needsApproval, State::granted}, {Kind::accessibility, Kind::notifications}, 1},
        {{State::granted, State::granted, State::granted, State::granted}, {}, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.snapshot.missingRequired(), c.missing);
        EXPECT_EQ(c.snapshot.grantedCount(), c.granted);
    }
    // Each kind holds a different state, so a swapped index in operator[] would fail a check.
    const PermissionSnapshot snapshot{State::granted, State::denied, State::off, State::needsApproval};
    EXPECT_EQ(snapshot[Kind::accessibility], State::granted);
    EXPECT_EQ(snapshot[Kind::notifications], State::denied);
    EXPECT_EQ(snapshot[Kind::loginItem], State::off);
    EXPECT_EQ(snapshot[Kind::purgeHelper], State::needsApproval);
}

// isRequired holds only for accessibility and notifications; fromRawValue accepts the exact
// case-sensitive name and returns nullopt for anything else.
TEST(PermissionSnapshotTest, KindsAndStatesAreStoredByName) {
    EXPECT_EQ(id(Kind::purgeHelper), "purgeHelper");
    EXPECT_TRUE(isRequired(Kind::accessibility));
    EXPECT_TRUE(isRequired(Kind::notifications));
    EXPECT_FALSE(isRequired(Kind::loginItem));
    EXPECT_FALSE(isRequired(Kind::purgeHelper));
    EXPECT_EQ(fromRawValue<Kind>("loginItem"), Kind::loginItem);
    EXPECT_EQ(fromRawValue<Kind>("LoginItem"), std::nullopt);
    EXPECT_EQ(fromRawValue<State>("needsApproval"), State::needsApproval);
    EXPECT_EQ(fromRawValue<State>("approved"), std::nullopt);
}

TEST(PermissionSnapshotTest, JSONHoldsTheFourKeysInFieldOrderAndReadsStrictly) {
    const PermissionSnapshot snapshot{State::granted, State::notRequested, State::off, State::unavailable};
    // Keys come out in field order, not sorted, and each state is written by its name.
    EXPECT_EQ(json::write(snapshot.toJSON()),
              R"({"accessibility":"granted","notifications":"notRequested","loginItem":"off","purgeHelper":"unavailable"})");
    EXPECT_EQ(PermissionSnapshot::fromJSON(json::Json::parse(json::write(snapshot.toJSON()))), snapshot);
    // Three rejections: a missing key, a state name that is not one of the enum's, and a
    // non-string value; each must throw DecodeError rather than fall back to a default.
    for (const char* bad : {R"({"accessibility":"granted","notifications":"granted","loginItem":"off"})",
                            R"({"accessibility":"granted","notifications":"granted","loginItem":"off","purgeHelper":"on"})",
                            R"({"accessibility":1,"notifications":"granted","loginItem":"off","purgeHelper":"off"})"}) {
        EXPECT_THROW(PermissionSnapshot::fromJSON(json::Json::parse(bad)), json::DecodeError) << bad;
    }
}

// ---- Onboarding ---------------------------------------------------------------------------------------

TEST(OnboardingTest, ShowAndStartRules) {
    // loginItem and purgeHelper stay off in every snapshot here, since only the two required kinds
    // steer onboarding.
    const PermissionSnapshot allGranted{State::granted, State::granted, State::off, State::off};
    const PermissionSnapshot noAccessibility{State::notRequested, State::granted, State::off, State::off};
    const PermissionSnapshot noNotifications{State::granted, State::notRequested, State::off, State::off};
    const PermissionSnapshot neither{State::denied, State::denied, State::off, State::off};
    const PermissionSnapshot unavailable{State::unavailable, State::unavailable, State::off, State::off};
    using Step = Onboarding::Step;
    struct Case {
        const char* name;
        OnboardingRecord record;
        PermissionSnapshot snapshot;
        bool shows;
        Step start;
    };
    // From these rows, a completedVersion of 1 or more never shows and starts at the first missing
    // required step, or welcome when none is missing. A version of 0 or below shows only when
    // something required is missing and starts at that step. A record with no version shows when
    // something is missing but starts at welcome, and all-unavailable counts as nothing missing.
    const std::vector<Case> cases = {
        {"completed, nothing missing", {1, Date(1)}, allGranted, false, Step::welcome},
        {"completed, accessibility missing", {1, Date(1)}, noAccessibility, false, Step::accessibility},
        {"completed at a later version", {7, std::nullopt}, neither, false, Step::accessibility},
        {"version 0, accessibility missing", {0, std::nullopt}, noAccessibility, true, Step::accessibility},
        {"version 0, notifications missing", {0, std::nullopt}, noNotifications, true, Step::notifications},
        {"version 0, both missing", {0, std::nullopt}, neither, true, Step::accessibility},
        {"version 0, nothing missing", {0, std::nullopt}, allGranted, false, Step::welcome},
        {"never completed, notifications missing", {}, noNotifications, true, Step::welcome},
        {"never completed, nothing missing", {}, allGranted, false, Step::welcome},
        {"never completed, all unavailable", {}, unavailable, false, Step::welcome},
        {"a negative version", {-1, std::nullopt}, noNotifications, true, Step::notifications},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Onboarding::shouldShowAtLaunch(c.record, c.snapshot), c.shows) << c.name;
        EXPECT_EQ(Onboarding::startStep(c.record, c.snapshot), c.start) << c.name;
    }
}

// step maps an index onto the sequence with done at 5, so only 0 through 5 are valid; next ends
// with nullopt after done and previous with nullopt before welcome.
TEST(OnboardingTest, StepsChainInOrder) {
    using Step = Onboarding::Step;
    EXPECT_EQ(Onboarding::next(Step::welcome), Step::accessibility);
    EXPECT_EQ(Onboarding::next(Step::purgeHelper), Step::done);
    EXPECT_EQ(Onboarding::next(Step::done), std::nullopt);
    EXPECT_EQ(Onboarding::previous(Step::welcome), std::nullopt);
    EXPECT_EQ(Onboarding::previous(Step::accessibility), Step::welcome);
    EXPECT_EQ(Onboarding::previous(Step::done), Step::purgeHelper);
    EXPECT_EQ(Onboarding::permission(Step::notifications), Kind::notifications);
    EXPECT_EQ(Onboarding::permission(Step::purgeHelper), Kind::purgeHelper);
    EXPECT_EQ(Onboarding::permission(Step::welcome), std::nullopt);
    EXPECT_EQ(Onboarding::permission(Step::done), std::nullopt);
    EXPECT_EQ(Onboarding::step(5), Step::done);
    EXPECT_EQ(Onboarding::step(6), std::nullopt);
    EXPECT_EQ(Onboarding::step(-1), std::nullopt);
    // completed stamps version 1 together with the date it is given.
    EXPECT_EQ(Onboarding::completed(Date(1'772'357'400)), (OnboardingRecord{1, Date(1'772'357'400)}));
}

TEST(OnboardingTest, RecordFileReadsStrictlyAndWritesSortedISODates) {
    test::TemporaryFolder folder;
    // url ignores the file name it is passed and returns a sibling named onboarding.json in the
    // same folder.
    const auto url = Onboarding::url(folder / "Vornell/activity.json");
    EXPECT_EQ(url, folder / "Vornell/onboarding.json");
    // A file that does not exist loads as the default empty record instead of throwing.
    EXPECT_EQ(Onboarding::load(url), OnboardingRecord{});

    Onboarding::save(Onboarding::completed(Date(1'772'357'400)), url);  // 2026-03-01T09:30:00Z
    // The saved text has sorted keys, two-space indentation, " : " separators, and the date as
    // whole-second UTC ISO text.
    EXPECT_EQ(test::TemporaryFolder::read(url),
              "{\n  \"completedAt\" : \"2026-03-01T09:30:00Z\",\n  \"completedVersion\" : 1\n}");
    EXPECT_EQ(Onboarding::load(url), (OnboardingRecord{1, Date(1'772'357'400)}));

    struct Case {
        const char* name;
        const char* content;
        OnboardingRecord expected;
    };
    // Any malformed field discards the whole record back to the default, not just that field; only
    // unknown keys are tolerated, and fractional seconds count as malformed.
    const std::vector<Case> cases = {
        {"empty object", "{}", {}},
        {"unknown keys ignored", R"({"completedVersion":1,"other":true})", {1, std::nullopt}},
        {"fractional seconds", R"({"completedVersion":1,"completedAt":"2026-03-01T09:30:00.5Z"})", {}},
        {"a number for the date", R"({"completedVersion":1,"completedAt":1772357400})", {}},
        {"a text for the version", R"({"completedVersion":"1"})", {}},
        {"a fraction for the version", R"({"completedVersion":1.5})", {}},
        {"not an object", "[1]", {}},
        {"not JSON", "completed", {}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        // Every case overwrites the same file, so each load sees only that case's content.
        folder.write("Vornell/onboarding.json", c.content);
        EXPECT_EQ(Onboarding::load(url), c.expected) << c.name;
    }
}

// A regular file sits where the parent folder has to be created, so save must throw and leave that
// file's content untouched.
TEST(OnboardingTest, AFailedSaveThrowsAndLeavesTheFileAlone) {
    test::TemporaryFolder folder;
    folder.write("blocked", "a file where the folder belongs");
    EXPECT_ANY_THROW(Onboarding::save(Onboarding::completed(Date(1)), folder / "blocked/onboarding.json"));
    EXPECT_EQ(test::TemporaryFolder::read(folder / "blocked"), "a file where the folder belongs");
}

// ---- Notification status ------------------------------------------------------------------------------

class ScriptedNotificationCenter final : public NotificationCenter {
public:
    // Answers synchronously when set; otherwise keeps the completion for the test to call (or never).
    std::optional<int64_t> immediate;
    // pending keeps the completion so a test can fire it late, from another thread, or never.
    std::function<void(int64_t)> pending;
    // asked counts calls so a test can prove the center was never consulted.
    int asked = 0;
    void authorizationStatus(std::function<void(int64_t)> completion) override {
        ++asked;
        if (immediate) {
            completion(*immediate);
        } else {
            pending = std::move(completion);
        }
    }
};

TEST(NotificationStatusTest, OutsideTheApplicationReadsUnavailableWithoutAsking) {
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    // With the bundle marked not installed, current must answer "unavailable" before asking, even
    // though this center would have said authorized.
    bundle.installed = false;
    ScriptedNotificationCenter center;
    Platform::Override<NotificationCenter> centerGuard{center};
    center.immediate = NotificationCenter::authorized;
    EXPECT_EQ(NotificationStatus::current(1.0), "unavailable");
    EXPECT_EQ(center.asked, 0);
}

TEST(NotificationStatusTest, MapsThePlatformsAnswer) {
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    ScriptedNotificationCenter center;
    Platform::Override<NotificationCenter> centerGuard{center};
    // Codes 0 to 4 map to their names; 5 and the unanswerable value both read "unknown".
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "notDetermined"}, {1, "denied"}, {2, "authorized"}, {3, "provisional"}, {4, "ephemeral"}, {5, "unknown"},
        {NotificationCenter::unanswerable, "unknown"}};
    for (const auto& [status, text] : cases) {
        center.immediate = status;
        // A time-out of 0 still takes an answer the platform had already given.
        EXPECT_EQ(NotificationStatus::current(0), text);
        EXPECT_EQ(NotificationStatus::current(2.0), text);
    }
}

TEST(NotificationStatusTest, NoAnswerInTimeReadsUnknownAndALateAnswerTouchesNothingFreed) {
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    ScriptedNotificationCenter center;
    Platform::Override<NotificationCenter> centerGuard{center};
    // With no answer and a time-out of 0, current returns "unknown" and leaves the completion
    // pending.
    EXPECT_EQ(NotificationStatus::current(0), "unknown");
    ASSERT_TRUE(center.pending);
    // Firing the completion now must only touch state that the completion itself keeps alive, not
    // anything in the call that already returned.
    center.pending(NotificationCenter::authorized);  // after the caller left: only the shared cell sees it

    // This call should wait close to its full 50 ms; the 45 ms floor and 2 s ceiling leave room
    // for scheduler slack.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(NotificationStatus::current(0.05), "unknown");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::seconds(2));
    auto late = std::move(center.pending);
    // A late answer from another thread after the wait has ended must be equally harmless; join
    // keeps the test from ending before it runs.
    std::thread([late = std::move(late)] { late(NotificationCenter::denied); }).join();
}

// The answer arrives on a separate thread, so the wait must wake on it instead of sleeping the
// full 30 s; finishing under 10 s proves the early wake.
TEST(NotificationStatusTest, AnAnswerFromAnotherThreadEndsTheWaitEarly) {
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    ScriptedNotificationCenter center;
    Platform::Override<NotificationCenter> centerGuard{center};
    std::thread answering;
    class Threaded final : public NotificationCenter {
    public:
        // The pointer lets the test join the answering thread after current has returned.
        std::thread* thread;
        void authorizationStatus(std::function<void(int64_t)> completion) override {
            *thread = std::thread([completion = std::move(completion)] { completion(NotificationCenter::authorized); });
        }
    } threaded;
    threaded.thread = &answering;
    // This second override replaces the scripted center for the rest of the test.
    Platform::Override<NotificationCenter> guard(threaded);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(NotificationStatus::current(30.0), "authorized");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    answering.join();
}

using test::PrivateSessionBus;

using test::ScopedEnvironment;

// While no connection owns the notification service name, the status reads notDetermined; once one
// claims serviceName it reads authorized.
TEST(NotificationStatusBusTest, RealPrivateBusTellsWhetherANotificationServiceRuns) {
    PrivateSessionBus daemon;
    if (!daemon.ready()) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
    ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    SessionBusNotificationCenter center;
    Platform::Override<NotificationCenter> guard(center);

    EXPECT_EQ(NotificationStatus::current(5.0), "notDetermined");

    sd_bus* service = daemon.connect();
    ASSERT_NE(service, nullptr);
    ASSERT_GE(sd_bus_request_name(service, SessionBusNotificationCenter::serviceName, 0), 0);
    EXPECT_EQ(NotificationStatus::current(5.0), "authorized");
    // Closing the connection releases the claimed name before the daemon is torn down.
    sd_bus_flush_close_unref(service);
}

TEST(NotificationStatusBusTest, NoSessionBusAnswersUnknownAtOnce) {
    test::TemporaryFolder folder;
    // The address names a socket path nothing listens on, so no bus connection can be made.
    ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "nobody-listens").string());
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    SessionBusNotificationCenter center;
    Platform::Override<NotificationCenter> guard(center);
    // askSessionBus reports the unanswerable value, which current then maps to "unknown".
    EXPECT_EQ(SessionBusNotificationCenter::askSessionBus(), NotificationCenter::unanswerable);
    EXPECT_EQ(NotificationStatus::current(5.0), "unknown");
}

// No overrides are installed, so the real main bundle is consulted, and the test binary does not
// count as installed.
TEST(NotificationStatusSmokeTest, ThisBinaryIsNotTheInstalledApplication) {
    EXPECT_EQ(NotificationStatus::current(1.0), "unavailable");
}

}  // namespace
}  // namespace vornell
