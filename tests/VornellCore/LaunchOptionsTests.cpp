/*
 * Tests LaunchOptions::parse and the static helpers that report on the same argument list:
 * skippedArguments, refusal, passedOver and optionsGiven. The first argument is the program path
 * and is never examined. Options match only as whole, exact texts, and a value option takes the
 * next argument even when it looks like an option. For a repeated option the last occurrence
 * decides; invalid values keep a default or clear an optional field and are listed by passedOver.
 * refusal checks the --store value separately, and parse never applies that check.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "VornellCore/LaunchOptions.hpp"
#include "support/SpecialFiles.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// Prepends a program path so the options given start at the second argument, where parsing begins.
LaunchOptions parse(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/bin/vornell");
    return LaunchOptions::parse(rest);
}

// A single dash, an =value suffix, a bare word or a different case name no option, so
// --census-interval=3 leaves the interval at its default. A list holding nothing, or only the
// program path, gives the defaults too.
TEST(LaunchOptionsTest, ArgumentsThatNameNoOptionGiveTheDefaults) {
    const LaunchOptions defaults;
    EXPECT_EQ(LaunchOptions::parse({}), defaults);
    EXPECT_EQ(LaunchOptions::parse({"--report"}), defaults) << "the program path is never examined";
    EXPECT_EQ(parse({"-report", "--report=1", "report", "--REPORT", "--census-interval=3"}), defaults);
    EXPECT_EQ(defaults.censusInterval, 10.0);
    EXPECT_EQ(defaults.onboardingStep, 1);
    EXPECT_EQ(defaults.storeURL.filename(), "activity.json");
}

// --sample-hero also sets sample, while --sample alone leaves sampleHero false; none of the other
// flags, --sample-updates included, sets sample.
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

// The interval must be a finite number. Decimal, exponent and hexadecimal forms read (0x10 is 16),
// and zero and negatives are allowed. Spaces, empty text, words, infinities, NaN and an
// overflowing 1e999 leave the default of 10. A later missing or invalid value keeps the last valid
// one, so 4 followed by a bare option or "infinity" stays 4.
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
        // c.args[1] is the value after the option in every case, so it names the failing case.
        EXPECT_EQ(parse(c.args).censusInterval, c.expected) << c.args[1];
    }
    // abc fails as a number but is still consumed as the value, so parsing resumes at --json.
    const auto o = parse({"--census", "--census-interval", "abc", "--json"});
    EXPECT_TRUE(o.census);
    EXPECT_TRUE(o.json) << "abc is consumed as the value, the next option still counts";
    EXPECT_EQ(o.censusInterval, 10.0);
}

// Unlike the interval, an optional number is cleared by a later occurrence that is missing or
// invalid instead of keeping the earlier value. Every non-finite text also clears it.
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

// --only-pid appends each valid 32-bit integer in order, so repeats accumulate rather than
// replace. A leading + reads (7), and the exact int32 minimum reads. 2147483648 is one past the
// maximum and is dropped, like x, without clearing the values around it.
TEST(LaunchOptionsTest, OnlyPidAppendsEachValidValue) {
    const auto o = parse({"--only-pid", "12", "--only-pid", "x", "--only-pid", "+7", "--only-pid", "2147483648",
                          "--only-pid", "-2147483648"});
    EXPECT_EQ(o.onlyPids, (std::vector<int32_t>{12, 7, -2147483648}));
    EXPECT_EQ(parse({"--only-pid", "5", "--only-pid"}).onlyPids, (std::vector<int32_t>{5}));
    // Fractions, hexadecimal, spaces, a bare sign, an empty text and a non-ASCII digit all fail
    // the integer read.
    for (const char* bad : {"", "+", "-", "1.0", "0x1", " 1", "1 ", "١"}) {
        EXPECT_TRUE(parse({"--only-pid", bad}).onlyPids.empty()) << bad;
    }
}

// The fixture pids are optional and are cleared by a later invalid or missing value.
// onboardingStep keeps 1 on bad input and reads the full int64 range: the minimum reads, while
// 9223372036854775808, one past the maximum, falls back to 1.
TEST(LaunchOptionsTest, FixturePidsAndOnboardingStep) {
    EXPECT_EQ(parse({"--ask-fixture-pid", "-4"}).askFixturePid, -4);
    EXPECT_FALSE(parse({"--ask-fixture-pid", "4", "--ask-fixture-pid", "four"}).askFixturePid);
    EXPECT_FALSE(parse({"--thrash-fixture-pid"}).thrashFixturePid);
    EXPECT_EQ(parse({"--onboarding-step", "3"}).onboardingStep, 3);
    EXPECT_EQ(parse({"--onboarding-step", "three"}).onboardingStep, 1);
    EXPECT_EQ(parse({"--onboarding-step", "-9223372036854775808"}).onboardingStep, INT64_MIN);
    EXPECT_EQ(parse({"--onboarding-step", "9223372036854775808"}).onboardingStep, 1);
}

// The value after --store is taken literally, so --report becomes a relative path and not a flag.
// Relative paths join the working directory and absolute ones stand. A value option with nothing
// after it leaves its field unchanged.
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

// Paths are made lexically normal: repeated slashes and . and .. segments collapse, and a trailing
// separator goes, so parent_path gives the containing folder. The root stays /, and a leading ..
// is resolved against the working directory.
TEST(LaunchOptionsTest, PathsAreNormalAndHaveNoTrailingSeparator) {
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(parse({"--store", "/x/y/"}).storeURL, fs::path("/x/y"));
    EXPECT_EQ(parse({"--store", "/x/y/"}).storeURL.parent_path(), fs::path("/x")) << "the other files lie in /x";
    EXPECT_EQ(parse({"--store", "/x//./z/../y"}).storeURL, fs::path("/x/y"));
    EXPECT_EQ(parse({"--settings", "a/./b/"}).settingsURL, cwd / "a/b");
    EXPECT_EQ(parse({"--control", "/"}).controlURL, fs::path("/"));
    EXPECT_EQ(parse({"--out", "../o.json"}).outURL, (cwd / "../o.json").lexically_normal());
}

// Lists, in order, the arguments that neither name an option nor were consumed as a value. --json
// after --store is the store path, so it is not listed, but x is. A trailing --only-pid with no
// value is an option and is not listed either.
TEST(LaunchOptionsTest, SkippedArgumentsAreListedInOrder) {
    EXPECT_EQ(LaunchOptions::skippedArguments({"/usr/bin/vornell", "--census", "-h", "--store", "--json", "x",
                                               "--census-interval=3", "--only-pid"}),
              (std::vector<std::string>{"-h", "x", "--census-interval=3"}));
    EXPECT_TRUE(LaunchOptions::skippedArguments({"--ignored-program-path"}).empty());
}

// Texts take any value, the empty one and option-like ones included, and a later bare --menu-page
// clears the page. darkAppearance holds only for the exact text dark, and a later bare
// --appearance clears it.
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
    // a starts with a flag, a pid and an absolute store set, so each edit below changes one field
    // away from a known value.
    const LaunchOptions a = parse({"--census", "--only-pid", "3", "--store", "/s/activity.json"});
    EXPECT_EQ(a, parse({"--census", "--only-pid", "3", "--store", "/s/activity.json"}));
    // Each edit changes exactly one field, and inequality is checked in both directions, so a
    // field left out of the comparison fails here by name.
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

// The store names the folder of every state file beside it: a text that names a folder, nothing, or no value
// at all is refused rather than taken for one. So is anything but a regular file there, directly or through a
// link, when the program would save over it or write beside it; the commands that only read the store read
// such a thing as no store. Only the value `parse` takes counts; `parse` itself still gives its fields as ever.
// The settings and control files are the commands' to read as they can.
TEST(LaunchOptionsTest, AStoreTextThatNamesNoFileIsRefused) {
    // The folder holds one of each kind that refusal must tell apart: a directory and a link to
    // it, a FIFO, a socket, links to a device, to a FIFO, to nothing and to a regular file, and a
    // regular file itself.
    test::TemporaryFolder folder;
    const fs::path existing = folder / "existing";
    fs::create_directories(existing);
    fs::create_directory_symlink(existing, folder / "link");
    const std::string file = (folder / "activity.json").string();
    const std::string fifo = (folder / "fifo").string();
    // The FIFO must exist for the kind checks below, so the test stops if mkfifo fails.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(test::makeSocket(folder / "socket"));
    const std::string socket = (folder / "socket").string();
    // Only looked at, never written: the refusal reads the kind of what is there.
    fs::create_symlink("/dev/null", folder / "null");
    const std::string null = (folder / "null").string();
    fs::create_symlink(fifo, folder / "to-fifo");
    fs::create_symlink(folder / "nothing", folder / "dangling");
    folder.write("regular.json", "{}");
    fs::create_symlink(folder / "regular.json", folder / "to-regular");
    // Every refusal begins with this text. A folder-like value adds ", not the folder" and the
    // value exactly as given, and a file of the wrong kind adds "; <path> is a" and the kind.
    const std::string store = "--store needs the path of a file";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> refusal;
    };
    // There are two checks. A value that names a folder by its form (a root, ., .., or a trailing
    // separator) or an existing directory is refused for every command. A non-regular file is
    // refused only when no reading command is given, so with --census a socket passes even
    // alongside --run-once.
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
        {{"--store", fifo, "--store", file}, std::nullopt},
        // "--store" here is the value of another option, not an option.
        {{"--menu-page", "--store"}, std::nullopt},
        {{"--out", "/"}, std::nullopt},
        // The agent and run-once save the store or write beside it: only a regular file will do, or none yet.
        {{"--store", fifo}, store + "; " + fifo + " is a FIFO"},
        {{"--run-once", "--store", fifo}, store + "; " + fifo + " is a FIFO"},
        {{"--store", socket}, store + "; " + socket + " is a socket"},
        {{"--store", null}, store + "; " + null + " is a link to a device"},
        {{"--run-once", "--store", "/dev/null"}, store + "; /dev/null is a device"},
        {{"--store", (folder / "to-fifo").string()}, store + "; " + (folder / "to-fifo").string() + " is a link to a FIFO"},
        {{"--store", (folder / "dangling").string()}, std::nullopt},
        {{"--store", (folder / "to-regular").string()}, std::nullopt},
        {{"--run-once", "--store", (folder / "regular.json").string()}, std::nullopt},
        // The other commands only read the store (census and swap not even that); a folder is still refused.
        {{"--report", "--store", fifo}, std::nullopt},
        {{"--diagnostics", file, "--store", null}, std::nullopt},
        {{"--census", "--run-once", "--store", socket}, std::nullopt},
        {{"--swap", "--store", fifo}, std::nullopt},
        {{"--report", "--store", existing.string()}, store + ", not the folder " + existing.string()},
        // The settings and control files are not refused whatever names them: the commands read them as they
        // can, and nothing is ever written through "--settings".
        {{"--settings", file}, std::nullopt},
        {{"--settings", ""}, std::nullopt},
        {{"--settings", existing.string()}, std::nullopt},
        {{"--run-once", "--settings"}, std::nullopt},
        {{"--control", file}, std::nullopt},
        {{"--control", "./"}, std::nullopt},
        {{"--control"}, std::nullopt},
        {{"--control", "/", "--store", ""}, store + ", not an empty text"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"/usr/bin/vornell"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // The program path is prepended for each case, since refusal skips the first argument just
        // as parse does.
        EXPECT_EQ(LaunchOptions::refusal(arguments), c.refusal) << ::testing::PrintToString(c.arguments);
    }
    // The fields are as before: the refusal is the program's to make.
    EXPECT_EQ(parse({"--store", "/"}).storeURL, fs::path("/"));
    EXPECT_EQ(parse({"--store"}).storeURL, LaunchOptions().storeURL);
    EXPECT_EQ(parse({"--store", fifo}).storeURL, fs::path(fifo));
    // symlink_status looks at the path itself, so this confirms that refusal only inspected the
    // FIFO and left it in place.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "looked at, and left as it was";
}

// What the program names on standard error: the value of each value option that `parse` passes over, as the
// parsing rules have it (an invalid number or integer, or none at all), never a value that counts.
TEST(LaunchOptionsTest, ValuesPassedOverAreListedInOrder) {
    using PassedOver = LaunchOptions::PassedOver;
    // Each PassedOver holds the option, the value it passed over (nullopt when the list ended
    // first) and what the option needs. Intervals and waits need seconds, screen height a finite
    // number, pid options a process id, the onboarding step a whole number, paths a file and texts
    // a text.
    const std::string seconds = "a finite number of seconds";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<PassedOver> passedOver;
    };
    // Valid numbers, and any value for a path or text option, produce no entries. Bad pids are
    // listed in argument order, with the valid 7 between them left out.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"--census-interval", "2.5", "--only-pid", "12", "--terminate-wait", "0", "--store", "s"}, {}},
        // Paths and texts take every value, the empty one included.
        {{"--store", "", "--settings", "", "--menu-page", "", "--appearance", "light"}, {}},
        {{"--diagnostics"}, {{"--diagnostics", std::nullopt, "a file"}}},
        {{"--report", "--settings"}, {{"--settings", std::nullopt, "a file"}}},
        {{"--census", "--census-interval", "abc", "--json"}, {{"--census-interval", "abc", seconds}}},
        {{"--census-interval", "inf"}, {{"--census-interval", "inf", seconds}}},
        {{"--census-interval", " 2"}, {{"--census-interval", " 2", seconds}}},
        {{"--census-interval"}, {{"--census-interval", std::nullopt, seconds}}},
        {{"--run-once", "--only-pid", "abc", "--only-pid", "7", "--only-pid", "2147483648"},
         {{"--only-pid", "abc", "a process id"}, {"--only-pid", "2147483648", "a process id"}}},
        {{"--terminate-wait", "soon", "--eval-interval", ""},
         {{"--terminate-wait", "soon", seconds}, {"--eval-interval", "", seconds}}},
        {{"--screen-height", "tall", "--ask-fixture-pid", "x", "--onboarding-step", "2.0", "--thrash-fixture-pid"},
         {{"--screen-height", "tall", "a finite number"},
          {"--ask-fixture-pid", "x", "a process id"},
          {"--onboarding-step", "2.0", "a whole number"},
          {"--thrash-fixture-pid", std::nullopt, "a process id"}}},
        {{"--menu-page"}, {{"--menu-page", std::nullopt, "a text"}}},
        // A value is never an option: "--only-pid" here is the menu page, and "abc" an argument skipped.
        {{"--menu-page", "--only-pid", "abc"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"/usr/bin/vornell"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::vector<PassedOver> passedOver = LaunchOptions::passedOver(arguments);
        // Sizes are compared first, then each shared index, so a length mismatch still shows which
        // entries differ.
        EXPECT_EQ(passedOver.size(), c.passedOver.size()) << ::testing::PrintToString(c.arguments);
        for (size_t i = 0; i < std::min(passedOver.size(), c.passedOver.size()); ++i) {
            EXPECT_EQ(passedOver[i].option, c.passedOver[i].option) << ::testing::PrintToString(c.arguments);
            EXPECT_EQ(passedOver[i].value, c.passedOver[i].value) << ::testing::PrintToString(c.arguments);
            EXPECT_EQ(passedOver[i].needs, c.passedOver[i].needs) << ::testing::PrintToString(c.arguments);
        }
    }
}

// --out consumes the first --sample as its value, so that one is not listed, and x is neither an
// option nor a value. The later --sample is the one listed, and --render-menu is listed even with
// no value after it.
TEST(LaunchOptionsTest, OptionsGivenAreListedInOrderWithoutTheirValues) {
    EXPECT_EQ(LaunchOptions::optionsGiven({"/usr/bin/vornell", "--report", "--out", "--sample", "x", "--sample",
                                           "--sample-hero", "--render-menu"}),
              (std::vector<std::string>{"--report", "--out", "--sample", "--sample-hero", "--render-menu"}));
    EXPECT_TRUE(LaunchOptions::optionsGiven({"--report"}).empty()) << "the program path is never examined";
}

}  // namespace
}  // namespace vornell
