/*
 * Answers accessibility questions from a map keyed by element id and attribute name, filled
 * beforehand by answer and windows. Each attribute request is appended to requests, and noted in
 * the call log when one is set, before it is looked up.
 */
#include "support/FakeAccessibility.hpp"

#include "support/CallLog.hpp"

namespace vornell::test {

bool FakeAccessibility::isProcessTrusted() {
    if (callLog) callLog->note("accessibility.isProcessTrusted");
    return trusted;
}

void FakeAccessibility::answer(AXElementRef element, const std::string& attribute, AXError error,
                               std::optional<AXAttributeValue> value) {
    // A second answer for the same element and attribute replaces the first.
    answers_[{element.id, attribute}] = AXAttributeResult{error, std::move(value)};
}

void FakeAccessibility::windows(int32_t pid, const std::vector<AXElementRef>& list) {
    std::vector<AXAttributeValue> items;
    // Scripted as the AXWindows attribute of the app element, so it is found by the same lookup as
    // any other answer.
    for (const AXElementRef window : list) items.push_back(axElement(window));
    answer(app(pid), "AXWindows", kAXErrorSuccess, axList(std::move(items)));
}

AXElementRef FakeAccessibility::applicationElement(int32_t pid) {
    ++applicationElementCalls;
    return app(pid);
}

void FakeAccessibility::setMessagingTimeout(AXElementRef element, float seconds) {
    timeouts.emplace_back(element, seconds);
}

AXAttributeResult FakeAccessibility::copyAttributeValue(AXElementRef element, std::string_view attribute) {
    // Recorded before the lookup, so requests without a scripted answer are counted too.
    requests.emplace_back(element.id, std::string(attribute));
    if (callLog) callLog->note("accessibility.copyAttributeValue");
    const auto it = answers_.find({element.id, std::string(attribute)});
    // Unscripted attributes fail with the unsupported error and no value.
    if (it == answers_.end()) return {unsupported, std::nullopt};
    return it->second;
}

}  // namespace vornell::test
