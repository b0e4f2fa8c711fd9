// The package as `cmake --install` lays it out under a prefix of the test's choosing, and its programs run
// from there, with nothing of the build folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "VornellCore/JSON.hpp"
#include "VornellCore/Subprocess.hpp"
#include "support/BuildFolder.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new test::TemporaryFolder();
        const auto result = Subprocess::run(
            VORNELL_CMAKE_COMMAND, {"--install", test::buildFolder().string(), "--prefix", prefix_->path().string()}, 120, true);
        installed_ = result && result->status == 0;
        if (!installed_) installLog_ = result ? result->output : "cmake could not be run";
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << installLog_; }

    static fs::path at(const std::string& relative) { return prefix_->path() / relative; }

    static inline test::TemporaryFolder* prefix_ = nullptr;
    static inline bool installed_ = false;
    static inline std::string installLog_;
};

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
    EXPECT_TRUE(fs::exists(at("lib/systemd/system/com.tarnwick.vornell.purgehelper.socket")));
    EXPECT_TRUE(fs::exists(at("lib/systemd/system/com.tarnwick.vornell.purgehelper.service")));
    EXPECT_NE(test::TemporaryFolder::read(at("lib/sysusers.d/vornell.conf")).find("\ng vornell -\n"), std::string::npos);
}

TEST_F(InstallTest, TheUnitsListenOnTheHelpersSocketAndRunTheInstalledHelper) {
    const std::string socketUnit = test::TemporaryFolder::read(at("lib/systemd/system/com.tarnwick.vornell.purgehelper.socket"));
    for (const char* line : {"ListenStream=/run/com.tarnwick.vornell.purgehelper.sock\n", "Accept=no\n",
                             "SocketUser=root\n", "SocketGroup=vornell\n", "SocketMode=0660\n"}) {
        EXPECT_NE(socketUnit.find(line), std::string::npos) << line;
    }
    const std::string service = test::TemporaryFolder::read(at("lib/systemd/system/com.tarnwick.vornell.purgehelper.service"));
    EXPECT_NE(service.find("ExecStart=/"), std::string::npos);
    EXPECT_NE(service.find("/vornell/VornellPurgeHelper\n"), std::string::npos);
    for (const char* line : {"NoNewPrivileges=yes\n", "PrivateTmp=yes\n", "ProtectHome=yes\n", "ProtectSystem=strict\n",
                             "CapabilityBoundingSet=\n"}) {
        EXPECT_NE(service.find(line), std::string::npos) << line;
    }
    // The purge writes a kernel tunable: hiding the tunables would break it.
    EXPECT_EQ(service.find("ProtectKernelTunables"), std::string::npos);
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
