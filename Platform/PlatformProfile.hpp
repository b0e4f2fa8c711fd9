#pragma once
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Platform.hpp"

namespace vornell {

// The external programs this platform runs and how it calls them. The portable code keeps the names the
// system tools have where they were first designed; the profile says which program actually runs here and
// with which argument vector.
// Safe from any thread.
class PlatformProfile {
public:
    virtual ~PlatformProfile() = default;

    // The process-status tool, and the arguments that make it print one line per thread of every process.
    virtual std::string processStatusTool() = 0;
    virtual std::vector<std::string> processStatusArguments() = 0;

    // The system-wide number of threads as the platform counts them, the same figure the process-status tool
    // lists one line each for; absent when it cannot be read.
    virtual std::optional<int64_t> threadCount() = 0;

    // The footprint tool that is run in place of the system's: absent when it is not installed. It takes
    // the same command line and writes the same JSON as the system tool.
    virtual std::optional<std::filesystem::path> footprintTool() = 0;

    // The identifier, among the running applications, of the settings application in which the user
    // grants the accessibility permission.
    virtual std::string accessibilitySettingsApplication() = 0;
    // The tool that dumps the audio server's object graph as JSON: absent when it is not installed.
    virtual std::optional<std::filesystem::path> audioGraphTool() = 0;
    // The program that opens an app again from its desktop entry (run as `<launcher> launch <entry>`);
    // absent when there is none.
    virtual std::optional<std::filesystem::path> appLauncher() { return std::nullopt; }

    static PlatformProfile& live();
};

// The Linux profile. `/bin/ps -e -L -o pid=` lists one line per thread; the thread count itself needs no
// child process: the kernel keeps the total of scheduling entities in the fourth field of `/proc/loadavg`.
// The footprint tool is our own `vornell-footprint`, looked up beside the running program (a build folder),
// then in the package's libexec folder relative to the running program, then under the configured install
// prefix; never through PATH, so nothing the environment names can stand in for it.
class LinuxPlatformProfile final : public PlatformProfile {
public:
    static constexpr const char* footprintToolName = "vornell-footprint";

    // `executable`: the running program (read from /proc/self/exe when absent); `installPrefix`: where the
    // package is installed.
    LinuxPlatformProfile(std::optional<std::filesystem::path> executable, std::filesystem::path installPrefix,
                         std::filesystem::path procRoot = "/proc");

    std::string processStatusTool() override;
    std::vector<std::string> processStatusArguments() override;
    std::optional<int64_t> threadCount() override;

    // The total after the slash in the fourth field of a `loadavg` text ("0.10 0.20 0.30 2/1234 5678");
    // absent unless it is a whole number above 0.
    static std::optional<int64_t> parseThreadTotal(std::string_view loadavg);
    std::optional<std::filesystem::path> footprintTool() override;
    // The desktop's settings application as its app unit names it.
    std::string accessibilitySettingsApplication() override { return "org.gnome.Settings"; }
    // PipeWire's `pw-dump`, at its packaged location only.
    std::optional<std::filesystem::path> audioGraphTool() override;
    // GLib's `gio`, at its fixed Debian location, never looked up through PATH.
    std::optional<std::filesystem::path> appLauncher() override;

    // The places looked at for the footprint tool, in order.
    std::vector<std::filesystem::path> footprintToolCandidates() const;

private:
    std::optional<std::filesystem::path> executable_;
    std::filesystem::path installPrefix_;
    std::filesystem::path procRoot_;
};

}  // namespace vornell
