/*
 * Asks another process, through the accessibility interface, whether its windows hold unsaved
 * documents, and turns the answers into a DocumentStatus that converts to and from JSON. status
 * gathers one optional edited flag per window, and combine alone picks the state and reason from
 * those flags and the window list's error code. An untrusted caller never reaches the
 * accessibility interface. rawValue and fromRawValue share one set of texts, so a state written by
 * toJSON reads back through fromJSON.
 */
#include "VornellCore/DocumentProbe.hpp"

#include <variant>

namespace vornell {
namespace {

Accessibility& accessibility() { return Platform::get<Accessibility>(); }

// A Boolean, or a number read as one; absent for any other kind.
std::optional<bool> flagOf(const std::optional<AXAttributeValue>& value) {
    if (!value) return std::nullopt;
    if (const bool* flag = std::get_if<bool>(&value->value)) return *flag;
    // Any nonzero number counts as edited: 1.0 gives true, 0.0 gives false.
    if (const double* number = std::get_if<double>(&value->value)) return *number != 0;
    return std::nullopt;
}

// A window's edited flag: its own "AXEdited", else that of its close button, which some toolkits mark
// instead of the window.
std::optional<bool> editedFlag(Accessibility& ax, AXElementRef window) {
    const AXAttributeResult own = ax.copyAttributeValue(window, "AXEdited");
    if (own.error == kAXErrorSuccess) {
        // An own attribute of another kind, such as a string, does not end the search; it falls
        // through to the close button.
        if (const std::optional<bool> flag = flagOf(own.value)) return flag;
    }
    const AXAttributeResult close = ax.copyAttributeValue(window, "AXCloseButton");
    // Each failure on the close-button path leaves this one window unreported instead of failing
    // the whole app.
    if (close.error != kAXErrorSuccess || !close.value) return std::nullopt;
    const AXElementRef* button = std::get_if<AXElementRef>(&close.value->value);
    if (!button) return std::nullopt;
    const AXAttributeResult buttonEdited = ax.copyAttributeValue(*button, "AXEdited");
    if (buttonEdited.error != kAXErrorSuccess) return std::nullopt;
    return flagOf(buttonEdited.value);
}

}  // namespace

std::string_view rawValue(DocumentState state) {
    switch (state) {
        case DocumentState::edited: return "edited";
        case DocumentState::clean: return "clean";
        case DocumentState::notReported: return "notReported";
        case DocumentState::unavailable: return "unavailable";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer.
    return "unavailable";
}

template <>
std::optional<DocumentState> fromRawValue<DocumentState>(std::string_view text) {
    // Compares against every state's text in turn, so an unknown or differently cased text gives
    // no value.
    for (const DocumentState state : {DocumentState::edited, DocumentState::clean, DocumentState::notReported,
                                      DocumentState::unavailable}) {
        if (rawValue(state) == text) return state;
    }
    return std::nullopt;
}

json::OrderedJson toJSON(const DocumentStatus& status) {
    json::OrderedJson object = json::OrderedJson::object();
    object["state"] = std::string(rawValue(status.state));
    object["reason"] = status.reason;
    object["windowCount"] = status.windowCount;
    object["editedWindowCount"] = status.editedWindowCount;
    return object;
}

DocumentStatus DocumentStatus::fromJSON(const json::Json& object) {
    json::object(object);
    DocumentStatus status;
    // Uses the same parser as fromRawValue, so a state text outside the four known ones fails the
    // decode.
    status.state = json::readEnum<DocumentState>(json::member(object, "state"), fromRawValue<DocumentState>);
    status.reason = json::require<std::string>(object, "reason");
    status.windowCount = json::require<int64_t>(object, "windowCount");
    status.editedWindowCount = json::require<int64_t>(object, "editedWindowCount");
    return status;
}

DocumentStatus DocumentProbe::combine(bool trusted, std::optional<AXError> axError,
                                      const std::vector<std::optional<bool>>& windows) {
    if (!trusted) return {DocumentState::unavailable, "noAccessibility", 0, 0};
    // An error code of 0 counts as success here, like an absent one.
    if (axError && *axError != kAXErrorSuccess) {
        return {DocumentState::unavailable, "axError:" + std::to_string(*axError), 0, 0};
    }
    const auto count = static_cast<int64_t>(windows.size());
    int64_t edited = 0;
    bool anyReported = false;
    for (const std::optional<bool>& window : windows) {
        if (!window) continue;
        anyReported = true;
        if (*window) ++edited;
    }
    // Edited outranks clean: flags {true, none, false} give edited, "axEdited", 3 windows, 1
    // edited; flags {false, none} give clean, "allSaved", 2, 0; flags {none} give notReported,
    // "notReported", 1, 0.
    if (edited > 0) return {DocumentState::edited, "axEdited", count, edited};
    if (anyReported) return {DocumentState::clean, "allSaved", count, 0};
    if (count == 0) return {DocumentState::notReported, "noWindows", 0, 0};
    return {DocumentState::notReported, "notReported", count, 0};
}

DocumentStatus DocumentProbe::status(int32_t pid, bool trusted, float timeout) {
    if (!trusted) return combine(false, std::nullopt, {});

    Accessibility& ax = accessibility();
    const AXElementRef app = ax.applicationElement(pid);
    // Set on the app element before any request, so every window and close-button query below is
    // bounded by it.
    ax.setMessagingTimeout(app, timeout);

    const AXAttributeResult windowList = ax.copyAttributeValue(app, "AXWindows");
    // An empty list reaches combine's count == 0 case and becomes notReported with reason
    // "noWindows".
    if (windowList.error == kAXErrorNoValue) return combine(true, std::nullopt, {});  // no windows at all
    if (windowList.error != kAXErrorSuccess) return combine(true, windowList.error, {});

    // Only a list made entirely of elements is a window list.
    const auto* items = windowList.value ? std::get_if<std::vector<AXAttributeValue>>(&windowList.value->value)
                                         : nullptr;
    std::vector<AXElementRef> windows;
    if (items) {
        windows.reserve(items->size());
        for (const AXAttributeValue& item : *items) {
            const AXElementRef* window = std::get_if<AXElementRef>(&item.value);
            if (!window) {
                // One item that is not an element discards the whole list, so no partial window
                // list is ever judged.
                items = nullptr;
                break;
            }
            windows.push_back(*window);
        }
    }
    // Also reached when the value is absent or is not a list; the app is then reported unavailable
    // with the failure code in its reason.
    if (!items) return combine(true, kAXErrorFailure, {});

    std::vector<std::optional<bool>> flags;
    flags.reserve(windows.size());
    // Windows are asked one after another in list order, and each may cost up to two more
    // requests.
    for (const AXElementRef window : windows) flags.push_back(editedFlag(ax, window));
    return combine(true, std::nullopt, flags);
}

bool DocumentProbe::isTrusted() { return accessibility().isProcessTrusted(); }

}  // namespace vornell
