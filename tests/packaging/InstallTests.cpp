// The package as `cmake --install` lays it out, the way a distribution's package build does: staged under
// DESTDIR, for a prefix other than the one the build was configured with, by an installer whose umask lets
// its group write. Its programs run from the staged tree, with nothing of the build folder. The stage is made
// from the install rules' own script (packaging/cmake_install.cmake), which leaves the build folder's install
// manifest, the record of a real installation, alone: the list of what it installed goes to a scratch folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BuildInfo.hpp"
#include "Platform/LoginItemService.hpp"
#include "Shared/Purge/PurgeShared.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Subprocess.hpp"
#include "support/BuildFolder.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

const fs::path socketUnit = "lib/systemd/system/com.tarnwick.vornell.purgehelper.socket";
const fs::path serviceUnit = "lib/systemd/system/com.tarnwick.vornell.purgehelper.service";
const fs::path desktopEntry = "share/applications/com.tarnwick.vornell.desktop";

class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stage_ = new test::TemporaryFolder();
        scratch_ = new test::TemporaryFolder();
        manifestBefore_ = manifest();
        installLog_ = installInto(*stage_, scratch_->path() / "install_manifest.txt");
        installed_ = !installLog_;
        manifestAfter_ = manifest();
    }
    static void TearDownTestSuite() {
        delete stage_;
        stage_ = nullptr;
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << *installLog_; }

    // Installs the package into `stage` for `prefix_`, by an installer whose umask lets its group write, and
    // writes the list of what was installed to `manifestFile` as `cmake --install` writes its manifest (the
    // install rules' own script, included by one that writes the list where it is told). Answers the
    // installer's output when it failed, else nothing.
    static std::optional<std::string> installInto(const test::TemporaryFolder& stage, const fs::path& manifestFile) {
        const fs::path script = manifestFile.parent_path() / (manifestFile.filename().string() + ".cmake");
        {
            std::ofstream wrapper(script);
            wrapper << "include([==[" << (test::buildFolder() / "packaging/cmake_install.cmake").string() << "]==])\n"
                    << "string(REPLACE \";\" \"\\n\" content \"${CMAKE_INSTALL_MANIFEST_FILES}\")\n"
                    << "file(WRITE [==[" << manifestFile.string() << "]==] \"${content}\")\n";
        }
        const auto result = Subprocess::run(
            "/bin/sh",
            {"-c", "umask 002 && exec \"$@\"", "sh", "/usr/bin/env", "DESTDIR=" + stage.path().string(),
             VORNELL_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix_, "-P", script.string()},
            120, true);
        if (result && result->status == 0) return std::nullopt;
        return result ? result->output : "cmake could not be run";
    }

    // Where the installation put `relative` (to the prefix) in the staged tree.
    static fs::path at(const fs::path& relative) { return stagedAt(fs::path(prefix_) / relative); }
    // Where a path of the installed system lies in the staged tree.
    static fs::path stagedAt(const fs::path& installed) { return stage_->path() / installed.relative_path(); }

    // A prefix other than the configured one, each a folder that systemd looks for units under.
    static inline const std::string prefix_ = std::string(buildinfo::installPrefix) == "/usr" ? "/usr/local" : "/usr";
    static inline test::TemporaryFolder* stage_ = nullptr;
    // Where the suite's installation lists what it installed.
    static inline test::TemporaryFolder* scratch_ = nullptr;
    static inline bool installed_ = false;
    static inline std::optional<std::string> installLog_;
    // The build folder's install manifest around the installation; absent when there was none.
    static inline std::optional<std::string> manifestBefore_, manifestAfter_;

private:
    static std::optional<std::string> manifest() {
        const fs::path file = test::buildFolder() / "install_manifest.txt";
        if (!fs::exists(file)) return std::nullopt;
        return test::TemporaryFolder::read(file);
    }
};

// The value of the first `key=` line of a unit or desktop entry; empty when there is none.
std::string valueOf(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : mode_t{0};
}

std::string octal(mode_t mode) {
    std::ostringstream text;
    text << std::oct << std::setw(4) << std::setfill('0') << (mode & 07777);
    return text.str();
}

bool isExecutable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

TEST_F(InstallTest, EverythingLandsInItsPlace) {
    for (const char* program : {"bin/vornell", "libexec/vornell/vornell-footprint", "libexec/vornell/vornell-purge",
                                "libexec/vornell/VornellPurgeHelper"}) {
        EXPECT_TRUE(isExecutable(at(program))) << program;
    }
    // The library under its versioned name, which is what the programs ask for.
    EXPECT_TRUE(fs::exists(at(std::string(VORNELL_INSTALL_LIBDIR) + "/libVornellCore.so.0"))) << VORNELL_INSTALL_LIBDIR;
    EXPECT_TRUE(fs::exists(at(socketUnit)));
    EXPECT_TRUE(fs::exists(at(serviceUnit)));
    EXPECT_TRUE(fs::exists(at(desktopEntry)));
    EXPECT_NE(test::TemporaryFolder::read(at("lib/sysusers.d/vornell.conf")).find("\ng vornell -\n"), std::string::npos);
}

// A real installation's manifest is what its files are removed by: a staged one must never replace it.
TEST_F(InstallTest, TheBuildFoldersInstallManifestIsLeftAsItWas) {
    ASSERT_EQ(manifestAfter_.has_value(), manifestBefore_.has_value());
    if (manifestBefore_) {
        EXPECT_EQ(*manifestAfter_, *manifestBefore_);
    }
}

// Installed by an installer whose umask lets its group write, every folder the installation made is still
// 0755 and every file has its fixed mode, so the helper trusts the purge command beside it.
TEST_F(InstallTest, FoldersAndFilesHaveFixedModesWhateverTheUmask) {
    const std::vector<fs::path> programs{at("bin/vornell"), at("libexec/vornell/vornell-footprint"),
                                         at("libexec/vornell/vornell-purge"), at("libexec/vornell/VornellPurgeHelper")};
    // The folders of the prefix that the installation made in the stage, then everything under it.
    std::vector<fs::path> made;
    const fs::path prefix = stagedAt(prefix_);
    for (fs::path folder = prefix; folder != stage_->path(); folder = folder.parent_path()) made.push_back(folder);
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) made.push_back(entry.path());
    size_t folders = 0;
    for (const fs::path& path : made) {
        const mode_t mode = modeOf(path);
        if (S_ISDIR(mode)) {
            ++folders;
            EXPECT_EQ(octal(mode), "0755") << path;
        } else if (S_ISREG(mode)) {
            if (std::find(programs.begin(), programs.end(), path) != programs.end()) {
                EXPECT_EQ(octal(mode), "0755") << path;
            } else if (path.filename().string().starts_with("libVornellCore.so")) {
                // Whether a shared library is executable is the distribution's choice; writable it never is.
                EXPECT_TRUE(octal(mode) == "0644" || octal(mode) == "0755") << path << " " << octal(mode);
            } else {
                EXPECT_EQ(octal(mode), "0644") << path;
            }
        } else {
            EXPECT_TRUE(S_ISLNK(mode)) << path;
        }
    }
    // The prefix, bin, lib, lib/systemd, lib/systemd/system, lib/sysusers.d, libexec, libexec/vornell, share and
    // share/applications at least.
    EXPECT_GE(folders, 10u);
    EXPECT_EQ(SystemPurgeRunner::trustError(at("libexec/vornell/vornell-purge"), ::geteuid()), "");
}

// `cmake --install` records what it installed in its manifest, and an uninstall removes what the manifest
// lists: every file the installation wrote is there, the units and the desktop entry written at install time
// included, under the path it has on the installed system.
TEST_F(InstallTest, TheManifestListsEveryInstalledFile) {
    std::set<std::string> listed;
    std::istringstream lines(test::TemporaryFolder::read(scratch_->path() / "install_manifest.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) listed.insert(line);
    }
    std::set<std::string> installed;
    for (const auto& entry : fs::recursive_directory_iterator(stagedAt(prefix_))) {
        if (entry.is_directory() && !entry.is_symlink()) continue;
        installed.insert((fs::path("/") / entry.path().lexically_relative(stage_->path())).string());
    }
    EXPECT_EQ(listed, installed);
    for (const fs::path& file : {socketUnit, serviceUnit, desktopEntry}) {
        EXPECT_TRUE(listed.contains((fs::path(prefix_) / file).string())) << file;
    }
}

// Installed again over an earlier installation: what that one left otherwise is put right. A unit or a
// desktop entry with other text (an older version's, or edited by hand) is written afresh, and a helper
// folder that its group may write to (made under a umask that lets it, or by hand) is made 0755 again, or
// the helper would refuse every purge.
TEST_F(InstallTest, ASecondInstallPutsBackFilesWithOtherTextAndTheHelpersFolderMode) {
    test::TemporaryFolder stage;
    test::TemporaryFolder scratch;
    ASSERT_EQ(installInto(stage, scratch / "first.txt"), std::nullopt);
    const auto staged = [&stage](const fs::path& relative) {
        return stage.path() / fs::path(prefix_).relative_path() / relative;
    };
    const fs::path helperFolder = staged("libexec/vornell");
    std::vector<std::string> fresh;
    for (const fs::path& file : {socketUnit, serviceUnit, desktopEntry}) {
        fresh.push_back(test::TemporaryFolder::read(staged(file)));
        std::ofstream(staged(file), std::ios::trunc) << "[Unit]\nDescription=an older text\n";
    }
    fs::permissions(helperFolder, fs::perms::group_write, fs::perm_options::add);
    ASSERT_EQ(octal(modeOf(helperFolder)), "0775");
    ASSERT_NE(SystemPurgeRunner::trustError(staged("libexec/vornell/vornell-purge"), ::geteuid()), "");

    ASSERT_EQ(installInto(stage, scratch / "second.txt"), std::nullopt);
    size_t at = 0;
    for (const fs::path& file : {socketUnit, serviceUnit, desktopEntry}) {
        EXPECT_EQ(test::TemporaryFolder::read(staged(file)), fresh[at++]) << file;
        EXPECT_EQ(octal(modeOf(staged(file))), "0644") << file;
    }
    EXPECT_EQ(octal(modeOf(helperFolder)), "0755");
    EXPECT_EQ(SystemPurgeRunner::trustError(staged("libexec/vornell/vornell-purge"), ::geteuid()), "");
    EXPECT_EQ(test::TemporaryFolder::read(scratch / "second.txt"), test::TemporaryFolder::read(scratch / "first.txt"))
        << "the second installation lists what the first did";
}

// A link that stands in the helper's folder's place (the folder kept elsewhere, by hand or by a distribution)
// is left a link by a second installation, and the folder it points at keeps the mode its owner gave it: the
// installation resets the mode of the folder it made, never of one it was pointed to.
TEST_F(InstallTest, ASecondInstallLeavesALinkInTheHelpersFolderPlaceAndTheModeOfItsTarget) {
    test::TemporaryFolder stage;
    test::TemporaryFolder scratch;
    test::TemporaryFolder elsewhere;
    ASSERT_EQ(installInto(stage, scratch / "first.txt"), std::nullopt);
    const fs::path helperFolder = stage.path() / fs::path(prefix_).relative_path() / "libexec/vornell";
    const fs::path target = elsewhere / "helpers";
    fs::create_directory(target);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    ASSERT_EQ(octal(modeOf(target)), "0770");
    fs::remove_all(helperFolder);
    fs::create_directory_symlink(target, helperFolder);

    ASSERT_EQ(installInto(stage, scratch / "second.txt"), std::nullopt);
    ASSERT_TRUE(fs::is_symlink(helperFolder));
    EXPECT_EQ(fs::read_symlink(helperFolder), target);
    EXPECT_EQ(octal(modeOf(target)), "0770");
}

TEST_F(InstallTest, TheUnitsListenOnTheHelpersSocketAndRunTheInstalledHelper) {
    const std::string socket = test::TemporaryFolder::read(at(socketUnit));
    for (const char* line : {"ListenStream=/run/com.tarnwick.vornell.purgehelper.sock\n", "Accept=no\n",
                             "SocketUser=root\n", "SocketGroup=vornell\n", "SocketMode=0660\n"}) {
        EXPECT_NE(socket.find(line), std::string::npos) << line;
    }
    const std::string service = test::TemporaryFolder::read(at(serviceUnit));
    // The helper as installed under this installation's prefix, not the configured one.
    const std::string program = valueOf(service, "ExecStart");
    EXPECT_EQ(program, prefix_ + "/libexec/vornell/VornellPurgeHelper");
    EXPECT_TRUE(isExecutable(stagedAt(program))) << program;
    for (const char* line : {"NoNewPrivileges=yes\n", "PrivateTmp=yes\n", "ProtectHome=yes\n", "ProtectSystem=strict\n",
                             "CapabilityBoundingSet=\n"}) {
        EXPECT_NE(service.find(line), std::string::npos) << line;
    }
    // The purge writes a kernel tunable: hiding the tunables would break it.
    EXPECT_EQ(service.find("ProtectKernelTunables"), std::string::npos);
}

TEST_F(InstallTest, TheDesktopEntryRunsTheInstalledProgram) {
    const std::string program = valueOf(test::TemporaryFolder::read(at(desktopEntry)), "Exec");
    EXPECT_EQ(program, prefix_ + "/bin/vornell");
    EXPECT_TRUE(isExecutable(stagedAt(program))) << program;
}

TEST_F(InstallTest, TheStagingFolderIsWrittenIntoNoInstalledFile) {
    for (const fs::path& file : {socketUnit, serviceUnit, desktopEntry}) {
        EXPECT_EQ(test::TemporaryFolder::read(at(file)).find(stage_->path().string()), std::string::npos) << file;
    }
}

// systemd's own check of the units, run on the staged tree as the root it will be installed to.
TEST_F(InstallTest, SystemdFindsNothingWrongWithTheUnits) {
    const fs::path analyze = "/usr/bin/systemd-analyze";
    if (!isExecutable(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
    // Every unit's default dependencies reach this target of the system's; a stand-in serves in the staged root.
    stage_->write("etc/systemd/system/sysinit.target", "[Unit]\nDescription=System Initialization\n");
    const auto result = Subprocess::run(
        "/bin/sh",
        {"-c", "exec \"$0\" verify --root=\"$1\" \"$2\" \"$3\" 2>&1", analyze.string(), stage_->path().string(),
         socketUnit.filename().string(), serviceUnit.filename().string()},
        60, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0) << result->output;
    EXPECT_EQ(result->output, "");
}

TEST_F(InstallTest, InstalledProgramsCarryNoPathIntoTheBuildFolder) {
    struct Case {
        const char* program;
        bool usesLibrary;
    };
    const std::vector<Case> cases{{"bin/vornell", true},
                                  {"libexec/vornell/vornell-footprint", true},
                                  // What runs as root loads nothing of ours.
                                  {"libexec/vornell/vornell-purge", false},
                                  {"libexec/vornell/VornellPurgeHelper", false}};
    for (const auto& c : cases) {
        const auto result = Subprocess::run("/usr/bin/readelf", {"-d", at(c.program).string()}, 30, true);
        if (!result) GTEST_SKIP() << "readelf is not installed";
        EXPECT_EQ(result->output.find(test::buildFolder().string()), std::string::npos) << c.program << "\n" << result->output;
        EXPECT_EQ(result->output.find("$ORIGIN/") != std::string::npos, c.usesLibrary) << c.program;
        EXPECT_EQ(result->output.find("libVornellCore") != std::string::npos, c.usesLibrary) << c.program;
    }
}

TEST_F(InstallTest, TheInstalledCensusRunsFromThePrefix) {
    const auto result = Subprocess::run(at("bin/vornell").string(), {"--census", "--json", "--census-interval", "0"}, 60, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    const auto document = json::parse(result->output);
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->is_object());
}

// Installed under another prefix than the configured one, the program still knows it runs from its
// installation: its login item is asked (an empty configuration folder has none), not "unavailable".
TEST_F(InstallTest, TheInstalledProgramKnowsItIsTheInstalledOne) {
    test::TemporaryFolder home;
    const auto result = Subprocess::run(
        "/usr/bin/env",
        {"-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "HOME=" + home.path().string(),
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(), at("bin/vornell").string(), "--report",
         "--compact", "--json", "--store", (home / "store/activity.json").string()},
        60, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    const auto document = json::parse(result->output);
    ASSERT_TRUE(document && document->is_object()) << result->output;
    EXPECT_EQ((*document)["session"].value("loginItem", ""), "notRegistered");
}

// Installed under another prefix than the configured one, the program reads the autostart entry that it
// registers, one that starts it where it was installed, as its own: "enabled".
TEST_F(InstallTest, TheInstalledProgramRecognisesTheAutostartEntryItRegisters) {
    test::TemporaryFolder home;
    const fs::path config = home / "config";
    // What the program's registration writes: an entry that starts the program of its installation.
    XDGAutostartLoginItem(config, fs::canonical(at("bin/vornell"))).registerItem();
    const auto result = Subprocess::run(
        "/usr/bin/env",
        {"-u", "XDG_DATA_HOME", "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + config.string(),
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(), at("bin/vornell").string(), "--report",
         "--compact", "--json", "--store", (home / "store/activity.json").string()},
        60, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    const auto document = json::parse(result->output);
    ASSERT_TRUE(document && document->is_object()) << result->output;
    EXPECT_EQ((*document)["session"].value("loginItem", ""), "enabled");
}

TEST_F(InstallTest, TheInstalledFootprintToolRunsFromThePrefix) {
    test::TemporaryFolder out;
    const auto file = out / "none.json";
    const auto result = Subprocess::run(at("libexec/vornell/vornell-footprint").string(),
                                        {"--swapped", "-f", "bytes", "-j", file.string(), "0", "4194305"}, 30, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    const auto document = json::parse(test::TemporaryFolder::read(file));
    ASSERT_TRUE(document);
    EXPECT_EQ(*document, json::Json::parse(R"({"processes": []})"));
}

}  // namespace
}  // namespace vornell
