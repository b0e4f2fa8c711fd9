/*
 * Tests AskResponder and AskActions. `AskResponder::apply` changes the control state or the
 * settings according to the answer and returns true only for `close`. `outcomeKind` maps an
 * answer, plus whether the app actually closed, to an `ExecutionOutcome` kind. `AskActions`
 * exposes the notification buttons and the raw-value round trip.
 */
#include <gtest/gtest.h>

#include "VornellCore/AskResponder.hpp"

namespace vornell {
namespace {

// `close` must leave both state objects as they were, because closing is reported through the
// return value. `snooze` and `dismissed` only touch `snoozedUntil`. `keepAlways` only touches the
// protected bundle set.
TEST(AskResponderTest, ApplyChangesOnlyWhatTheAnswerSays) {
    const Date now(1000);
    ControlState control;
    // A deadline far past `now`, so the loop shows a new snooze overwrites it instead of keeping
    // the later one.
    control.snoozedUntil["com.example.a"] = Date(999999);
    VornellSettings settings;
    const ControlState controlBefore = control;
    const VornellSettings settingsBefore = settings;

    EXPECT_TRUE(AskResponder::apply(AskAction::close, "com.example.a", now, control, settings));
    EXPECT_EQ(control, controlBefore);
    EXPECT_EQ(settings, settingsBefore);

    for (AskAction action : {AskAction::snooze, AskAction::dismissed}) {
        ControlState c = controlBefore;
        VornellSettings s = settingsBefore;
        EXPECT_FALSE(AskResponder::apply(action, "com.example.a", now, c, s));
        // With `now` at 1000, the one-hour snooze lands at 4600, even though the old deadline was
        // 999999.
        EXPECT_EQ(c.snoozedUntil.at("com.example.a"), now + 3600) << "replaces even a later snooze";
        EXPECT_EQ(s, settingsBefore);
    }

    ControlState c = controlBefore;
    EXPECT_FALSE(AskResponder::apply(AskAction::keepAlways, "com.example.b", now, c, settings));
    // Applying `keepAlways` twice must still add the bundle once. The size grows by exactly one,
    // so repeats are not stored twice.
    EXPECT_FALSE(AskResponder::apply(AskAction::keepAlways, "com.example.b", now, c, settings));
    EXPECT_EQ(settings.protectedBundleIDs.count("com.example.b"), 1u);
    EXPECT_EQ(settings.protectedBundleIDs.size(), settingsBefore.protectedBundleIDs.size() + 1);
    EXPECT_EQ(c, controlBefore);
}

// Only `close` depends on whether the app really closed: it is `refused` when the app stayed open.
// Every other answer maps to one kind either way.
TEST(AskResponderTest, OutcomeKinds) {
    using Kind = ExecutionOutcome::Kind;
    struct Case {
        AskAction action;
        Kind closed, notClosed;
    };
    const Case cases[] = {
        {AskAction::close, Kind::userClosed, Kind::refused},
        {AskAction::snooze, Kind::userSnoozed, Kind::userSnoozed},
        {AskAction::dismissed, Kind::userSnoozed, Kind::userSnoozed},
        {AskAction::keepAlways, Kind::userKeptAlways, Kind::userKeptAlways},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AskResponder::outcomeKind(c.action, true), c.closed) << rawValue(c.action);
        EXPECT_EQ(AskResponder::outcomeKind(c.action, false), c.notClosed) << rawValue(c.action);
    }
}

TEST(AskActionTest, ButtonsTextsAndClosing) {
    // The button list must fill exactly the maximum number of notification buttons, starting with
    // `snooze` and ending with `keepAlways`.
    ASSERT_EQ(AskActions::notificationButtons.size(), static_cast<size_t>(AskActions::maxNotificationButtons));
    EXPECT_EQ(AskActions::notificationButtons.front(), AskAction::snooze);
    EXPECT_EQ(AskActions::notificationButtons.back(), AskAction::keepAlways);
    for (AskAction action : AskActions::allCases) {
        EXPECT_EQ(fromRawValue<AskAction>(rawValue(action)), action);
        // Of all the actions, only `close` closes the app.
        EXPECT_EQ(AskActions::closesApp(action), action == AskAction::close);
    }
    // Parsing rejects a capitalised spelling and the empty string rather than mapping them to some
    // action.
    EXPECT_FALSE(fromRawValue<AskAction>("Close"));
    EXPECT_FALSE(fromRawValue<AskAction>(""));
}

}  // namespace
}  // namespace vornell
