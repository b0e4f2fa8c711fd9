#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/MainBundle.hpp"
#include "VornellCore/VornellInfo.hpp"
#include "support/FakeMainBundle.hpp"

namespace vornell {
namespace {

using test::FakeMainBundle;

TEST(VornellInfoTest, ConstantsNameTheProduct) {
    EXPECT_STREQ(VornellInfo::mainBundleID, "com.tarnwick.vornell");
    EXPECT_STREQ(VornellInfo::subsystem, VornellInfo::mainBundleID);
    EXPECT_STREQ(VornellInfo::appNameInfoKey, "VornellAppName");
    EXPECT_STREQ(VornellInfo::defaultAppName, "Plimo");
}

struct NameCase {
    const char* name;
    std::optional<InfoDictionary> info;
    std::string expected;
};

TEST(VornellInfoTest, AppNameTakesTheFirstUsableKey) {
    const std::vector<NameCase> cases = {
        {"placeholder falls through to a trimmed display name",
         InfoDictionary{{"VornellAppName", std::string("  $(PRODUCT_NAME) ")},
                        {"CFBundleDisplayName", std::string("  Notes \n")}},
         "Notes"},
        {"blank name and no display name",
         InfoDictionary{{"VornellAppName", std::string("   ")}}, "Plimo"},
        {"blank name falls through", InfoDictionary{{"VornellAppName", std::string(" \t\n")},
                                                    {"CFBundleDisplayName", std::string("Notes")}},
         "Notes"},
        {"own key wins", InfoDictionary{{"VornellAppName", std::string("\tVornell ")},
                                        {"CFBundleDisplayName", std::string("Notes")}},
         "Vornell"},
        {"own key not a text", InfoDictionary{{"VornellAppName", int64_t{5}},
                                              {"CFBundleDisplayName", std::string("Notes")}},
         "Notes"},
        {"display name not a text", InfoDictionary{{"CFBundleDisplayName", true}}, "Plimo"},
        {"placeholder behind Unicode spaces",
         InfoDictionary{{"VornellAppName", std::string("\xC2\xA0\xE3\x80\x80$(X)")},
                        {"CFBundleDisplayName", std::string("\xE2\x80\xA8Plum\xE2\x80\xA9")}},
         "Plum"},
        {"placeholder only at the start counts",
         InfoDictionary{{"VornellAppName", std::string("Foo $(X)")}}, "Foo $(X)"},
        {"both placeholders", InfoDictionary{{"VornellAppName", std::string("$(A)")},
                                             {"CFBundleDisplayName", std::string("$(B)")}},
         "Plimo"},
        {"empty dictionary", InfoDictionary{}, "Plimo"},
        {"no dictionary", std::nullopt, "Plimo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VornellInfo::appName(c.info), c.expected);
    }
}

struct VersionLineCase {
    const char* name;
    std::optional<InfoDictionary> info;
    std::string expected;
};

TEST(VornellInfoTest, VersionLineAddsADifferentBuild) {
    const auto info = [](std::optional<InfoValue> version, std::optional<InfoValue> build) {
        InfoDictionary d;
        if (version) d["CFBundleShortVersionString"] = *version;
        if (build) d["CFBundleVersion"] = *build;
        return std::optional<InfoDictionary>(d);
    };
    const std::vector<VersionLineCase> cases = {
        {"version and build", info(std::string("1.4"), std::string("57")), "1.4 (57)"},
        {"same build", info(std::string("2.0"), std::string("2.0")), "2.0"},
        {"empty build", info(std::string("2.0"), std::string("")), "2.0"},
        {"no version", info(std::nullopt, std::string("7")), "0 (7)"},
        {"no version, build 0", info(std::nullopt, std::string("0")), "0"},
        {"version not a text", info(int64_t{3}, std::string("9")), "0 (9)"},
        {"build not a text", info(std::string("1.2"), 1.5), "1.2"},
        {"empty dictionary", InfoDictionary{}, "0"},
        {"no dictionary", std::nullopt, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VornellInfo::versionLine(c.info), c.expected);
    }
}

struct BundleCase {
    const char* name;
    std::optional<InfoDictionary> info;
    std::string appName, version, build;
    std::optional<std::string> copyright;
};

TEST(VornellInfoTest, MainBundleMembersFallBackWhenMissingOrNotText) {
    const std::vector<BundleCase> cases = {
        {"all present",
         InfoDictionary{{"VornellAppName", std::string("Vornell")},
                        {"CFBundleShortVersionString", std::string("1.4")},
                        {"CFBundleVersion", std::string("57")},
                        {"NSHumanReadableCopyright", std::string("© Tarnwick")}},
         "Vornell", "1.4", "57", "© Tarnwick"},
        {"not texts",
         InfoDictionary{{"CFBundleShortVersionString", 1.4},
                        {"CFBundleVersion", int64_t{57}},
                        {"NSHumanReadableCopyright", false}},
         "Plimo", "0", "0", std::nullopt},
        {"empty texts are texts",
         InfoDictionary{{"CFBundleShortVersionString", std::string("")},
                        {"CFBundleVersion", std::string("")},
                        {"NSHumanReadableCopyright", std::string("")}},
         "Plimo", "", "", ""},
        {"empty dictionary", InfoDictionary{}, "Plimo", "0", "0", std::nullopt},
        {"no dictionary", std::nullopt, "Plimo", "0", "0", std::nullopt},
    };
    FakeMainBundle bundle;
    Platform::Override<MainBundle> guard(bundle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bundle.info = c.info;
        EXPECT_EQ(VornellInfo::appName(), c.appName);
        EXPECT_EQ(VornellInfo::version(), c.version);
        EXPECT_EQ(VornellInfo::build(), c.build);
        EXPECT_EQ(VornellInfo::copyright(), c.copyright);
    }
}

TEST(VornellInfoTest, MainBundleIsReadAfreshOnEveryAccess) {
    FakeMainBundle bundle;
    Platform::Override<MainBundle> guard(bundle);
    bundle.info = InfoDictionary{{"CFBundleShortVersionString", std::string("1.0")}};
    EXPECT_EQ(VornellInfo::version(), "1.0");
    bundle.info = InfoDictionary{{"CFBundleShortVersionString", std::string("1.1")}};
    EXPECT_EQ(VornellInfo::version(), "1.1");
    bundle.info = std::nullopt;
    EXPECT_EQ(VornellInfo::version(), "0");
    EXPECT_EQ(bundle.infoReads, 3);
}

TEST(VornellInfoTest, LiveBundleGivesAUsableIdentity) {
    // Whatever this build was configured with, the readers give non-empty texts.
    EXPECT_FALSE(VornellInfo::appName().empty());
    EXPECT_FALSE(VornellInfo::version().empty());
    EXPECT_FALSE(VornellInfo::build().empty());
}

}  // namespace
}  // namespace vornell
