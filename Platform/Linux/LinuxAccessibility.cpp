#include "Platform/Accessibility.hpp"
#include "Platform/Linux/X11Desktop.hpp"

namespace vornell {
namespace {

// No source on this platform can tell whether another app's document is edited, so this process is never
// trusted: every app then reads as "documents unknown" and nothing is ever closed. There is no permission
// to grant, hence no prompt and no settings pane, and every attribute request fails.
class LinuxAccessibility final : public Accessibility {
public:
    bool isProcessTrusted() override { return false; }
    void promptForTrust() override {}
    void openSettings(std::string_view) override {}
    // The X screens where there is a display; without one the settings window is never located and the
    // setup window stays where the shell put it.
    std::vector<CGRect> screenFrames() override {
        const std::shared_ptr<X11Desktop> display = X11Desktop::session();
        return display ? display->screenFrames() : std::vector<CGRect>{};
    }
    AXElementRef applicationElement(int32_t) override { return {}; }
    void setMessagingTimeout(AXElementRef, float) override {}
    AXAttributeResult copyAttributeValue(AXElementRef, std::string_view) override {
        return {kAXErrorFailure, std::nullopt};
    }
};

}  // namespace

Accessibility& Accessibility::live() {
    static LinuxAccessibility accessibility;
    return accessibility;
}

}  // namespace vornell
