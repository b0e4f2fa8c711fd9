/*
 * Tests accessibility setup at three levels. AccessibilitySetup is a value-type state machine with
 * a phase and three flags: request, tick, openSettingsPressed and windowClosed change it and
 * return an ordered list of Effects. AccessibilitySetupController holds one flow, asks an
 * AccessibilitySystem for trust and the settings window frame, carries out effects through its
 * callbacks, and starts or stops a ticker for polling. SetupPlacement picks the settings window
 * from window records and places the setup window beside it. LiveAccessibilitySystem is driven
 * over Platform::Override fakes, while ScriptedSystem logs each system call and ManualTicker fires
 * polls by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Workspace.hpp"
#include "VornellCore/AccessibilitySetup.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

using Flow = AccessibilitySetup;
using Effect = AccessibilitySetup::Effect;
using Effects = AccessibilitySetup::Effects;
using Phase = AccessibilitySetup::Phase;
using Trigger = AccessibilitySetup::Trigger;

// Builds a flow in any state by setting its public fields on an untrusted one, so each table row
// can state its before and after exactly.
Flow value(Phase phase, bool prompted, bool polling, bool seen) {
    Flow setup(false);
    setup.phase = phase;
    setup.prompted = prompted;
    setup.polling = polling;
    setup.settingsSeen = seen;
    return setup;
}

// ---- The state machine: every event from every kind of state ------------------------------------------

TEST(AccessibilitySetupTest, StartsGrantedOnlyWhenTrusted) {
    // A trusted construction starts granted with every flag clear, and an untrusted one starts
    // idle.
    EXPECT_EQ(Flow(true), value(Phase::granted, false, false, false));
    EXPECT_EQ(Flow(false), value(Phase::idle, false, false, false));
}

TEST(AccessibilitySetupTest, TransitionTable) {
    const CGRect frame(100, 100, 800, 600);
    struct Case {
        const char* name;
        Flow before;
        std::function<Effects(Flow&)> event;
        Effects effects;
        Flow after;
    };
    // Each helper wraps one event in a callable on a flow, capturing its arguments by value, so a
    // table row can name the event.
    const auto request = [](Trigger trigger, bool trusted) {
        return [=](Flow& s) { return s.request(trigger, trusted); };
    };
    const auto tick = [](bool trusted, std::optional<CGRect> f) { return [=](Flow& s) { return s.tick(trusted, f); }; };
    const auto open = [](Flow& s) { return s.openSettingsPressed(); };
    const auto closed = [](Flow& s) { return s.windowClosed(); };
    // Every request clears settingsSeen. Only the first untrusted request shows the system prompt,
    // and later ones show the window and restart polling if it stopped. A trusted request shows
    // the window only for the menu notice and stops polling if it was on. Ticks act only while
    // waiting: trust stops polling and grants, and a frame is placed beside only once. Closing
    // stops polling and returns waiting to idle.
    const std::vector<Case> cases = {
        {"first untrusted request", value(Phase::idle, false, false, false), request(Trigger::menuNotice, false),
         {Effect::showWindow(), Effect::systemPrompt(), Effect::startPolling()}, value(Phase::waiting, true, true, false)},
        {"second untrusted request", value(Phase::waiting, true, true, true), request(Trigger::autoCloseTurnedOn, false),
         {Effect::showWindow()}, value(Phase::waiting, true, true, false)},
        {"untrusted request after closing", value(Phase::idle, true, false, true), request(Trigger::autoCloseTurnedOn, false),
         {Effect::showWindow(), Effect::startPolling()}, value(Phase::waiting, true, true, false)},
        {"trusted auto-close request", value(Phase::idle, false, false, true), request(Trigger::autoCloseTurnedOn, true),
         {}, value(Phase::granted, false, false, false)},
        {"trusted menu request", value(Phase::idle, false, false, false), request(Trigger::menuNotice, true),
         {Effect::showWindow()}, value(Phase::granted, false, false, false)},
        {"trusted request while polling", value(Phase::waiting, true, true, true), request(Trigger::menuNotice, true),
         {Effect::stopPolling(), Effect::showWindow()}, value(Phase::granted, true, false, false)},
        {"trusted auto-close while polling", value(Phase::waiting, true, true, false), request(Trigger::autoCloseTurnedOn, true),
         {Effect::stopPolling()}, value(Phase::granted, true, false, false)},
        {"open in granted", value(Phase::granted, true, false, true), open, {}, value(Phase::granted, true, false, true)},
        {"open in idle", value(Phase::idle, false, false, false), open, {Effect::openSettings(), Effect::startPolling()},
         value(Phase::waiting, false, true, false)},
        {"open while waiting and polling", value(Phase::waiting, true, true, true), open, {Effect::openSettings()},
         value(Phase::waiting, true, true, true)},
        {"tick in idle", value(Phase::idle, false, true, false), tick(true, frame), {}, value(Phase::idle, false, true, false)},
        {"tick in granted", value(Phase::granted, false, true, false), tick(true, frame), {}, value(Phase::granted, false, true, false)},
        {"tick finds the settings window", value(Phase::waiting, true, true, false), tick(false, frame),
         {Effect::placeBeside(frame)}, value(Phase::waiting, true, true, true)},
        {"tick after the window was seen", value(Phase::waiting, true, true, true), tick(false, frame), {},
         value(Phase::waiting, true, true, true)},
        {"tick without a window", value(Phase::waiting, true, true, false), tick(false, std::nullopt), {},
         value(Phase::waiting, true, true, false)},
        {"tick with trust", value(Phase::waiting, true, true, true), tick(true, frame),
         {Effect::stopPolling(), Effect::granted()}, value(Phase::granted, true, false, true)},
        {"tick with trust, not polling", value(Phase::waiting, true, false, false), tick(true, std::nullopt),
         {Effect::granted()}, value(Phase::granted, true, false, false)},
        {"close while waiting", value(Phase::waiting, true, true, true), closed, {Effect::stopPolling()},
         value(Phase::idle, true, false, true)},
        {"close in granted, polling", value(Phase::granted, true, true, false), closed, {Effect::stopPolling()},
         value(Phase::granted, true, false, false)},
        {"close in granted", value(Phase::granted, true, false, false), closed, {}, value(Phase::granted, true, false, false)},
        {"close in idle", value(Phase::idle, false, false, false), closed, {}, value(Phase::idle, false, false, false)},
    };
    for (const Case& c : cases) {
        Flow setup = c.before;
        // Both the returned effects, in order, and the resulting state must match.
        EXPECT_EQ(c.event(setup), c.effects) << c.name;
        EXPECT_EQ(setup, c.after) << c.name;
    }
}

// placeBeside effects compare by their frame. Raw names of phases and triggers match
// case-sensitively and exactly.
TEST(AccessibilitySetupTest, EffectsCompareByCaseAndFrame) {
    EXPECT_EQ(Effect::placeBeside(CGRect(1, 2, 3, 4)), Effect::placeBeside(CGRect(1, 2, 3, 4)));
    EXPECT_NE(Effect::placeBeside(CGRect(1, 2, 3, 4)), Effect::placeBeside(CGRect(1, 2, 3, 5)));
    EXPECT_NE(Effect::showWindow(), Effect::systemPrompt());
    EXPECT_EQ(fromRawValue<Phase>("waiting"), Phase::waiting);
    EXPECT_EQ(fromRawValue<Phase>("Waiting"), std::nullopt);
    EXPECT_EQ(rawValue(Trigger::autoCloseTurnedOn), "autoCloseTurnedOn");
    EXPECT_EQ(fromRawValue<Trigger>("menuNotice"), Trigger::menuNotice);
    EXPECT_EQ(fromRawValue<Trigger>("menu"), std::nullopt);
}

// ---- Placement ----------------------------------------------------------------------------------------

TEST(SetupPlacementTest, LargestWindowOfTheSettingsProcess) {
    using W = SetupPlacement::WindowInfo;
    struct Case {
        const char* name;
        std::vector<W> windows;
        std::optional<CGRect> expected;
    };
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt},
        {"too narrow", {{7, 0, CGRect(0, 0, 199, 500)}}, std::nullopt},
        {"exactly 200 by 200", {{7, 0, CGRect(0, 0, 200, 200)}}, CGRect(0, 0, 200, 200)},
        {"another layer", {{7, 3, CGRect(0, 0, 900, 900)}}, std::nullopt},
        {"another process", {{8, 0, CGRect(0, 0, 900, 900)}}, std::nullopt},
        {"equal areas: the first", {{7, 0, CGRect(0, 0, 300, 400)}, {7, 0, CGRect(5, 5, 400, 300)}}, CGRect(0, 0, 300, 400)},
        {"a larger later one", {{7, 0, CGRect(0, 0, 300, 400)}, {9, 0, CGRect(5, 5, 400, 301)}}, CGRect(5, 5, 400, 301)},
        {"negative sizes are standardised", {{7, 0, CGRect(500, 500, -300, -300)}}, CGRect(500, 500, -300, -300)},
    };
    // Only layer-0 windows of pid 7 or 9 that are at least 200 by 200 count. The largest area
    // wins, and a tie keeps the first. A negative size counts by its magnitude, so 300 by 300
    // passes, and the rect comes back as given.
    for (const Case& c : cases) EXPECT_EQ(SetupPlacement::largestWindow(c.windows, {7, 9}), c.expected) << c.name;
}

TEST(SetupPlacementTest, FlipsAndPlacesBeside) {
    // appKitRect flips y against the height: 900 - 20 - 200 = 680.
    EXPECT_EQ(SetupPlacement::appKitRect(CGRect(10, 20, 300, 200), 900), CGRect(10, 680, 300, 200));
    const CGRect visible(0, 0, 1440, 875);
    const CGSize size{200, 150};
    struct Case {
        const char* name;
        CGRect beside;
        CGRect visible;
        CGPoint expected;
    };
    // x goes to the right at 100 + 400 + 12 = 512, or to the left at 900 - 12 - 200 = 688, or,
    // when neither side fits, to the visible edge plus 12. y aligns tops at 400 - 150 = 250 and is
    // clamped to 875 - 150 = 725 or to 0.
    const std::vector<Case> cases = {
        {"to the right", CGRect(100, 100, 400, 300), visible, {512, 250}},
        {"fits exactly on the right", CGRect(100, 100, 1128, 300), visible, {1240, 250}},
        {"to the left", CGRect(900, 100, 400, 300), visible, {900 - 212, 250}},
        {"neither side", CGRect(100, 100, 1300, 300), visible, {12, 250}},
        {"top limited by the visible area", CGRect(100, 700, 400, 300), visible, {512, 725}},
        {"bottom limited by the visible area", CGRect(100, -200, 400, 300), visible, {512, 0}},
    };
    for (const Case& c : cases) {
        const CGPoint origin = SetupPlacement::origin(c.beside, size, c.visible, 12);
        EXPECT_EQ(origin.x, c.expected.x) << c.name;
        EXPECT_EQ(origin.y, c.expected.y) << c.name;
    }
}

// ---- The live system over substitutes -----------------------------------------------------------------

PlistValue window(int64_t pid, int64_t layer, double x, double y, double w, double h) {
    // Builds one window record as the window list gives it: owner pid, layer, and a bounds record
    // of reals.
    return PlistValue::record({{"kCGWindowOwnerPID", PlistValue::integer(pid)},
                               {"kCGWindowLayer", PlistValue::integer(layer)},
                               {"kCGWindowBounds", PlistValue::record({{"X", PlistValue::real(x)},
                                                                        {"Y", PlistValue::real(y)},
                                                                        {"Width", PlistValue::real(w)},
                                                                        {"Height", PlistValue::real(h)}})}});
}

TEST(LiveAccessibilitySystemTest, FindsTheSettingsWindowThroughTheWindowList) {
    test::FakeAccessibility accessibility;
    Platform::Override<Accessibility> accessibilityGuard{accessibility};
    test::FakeSafetySources sources;
    Platform::Override<SafetySources> sourcesGuard{sources};
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceGuard(workspace);
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard(profile);
    // The live system reads everything through Platform::get. The four overrides are declared
    // before it, so they are in place when it is used and outlive it.
    LiveAccessibilitySystem system;

    EXPECT_EQ(system.settingsWindowFrame(), std::nullopt);  // the settings application is not running
    // Only pid 40 is the settings application. The larger window of pid 41 is ignored, and pid
    // 40's record without bounds does not stop the match.
    workspace.add(40, "org.example.Settings", "Settings", "/usr/share/applications/org.example.Settings.desktop");
    workspace.add(41, "org.example.Editor", "Editor", "/opt/editor");
    sources.windows = PlistValue::array({window(41, 0, 0, 0, 2000, 2000), window(40, 0, 100, 50, 800, 600),
                                         PlistValue::record({{"kCGWindowOwnerPID", PlistValue::integer(40)}})});
    EXPECT_EQ(system.settingsWindowFrame(), std::nullopt);  // no screen
    accessibility.screens = {CGRect(0, 0, 1440, 900), CGRect(1440, 0, 1920, 1080)};
    // With screens given, y is flipped against the first screen's height: 900 - 50 - 600 = 250.
    EXPECT_EQ(system.settingsWindowFrame(), CGRect(100, 250, 800, 600));

    sources.windows = PlistValue::array({window(40, 0, 100, 50, 800, 600), PlistValue::integer(1)});
    EXPECT_EQ(system.settingsWindowFrame(), std::nullopt);  // not a list of dictionaries
    sources.windows.reset();
    // With no window list at all, the frame is also nullopt.
    EXPECT_EQ(system.settingsWindowFrame(), std::nullopt);
}

TEST(LiveAccessibilitySystemTest, PassesTrustPromptAndSettingsToThePlatform) {
    test::FakeAccessibility accessibility;
    Platform::Override<Accessibility> accessibilityGuard{accessibility};
    LiveAccessibilitySystem system;
    EXPECT_FALSE(system.isTrusted());
    accessibility.trusted = true;
    // isTrusted reads the fake's flag on every call, and prompt and openSettings are each passed
    // through once.
    EXPECT_TRUE(system.isTrusted());
    system.prompt();
    system.openSettings();
    EXPECT_EQ(accessibility.prompts, 1);
    EXPECT_EQ(accessibility.openedURLs,
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
}

// ---- The controller -----------------------------------------------------------------------------------

class ScriptedSystem final : public AccessibilitySystem {
public:
    // trusted and frame are the answers the system gives, and calls logs the name of each query in
    // order.
    bool trusted = false;
    std::optional<CGRect> frame;
    std::vector<std::string> calls;
    bool isTrusted() override {
        calls.push_back("isTrusted");
        return trusted;
    }
    void prompt() override { calls.push_back("prompt"); }
    void openSettings() override { calls.push_back("openSettings"); }
    std::optional<CGRect> settingsWindowFrame() override {
        calls.push_back("frame");
        return frame;
    }
};

// A ticker that never fires on its own. Starting it records the interval and keeps the action for
// the test to call, and the returned stop function counts stops.
struct ManualTicker {
    int starts = 0;
    int stops = 0;
    std::vector<double> intervals;
    std::function<void()> action;
    AccessibilitySetupController::Ticker ticker() {
        return [this](double interval, std::function<void()> a) {
            ++starts;
            intervals.push_back(interval);
            action = std::move(a);
            return [this] { ++stops; };
        };
    }
};

TEST(AccessibilitySetupControllerTest, RequestPollGrantedRun) {
    auto system = std::make_shared<ScriptedSystem>();
    ManualTicker ticker;
    AccessibilitySetupController controller(system, ticker.ticker());
    std::vector<std::string> shell;
    int notifications = 0;
    controller.showWindow = [&] { shell.push_back("show"); };
    controller.placeBeside = [&](CGRect frame) { shell.push_back("place " + std::to_string(frame.origin.x)); };
    controller.onGranted = [&] {
        // The callback already sees the new state.
        shell.push_back(controller.flow().phase == Phase::granted ? "granted" : "granted early");
    };
    controller.onFlowChange = [&] { ++notifications; };
    EXPECT_EQ(controller.flow().phase, Phase::idle);

    controller.request(Trigger::menuNotice);
    // One untrusted request makes two isTrusted queries and then the prompt. Polling starts at a
    // one-second interval, and the flow change is reported twice.
    EXPECT_EQ(system->calls, (std::vector<std::string>{"isTrusted", "isTrusted", "prompt"}));
    EXPECT_TRUE(controller.isPolling());
    EXPECT_EQ(ticker.intervals, std::vector<double>{1.0});
    EXPECT_EQ(notifications, 2);

    system->calls.clear();
    ticker.action();  // no settings window yet
    system->frame = CGRect(300, 0, 800, 600);
    ticker.action();  // found: placed once
    ticker.action();  // seen: not asked again
    // First tick: frame, then trust. Second tick: the frame is found and placed, then trust. Third
    // tick: the frame was already seen, so only trust is asked.
    EXPECT_EQ(system->calls, (std::vector<std::string>{"frame", "isTrusted", "frame", "isTrusted", "isTrusted"}));

    controller.openSettings();
    EXPECT_EQ(system->calls.back(), "openSettings");
    // openSettings while polling does not start a second ticker.
    EXPECT_EQ(ticker.starts, 1);  // already polling

    system->trusted = true;
    ticker.action();
    EXPECT_FALSE(controller.isPolling());
    EXPECT_EQ(ticker.stops, 1);
    // Granting stops the ticker. onGranted runs after the flow is updated, so it logs "granted".
    EXPECT_EQ(shell, (std::vector<std::string>{"show", "place 300.000000", "granted"}));
}

TEST(AccessibilitySetupControllerTest, RestartingPollingStopsThePreviousTicker) {
    auto system = std::make_shared<ScriptedSystem>();
    ManualTicker ticker;
    AccessibilitySetupController controller(system, ticker.ticker());
    controller.request(Trigger::menuNotice);
    // Closing the window stops the ticker that the request started.
    controller.windowClosed();
    EXPECT_EQ(ticker.stops, 1);
    EXPECT_FALSE(controller.isPolling());
    controller.apply({Effect::startPolling()});
    controller.apply({Effect::startPolling()});
    // Starts come from the request and from each of the two applies, 3 in all. Stops come from the
    // close and from the second apply replacing the first, 2 in all.
    EXPECT_EQ(ticker.starts, 3);
    EXPECT_EQ(ticker.stops, 2);
}

TEST(AccessibilitySetupControllerTest, AssigningAnEqualFlowNotifiesNobody) {
    auto system = std::make_shared<ScriptedSystem>();
    ManualTicker ticker;
    AccessibilitySetupController controller(system, ticker.ticker());
    int notifications = 0;
    controller.onFlowChange = [&] { ++notifications; };
    // Setting an equal flow calls no onFlowChange.
    controller.setFlow(controller.flow());
    EXPECT_EQ(notifications, 0);
    controller.setFlow(value(Phase::waiting, false, false, false));
    EXPECT_GT(notifications, 0);
    EXPECT_EQ(controller.flow().phase, Phase::waiting);
}

TEST(AccessibilitySetupControllerTest, TheStandardTickerPollsEverySecondAndStopsWithTheController) {
    // VirtualTime drives the real timer ticker, so advance moves time without any waiting.
    test::VirtualTime time;
    auto system = std::make_shared<ScriptedSystem>();
    int polls = 0;
    {
        AccessibilitySetupController controller(system, AccessibilitySetupController::timerTicker());
        controller.request(Trigger::autoCloseTurnedOn);
        system->calls.clear();
        time.advance(0.5);
        EXPECT_TRUE(system->calls.empty());  // the first firing comes one interval after the start
        time.advance(3.0);
        for (const std::string& call : system->calls) polls += call == "isTrusted" ? 1 : 0;
        // Between 0.5 and 3.5 seconds, the one-second firings at 1, 2 and 3 each ask isTrusted
        // once.
        EXPECT_EQ(polls, 3);
        // Destroyed while polling.
    }
    system->calls.clear();
    // Five more seconds after destruction bring no calls, so destroying the controller stops its
    // timer.
    time.advance(5.0);
    EXPECT_TRUE(system->calls.empty());
}

}  // namespace
}  // namespace vornell
