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

    static PlatformProfile& live();
};

// The Linux profile. `/bin/ps -e -L -o pid=` lists one line per thread; the thread count itself needs no
// child process: the kernel keeps the total of scheduling entities in the fourth field of `/proc/loadavg`. The footprint tool is our own
// `vornell-footprint`, looked up beside the running program, then in the install prefix's libexec folder;
// never through PATH, so nothing the environment names can stand in for it.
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

    // The places looked at for the footprint tool, in order.
    std::vector<std::filesystem::path> footprintToolCandidates() const;

private:
    std::optional<std::filesystem::path> executable_;
    std::filesystem::path installPrefix_;
    std::filesystem::path procRoot_;
};

}  // namespace vornell
