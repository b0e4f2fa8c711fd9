/*
 * Implements the accessibility-permission setup flow in four layers. AccessibilitySetup is a state
 * machine that turns each event into a list of effects and tracks only its phase and flags.
 * SetupPlacement holds the geometry for putting the setup window beside the settings window.
 * LiveAccessibilitySystem reads trust and window lists from the platform.
 * AccessibilitySetupController feeds events into the flow, then carries out the returned effects.
 * The controller keeps the flow in a shared State so that ticker callbacks holding a weak pointer
 * can reach it, and its destructor clears the owner so late ticks do nothing.
 */
#include "VornellCore/AccessibilitySetup.hpp"

#include <cassert>

#include "Platform/PlatformProfile.hpp"
#include "Platform/SafetySources.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/Logger.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {

// ---- State machine ----------------------------------------------------------------------------------

void AccessibilitySetup::stopPollingInto(Effects& effects) {
    // The polling flag guards both helpers, so a stopPolling effect is emitted only after a
    // matching startPolling, and neither is ever emitted twice in a row.
    if (!polling) return;
    effects.push_back(Effect::stopPolling());
    polling = false;
}

void AccessibilitySetup::startPollingInto(Effects& effects) {
    if (polling) return;
    effects.push_back(Effect::startPolling());
    polling = true;
}

AccessibilitySetup::Effects AccessibilitySetup::request(Trigger trigger, bool trusted) {
    Effects effects;
    // Each request clears settingsSeen, so a fresh request may place the window beside the
    // settings window again.
    settingsSeen = false;
    if (trusted) {
        phase = Phase::granted;
        stopPollingInto(effects);
        // When trust is already granted, only the menu notice trigger shows the window;
        // autoCloseTurnedOn produces at most a stopPolling.
        if (trigger == Trigger::menuNotice) effects.push_back(Effect::showWindow());
        return effects;
    }
    phase = Phase::waiting;
    effects.push_back(Effect::showWindow());
    // The system prompt is issued at most once for the life of this flow, because prompted is
    // never reset here; later requests only show the window and poll.
    if (!prompted) {
        effects.push_back(Effect::systemPrompt());
        prompted = true;
    }
    startPollingInto(effects);
    return effects;
}

AccessibilitySetup::Effects AccessibilitySetup::openSettingsPressed() {
    Effects effects;
    // Once granted, the button does nothing; from idle it moves back to waiting and starts
    // polling.
    if (phase == Phase::granted) return effects;
    phase = Phase::waiting;
    effects.push_back(Effect::openSettings());
    startPollingInto(effects);
    return effects;
}

AccessibilitySetup::Effects AccessibilitySetup::tick(bool trusted, std::optional<CGRect> settingsFrame) {
    Effects effects;
    // Ticks that arrive while idle or granted produce no effects, even if trust has changed
    // meanwhile.
    if (phase != Phase::waiting) return effects;
    if (trusted) {
        phase = Phase::granted;
        stopPollingInto(effects);
        effects.push_back(Effect::granted());
        return effects;
    }
    // The frame is used once per request: settingsSeen stays true until the next request clears
    // it.
    if (settingsFrame && !settingsSeen) {
        settingsSeen = true;
        effects.push_back(Effect::placeBeside(*settingsFrame));
    }
    return effects;
}

AccessibilitySetup::Effects AccessibilitySetup::windowClosed() {
    Effects effects;
    // A granted phase survives closing the window; only waiting drops back to idle. Polling stops
    // in either case.
    if (phase == Phase::waiting) phase = Phase::idle;
    stopPollingInto(effects);
    return effects;
}

std::string_view rawValue(AccessibilitySetup::Phase phase) {
    switch (phase) {
    case AccessibilitySetup::Phase::idle: return "idle";
    case AccessibilitySetup::Phase::waiting: return "waiting";
    case AccessibilitySetup::Phase::granted: return "granted";
    }
    // Reached only for a value outside the enumerators, and yields an empty view.
    return {};
}

std::string_view rawValue(AccessibilitySetup::Trigger trigger) {
    switch (trigger) {
    case AccessibilitySetup::Trigger::menuNotice: return "menuNotice";
    case AccessibilitySetup::Trigger::autoCloseTurnedOn: return "autoCloseTurnedOn";
    }
    return {};
}

template <>
std::optional<AccessibilitySetup::Phase> fromRawValue<AccessibilitySetup::Phase>(std::string_view text) {
    // Inverts rawValue by exact, case-sensitive comparison; unknown text gives nullopt.
    for (auto phase : {AccessibilitySetup::Phase::idle, AccessibilitySetup::Phase::waiting, AccessibilitySetup::Phase::granted}) {
        if (rawValue(phase) == text) return phase;
    }
    return std::nullopt;
}

template <>
std::optional<AccessibilitySetup::Trigger> fromRawValue<AccessibilitySetup::Trigger>(std::string_view text) {
    for (auto trigger : {AccessibilitySetup::Trigger::menuNotice, AccessibilitySetup::Trigger::autoCloseTurnedOn}) {
        if (rawValue(trigger) == text) return trigger;
    }
    return std::nullopt;
}

// ---- Placement --------------------------------------------------------------------------------------

std::optional<CGRect> SetupPlacement::largestWindow(const std::vector<WindowInfo>& windows,
                                                    const std::set<int32_t>& pids) {
    std::optional<CGRect> best;
    double bestArea = 0;
    for (const WindowInfo& window : windows) {
        // Only layer-0 windows of the given processes count.
        if (!pids.contains(window.pid) || window.layer != 0) continue;
        const double width = window.bounds.width();
        const double height = window.bounds.height();
        // The negated comparisons also reject NaN sides.
        if (!(width >= 200) || !(height >= 200)) continue;
        const double area = width * height;
        // Strict comparison keeps the first of equal areas; for example, 300x300 (90000) beats a
        // later 400x200 (80000) and a later 300x300.
        if (!best || area > bestArea) {
            best = window.bounds;
            bestArea = area;
        }
    }
    return best;
}

CGRect SetupPlacement::appKitRect(CGRect rect, double primaryHeight) {
    // Flips a top-left-origin rectangle into bottom-up coordinates measured from the primary
    // screen height. For example, with height 1000 and y 100, height 300, maxY is 400, so the new
    // y is 600.
    return CGRect(rect.minX(), primaryHeight - rect.maxY(), rect.size.width, rect.size.height);
}

CGPoint SetupPlacement::origin(CGRect beside, CGSize size, CGRect visible, double gap) {
    // Tries the right side first and falls back to the left side if the window would overflow. For
    // example, with beside x 100..700, width 400, visible 0..1000 and gap 20, the right gives 720
    // (1120 > 1000). The left gives -320, which is below 0, so x becomes 20.
    double x = beside.maxX() + gap;
    if (visible.maxX() < x + size.width) x = beside.minX() - gap - size.width;
    if (x < visible.minX()) x = visible.minX() + gap;
    // Aligns the tops of the two windows, keeps the window under the visible top, then lifts it to
    // the visible bottom if needed; the bottom clamp wins when the window is taller than the
    // visible area.
    double y = std::min(visible.maxY() - size.height, beside.maxY() - size.height);
    if (y < visible.minY()) y = visible.minY();
    return CGPoint{x, y};
}

// ---- Live system ------------------------------------------------------------------------------------

namespace {

Accessibility& accessibility() { return Platform::get<Accessibility>(); }

const PlistValue* find(const PlistRecord& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &it->second;
}

// The platform's rectangle-from-dictionary conversion: "X", "Y", "Width" and "Height", all numbers.
std::optional<CGRect> rectFromDictionary(const PlistValue& value) {
    // A missing or non-numeric key fails the whole rectangle rather than defaulting to zero.
    const auto record = textKeyedRecord(value);
    if (!record) return std::nullopt;
    double parts[4];
    const char* keys[4] = {"X", "Y", "Width", "Height"};
    for (int i = 0; i < 4; ++i) {
        const PlistValue* part = find(*record, keys[i]);
        if (!part || !part->number()) return std::nullopt;
        parts[i] = part->number()->doubleValue();
    }
    return CGRect(parts[0], parts[1], parts[2], parts[3]);
}

std::optional<SetupPlacement::WindowInfo> windowInfo(const PlistValue& entry) {
    const auto record = textKeyedRecord(entry);
    if (!record) return std::nullopt;
    const PlistValue* owner = find(*record, "kCGWindowOwnerPID");
    const PlistValue* layer = find(*record, "kCGWindowLayer");
    const PlistValue* bounds = find(*record, "kCGWindowBounds");
    if (!owner || !owner->number() || !layer || !layer->number() || !bounds) return std::nullopt;
    const auto rect = rectFromDictionary(*bounds);
    if (!rect) return std::nullopt;
    const PlistNumber& layerNumber = *layer->number();
    // Prefers the exact integer value of the layer and falls back to its 32-bit reading.
    const int64_t layerValue = layerNumber.exactInteger().value_or(static_cast<int64_t>(layerNumber.int32Value()));
    return SetupPlacement::WindowInfo{owner->number()->int32Value(), layerValue, *rect};
}

}  // namespace

bool LiveAccessibilitySystem::isTrusted() { return accessibility().isProcessTrusted(); }

void LiveAccessibilitySystem::prompt() {
    Logger::vornell("tracker").info("accessibility prompt requested");
    accessibility().promptForTrust();
}

void LiveAccessibilitySystem::openSettings() {
    Logger::vornell("tracker").info("accessibility settings requested");
    accessibility().openSettings(settingsURL);
}

std::optional<CGRect> LiveAccessibilitySystem::settingsWindowFrame() {
    const std::string settingsApp = Platform::get<PlatformProfile>().accessibilitySettingsApplication();
    std::set<int32_t> pids;
    for (const RunningApplication& app : Platform::get<Workspace>().runningApplications()) {
        // Every running instance of the settings application contributes its pid.
        if (app.bundleIdentifier == settingsApp) pids.insert(app.pid);
    }
    if (pids.empty()) return std::nullopt;
    const std::vector<CGRect> screens = accessibility().screenFrames();
    if (screens.empty()) return std::nullopt;
    const auto list = Platform::get<SafetySources>().onScreenWindowList();
    if (!list || !list->array()) return std::nullopt;
    std::vector<SetupPlacement::WindowInfo> windows;
    for (const PlistValue& entry : *list->array()) {
        // One entry that is not a dictionary rejects the whole list, while a dictionary lacking
        // fields is merely skipped by windowInfo.
        if (!textKeyedRecord(entry)) return std::nullopt;  // not a list of dictionaries
        if (auto window = windowInfo(entry)) windows.push_back(*window);
    }
    const auto chosen = SetupPlacement::largestWindow(windows, pids);
    if (!chosen) return std::nullopt;
    // The first screen's height serves as the primary height for the flip.
    return SetupPlacement::appKitRect(*chosen, screens.front().height());
}

// ---- Controller -------------------------------------------------------------------------------------

AccessibilitySetupController::AccessibilitySetupController(std::shared_ptr<AccessibilitySystem> system, Ticker ticker)
    : state_(std::make_shared<State>(State{AccessibilitySetup(system->isTrusted()), this})),
      system_(std::move(system)),
      ticker_(std::move(ticker)) {}

AccessibilitySetupController::~AccessibilitySetupController() {
    // The owner is cleared before the ticker stops, so a tick still in flight finds no owner and
    // skips poll.
    state_->owner = nullptr;
    if (stopTicker_) stopTicker_();
}

AccessibilitySetupController::Ticker AccessibilitySetupController::timerTicker() {
    // The returned stop function captures the timer's shared pointer, keeping the timer alive
    // until it is stopped. The assert requires ticks to arrive on the main loop's thread.
    return [](double interval, std::function<void()> action) -> StopFunction {
        auto timer = std::make_shared<RepeatingTimer>();
        timer->start(interval, [action = std::move(action)] {
            assert(MainLoop::current().executor().running_in_this_thread());
            action();
        });
        return [timer] { timer->stop(); };
    };
}

void AccessibilitySetupController::setFlow(AccessibilitySetup flow) {
    // An equal flow is ignored; otherwise the assignment is bracketed by onFlowChange calls, as
    // send does around each event.
    if (flow == state_->flow) return;
    onFlowChange();
    state_->flow = flow;
    onFlowChange();
}

void AccessibilitySetupController::send(const std::function<AccessibilitySetup::Effects(AccessibilitySetup&)>& event) {
    onFlowChange();
    const AccessibilitySetup::Effects effects = event(state_->flow);
    onFlowChange();
    // Effects run only after both onFlowChange calls, so they see the flow's final state for this
    // event.
    apply(effects);
}

void AccessibilitySetupController::request(AccessibilitySetup::Trigger trigger) {
    const bool trusted = system_->isTrusted();
    send([&](AccessibilitySetup& flow) { return flow.request(trigger, trusted); });
}

void AccessibilitySetupController::openSettings() {
    send([](AccessibilitySetup& flow) { return flow.openSettingsPressed(); });
}

void AccessibilitySetupController::poll() {
    std::optional<CGRect> frame;
    // The window-list lookup is skipped once the frame has been seen, since tick would ignore it
    // anyway.
    if (!state_->flow.settingsSeen) frame = system_->settingsWindowFrame();
    const bool trusted = system_->isTrusted();
    send([&](AccessibilitySetup& flow) { return flow.tick(trusted, frame); });
}

void AccessibilitySetupController::windowClosed() {
    send([](AccessibilitySetup& flow) { return flow.windowClosed(); });
}

void AccessibilitySetupController::apply(const AccessibilitySetup::Effects& effects) {
    using Kind = AccessibilitySetup::Effect::Kind;
    for (const AccessibilitySetup::Effect& effect : effects) {
        switch (effect.kind) {
        case Kind::placeBeside: placeBeside(effect.frame); break;
        case Kind::showWindow: showWindow(); break;
        case Kind::systemPrompt: system_->prompt(); break;
        case Kind::openSettings: system_->openSettings(); break;
        case Kind::startPolling: {
            // Any running ticker is stopped first, so at most one ticker polls at a time.
            if (stopTicker_) stopTicker_();
            std::weak_ptr<State> weak = state_;
            // The callback holds only a weak pointer and checks owner, so it never keeps the State
            // alive and never reaches a destroyed controller.
            stopTicker_ = ticker_(1.0, [weak] {
                if (auto state = weak.lock(); state && state->owner) state->owner->poll();
            });
            break;
        }
        case Kind::stopPolling:
            if (stopTicker_) stopTicker_();
            // Clearing the stop function keeps the destructor and later stops from calling a stale
            // one.
            stopTicker_ = nullptr;
            break;
        case Kind::granted: onGranted(); break;
        }
    }
}

}  // namespace vornell
