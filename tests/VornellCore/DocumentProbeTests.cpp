/*
 * Tests how a running application's unsaved-document state is worked out through the accessibility
 * interface, and how that result is spelled and serialized. DocumentProbe::combine turns trust, an
 * optional window-list error and one optional edited flag per window into a DocumentStatus.
 * DocumentProbe::status gathers those inputs from a FakeAccessibility that a Platform::Override
 * guard installs, so each test controls every attribute answer and can inspect the requests,
 * timeouts and element lookups it records. The remaining tests pin the enum's raw strings, the
 * JSON field order and strict decoding, the permission notice text, and the untrusted result on
 * the real platform.
 */
#include <gtest/gtest.h>

#include "VornellCore/DocumentProbe.hpp"
#include "support/FakeAccessibility.hpp"

namespace vornell {
namespace {

using test::axBool;
using test::axElement;
using test::axList;
using test::axNumber;
using test::axOther;
using test::FakeAccessibility;

// Arbitrary process id; the fakes key the application element and its window list by it.
constexpr int32_t pid = 4242;

// Builds an expected result by aggregate order: state, reason, total window count, edited window
// count.
DocumentStatus status(DocumentState state, const char* reason, int64_t windows, int64_t edited) {
    return {state, reason, windows, edited};
}

// Order of precedence: distrust wins over everything, then any non-zero error, then an empty
// window list. One true flag makes the state edited, otherwise one false makes it clean, and
// all-absent flags give notReported.
TEST(DocumentProbeCombineTest, Verdicts) {
    struct Case {
        const char* name;
        bool trusted;
        std::optional<AXError> error;
        std::vector<std::optional<bool>> windows;
        DocumentStatus expected;
    };
    // An absent error or an absent per-window flag, depending on the slot it fills.
    const auto none = std::nullopt;
    const Case cases[] = {
        {"not trusted", false, none, {true, false}, status(DocumentState::unavailable, "noAccessibility", 0, 0)},
        {"not trusted beats an error", false, -25200, {}, status(DocumentState::unavailable, "noAccessibility", 0, 0)},
        {"error", true, -25200, {}, status(DocumentState::unavailable, "axError:-25200", 0, 0)},
        {"error hides windows", true, -25204, {true}, status(DocumentState::unavailable, "axError:-25204", 0, 0)},
        {"positive error", true, 7, {}, status(DocumentState::unavailable, "axError:7", 0, 0)},
        {"error 0 is success", true, 0, {false}, status(DocumentState::clean, "allSaved", 1, 0)},
        {"no windows", true, none, {}, status(DocumentState::notReported, "noWindows", 0, 0)},
        {"error 0 and no windows", true, 0, {}, status(DocumentState::notReported, "noWindows", 0, 0)},
        {"false, absent, true", true, none, {false, none, true}, status(DocumentState::edited, "axEdited", 3, 1)},
        {"two edited", true, none, {true, true, false}, status(DocumentState::edited, "axEdited", 3, 2)},
        {"false and absent", true, none, {false, none}, status(DocumentState::clean, "allSaved", 2, 0)},
        {"nothing reported", true, none, {none, none}, status(DocumentState::notReported, "notReported", 2, 0)},
    };
    // Worked case "false, absent, true": the true flag gives edited, windowCount is all 3 windows
    // including the absent one, and editedWindowCount is 1.
    for (const auto& c : cases) {
        EXPECT_EQ(DocumentProbe::combine(c.trusted, c.error, c.windows), c.expected) << c.name;
    }
}

// Untrusted status must return before any accessibility call, so the fake reports trust and offers
// a window to show that neither is consulted.
TEST(DocumentProbeStatusTest, UntrustedNeverTouchesTheInterface) {
    FakeAccessibility fake;
    Platform::Override<Accessibility> fakeGuard{fake};
    fake.trusted = true;  // the caller's word counts, not the platform's
    fake.windows(pid, {AXElementRef{1}});
    EXPECT_EQ(DocumentProbe::status(pid, false, 0.5f), status(DocumentState::unavailable, "noAccessibility", 0, 0));
    // Zero element lookups, attribute reads and timeouts prove the early return.
    EXPECT_EQ(fake.applicationElementCalls, 0);
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_TRUE(fake.timeouts.empty());
}

// The timeout is applied once, on the application element, before the window list is read.
TEST(DocumentProbeStatusTest, SetsTheMessagingTimeoutOnTheApplication) {
    FakeAccessibility fake;
    Platform::Override<Accessibility> fakeGuard{fake};
    fake.windows(pid, {});
    DocumentProbe::status(pid, true, 0.5f);
    ASSERT_EQ(fake.timeouts.size(), 1u);
    EXPECT_EQ(fake.timeouts[0].first, FakeAccessibility::app(pid));
    EXPECT_FLOAT_EQ(fake.timeouts[0].second, 0.5f);
}

// Only kAXErrorNoValue is read as an empty window list. A missing value, a non-list value, or a
// list holding anything but elements is reported as the failure code -25200 even when the call
// succeeded.
TEST(DocumentProbeStatusTest, WindowListAnswers) {
    struct Case {
        const char* name;
        AXError error;
        std::optional<AXAttributeValue> value;
        DocumentStatus expected;
    };
    const Case cases[] = {
        {"no value", kAXErrorNoValue, std::nullopt, status(DocumentState::notReported, "noWindows", 0, 0)},
        {"failure", kAXErrorFailure, std::nullopt, status(DocumentState::unavailable, "axError:-25200", 0, 0)},
        {"cannot complete", -25204, axList({}), status(DocumentState::unavailable, "axError:-25204", 0, 0)},
        {"success without value", kAXErrorSuccess, std::nullopt,
         status(DocumentState::unavailable, "axError:-25200", 0, 0)},
        {"success with a Boolean", kAXErrorSuccess, axBool(true),
         status(DocumentState::unavailable, "axError:-25200", 0, 0)},
        {"a list with a stranger", kAXErrorSuccess, axList({axElement({1}), axNumber(2)}),
         status(DocumentState::unavailable, "axError:-25200", 0, 0)},
        {"empty list", kAXErrorSuccess, axList({}), status(DocumentState::notReported, "noWindows", 0, 0)},
    };
    for (const auto& c : cases) {
        FakeAccessibility fake;
        Platform::Override<Accessibility> fakeGuard{fake};
        // Each case replaces only the AXWindows answer and reuses the same pid.
        fake.answer(FakeAccessibility::app(pid), "AXWindows", c.error, c.value);
        // Window 1 reports edited, so a malformed list that leaked this window through would give
        // edited instead of the expected unavailable.
        fake.answer({1}, "AXEdited", kAXErrorSuccess, axBool(true));
        EXPECT_EQ(DocumentProbe::status(pid, true, 0.5f), c.expected) << c.name;
    }
}

// The window's own AXEdited is used when it succeeds with a Boolean or a number, with non-zero
// meaning true. Otherwise the close button's AXEdited is tried, and the flag is absent when that
// route also fails.
TEST(DocumentProbeStatusTest, EditedFlagOfOneWindow) {
    struct Case {
        const char* name;
        std::optional<AXAttributeResult> own;     // the window's "AXEdited"; absent: unsupported
        std::optional<AXAttributeResult> close;   // the window's "AXCloseButton"
        std::optional<AXAttributeResult> button;  // the close button's "AXEdited"
        std::optional<bool> flag;
        bool asksCloseButton;
    };
    // Element id for the close button, kept apart from window 1.
    const AXElementRef buttonRef{99};
    const AXAttributeResult closeButton{kAXErrorSuccess, axElement(buttonRef)};
    const AXAttributeResult yes{kAXErrorSuccess, axBool(true)};
    const AXAttributeResult no{kAXErrorSuccess, axBool(false)};
    const auto nothing = std::nullopt;
    const Case cases[] = {
        {"own true", yes, closeButton, no, true, false},
        {"own false", no, closeButton, yes, false, false},
        {"own number 1", AXAttributeResult{0, axNumber(1)}, closeButton, no, true, false},
        {"own number 0", AXAttributeResult{0, axNumber(0)}, closeButton, yes, false, false},
        {"own missing, button true", nothing, closeButton, yes, true, true},
        {"own fails with a value, button false", AXAttributeResult{kAXErrorFailure, axBool(true)}, closeButton, no,
         false, true},
        {"own of another kind, button number", AXAttributeResult{0, axOther()}, closeButton,
         AXAttributeResult{0, axNumber(2)}, true, true},
        {"own without value, button true", AXAttributeResult{0, nothing}, closeButton, yes, true, true},
        {"no close button", nothing, nothing, yes, nothing, true},
        {"close button not an element", nothing, AXAttributeResult{0, axBool(true)}, yes, nothing, true},
        {"close button read fails", nothing, AXAttributeResult{kAXErrorFailure, axElement(buttonRef)}, yes, nothing,
         true},
        {"button edited unreadable", nothing, closeButton, AXAttributeResult{kAXErrorNoValue, nothing}, nothing, true},
        {"button edited of another kind", nothing, closeButton, AXAttributeResult{0, axOther()}, nothing, true},
    };
    for (const auto& c : cases) {
        FakeAccessibility fake;
        Platform::Override<Accessibility> fakeGuard{fake};
        const AXElementRef window{1};
        fake.windows(pid, {window});
        // An unset field leaves the attribute unanswered in the fake, which the probe treats as
        // unsupported.
        if (c.own) fake.answer(window, "AXEdited", c.own->error, c.own->value);
        if (c.close) fake.answer(window, "AXCloseButton", c.close->error, c.close->value);
        if (c.button) fake.answer(buttonRef, "AXEdited", c.button->error, c.button->value);

        // Comparing against combine with a single flag isolates flag extraction from the counting
        // rules.
        EXPECT_EQ(DocumentProbe::status(pid, true, 0.5f), DocumentProbe::combine(true, std::nullopt, {c.flag}))
            << c.name;
        // Records whether the fallback route was taken; it must be taken exactly when the window's
        // own flag is unusable.
        bool askedClose = false;
        for (const auto& [element, attribute] : fake.requests) askedClose |= attribute == "AXCloseButton";
        EXPECT_EQ(askedClose, c.asksCloseButton) << c.name;
    }
}

// Windows are counted even when they answer nothing. Three windows with flags false, absent and
// true give edited with 3 and 1, two windows with false and absent give clean with 2, and two
// silent windows give notReported with 2.
TEST(DocumentProbeStatusTest, WindowsInOrder) {
    FakeAccessibility fake;
    Platform::Override<Accessibility> fakeGuard{fake};
    fake.windows(pid, {{1}, {2}, {3}});
    fake.answer({1}, "AXEdited", kAXErrorSuccess, axBool(false));
    fake.answer({3}, "AXEdited", kAXErrorSuccess, axBool(true));
    EXPECT_EQ(DocumentProbe::status(pid, true, 0.5f), status(DocumentState::edited, "axEdited", 3, 1));

    // Each block installs a fresh fake whose answers the next status call is expected to use.
    FakeAccessibility twoClean;
    Platform::Override<Accessibility> twoCleanGuard{twoClean};
    twoClean.windows(pid, {{1}, {2}});
    twoClean.answer({1}, "AXEdited", kAXErrorSuccess, axBool(false));
    EXPECT_EQ(DocumentProbe::status(pid, true, 0.5f), status(DocumentState::clean, "allSaved", 2, 0));

    FakeAccessibility silent;
    Platform::Override<Accessibility> silentGuard{silent};
    silent.windows(pid, {{1}, {2}});
    EXPECT_EQ(DocumentProbe::status(pid, true, 0.5f), status(DocumentState::notReported, "notReported", 2, 0));
}

// Raw strings are exact and case-sensitive, and reading back any other text, empty included,
// yields no value.
TEST(DocumentStateTest, RawValues) {
    const std::pair<DocumentState, const char*> cases[] = {{DocumentState::edited, "edited"},
                                                           {DocumentState::clean, "clean"},
                                                           {DocumentState::notReported, "notReported"},
                                                           {DocumentState::unavailable, "unavailable"}};
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(rawValue(state), text);
        EXPECT_EQ(fromRawValue<DocumentState>(text), state);
    }
    for (const char* other : {"", "Edited", "notreported", "unknown"}) {
        EXPECT_FALSE(fromRawValue<DocumentState>(other)) << other;
    }
}

// Writing emits the four fields in this fixed order, and the output parses back to an equal value.
TEST(DocumentStatusJSONTest, FieldOrderRoundTripAndStrictReading) {
    const DocumentStatus value = status(DocumentState::edited, "axEdited", 3, 1);
    EXPECT_EQ(json::write(toJSON(value)), R"({"state":"edited","reason":"axEdited","windowCount":3,"editedWindowCount":1})");
    EXPECT_EQ(DocumentStatus::fromJSON(*json::parse(json::write(toJSON(value)))), value);

    // Each text breaks one rule: a wrongly cased state, one missing field, a fractional count, a
    // non-string state, or a value that is not an object.
    const char* broken[] = {
        R"({"state":"Edited","reason":"axEdited","windowCount":3,"editedWindowCount":1})",
        R"({"reason":"axEdited","windowCount":3,"editedWindowCount":1})",
        R"({"state":"edited","windowCount":3,"editedWindowCount":1})",
        R"({"state":"edited","reason":"axEdited","editedWindowCount":1})",
        R"({"state":"edited","reason":"axEdited","windowCount":3})",
        R"({"state":"edited","reason":"axEdited","windowCount":2.5,"editedWindowCount":1})",
        R"({"state":1,"reason":"axEdited","windowCount":3,"editedWindowCount":1})",
        R"("edited")",
    };
    // Strict reading reports every one of these as json::DecodeError rather than filling defaults.
    for (const char* text : broken) {
        EXPECT_THROW(DocumentStatus::fromJSON(*json::parse(text)), json::DecodeError) << text;
    }
}

// Pins the exact notice text and its stored length, so changing the wording means updating both
// checks.
TEST(DocumentProbeTest, NoPermissionNotice) {
    EXPECT_EQ(DocumentProbe::noPermissionNotice,
              "Erişilebilirlik izni yok: kaydedilmemiş belge kontrolü kapalı, bu yüzden hiçbir uygulamayı "
              "kapatmıyorum.");
    EXPECT_EQ(DocumentProbe::noPermissionNotice.size(), 112u);
}

// On this platform trust is never granted, and status still returns unavailable even when the
// caller claims trust.
TEST(DocumentProbeSmokeTest, ThisPlatformIsNeverTrusted) {
    EXPECT_FALSE(DocumentProbe::isTrusted());
    // Even a caller that claims trust learns nothing it could act on.
    EXPECT_EQ(DocumentProbe::status(1, true, 0.5f).state, DocumentState::unavailable);
}

}  // namespace
}  // namespace vornell
