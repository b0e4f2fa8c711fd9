/*
 * Tests how the program decides that it is the installed application, and how its login item is
 * reported and switched. MainBundle::isInstalledProgram and installPrefixOf are given real files
 * and symbolic links in a temporary folder. LoginItem runs against a FakeMainBundle and a
 * RecordingLoginItemService put in place with Platform::Override, so the recorded calls show
 * whether the platform was asked at all. XDGAutostartLoginItem is run on a real autostart folder
 * below a temporary config directory, to check how existing entries read, how it writes and
 * removes its own entry, and how a failed write is reported.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildInfo.hpp"
#include "Platform/LoginItemService.hpp"
#include "Platform/MainBundle.hpp"
#include "VornellCore/LoginItem.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// Stands in for the platform's login item service: status returns answer, every call is appended
// to calls, and register and unregister throw runtime_error when fail is set. Tests use it to see
// which calls reached the platform and how failures pass through.
class RecordingLoginItemService final : public LoginItemService {
public:
    // Starts as notRegistered until a test sets another answer.
    int64_t answer = notRegistered;
    std::vector<std::string> calls;
    bool fail = false;
    int64_t status() override {
        calls.push_back("status");
        return answer;
    }
    void registerItem() override {
        calls.push_back("register");
        if (fail) throw std::runtime_error("refused");
    }
    void unregisterItem() override {
        calls.push_back("unregister");
        if (fail) throw std::runtime_error("refused");
    }
};

TEST(InstalledProgramTest, JudgesTheProgramByItsRealPathUnderThePrefix) {
    test::TemporaryFolder folder;
    const fs::path prefix = folder / "usr";
    const fs::path installed = folder.write("usr/bin/vornell", "program");
    const fs::path build = folder.write("build/vornell", "program");
    folder.write("usr/bin/vornell-footprint", "tool");
    fs::create_directories(folder / "elsewhere");
    fs::create_symlink(installed, folder / "elsewhere/vornell");
    fs::create_directories(folder / "linked/bin");
    fs::create_symlink(build, folder / "linked/bin/vornell");
    // A link to the prefix itself, used to check that the prefix is resolved as well as the
    // program.
    fs::create_symlink(prefix, folder / "prefix-link");

    struct Case {
        const char* name;
        fs::path program;
        fs::path prefix;
        bool expected;
    };
    // The program is judged by the file it resolves to, not by the path given: a link from outside
    // into the prefix counts, a link inside the prefix that points at a build binary does not, and
    // neither does a missing file or another program in the same bin folder.
    const std::vector<Case> cases = {
        {"the installed program", installed, prefix, true},
        {"a build-folder binary", build, prefix, false},
        {"another program in the prefix", folder / "usr/bin/vornell-footprint", prefix, false},
        {"a link into the prefix from elsewhere", folder / "elsewhere/vornell", prefix, true},
        {"a link in a prefix to a build binary", folder / "linked/bin/vornell", folder / "linked", false},
        {"a prefix given through a link", installed, folder / "prefix-link", true},
        {"a program that does not exist", folder / "usr/bin/missing", prefix, false},
        {"the test binary itself", "/proc/self/exe", prefix, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MainBundle::isInstalledProgram(c.program, c.prefix), c.expected) << c.name;
    }
}

TEST(InstalledProgramTest, TheTreeAProgramWasInstalledToGivesItsPrefix) {
    test::TemporaryFolder folder;
    // Builds an installed tree: the libexec folder from buildinfo below the prefix, plus
    // bin/vornell, and returns the program's path.
    const auto tree = [&](const std::string& prefix) {
        fs::create_directories(folder / (prefix + "/" + buildinfo::libexecDir));
        return folder.write(prefix + "/bin/vornell", "program");
    };
    const fs::path installed = tree("usr");
    const fs::path elsewhere = tree("opt/vornell");
    const fs::path bare = folder.write("bare/bin/vornell", "program");  // no helper folder beside it
    const fs::path build = folder.write("build/vornell", "program");
    folder.write("usr/bin/vornell-footprint", "tool");
    fs::create_directories(folder / "links");
    fs::create_symlink(installed, folder / "links/vornell");
    // A complete tree whose bin/vornell is then replaced by a link to the build binary, so the
    // tree looks installed but the program resolves outside it.
    tree("linked");
    fs::remove(folder / "linked/bin/vornell");
    fs::create_symlink(build, folder / "linked/bin/vornell");

    // Expected prefixes are built from the canonical folder path, so the test expects
    // installPrefixOf to return resolved paths.
    const fs::path root = fs::canonical(folder.path());
    struct Case {
        const char* name;
        fs::path program;
        std::optional<fs::path> prefix;
    };
    const std::vector<Case> cases = {
        {"installed under /usr", installed, root / "usr"},
        {"installed under another prefix", elsewhere, root / "opt/vornell"},
        {"a link to an installed program", folder / "links/vornell", root / "usr"},
        {"a bin folder without the package's helpers", bare, std::nullopt},
        {"a build-folder binary", build, std::nullopt},
        {"a link in an installed tree to a build binary", folder / "linked/bin/vornell", std::nullopt},
        {"another program of the tree", folder / "usr/bin/vornell-footprint", std::nullopt},
        {"a program that does not exist", folder / "usr/bin/missing", std::nullopt},
        {"the test binary itself", "/proc/self/exe", std::nullopt},
    };
    // A prefix is expected only for the program of a tree that has the helper folder; every other
    // case must give nullopt.
    for (const Case& c : cases) EXPECT_EQ(MainBundle::installPrefixOf(c.program), c.prefix) << c.name;
}

TEST(LoginItemTest, OutsideTheInstalledApplicationNothingIsAsked) {
    struct Case {
        const char* name;
        std::optional<InfoDictionary> info;
        bool installed;
    };
    // Each row makes isAppBundle false: either the bundle is not installed, or its identifier does
    // not exactly match the application's own. Case matters here, and a non-text value, a missing
    // key or a missing dictionary all count as no match.
    const std::vector<Case> cases = {
        {"not installed", InfoDictionary{{"CFBundleIdentifier", std::string("com.tarnwick.vornell")}}, false},
        {"another identifier", InfoDictionary{{"CFBundleIdentifier", std::string("com.tarnwick.vornell.tests")}}, true},
        {"identifier in capitals", InfoDictionary{{"CFBundleIdentifier", std::string("com.tarnwick.Vornell")}}, true},
        {"identifier not a text", InfoDictionary{{"CFBundleIdentifier", int64_t{1}}}, true},
        {"no identifier", InfoDictionary{}, true},
        {"no dictionary", std::nullopt, true},
    };
    for (const Case& c : cases) {
        test::FakeMainBundle bundle;
        Platform::Override<MainBundle> bundleGuard{bundle};
        bundle.info = c.info;
        bundle.installed = c.installed;
        RecordingLoginItemService service;
        Platform::Override<LoginItemService> serviceGuard{service};
        // The service would answer enabled, so the checks below only pass if LoginItem never asks
        // it.
        service.answer = LoginItemService::enabled;
        EXPECT_FALSE(LoginItem::isAppBundle()) << c.name;
        // Outside the app, status gives 3 with the name unavailable, whereas the next test shows
        // that the service answering 3 is named notFound.
        EXPECT_EQ(LoginItem::status(), 3) << c.name;
        EXPECT_EQ(LoginItem::statusName(), "unavailable") << c.name;
        EXPECT_NO_THROW(LoginItem::set(true)) << c.name;
        EXPECT_NO_THROW(LoginItem::set(false)) << c.name;
        // No row may reach the service, not even to read its status.
        EXPECT_TRUE(service.calls.empty()) << c.name;
    }
}

TEST(LoginItemTest, InsideTheApplicationStatusesAreNamedAndSwitchesReachThePlatform) {
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    RecordingLoginItemService service;
    Platform::Override<LoginItemService> serviceGuard{service};
    ASSERT_TRUE(LoginItem::isAppBundle());
    // Each of 0 to 3 has its own name; values outside that range, here 4 and -1, are named
    // unknown.
    const std::vector<std::pair<int64_t, std::string>> names = {
        {0, "notRegistered"}, {1, "enabled"}, {2, "requiresApproval"}, {3, "notFound"}, {4, "unknown"}, {-1, "unknown"}};
    for (const auto& [status, name] : names) {
        service.answer = status;
        EXPECT_EQ(LoginItem::status(), status);
        EXPECT_EQ(LoginItem::statusName(), name) << status;
    }
    // Drops the status calls from the loop, so only the switches are checked.
    service.calls.clear();
    LoginItem::set(true);
    LoginItem::set(false);
    // set(true) maps to one register call and set(false) to one unregister call.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"register", "unregister"}));
    // Failures are not swallowed: the service's runtime_error reaches the caller of set.
    service.fail = true;
    EXPECT_THROW(LoginItem::set(true), std::runtime_error);
    EXPECT_THROW(LoginItem::set(false), std::runtime_error);
}

TEST(InstalledProgramSmokeTest, TheTestBinaryIsNotTheInstalledApplication) {
    // Runs against the live platform: the test runner is not the installed app, so the login item
    // must read as unavailable.
    EXPECT_FALSE(MainBundle::live().isInstalledApp());
    EXPECT_EQ(LoginItem::statusName(), "unavailable");
}

// ---- The autostart entry ------------------------------------------------------------------------------

TEST(XDGAutostartLoginItemTest, StatusOfFixtureEntries) {
    // The entry counts as this program's only when its Exec names exactly this program, quoted or
    // not, possibly followed by arguments.
    const std::string program = "/opt/vornell/bin/vornell";
    const std::string ours = "[Desktop Entry]\nType=Application\nName=Vornell\nExec=" + program + "\n";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // absent: no entry
        int64_t expected;
    };
    // Hidden=true or the autostart-enabled key set to false reads as notRegistered; an entry for
    // another program, one without Exec, one without the [Desktop Entry] group, or bytes that are
    // not valid text reads as unreadable.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, LoginItemService::notRegistered},
        {"ours", ours, LoginItemService::enabled},
        {"ours, quoted", "[Desktop Entry]\nExec=\"" + program + "\"\n", LoginItemService::enabled},
        {"ours with arguments", ours.substr(0, ours.size() - 1) + " --eval-interval 60\n", LoginItemService::enabled},
        {"hidden", ours + "Hidden=true\n", LoginItemService::notRegistered},
        {"switched off", ours + "X-GNOME-Autostart-enabled=false\n", LoginItemService::notRegistered},
        {"explicitly on", ours + "X-GNOME-Autostart-enabled=true\n", LoginItemService::enabled},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other\n", LoginItemService::unreadable},
        {"no Exec", "[Desktop Entry]\nType=Application\n", LoginItemService::unreadable},
        {"not a key file", "Exec=" + program + "\n", LoginItemService::unreadable},
        {"invalid UTF-8 garbage", std::string("\xff\xfe[Desktop", 10), LoginItemService::unreadable},
    };
    for (const Case& c : cases) {
        test::TemporaryFolder folder;
        // A fresh folder for each row; the item is built before its entry file is written below
        // config/autostart.
        XDGAutostartLoginItem item(folder / "config", program);
        if (c.content) folder.write("config/autostart/com.tarnwick.vornell.desktop", *c.content);
        EXPECT_EQ(item.status(), c.expected) << c.name;
    }
}

TEST(XDGAutostartLoginItemTest, AFolderAtTheEntryReadsAsUnreadable) {
    test::TemporaryFolder folder;
    XDGAutostartLoginItem item(folder / "config", "/opt/vornell/bin/vornell");
    // A directory where the entry file belongs must read as unreadable, not as an absent entry.
    fs::create_directories(item.entryURL());
    EXPECT_EQ(item.status(), LoginItemService::unreadable);
}

TEST(XDGAutostartLoginItemTest, RegisterWritesAnEntryThatReadsAsEnabledAndUnregisterRemovesIt) {
    test::TemporaryFolder folder;
    // A path that needs quoting survives the round trip.
    const fs::path program = folder / "my prefix/bin/vornell";
    XDGAutostartLoginItem item(folder / "config", program);
    // Writes the entry, creating the autostart folder under the config folder as needed.
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemService::enabled);
    const std::string text = test::TemporaryFolder::read(item.entryURL());
    // The path contains a space, so Exec must hold it in double quotes.
    EXPECT_NE(text.find("Exec=\"" + program.string() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("NoDisplay=true"), std::string::npos);
    EXPECT_NE(text.find("Type=Application"), std::string::npos);

    // Registering again over an entry the user switched off turns it back on.
    folder.write("config/autostart/com.tarnwick.vornell.desktop", text + "Hidden=true\n");
    EXPECT_EQ(item.status(), LoginItemService::notRegistered);
    // Registering over the switched-off entry must rewrite it rather than keep it.
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemService::enabled);

    item.unregisterItem();
    EXPECT_FALSE(fs::exists(item.entryURL()));
    EXPECT_EQ(item.status(), LoginItemService::notRegistered);
    // Removing an entry that is already gone is not an error.
    EXPECT_NO_THROW(item.unregisterItem());
}

TEST(XDGAutostartLoginItemTest, QuotesEveryReservedCharacterSoTheProgramReadsBack) {
    // Each name puts one character that needs escaping in an Exec value into a folder of the
    // program path; status reads enabled only if the written Exec value reads back as the same
    // program.
    for (const std::string name : {"a$b", "a\"b", "a\\b", "a`b", "a'b", "a b", "a;b"}) {
        test::TemporaryFolder folder;
        const fs::path program = folder / name / "vornell";
        XDGAutostartLoginItem item(folder / "config", program);
        item.registerItem();
        EXPECT_EQ(item.status(), LoginItemService::enabled) << name;
    }
}

TEST(XDGAutostartLoginItemTest, AFailedWriteThrowsThePlatformError) {
    test::TemporaryFolder folder;
    // A file named config stands where the config folder must go, so the autostart folder cannot
    // be created and registerItem must throw.
    folder.write("config", "a file where the folder belongs");
    XDGAutostartLoginItem item(folder / "config", "/opt/vornell/bin/vornell");
    EXPECT_ANY_THROW(item.registerItem());
}

}  // namespace
}  // namespace vornell
