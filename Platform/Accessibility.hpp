#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Platform.hpp"

namespace vornell {

// Screen geometry in points, the platform's way: an origin and a size.
struct CGPoint {
    double x = 0;
    double y = 0;
    bool operator==(const CGPoint&) const = default;
};

struct CGSize {
    double width = 0;
    double height = 0;
    bool operator==(const CGSize&) const = default;
};

struct CGRect {
    CGPoint origin;
    CGSize size;

    CGRect() = default;
    CGRect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

    // The same rectangle with a non-negative width and height.
    CGRect standardized() const {
        CGRect result = *this;
        if (result.size.width < 0) {
            result.origin.x += result.size.width;
            result.size.width = -result.size.width;
        }
        if (result.size.height < 0) {
            result.origin.y += result.size.height;
            result.size.height = -result.size.height;
        }
        return result;
    }
    double minX() const { return standardized().origin.x; }
    double minY() const { return standardized().origin.y; }
    double maxX() const { const CGRect r = standardized(); return r.origin.x + r.size.width; }
    double maxY() const { const CGRect r = standardized(); return r.origin.y + r.size.height; }
    double width() const { return standardized().size.width; }
    double height() const { return standardized().size.height; }

    bool operator==(const CGRect&) const = default;
};

// The accessibility interface's error codes that the readers tell apart.
using AXError = int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorNoValue = -25212;

// An accessibility element (an application, a window, a button), as an opaque handle of the backend.
struct AXElementRef {
    uint64_t id = 0;
    bool operator==(const AXElementRef&) const = default;
};

// An attribute value as the accessibility interface hands it over; `Other` stands for every kind the
// readers never accept (texts, points, ...).
struct AXAttributeValue {
    struct Other {
        bool operator==(const Other&) const = default;
    };
    std::variant<Other, bool, double, AXElementRef, std::vector<AXAttributeValue>> value;

    bool operator==(const AXAttributeValue&) const = default;
};

// The answer to one attribute request: the error code, and the value when the platform gave one.
struct AXAttributeResult {
    AXError error = kAXErrorSuccess;
    std::optional<AXAttributeValue> value;
};

// The platform's accessibility interface: the trust check and prompt, the way into the settings pane that
// grants the permission, and attribute reads of other apps' user-interface elements.
// Safe from any thread.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process holds the accessibility permission (no prompt).
    virtual bool isProcessTrusted() = 0;
    // The trust check that makes the system show its permission prompt; the answer is ignored.
    virtual void promptForTrust() = 0;
    // Opens the settings pane at `url` where the permission is granted.
    virtual void openSettings(std::string_view url) = 0;
    // The frames of the screens in the interface's coordinates, the primary screen first; empty when none
    // can be told.
    virtual std::vector<CGRect> screenFrames() = 0;

    // The application element of a process.
    virtual AXElementRef applicationElement(int32_t pid) = 0;
    // The longest wait for one request to `element`, in seconds.
    virtual void setMessagingTimeout(AXElementRef element, float seconds) = 0;
    virtual AXAttributeResult copyAttributeValue(AXElementRef element, std::string_view attribute) = 0;

    static Accessibility& live();
};

}  // namespace vornell
