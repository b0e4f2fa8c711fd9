#include <unistd.h>

#include <sys/stat.h>

#include <system_error>

#include "BuildInfo.hpp"
#include "Platform/PlatformProfile.hpp"

namespace vornell {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

LinuxPlatformProfile::LinuxPlatformProfile(std::optional<std::filesystem::path> executable,
                                           std::filesystem::path installPrefix)
    : executable_(std::move(executable)), installPrefix_(std::move(installPrefix)) {}

std::string LinuxPlatformProfile::processStatusTool() { return "/bin/ps"; }

std::vector<std::string> LinuxPlatformProfile::processStatusArguments() { return {"-e", "-L", "-o", "pid="}; }

std::vector<std::filesystem::path> LinuxPlatformProfile::footprintToolCandidates() const {
    std::vector<std::filesystem::path> candidates;
    std::optional<std::filesystem::path> executable = executable_;
    if (!executable) {
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error) executable = std::move(self);
    }
    if (executable && executable->is_absolute()) {
        // A build folder keeps every program side by side; an installed program finds its tools in the
        // package's libexec folder next to its own bin folder, wherever the package was installed.
        candidates.push_back(executable->parent_path() / footprintToolName);
        candidates.push_back(executable->parent_path().parent_path() / buildinfo::libexecDir / footprintToolName);
    }
    if (installPrefix_.is_absolute()) candidates.push_back(installPrefix_ / buildinfo::libexecDir / footprintToolName);
    return candidates;
}

std::optional<std::filesystem::path> LinuxPlatformProfile::footprintTool() {
    for (const auto& candidate : footprintToolCandidates()) {
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> LinuxPlatformProfile::audioGraphTool() {
    const std::filesystem::path tool = "/usr/bin/pw-dump";
    if (isExecutableFile(tool)) return tool;
    return std::nullopt;
}

std::optional<std::filesystem::path> LinuxPlatformProfile::appLauncher() {
    const std::filesystem::path gio = "/usr/bin/gio";
    if (isExecutableFile(gio)) return gio;
    return std::nullopt;
}

PlatformProfile& PlatformProfile::live() {
    static LinuxPlatformProfile profile(std::nullopt, buildinfo::installPrefix);
    return profile;
}

}  // namespace vornell
