#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Platform.hpp"

namespace vornell {

// The external programs this platform runs and how it calls them. The portable code keeps the names the
// system tools have where they were first designed; the profile says which program actually runs here and
// with which argument vector.
class PlatformProfile {
public:
    virtual ~PlatformProfile() = default;

    // The process-status tool, and the arguments that make it print one line per thread of every process.
    virtual std::string processStatusTool() = 0;
    virtual std::vector<std::string> processStatusArguments() = 0;

    // The footprint tool that is run in place of the system's: absent when it is not installed. It takes
    // the same command line and writes the same JSON as the system tool.
    virtual std::optional<std::filesystem::path> footprintTool() = 0;

    static PlatformProfile& live();
};

// The Linux profile. `/bin/ps -e -L -o pid=` lists one line per thread. The footprint tool is our own
// `vornell-footprint`, looked up beside the running program (a build folder), then in the package's
// libexec folder relative to the running program, then under the configured install prefix; never through
// PATH, so nothing the environment names can stand in for it.
class LinuxPlatformProfile final : public PlatformProfile {
public:
    static constexpr const char* footprintToolName = "vornell-footprint";

    // `executable`: the running program (read from /proc/self/exe when absent); `installPrefix`: where the
    // package is installed.
    LinuxPlatformProfile(std::optional<std::filesystem::path> executable, std::filesystem::path installPrefix);

    std::string processStatusTool() override;
    std::vector<std::string> processStatusArguments() override;
    std::optional<std::filesystem::path> footprintTool() override;

    // The places looked at for the footprint tool, in order.
    std::vector<std::filesystem::path> footprintToolCandidates() const;

private:
    std::optional<std::filesystem::path> executable_;
    std::filesystem::path installPrefix_;
};

}  // namespace vornell
