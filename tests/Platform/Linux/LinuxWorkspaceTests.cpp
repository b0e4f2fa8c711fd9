/*
 * Tests the Linux workspace layer in two parts. Pure parsers come first: systemd app unit names,
 * their escapes, desktop entries with locale lookup, and the shared-program-folder rule. Then a
 * fixture fakes a /proc tree, a cgroup tree and two data folders inside a temporary folder, and
 * points a LinuxWorkspace at them. Each test writes cgroup.procs files, per-process stat, status
 * and exe links, and desktop files, then reads the list of running applications. Several tests
 * install the workspace with Platform::Override so AppMemory and ProcessTable read from the same
 * fake tree.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ProcessSource.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "support/TemporaryFolder.hpp"

using testing::ElementsAre;
using testing::IsEmpty;

namespace vornell {
namespace {

using LinuxAppUnits::UnitName;

// Must agree with the "user-1000" and "user@1000" parts of appSlice and with the Uid line written
// for every fake process.
constexpr uint32_t user = 1000;
// Written as the btime line of the fake proc/stat. Launch dates in expected() are this value plus
// start ticks over the 100 ticks per second given to LinuxWorkspace.
constexpr uint64_t bootSeconds = 1'700'000'000;
// Relative to the temporary folder. Below the fake cgroup root it is the app.slice of user 1000's
// manager, where every unit() is placed.
const std::string appSlice = "cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/";

// MARK: - Names and entries

TEST(LinuxAppUnitsTests, ParsesAppUnitNames) {
    // A nullopt expectation means the name is rejected: a .slice or .mount suffix, a prefix other
    // than "app-", or an empty id. "app-gnome-org.gnome.Terminal-4242.scope" gives launcher
    // "gnome" and id "org.gnome.Terminal", and the "-4242" is dropped. The "\\x2d" cases carry a
    // literal backslash escape that must decode to '-'. "\xff" "app" is split into two literals
    // because a C++ hex escape would otherwise also consume the hex digit 'a'.
    const std::pair<const char*, std::optional<UnitName>> cases[] = {
        {"app-gnome-org.gnome.Terminal-4242.scope", UnitName{"gnome", "org.gnome.Terminal"}},
        {"app-org.gnome.Calculator-4242.scope", UnitName{std::nullopt, "org.gnome.Calculator"}},
        {"app-gnome-firefox.scope", UnitName{"gnome", "firefox"}},
        {"app-gnome-my\\x2dapp-42.scope", UnitName{"gnome", "my-app"}},
        {"app-flatpak-org.mozilla.firefox-a1b2c3d4e5f60718293a4b5c6d7e8f90.scope",
         UnitName{"flatpak", "org.mozilla.firefox"}},
        {"app-org.kde.konsole@a1b2c3.service", UnitName{std::nullopt, "org.kde.konsole"}},
        {"app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify-2081.scope",
         UnitName{"gnome", "org.gnome.Evolution-alarm-notify"}},
        {"app-org.example.Daemon.service", UnitName{std::nullopt, "org.example.Daemon"}},
        {"app-kde-org.example.Tool.service", UnitName{"kde", "org.example.Tool"}},
        {"app-org.gnome.Terminal.slice", std::nullopt},
        {"vte-spawn-0d3f.scope", std::nullopt},
        {"session-2.scope", std::nullopt},
        {"app-.scope", std::nullopt},
        {"app--x-1.scope", std::nullopt},
        {"app-@1.service", std::nullopt},
        {"app-gnome-x-1.mount", std::nullopt},
        // Ids made only of hex digits are ids wherever a random part or a launcher marks them as such.
        {"app-gnome-deadbeef-4242.scope", UnitName{"gnome", "deadbeef"}},
        {"app-deadbeef-a1b2c3.scope", UnitName{std::nullopt, "deadbeef"}},
        {"app-2048-77.scope", UnitName{std::nullopt, "2048"}},
        {"app-cafe.scope", UnitName{std::nullopt, "cafe"}},
        {"app-gnome-cafe@1.service", UnitName{"gnome", "cafe"}},
        {"app-cafe.service", UnitName{std::nullopt, "cafe"}},
        // Stray bytes, raw or escaped, become U+FFFD so the id is one stable text.
        {"app-gnome-my\xff" "app-42.scope", UnitName{"gnome", "my\uFFFDapp"}},
        {"app-gnome-my\\xffapp-42.scope", UnitName{"gnome", "my\uFFFDapp"}},
        {"app-gn\xc3-tool-42.scope", UnitName{"gn\uFFFD", "tool"}},
    };
    // The unit name is streamed into the failure message so a failing row can be told apart from
    // the rest.
    for (const auto& [unit, expected] : cases) EXPECT_EQ(LinuxAppUnits::parseUnitName(unit), expected) << unit;
}

// Only a complete \xHH escape is decoded, in either letter case. A truncated or non-hex escape
// stays exactly as written.
TEST(LinuxAppUnitsTests, UndoesSystemdEscapes) {
    EXPECT_EQ(LinuxAppUnits::unescape("my\\x2dapp"), "my-app");
    EXPECT_EQ(LinuxAppUnits::unescape("a\\x2Fb"), "a/b");
    EXPECT_EQ(LinuxAppUnits::unescape("trail\\x2"), "trail\\x2");
    EXPECT_EQ(LinuxAppUnits::unescape("bad\\xzz"), "bad\\xzz");
    EXPECT_EQ(LinuxAppUnits::unescape("plain"), "plain");
}

// Only keys in the [Desktop Entry] group count, so NoDisplay=true from the action group is
// ignored. Spaces around '=' are trimmed and \s becomes a space. With no locale given, Name[de] is
// not used.
TEST(LinuxAppUnitsTests, ReadsOnlyTheMainGroupOfADesktopEntry) {
    const auto entry = LinuxAppUnits::parseDesktopEntry(
        "# comment\n[Desktop Entry]\nType = Application\nName=Text\\sEditor\nName[de]=Texteditor\n"
        "NoDisplay=false\nExec=gedit %U\n\n[Desktop Action new-window]\nName=New Window\nNoDisplay=true\n");
    EXPECT_EQ(entry, (LinuxAppUnits::DesktopEntry{"Application", "Text Editor", false, false}));

    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry("[Desktop Entry]\nType=Application\nName=X\nNoDisplay=true\nHidden=true\n"),
              (LinuxAppUnits::DesktopEntry{"Application", "X", true, true}));
    // Keys before any group header belong to no group, so the result equals a default entry, the
    // same as for empty input.
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry("Type=Application\nName=Outside\n"), LinuxAppUnits::DesktopEntry{});
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry(""), LinuxAppUnits::DesktopEntry{});
    // CRLF line endings still parse, and Type keeps its value even when it is not Application.
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry("[Desktop Entry]\r\nType=Link\r\nName=Web\r\n"),
              (LinuxAppUnits::DesktopEntry{"Link", "Web", false, false}));
}

// The lookup strips the encoding and falls back from lang_COUNTRY to lang. So de_DE.UTF-8 finds
// Name[de], and de_CH finds its own Name[de_CH]. sr_RS@latin reaches Name[sr@latin] by dropping
// the country but keeping the modifier. pt_PT has neither pt_PT nor pt and falls to Name, never to
// pt_BR. Empty and "C" give the plain Name.
TEST(LinuxAppUnitsTests, NamesFollowTheMessagesLocale) {
    const std::string body = "[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\n"
                             "Name[de_CH]=Dateie\nName[pt_BR]=Arquivos\nName[sr@latin]=Datoteke\n";
    const std::pair<const char*, const char*> cases[] = {
        {"", "Files"},
        {"C", "Files"},
        {"de", "Dateien"},
        {"de_DE.UTF-8", "Dateien"},
        {"de_CH.UTF-8", "Dateie"},
        {"de_CH", "Dateie"},
        {"pt_PT.UTF-8", "Files"},
        {"pt_BR.UTF-8", "Arquivos"},
        {"sr_RS@latin", "Datoteke"},
        {"tr_TR.UTF-8", "Files"},
    };
    for (const auto& [locale, name] : cases) {
        EXPECT_EQ(LinuxAppUnits::parseDesktopEntry(body, locale).name, std::optional<std::string>(name)) << locale;
    }
    // An entry with only a translation is named for that locale alone.
    const std::string translatedOnly = "[Desktop Entry]\nType=Application\nName[de]=Dateien\n";
    // A matching translation is used even when there is no plain Name key.
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry(translatedOnly, "de_DE").name, std::optional<std::string>("Dateien"));
    // With no plain Name, a non-matching locale gets no name at all instead of borrowing another
    // language's translation.
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry(translatedOnly, "fr_FR").name, std::nullopt);
}

TEST(LinuxAppUnitsTests, EntriesWithStrayBytesStillRead) {
    // Each invalid byte becomes one U+FFFD, so "\xff\xfe" gives two. The fr_FR locale selects
    // Name[fr] over the plain Name.
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry("[Desktop Entry]\nType=Application\nName=Caf\xe9\nName[fr]=\xff\xfe\n", "fr_FR"),
              (LinuxAppUnits::DesktopEntry{"Application", "\uFFFD\uFFFD", false, false}));
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry("[Desktop Entry]\nType=Application\nName=Caf\xe9\n").name,
              std::optional<std::string>("Caf\uFFFD"));
    // A group header missing its ']' discards the whole entry, even though the main group was
    // already complete.
    EXPECT_EQ(LinuxAppUnits::parseDesktopEntry("[Desktop Entry]\nType=Application\nName=Ok\n[Broken\n"), LinuxAppUnits::DesktopEntry{});
}

// Generic system folders for programs count as shared, and a trailing slash is accepted. An
// application's own subfolder, such as /usr/lib/firefox, is private. The listing test shows the
// effect: a program in a shared folder gets its desktop file as bundle, while a private one gets
// its folder.
TEST(LinuxAppUnitsTests, TellsSharedProgramFoldersFromPrivateOnes) {
    const std::pair<const char*, bool> cases[] = {
        {"/usr/bin", true},          {"/bin", true},        {"/usr/local/bin", true},
        {"/usr/sbin", true},         {"/usr/libexec", true}, {"/usr/lib", true},
        {"/usr/lib/x86_64-linux-gnu", true}, {"/app/bin", true}, {"/home/u/.local/bin", true},
        {"/usr/games", true},        {"/opt", true},        {"/usr/bin/", true},
        {"/usr/lib/firefox", false}, {"/opt/google/chrome", false}, {"/snap/code/172/usr/share/code", false},
        {"/home/u/Apps/Tool", false},
    };
    for (const auto& [folder, shared] : cases) EXPECT_EQ(LinuxAppUnits::isSharedProgramFolder(folder), shared) << folder;
}

// MARK: - Running applications

struct Leader {
    // Leader pid of a fake unit.
    int32_t pid;
    // Target of the fake /proc/<pid>/exe link.
    std::string exe;
    // Written into the starttime field of stat; it drives launch order and launch date.
    uint64_t startTicks;
    // The stat state letter; 'Z' marks a zombie leader in the termination test.
    char state = 'S';
};

// Every test gets its own temporary folder holding proc/, cgroup/, home-data/ and usr-share/
// trees.
class WorkspaceFixture : public testing::Test {
protected:
    void SetUp() override {
        // Provides the btime line from which launch dates are computed.
        folder.write("proc/stat", "cpu 1 2 3\nbtime " + std::to_string(bootSeconds) + "\n");
        // The cgroup.controllers file at the root marks a unified hierarchy. The empty-list test
        // removes it and expects nothing to be listed.
        folder.write("cgroup/cgroup.controllers", "cpu memory\n");
    }

    void process(int32_t pid, int32_t ppid, const std::string& exe, uint64_t startTicks, char state = 'S') {
        // Files are laid out as under /proc/<pid>/.
        const std::string base = "proc/" + std::to_string(pid) + "/";
        // Follows the proc(5) stat layout: pid, "(p)" as comm, state and ppid come first.
        // startTicks lands in field 22, starttime, after the fixed fields in between.
        folder.write(base + "stat", std::to_string(pid) + " (p) " + state + " " + std::to_string(ppid) +
                                        " 1 1 0 -1 4194560 0 0 0 0 3 4 0 0 20 0 1 0 " + std::to_string(startTicks) +
                                        " 1 1\n");
        // The Uid line puts each fake process under `user`.
        folder.write(base + "status", "Name:\tp\nUid:\t1000\t1000\t1000\t1000\nRssAnon:\t10 kB\n");
        // The link may dangle, since the target path is never created; only its text is read.
        std::filesystem::create_symlink(exe, folder / (base + "exe"));
    }

    // A unit whose members are the leader (parent outside) and its children.
    void unit(const std::string& name, const Leader& leader, const std::vector<std::pair<int32_t, std::string>>& children = {}) {
        std::string procs;
        // Children are listed before the leader, so the leader cannot be found by position in
        // cgroup.procs.
        for (const auto& [pid, exe] : children) procs += std::to_string(pid) + "\n";
        procs += std::to_string(leader.pid) + "\n";
        folder.write(appSlice + name + "/cgroup.procs", procs);
        // Parent 900 lies outside the unit, which is what makes this process the leader.
        process(leader.pid, 900, leader.exe, leader.startTicks, leader.state);
        // Each child's parent is the leader, and it starts one tick after it.
        for (const auto& [pid, exe] : children) process(pid, leader.pid, exe, leader.startTicks + 1);
    }

    void desktop(const std::string& dir, const std::string& id, const std::string& body) {
        // Produces <dir>/applications/<id>.desktop, where <id> is the desktop id looked up from
        // the unit name.
        folder.write(dir + "/applications/" + id + ".desktop", body);
    }

    LinuxWorkspace workspace() {
        // Data folders are searched in this order, so a home-data entry overrides a usr-share
        // entry with the same id. The 100 is the tick rate that expected() divides by.
        return LinuxWorkspace(folder / "proc", folder / "cgroup", {folder / "home-data", folder / "usr-share"}, user, 100);
    }

    // Builds the value a listed application must equal. For example, startTicks 300 gives a launch
    // date of 1'700'000'003 seconds.
    static RunningApplication expected(int32_t pid, std::string id, std::optional<std::string> name,
                                       std::optional<std::filesystem::path> bundle, ActivationPolicy policy,
                                       uint64_t startTicks, bool terminated = false) {
        RunningApplication app;
        app.pid = pid;
        app.bundleIdentifier = std::move(id);
        app.localizedName = std::move(name);
        app.bundleURL = std::move(bundle);
        app.activationPolicy = policy;
        app.terminated = terminated;
        app.launchDate = Date(static_cast<double>(bootSeconds) + static_cast<double>(startTicks) / 100.0);
        return app;
    }

    test::TemporaryFolder folder;
};

TEST_F(WorkspaceFixture, ListsAppUnitsWithTheirDesktopEntriesInLaunchOrder) {
    // A program in a shared bin folder: its desktop entry stands for the bundle.
    unit("app-gnome-org.gnome.Calculator-2001.scope", {2001, "/usr/bin/gnome-calculator", 300});
    desktop("usr-share", "org.gnome.Calculator", "[Desktop Entry]\nType=Application\nName=Calculator\n");
    // A terminal scope holding its shells; the server lives in libexec.
    unit("app-gnome-org.gnome.Terminal-2100.scope", {2100, "/usr/libexec/gnome-terminal-server", 100},
         {{2101, "/usr/bin/bash"}, {2102, "/usr/bin/vim"}});
    desktop("usr-share", "org.gnome.Terminal", "[Desktop Entry]\nType=Application\nName=Terminal\n");
    // A service instance with a private install folder and an escaped id.
    unit("app-my\\x2dbrowser@f00d.service", {2200, "/opt/my-browser/browser", 200}, {{2201, "/opt/my-browser/renderer"}});
    desktop("usr-share", "my-browser", "[Desktop Entry]\nType=Application\nName=Browser\n");
    // The user's own entry wins over the system's.
    desktop("home-data", "my-browser", "[Desktop Entry]\nType=Application\nName=My Browser\n");
    // Inside a nested slice.
    unit("app-gnome\\x2dsession\\x2dmanager.slice/app-gnome-org.example.Notes-2300.scope", {2300, "/usr/lib/notes/notes", 400});
    desktop("usr-share", "org.example.Notes", "[Desktop Entry]\nType=Application\n");  // no Name

    auto workspace = this->workspace();
    const auto apps = workspace.runningApplications();
    // Order follows start ticks (100, 200, 300, 400), not the order units were written. The two
    // apps in /usr/libexec and /usr/bin get their desktop file as bundle. The browser and Notes
    // run from private folders and get the exe's folder, so /usr/lib/notes is private while
    // /usr/lib itself is shared. The browser id loses its escape and its "@f00d" instance, and
    // takes the home-data name. Notes has no Name key and so has no name.
    EXPECT_THAT(apps, ElementsAre(expected(2100, "org.gnome.Terminal", "Terminal",
                                           folder / "usr-share/applications/org.gnome.Terminal.desktop",
                                           ActivationPolicy::regular, 100),
                                  expected(2200, "my-browser", "My Browser", "/opt/my-browser", ActivationPolicy::regular, 200),
                                  expected(2001, "org.gnome.Calculator", "Calculator",
                                           folder / "usr-share/applications/org.gnome.Calculator.desktop",
                                           ActivationPolicy::regular, 300),
                                  expected(2300, "org.example.Notes", std::nullopt, "/usr/lib/notes",
                                           ActivationPolicy::regular, 400)));
    // This fake tree offers no frontmost application, and the workspace reports none.
    EXPECT_EQ(workspace.frontmostApplicationPid(), std::nullopt);
}

TEST_F(WorkspaceFixture, TheNameIsTranslatedForTheSessionsLocale) {
    unit("app-gnome-org.gnome.Nautilus-10.scope", {2001, "/usr/bin/nautilus", 10});
    desktop("usr-share", "org.gnome.Nautilus", "[Desktop Entry]\nType=Application\nName=Files\nName[tr]=Dosyalar\n");
    // The extra argument is the session locale. tr_TR.UTF-8 falls back to Name[tr].
    LinuxWorkspace turkish(folder / "proc", folder / "cgroup", {folder / "usr-share"}, user, 100, "tr_TR.UTF-8");
    const auto apps = turkish.runningApplications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].localizedName, std::optional<std::string>("Dosyalar"));
    // The fixture's workspace passes no locale and gets the plain Name.
    EXPECT_EQ(workspace().runningApplications().at(0).localizedName, std::optional<std::string>("Files"));
}

TEST_F(WorkspaceFixture, AppsDeepInNestedSlicesAreFound) {
    // Scopes at slice depths 1, 3 and 4 must all be found. The ticks 10, 30 and 40 fix the
    // expected order.
    unit("a.slice/app-gnome-org.example.One-1.scope", {7001, "/opt/one/one", 10});
    unit("a.slice/a-b.slice/a-b-c.slice/app-gnome-org.example.Three-3.scope", {7003, "/opt/three/three", 30});
    unit("a.slice/a-b.slice/a-b-c.slice/a-b-c-d.slice/app-gnome-org.example.Four-4.scope", {7004, "/opt/four/four", 40});
    auto workspace = this->workspace();
    std::vector<std::string> ids;
    for (const auto& app : workspace.runningApplications()) ids.push_back(app.bundleIdentifier.value_or(""));
    EXPECT_THAT(ids, ElementsAre("org.example.One", "org.example.Three", "org.example.Four"));
}

TEST_F(WorkspaceFixture, AppsStartedInTheSameTickAreListedByPid) {
    // Folder order runs against pid order, so only the pid can put them in this order.
    unit("app-gnome-a.example.First-1.scope", {8003, "/opt/first/first", 50});
    unit("app-gnome-b.example.Second-2.scope", {8002, "/opt/second/second", 50});
    unit("app-gnome-c.example.Third-3.scope", {8001, "/opt/third/third", 50});
    unit("app-gnome-d.example.Earlier-4.scope", {8004, "/opt/earlier/earlier", 49});
    auto workspace = this->workspace();
    std::vector<int32_t> pids;
    for (const auto& app : workspace.runningApplications()) pids.push_back(app.pid);
    // 8004 comes first because of its earlier tick. The three tied units then follow ascending
    // pid.
    EXPECT_THAT(pids, ElementsAre(8004, 8001, 8002, 8003));
}

TEST_F(WorkspaceFixture, HiddenNoDisplayMissingAndNonApplicationEntriesAreNotRegular) {
    unit("app-gnome-org.example.Hidden-1.scope", {3001, "/opt/hidden/h", 10});
    desktop("usr-share", "org.example.Hidden", "[Desktop Entry]\nType=Application\nName=H\nHidden=true\n");
    unit("app-gnome-org.example.Tray-2.scope", {3002, "/opt/tray/t", 20});
    desktop("usr-share", "org.example.Tray", "[Desktop Entry]\nType=Application\nName=Tray\nNoDisplay=true\n");
    unit("app-gnome-org.example.Missing-3.scope", {3003, "/opt/missing/m", 30});
    unit("app-gnome-org.example.Link-4.scope", {3004, "/opt/link/l", 40});
    desktop("usr-share", "org.example.Link", "[Desktop Entry]\nType=Link\nName=Link\n");
    // The user hides a system entry with a Hidden copy of their own.
    unit("app-gnome-org.example.Masked-5.scope", {3005, "/opt/masked/m", 50});
    desktop("usr-share", "org.example.Masked", "[Desktop Entry]\nType=Application\nName=Masked\n");
    desktop("home-data", "org.example.Masked", "[Desktop Entry]\nType=Application\nHidden=true\n");

    auto workspace = this->workspace();
    std::vector<std::pair<int32_t, ActivationPolicy>> policies;
    for (const auto& app : workspace.runningApplications()) policies.emplace_back(app.pid, app.activationPolicy);
    // A Hidden entry, a missing entry, a Link entry and a home copy that sets Hidden all give
    // prohibited. Only NoDisplay gives accessory.
    EXPECT_THAT(policies, ElementsAre(std::pair{3001, ActivationPolicy::prohibited}, std::pair{3002, ActivationPolicy::accessory},
                                      std::pair{3003, ActivationPolicy::prohibited}, std::pair{3004, ActivationPolicy::prohibited},
                                      std::pair{3005, ActivationPolicy::prohibited}));

    Platform::Override<Workspace> guard(workspace);
    // With none of these apps regular, AppMemory lists none of them.
    EXPECT_THAT(AppMemory::runningApps(), IsEmpty());
}

TEST_F(WorkspaceFixture, TwoInstancesOfOneAppAreTwoApplications) {
    unit("app-gnome-org.example.Editor-10.scope", {4010, "/opt/editor/editor", 10}, {{4011, "/opt/editor/helper"}});
    unit("app-gnome-org.example.Editor-20.scope", {4020, "/opt/editor/editor", 20});
    desktop("usr-share", "org.example.Editor", "[Desktop Entry]\nType=Application\nName=Editor\n");
    auto workspace = this->workspace();
    Platform::Override<Workspace> guard(workspace);
    // Two scopes with the same desktop id stay two apps, keyed by their leader pids. The helper
    // 4011 only belongs to the first and is no app of its own.
    EXPECT_THAT(AppMemory::runningApps(), ElementsAre(AppRef{4010, "org.example.Editor", "Editor", "/opt/editor"},
                                                      AppRef{4020, "org.example.Editor", "Editor", "/opt/editor"}));
}

TEST_F(WorkspaceFixture, AnAppWithoutANameIsNamedAfterItsBundle) {
    unit("app-gnome-org.example.Plain-1.scope", {5001, "/usr/bin/plain", 10});
    desktop("usr-share", "org.example.Plain", "[Desktop Entry]\nType=Application\n");
    auto workspace = this->workspace();
    Platform::Override<Workspace> guard(workspace);
    // With no Name key, the id doubles as the name. /usr/bin is shared, so the bundle is the
    // desktop file path.
    EXPECT_THAT(AppMemory::runningApps(),
                ElementsAre(AppRef{5001, "org.example.Plain", "org.example.Plain",
                                   (folder / "usr-share/applications/org.example.Plain.desktop").string()}));
}

TEST_F(WorkspaceFixture, EmptyUnitsAreSkippedAndAZombieLeaderIsTerminated) {
    // A unit folder whose cgroup.procs is empty has no leader and produces no entry.
    folder.write(appSlice + "app-gnome-org.example.Empty-1.scope/cgroup.procs", "");
    // State 'Z' makes the leader a zombie.
    unit("app-gnome-org.example.Dying-2.scope", {6002, "/opt/dying/d", 10, 'Z'});
    desktop("usr-share", "org.example.Dying", "[Desktop Entry]\nType=Application\nName=Dying\n");
    auto workspace = this->workspace();
    const auto apps = workspace.runningApplications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, 6002);
    // A zombie leader is still listed, but marked terminated.
    EXPECT_TRUE(apps[0].terminated);
}

TEST_F(WorkspaceFixture, WithoutAUnifiedHierarchyOrAnAppSliceTheListIsEmpty) {
    unit("app-gnome-org.gnome.Calculator-2001.scope", {2001, "/usr/bin/gnome-calculator", 300});
    desktop("usr-share", "org.gnome.Calculator", "[Desktop Entry]\nType=Application\nName=Calculator\n");
    {
        // Uid 1001 looks for a user-1001 manager path that this tree lacks.
        LinuxWorkspace otherUser(folder / "proc", folder / "cgroup", {folder / "usr-share"}, user + 1, 100);
        EXPECT_THAT(otherUser.runningApplications(), IsEmpty());
    }
    // Without the unified-hierarchy marker, the same units are no longer read.
    std::filesystem::remove(folder / "cgroup/cgroup.controllers");
    EXPECT_THAT(workspace().runningApplications(), IsEmpty());
}

TEST(LinuxWorkspaceTests, SeesAppsOnlyInTheUsersAppSliceOnAUnifiedHierarchy) {
    const std::string userManager = "user.slice/user-1000.slice/user@1000.service/";
    struct Case {
        const char* name;
        // Created as empty files.
        std::vector<std::string> files;    // below the cgroup root
        // Created as empty folders.
        std::vector<std::string> folders;  // below the cgroup root
        bool sees;
    };
    // Apps are seen only when both hold: cgroup.controllers sits at the cgroup root, and user
    // 1000's manager has an app.slice folder, even an empty one. A marker under unified/, a v1
    // controller file, another user's slice, or a missing manager all leave seesApps false.
    const std::vector<Case> cases = {
        {"v2 with an app in the user's app.slice",
         {"cgroup.controllers", userManager + "app.slice/app-gnome-org.gnome.Calculator-2001.scope/cgroup.procs"},
         {},
         true},
        {"v2 with the user's app.slice empty", {"cgroup.controllers"}, {userManager + "app.slice"}, true},
        {"v2 with only another user's app.slice",
         {"cgroup.controllers"},
         {"user.slice/user-1001.slice/user@1001.service/app.slice"},
         false},
        {"v2 with the user's manager but no app.slice", {"cgroup.controllers"}, {userManager + "session.slice"}, false},
        {"v2 with a session but no user manager",
         {"cgroup.controllers"},
         {"user.slice/user-1000.slice/session-2.scope"},
         false},
        {"v2 in a container without user.slice", {"cgroup.controllers", "init.scope/cgroup.procs"}, {}, false},
        {"hybrid: v2 only below unified",
         {"unified/cgroup.controllers"},
         {"unified/" + userManager + "app.slice", "memory/user.slice", "systemd/" + userManager + "app.slice"},
         false},
        {"v1: the app.slice without the unified marker", {"memory/memory.limit_in_bytes"}, {userManager + "app.slice"},
         false},
        {"no cgroup tree at all", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        std::filesystem::create_directories(folder / "cgroup");
        for (const std::string& file : c.files) folder.write("cgroup/" + file, "");
        for (const std::string& dir : c.folders) std::filesystem::create_directories(folder / ("cgroup/" + dir));
        // No proc folder or data folders are created, because seesApps looks only at the cgroup
        // tree.
        LinuxWorkspace workspace(folder / "proc", folder / "cgroup", {}, user, 100);
        EXPECT_EQ(workspace.seesApps(), c.sees);
    }
}

TEST_F(WorkspaceFixture, TheTerminalsChildrenAreAssignedToItThroughTheirResponsibleProcess) {
    unit("app-gnome-org.gnome.Terminal-2100.scope", {2100, "/usr/libexec/gnome-terminal-server", 100},
         {{2101, "/usr/bin/bash"}, {2102, "/usr/bin/vim"}});
    desktop("usr-share", "org.gnome.Terminal", "[Desktop Entry]\nType=Application\nName=Terminal\n");
    unit("app-gnome-org.example.Editor-10.scope", {4010, "/opt/editor/editor", 10});
    desktop("usr-share", "org.example.Editor", "[Desktop Entry]\nType=Application\nName=Editor\n");
    // A stray helper of the editor started outside its unit is placed by its path.
    process(4050, 1, "/opt/editor/indexer", 50);
    for (const int32_t pid : {2100, 2101, 2102, 4010, 4050}) {
        // The lines use the unified "0::/path" form of /proc/<pid>/cgroup. The indexer sits in
        // background.slice, so only its exe path under /opt/editor can tie it to the editor.
        const std::string cgroup = pid == 4050   ? "0::/user.slice/user-1000.slice/user@1000.service/background.slice\n"
                                   : pid == 4010 ? "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                                   "app-gnome-org.example.Editor-10.scope\n"
                                                 : "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                                   "app-gnome-org.gnome.Terminal-2100.scope\n";
        folder.write("proc/" + std::to_string(pid) + "/cgroup", cgroup);
    }

    auto workspace = this->workspace();
    // Reads the same fake tree, at the same tick rate, as the workspace.
    LinuxProcessSource processes(folder / "proc", folder / "cgroup", 100);
    Platform::Override<Workspace> workspaceGuard(workspace);
    Platform::Override<ProcessSource> processGuard(processes);
    // The result maps each app's leader pid to the user's processes assigned to it. The shells in
    // the terminal scope go to the terminal, and the stray indexer goes to the editor.
    const auto assignment = AppMemory::assign(AppMemory::runningApps(), ProcessTable::userProcesses(user));
    EXPECT_EQ(assignment, (std::map<int32_t, std::vector<int32_t>>{{2100, {2100, 2101, 2102}}, {4010, {4010, 4050}}}));
}

TEST(LinuxWorkspaceTests, SessionDataDirsFollowTheBaseDirectoryRules) {
    const char* savedHome = std::getenv("XDG_DATA_HOME");
    const char* savedDirs = std::getenv("XDG_DATA_DIRS");
    // Copied before setenv runs, since setenv may invalidate the pointers getenv returned.
    const std::string home = savedHome ? savedHome : "";
    const std::string dirs = savedDirs ? savedDirs : "";
    ::setenv("XDG_DATA_HOME", "/h/data", 1);
    ::setenv("XDG_DATA_DIRS", "/a:relative:/b", 1);
    // The home folder comes first, and the relative entry in XDG_DATA_DIRS is dropped.
    EXPECT_THAT(LinuxWorkspace::sessionDataDirs(), ElementsAre("/h/data", "/a", "/b"));
    ::unsetenv("XDG_DATA_DIRS");
    // With XDG_DATA_DIRS unset, the base directory specification's defaults /usr/local/share and
    // /usr/share apply.
    EXPECT_THAT(LinuxWorkspace::sessionDataDirs(), ElementsAre("/h/data", "/usr/local/share", "/usr/share"));
    // Puts back each variable as found, unsetting any that was unset before.
    savedHome ? ::setenv("XDG_DATA_HOME", home.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedDirs ? ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1) : ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace vornell
