/*
 * Maps the user's answer to an ask-before-closing question to and from its stored text, applies it
 * to the control state and settings, and names the journal outcome kind for it.
 */
#include "VornellCore/AskResponder.hpp"

namespace vornell {

std::string_view rawValue(AskAction action) {
    switch (action) {
        case AskAction::close: return "close";
        case AskAction::snooze: return "snooze";
        case AskAction::keepAlways: return "keepAlways";
        case AskAction::dismissed: return "dismissed";
    }
    return "";
}

template <>
std::optional<AskAction> fromRawValue<AskAction>(std::string_view text) {
    // The match is exact, so any other text finds no case and yields absent.
    for (AskAction action : AskActions::allCases) {
        if (rawValue(action) == text) return action;
    }
    return std::nullopt;
}

bool AskResponder::apply(AskAction action, const std::string& bundleID, Date now, ControlState& control,
                         VornellSettings& settings) {
    switch (action) {
        // Only close asks the caller to close the app, and it changes neither the control state
        // nor the settings.
        case AskAction::close: return true;
        case AskAction::snooze:
        case AskAction::dismissed:
            // A dismissed question counts as snoozed: the app is asked about again in an hour.
            control.snoozedUntil[bundleID] = now + AskActions::snoozeDuration;
            return false;
        case AskAction::keepAlways: settings.protectedBundleIDs.insert(bundleID); return false;
    }
    return false;
}

ExecutionOutcome::Kind AskResponder::outcomeKind(AskAction action, bool closed) {
    switch (action) {
        // A close the caller could not carry out is journalled as refused.
        case AskAction::close: return closed ? ExecutionOutcome::Kind::userClosed : ExecutionOutcome::Kind::refused;
        case AskAction::snooze:
        case AskAction::dismissed: return ExecutionOutcome::Kind::userSnoozed;
        case AskAction::keepAlways: return ExecutionOutcome::Kind::userKeptAlways;
    }
    return ExecutionOutcome::Kind::userSnoozed;
}

}  // namespace vornell
