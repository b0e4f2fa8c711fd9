#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Accessibility.hpp"

namespace vornell::test {

class CallLog;

// A scripted accessibility interface: answers per (element, attribute), recorded requests. Install it with
// `Platform::Override<Accessibility> guard(accessibility);`. An attribute without a scripted answer fails as
// unsupported (-25205).
class FakeAccessibility final : public Accessibility {
public:
    static constexpr AXError unsupported = -25205;

    FakeAccessibility() = default;
    FakeAccessibility(const FakeAccessibility&) = delete;
    FakeAccessibility& operator=(const FakeAccessibility&) = delete;

    // The application element of `pid` (fixed per pid).
    static AXElementRef app(int32_t pid) { return {1'000'000u + static_cast<uint32_t>(pid)}; }
    // Scripts one answer.
    void answer(AXElementRef element, const std::string& attribute, AXError error,
                std::optional<AXAttributeValue> value = std::nullopt);
    // Scripts the app's window list as a list of these elements.
    void windows(int32_t pid, const std::vector<AXElementRef>& list);

    bool trusted = false;
    int prompts = 0;
    std::vector<std::string> openedURLs;
    std::vector<CGRect> screens;

    std::vector<std::pair<AXElementRef, float>> timeouts;
    std::vector<std::pair<uint64_t, std::string>> requests;  // every attribute request, in order
    int applicationElementCalls = 0;
    // When set, the trust question and every attribute request are also noted there
    // ("accessibility.isProcessTrusted", "accessibility.copyAttributeValue").
    CallLog* callLog = nullptr;

    bool isProcessTrusted() override;
    void promptForTrust() override { ++prompts; }
    void openSettings(std::string_view url) override { openedURLs.emplace_back(url); }
    std::vector<CGRect> screenFrames() override { return screens; }
    AXElementRef applicationElement(int32_t pid) override;
    void setMessagingTimeout(AXElementRef element, float seconds) override;
    AXAttributeResult copyAttributeValue(AXElementRef element, std::string_view attribute) override;

private:
    std::map<std::pair<uint64_t, std::string>, AXAttributeResult> answers_;
};

// Attribute values.
inline AXAttributeValue axBool(bool value) { return {value}; }
inline AXAttributeValue axNumber(double value) { return {value}; }
inline AXAttributeValue axElement(AXElementRef element) { return {element}; }
inline AXAttributeValue axOther() { return {AXAttributeValue::Other{}}; }
inline AXAttributeValue axList(std::vector<AXAttributeValue> items) { return {std::move(items)}; }

}  // namespace vornell::test
