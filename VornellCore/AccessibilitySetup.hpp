#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Platform/Accessibility.hpp"
#include "VornellCore/JSON.hpp"

namespace vornell {

// The flow that helps the user grant the accessibility permission, as a pure state machine: each event
// changes the value and returns the effects its controller carries out, in order.
struct AccessibilitySetup {
    enum class Phase { idle, waiting, granted };
    // Where the shell started the flow.
    enum class Trigger { menuNotice, autoCloseTurnedOn };

    struct Effect {
        enum class Kind { placeBeside, showWindow, systemPrompt, openSettings, startPolling, stopPolling, granted };
        Kind kind;
        CGRect frame{};  // the settings window's frame, for `placeBeside` only

        static Effect placeBeside(CGRect frame) { return {Kind::placeBeside, frame}; }
        static Effect showWindow() { return {Kind::showWindow}; }
        static Effect systemPrompt() { return {Kind::systemPrompt}; }
        static Effect openSettings() { return {Kind::openSettings}; }
        static Effect startPolling() { return {Kind::startPolling}; }
        static Effect stopPolling() { return {Kind::stopPolling}; }
        static Effect granted() { return {Kind::granted}; }

        friend bool operator==(const Effect& a, const Effect& b) {
            return a.kind == b.kind && (a.kind != Kind::placeBeside || a.frame == b.frame);
        }
    };
    using Effects = std::vector<Effect>;

    Phase phase = Phase::idle;
    bool prompted = false;      // the system prompt was shown in this value's lifetime
    bool polling = false;       // the poll ticker runs
    bool settingsSeen = false;  // the settings window was found and reported since the last request

    explicit AccessibilitySetup(bool trusted) : phase(trusted ? Phase::granted : Phase::idle) {}

    Effects request(Trigger trigger, bool trusted);
    Effects openSettingsPressed();
    Effects tick(bool trusted, std::optional<CGRect> settingsFrame);
    Effects windowClosed();

    friend bool operator==(const AccessibilitySetup&, const AccessibilitySetup&) = default;

private:
    void stopPollingInto(Effects& effects);
    void startPollingInto(Effects& effects);
};

std::string_view rawValue(AccessibilitySetup::Phase phase);
std::string_view rawValue(AccessibilitySetup::Trigger trigger);
template <>
std::optional<AccessibilitySetup::Phase> fromRawValue<AccessibilitySetup::Phase>(std::string_view text);
template <>
std::optional<AccessibilitySetup::Trigger> fromRawValue<AccessibilitySetup::Trigger>(std::string_view text);

// What the setup flow asks of the platform.
class AccessibilitySystem {
public:
    virtual ~AccessibilitySystem() = default;
    virtual bool isTrusted() = 0;
    // Shows the system's accessibility prompt.
    virtual void prompt() = 0;
    // Opens the settings pane where the permission is granted.
    virtual void openSettings() = 0;
    // The frame of the settings window in the interface's coordinates, or none. Main thread only.
    virtual std::optional<CGRect> settingsWindowFrame() = 0;
};

class LiveAccessibilitySystem final : public AccessibilitySystem {
public:
    static constexpr std::string_view settingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    static constexpr std::string_view settingsBundleID = "com.apple.systempreferences";

    bool isTrusted() override;
    void prompt() override;
    void openSettings() override;
    // The largest normal window of the running settings application, flipped into the interface's
    // coordinates with the primary screen's height.
    std::optional<CGRect> settingsWindowFrame() override;
};

// The geometry of the setup window's placement.
struct SetupPlacement {
    // One entry of the on-screen window list; `bounds` in window-list coordinates (origin at the top left of
    // the primary screen, y growing downwards).
    struct WindowInfo {
        int32_t pid = 0;
        int64_t layer = 0;
        CGRect bounds;
        friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
    };

    // The largest normal window (layer 0, at least 200 by 200 points) of one of `pids`; of equal areas the
    // first in list order.
    static std::optional<CGRect> largestWindow(const std::vector<WindowInfo>& windows, const std::set<int32_t>& pids);
    static CGRect appKitRect(CGRect rect, double primaryHeight);
    // The origin (bottom-left corner) of a window of `size` beside `beside`, inside `visible`.
    static CGPoint origin(CGRect beside, CGSize size, CGRect visible, double gap);
};

// Drives one `AccessibilitySetup` on the main loop: feeds it events, carries out its effects through the
// platform, the shell's callbacks and a ticker.
class AccessibilitySetupController {
public:
    // Starts an action every `interval` seconds; returns the function that stops it.
    using StopFunction = std::function<void()>;
    using Ticker = std::function<StopFunction(double interval, std::function<void()> action)>;

    AccessibilitySetupController(std::shared_ptr<AccessibilitySystem> system, Ticker ticker);
    // Stops a ticker that still runs, so nothing keeps firing for a controller that is gone.
    ~AccessibilitySetupController();
    AccessibilitySetupController(const AccessibilitySetupController&) = delete;
    AccessibilitySetupController& operator=(const AccessibilitySetupController&) = delete;

    // The standard ticker: a repeating main-loop timer whose first firing comes one interval after the start.
    static Ticker timerTicker();

    void request(AccessibilitySetup::Trigger trigger);
    void openSettings();
    void poll();
    void windowClosed();
    void apply(const AccessibilitySetup::Effects& effects);

    bool isPolling() const { return static_cast<bool>(stopTicker_); }
    const AccessibilitySetup& flow() const { return state_->flow; }
    // Assigning a value equal to the current one notifies no observer.
    void setFlow(AccessibilitySetup flow);

    // Called around every change of `flow` (and on every event, whether or not the value changed).
    std::function<void()> onFlowChange = [] {};
    std::function<void()> showWindow = [] {};
    std::function<void(CGRect)> placeBeside = [](CGRect) {};
    std::function<void()> onGranted = [] {};

private:
    struct State {
        AccessibilitySetup flow;
        AccessibilitySetupController* owner;
    };
    void send(const std::function<AccessibilitySetup::Effects(AccessibilitySetup&)>& event);

    // The ticker's action reaches the controller only through this state, which the destructor detaches.
    std::shared_ptr<State> state_;
    std::shared_ptr<AccessibilitySystem> system_;
    Ticker ticker_;
    StopFunction stopTicker_;
};

}  // namespace vornell
