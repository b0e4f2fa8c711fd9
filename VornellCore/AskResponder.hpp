#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "VornellCore/ControlState.hpp"
#include "VornellCore/Executor.hpp"
#include "VornellCore/Settings.hpp"

namespace vornell {

// The user's answer to an ask-before-closing question.
enum class AskAction { close, snooze, keepAlways, dismissed };

std::string_view rawValue(AskAction action);
template <>
std::optional<AskAction> fromRawValue<AskAction>(std::string_view text);

struct AskActions {
    static constexpr std::array<AskAction, 4> allCases{AskAction::close, AskAction::snooze, AskAction::keepAlways,
                                                       AskAction::dismissed};
    // The question's buttons, in order; dismissal is no button.
    static constexpr std::array<AskAction, 3> notificationButtons{AskAction::snooze, AskAction::close,
                                                                  AskAction::keepAlways};
    static constexpr int maxNotificationButtons = 3;
    static constexpr double snoozeDuration = 3600;

    static constexpr bool closesApp(AskAction action) { return action == AskAction::close; }
};

// Turns an answer into changes of the control state and the settings, and into the journal's kind.
struct AskResponder {
    // Changes `control` and `settings` in place; true when the caller should now close the app.
    static bool apply(AskAction action, const std::string& bundleID, Date now, ControlState& control,
                      VornellSettings& settings);
    static ExecutionOutcome::Kind outcomeKind(AskAction action, bool closed);
};

}  // namespace vornell
