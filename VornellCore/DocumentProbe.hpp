#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Accessibility.hpp"
#include "VornellCore/JSON.hpp"

namespace vornell {

// Whether an app holds unsaved documents, as its windows report it.
enum class DocumentState {
    edited,       // at least one window reports an edited document
    clean,        // at least one window reported its edited state and none is edited
    notReported,  // no windows, or none reports an edited state
    unavailable,  // no accessibility permission, or an accessibility error
};

std::string_view rawValue(DocumentState state);
template <>
std::optional<DocumentState> fromRawValue<DocumentState>(std::string_view text);

// The result of one probe. The default value is unreadable, so an app that was never probed is kept.
struct DocumentStatus {
    DocumentState state = DocumentState::unavailable;
    // "noAccessibility", "axError:<code>", "axEdited", "allSaved", "noWindows" or "notReported".
    std::string reason;
    int64_t windowCount = 0;
    int64_t editedWindowCount = 0;

    bool operator==(const DocumentStatus&) const = default;

    // Strict: all four keys required and a known state text; throws json::DecodeError.
    static DocumentStatus fromJSON(const json::Json& object);
};
json::OrderedJson toJSON(const DocumentStatus& status);

// Stateless questions to the accessibility interface about other apps' documents. Nothing here throws or
// logs: every failure becomes a status.
struct DocumentProbe {
    static constexpr std::string_view noPermissionNotice =
        "Erişilebilirlik izni yok: kaydedilmemiş belge kontrolü kapalı, bu yüzden hiçbir uygulamayı kapatmıyorum.";

    // Asks the app's windows whether they are edited, each request bounded by `timeout` seconds. An
    // untrusted caller gets the unreadable status at once, without touching the accessibility interface.
    static DocumentStatus status(int32_t pid, bool trusted, float timeout);
    // The verdict from what was gathered: the window list's error code (absent or 0 for success) and one
    // entry per window: edited, not edited, or not reported.
    static DocumentStatus combine(bool trusted, std::optional<AXError> axError,
                                  const std::vector<std::optional<bool>>& windows);
    // Whether this process holds the accessibility permission, without a prompt.
    static bool isTrusted();
};

}  // namespace vornell
