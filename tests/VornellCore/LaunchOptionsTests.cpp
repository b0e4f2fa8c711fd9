#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "VornellCore/LaunchOptions.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

LaunchOptions parse(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/bin/vornell");
    return LaunchOptions::parse(rest);
}

TEST(LaunchOptionsTest, ArgumentsThatNameNoOptionGiveTheDefaults) {
    const LaunchOptions defaults;
    EXPECT_EQ(LaunchOptions::parse({}), defaults);
    EXPECT_EQ(LaunchOptions::parse({"--report"}), defaults) << "the program path is never examined";
    EXPECT_EQ(parse({"-report", "--report=1", "report", "--REPORT", "--census-interval=3"}), defaults);
    EXPECT_EQ(defaults.censusInterval, 10.0);
    EXPECT_EQ(defaults.onboardingStep, 1);
    EXPECT_EQ(defaults.storeURL.filename(), "activity.json");
}

TEST(LaunchOptionsTest, FlagsSetTheirFields) {
    const auto o = parse({"--report", "--compact", "--swap", "--json", "--census", "--run-once", "--real",
                          "--open-onboarding", "--sample-updates"});
    EXPECT_TRUE(o.report && o.compact && o.swap && o.json && o.census && o.runOnce && o.real && o.openOnboarding &&
                o.sampleUpdates);
    EXPECT_FALSE(o.sample);

    const auto hero = parse({"--sample-hero"});
    EXPECT_TRUE(hero.sample && hero.sampleHero);
    const auto sample = parse({"--sample"});
    EXPECT_TRUE(sample.sample);
    EXPECT_FALSE(sample.sampleHero);
}

TEST(LaunchOptionsTest, CensusInterval) {
    struct Case {
        std::vector<std::string> args;
        double expected;
    };
    const Case cases[] = {
        {{"--census-interval", "2.5"}, 2.5},
        {{"--census-interval", "0"}, 0},
        {{"--census-interval", "-3"}, -3},
        {{"--census-interval", "1e1"}, 10},
        {{"--census-interval", "0x10"}, 16},
        {{"--census-interval", " 2"}, 10},
        {{"--census-interval", "2 "}, 10},
        {{"--census-interval", ""}, 10},
        {{"--census-interval", "abc"}, 10},
        {{"--census-interval", "4", "--census-interval"}, 4},
        {{"--census-interval", "inf"}, 10},
        {{"--census-interval", "-inf"}, 10},
        {{"--census-interval", "nan"}, 10},
        {{"--census-interval", "1e999"}, 10},
        {{"--census-interval", "4", "--census-interval", "infinity"}, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.args).censusInterval, c.expected) << c.args[1];
    }
    const auto o = parse({"--census", "--census-interval", "abc", "--json"});
    EXPECT_TRUE(o.census);
    EXPECT_TRUE(o.json) << "abc is consumed as the value, the next option still counts";
    EXPECT_EQ(o.censusInterval, 10.0);
}

TEST(LaunchOptionsTest, ClearingNumbersAndLastOccurrence) {
    EXPECT_EQ(parse({"--screen-height", "900"}).screenHeight, 900.0);
    EXPECT_FALSE(parse({"--screen-height", "900", "--screen-height"}).screenHeight);
    EXPECT_FALSE(parse({"--screen-height", "900", "--screen-height", "tall"}).screenHeight);
    EXPECT_EQ(parse({"--terminate-wait", "2", "--terminate-wait", "3"}).terminateWait, 3.0);
    EXPECT_FALSE(parse({"--terminate-wait", "2", "--terminate-wait", "x"}).terminateWait);
    for (const char* notFinite : {"inf", "-inf", "nan", "NAN", "1e999"}) {
        EXPECT_FALSE(parse({"--eval-interval", "2", "--eval-interval", notFinite}).evalInterval) << notFinite;
        EXPECT_FALSE(parse({"--terminate-wait", notFinite}).terminateWait) << notFinite;
        EXPECT_FALSE(parse({"--screen-height", notFinite}).screenHeight) << notFinite;
    }
}

TEST(LaunchOptionsTest, OnlyPidAppendsEachValidValue) {
    const auto o = parse({"--only-pid", "12", "--only-pid", "x", "--only-pid", "+7", "--only-pid", "2147483648",
                          "--only-pid", "-2147483648"});
    EXPECT_EQ(o.onlyPids, (std::vector<int32_t>{12, 7, -2147483648}));
    EXPECT_EQ(parse({"--only-pid", "5", "--only-pid"}).onlyPids, (std::vector<int32_t>{5}));
    for (const char* bad : {"", "+", "-", "1.0", "0x1", " 1", "1 ", "١"}) {
        EXPECT_TRUE(parse({"--only-pid", bad}).onlyPids.empty()) << bad;
    }
}

TEST(LaunchOptionsTest, FixturePidsAndOnboardingStep) {
    EXPECT_EQ(parse({"--ask-fixture-pid", "-4"}).askFixturePid, -4);
    EXPECT_FALSE(parse({"--ask-fixture-pid", "4", "--ask-fixture-pid", "four"}).askFixturePid);
    EXPECT_FALSE(parse({"--thrash-fixture-pid"}).thrashFixturePid);
    EXPECT_EQ(parse({"--onboarding-step", "3"}).onboardingStep, 3);
    EXPECT_EQ(parse({"--onboarding-step", "three"}).onboardingStep, 1);
    EXPECT_EQ(parse({"--onboarding-step", "-9223372036854775808"}).onboardingStep, INT64_MIN);
    EXPECT_EQ(parse({"--onboarding-step", "9223372036854775808"}).onboardingStep, 1);
}

TEST(LaunchOptionsTest, PathsResolveAgainstTheWorkingDirectory) {
    const fs::path cwd = fs::current_path();
    const auto o = parse({"--store", "--report"});
    EXPECT_EQ(o.storeURL, cwd / "--report");
    EXPECT_FALSE(o.report);
    EXPECT_EQ(parse({"--settings", "/etc/x.json"}).settingsURL, fs::path("/etc/x.json"));
    EXPECT_EQ(parse({"--diagnostics", "d.txt"}).diagnosticsURL, cwd / "d.txt");
    const LaunchOptions defaults;
    EXPECT_EQ(parse({"--store"}).storeURL, defaults.storeURL) << "no value leaves the field unchanged";
    EXPECT_EQ(parse({"--control", "a", "--control"}).controlURL, cwd / "a");
}

TEST(LaunchOptionsTest, PathsAreNormalAndHaveNoTrailingSeparator) {
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(parse({"--store", "/x/y/"}).storeURL, fs::path("/x/y"));
    EXPECT_EQ(parse({"--store", "/x/y/"}).storeURL.parent_path(), fs::path("/x")) << "the other files lie in /x";
    EXPECT_EQ(parse({"--store", "/x//./z/../y"}).storeURL, fs::path("/x/y"));
    EXPECT_EQ(parse({"--settings", "a/./b/"}).settingsURL, cwd / "a/b");
    EXPECT_EQ(parse({"--control", "/"}).controlURL, fs::path("/"));
    EXPECT_EQ(parse({"--out", "../o.json"}).outURL, (cwd / "../o.json").lexically_normal());
}

TEST(LaunchOptionsTest, SkippedArgumentsAreListedInOrder) {
    EXPECT_EQ(LaunchOptions::skippedArguments({"/usr/bin/vornell", "--census", "-h", "--store", "--json", "x",
                                               "--census-interval=3", "--only-pid"}),
              (std::vector<std::string>{"-h", "x", "--census-interval=3"}));
    EXPECT_TRUE(LaunchOptions::skippedArguments({"--ignored-program-path"}).empty());
}

TEST(LaunchOptionsTest, TextsAndAppearance) {
    EXPECT_EQ(parse({"--menu-page", ""}).menuPage, "");
    EXPECT_FALSE(parse({"--menu-page", "a", "--menu-page"}).menuPage);
    EXPECT_EQ(parse({"--action-message", "--json"}).actionMessage, "--json");
    EXPECT_TRUE(parse({"--appearance", "dark"}).darkAppearance);
    for (const char* other : {"light", "Dark", " dark", ""}) {
        EXPECT_FALSE(parse({"--appearance", other}).darkAppearance) << other;
    }
    EXPECT_FALSE(parse({"--appearance", "dark", "--appearance"}).darkAppearance);
}

TEST(LaunchOptionsTest, EqualityFollowsEveryField) {
    const LaunchOptions a = parse({"--census", "--only-pid", "3", "--store", "/s/activity.json"});
    EXPECT_EQ(a, parse({"--census", "--only-pid", "3", "--store", "/s/activity.json"}));
    const std::vector<std::pair<const char*, std::function<void(LaunchOptions&)>>> edits = {
        {"report", [](auto& o) { o.report = true; }},
        {"compact", [](auto& o) { o.compact = true; }},
        {"swap", [](auto& o) { o.swap = true; }},
        {"census", [](auto& o) { o.census = false; }},
        {"censusInterval", [](auto& o) { o.censusInterval = 11; }},
        {"menuPage", [](auto& o) { o.menuPage = ""; }},
        {"screenHeight", [](auto& o) { o.screenHeight = 1; }},
        {"actionMessage", [](auto& o) { o.actionMessage = "m"; }},
        {"json", [](auto& o) { o.json = true; }},
        {"storeURL", [](auto& o) { o.storeURL = "/t/activity.json"; }},
        {"outURL", [](auto& o) { o.outURL = "/o"; }},
        {"runOnce", [](auto& o) { o.runOnce = true; }},
        {"real", [](auto& o) { o.real = true; }},
        {"onlyPids", [](auto& o) { o.onlyPids.push_back(4); }},
        {"settingsURL", [](auto& o) { o.settingsURL = "/s"; }},
        {"controlURL", [](auto& o) { o.controlURL = "/c"; }},
        {"terminateWait", [](auto& o) { o.terminateWait = 1; }},
        {"evalInterval", [](auto& o) { o.evalInterval = 1; }},
        {"askFixturePid", [](auto& o) { o.askFixturePid = 1; }},
        {"thrashFixturePid", [](auto& o) { o.thrashFixturePid = 1; }},
        {"renderMenuURL", [](auto& o) { o.renderMenuURL = "/m"; }},
        {"renderSettingsURL", [](auto& o) { o.renderSettingsURL = "/r"; }},
        {"settingsTab", [](auto& o) { o.settingsTab = "t"; }},
        {"renderAboutURL", [](auto& o) { o.renderAboutURL = "/x"; }},
        {"renderOnboardingURL", [](auto& o) { o.renderOnboardingURL = "/b"; }},
        {"onboardingStep", [](auto& o) { o.onboardingStep = 2; }},
        {"renderMenuBarIconsURL", [](auto& o) { o.renderMenuBarIconsURL = "/i"; }},
        {"sample", [](auto& o) { o.sample = true; }},
        {"darkAppearance", [](auto& o) { o.darkAppearance = true; }},
        {"openOnboarding", [](auto& o) { o.openOnboarding = true; }},
        {"diagnosticsURL", [](auto& o) { o.diagnosticsURL = "/d"; }},
        {"sampleUpdates", [](auto& o) { o.sampleUpdates = true; }},
        {"sampleHero", [](auto& o) { o.sampleHero = true; }},
    };
    for (const auto& [field, edit] : edits) {
        LaunchOptions b = a;
        edit(b);
        EXPECT_NE(a, b) << field;
        EXPECT_NE(b, a) << field;
    }
    // Optional numbers compare as numbers: not-a-number never equals anything.
    LaunchOptions nan = a;
    nan.screenHeight = NAN;
    EXPECT_NE(nan, nan);
}

// The store names the folder of every state file beside it, and the settings and control files are files too:
// a text that names a folder, nothing, or no value at all is refused rather than taken for one. Only the value
// `parse` takes counts; `parse` itself still gives its fields as ever.
TEST(LaunchOptionsTest, AStoreSettingsOrControlTextThatNamesNoFileIsRefused) {
    test::TemporaryFolder folder;
    const fs::path existing = folder / "existing";
    fs::create_directories(existing);
    fs::create_directory_symlink(existing, folder / "link");
    const std::string file = (folder / "activity.json").string();
    const std::string store = "--store needs the path of a file";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"--store", file}, std::nullopt},
        {{"--store", "activity.json"}, std::nullopt},
        {{"--store", (existing / "activity.json").string()}, std::nullopt},
        // A file that is not there yet, in a folder that is not there yet either, is what a first run names.
        {{"--store", (folder / "new" / "activity.json").string()}, std::nullopt},
        // As with "--eval-interval", the next argument is the value even when it looks like an option.
        {{"--store", "--report"}, std::nullopt},
        {{"--store", "/"}, store + ", not the folder /"},
        {{"--store", "//"}, store + ", not the folder //"},
        {{"--store", ""}, store + ", not an empty text"},
        {{"--store"}, store},
        {{"--report", "--store"}, store},
        {{"--store", "."}, store + ", not the folder ."},
        {{"--store", ".."}, store + ", not the folder .."},
        {{"--store", "a/."}, store + ", not the folder a/."},
        {{"--store", "/x/y/"}, store + ", not the folder /x/y/"},
        {{"--store", "/x/y/.."}, store + ", not the folder /x/y/.."},
        {{"--store", existing.string()}, store + ", not the folder " + existing.string()},
        {{"--store", existing.string() + "/"}, store + ", not the folder " + existing.string() + "/"},
        {{"--store", (folder / "link").string()}, store + ", not the folder " + (folder / "link").string()},
        // The last value counts, as it does for the field.
        {{"--store", "/", "--store", file}, std::nullopt},
        {{"--store", file, "--store", "/"}, store + ", not the folder /"},
        {{"--store", file, "--store"}, store},
        // "--store" here is the value of another option, not an option.
        {{"--menu-page", "--store"}, std::nullopt},
        {{"--out", "/"}, std::nullopt},
        {{"--settings", file}, std::nullopt},
        {{"--settings", ""}, "--settings needs the path of a file, not an empty text"},
        {{"--settings", existing.string()}, "--settings needs the path of a file, not the folder " + existing.string()},
        {{"--run-once", "--settings"}, "--settings needs the path of a file"},
        {{"--control", file}, std::nullopt},
        {{"--control", "./"}, "--control needs the path of a file, not the folder ./"},
        {{"--control"}, "--control needs the path of a file"},
        // Each option is looked at; the first refused one in the arguments' order is named.
        {{"--control", "/", "--store", ""}, "--control needs the path of a file, not the folder /"},
        {{"--store", "", "--control", "/"}, store + ", not an empty text"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"/usr/bin/vornell"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(LaunchOptions::refusal(arguments), c.refusal) << ::testing::PrintToString(c.arguments);
    }
    // The fields are as before: the refusal is the program's to make.
    EXPECT_EQ(parse({"--store", "/"}).storeURL, fs::path("/"));
    EXPECT_EQ(parse({"--store"}).storeURL, LaunchOptions().storeURL);
}

}  // namespace
}  // namespace vornell
