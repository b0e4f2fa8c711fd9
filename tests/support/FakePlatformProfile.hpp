#pragma once
#include <mutex>

#include "Platform/PlatformProfile.hpp"

namespace vornell::test {

// The external programs under the test's control: point the footprint tool at a stand-in script, or at
// nothing. Safe to read from several threads.
class FakePlatformProfile final : public PlatformProfile {
public:
    explicit FakePlatformProfile(std::optional<std::filesystem::path> footprintTool = std::nullopt);

    void setFootprintTool(std::optional<std::filesystem::path> path);
    void setProcessStatus(std::string tool, std::vector<std::string> arguments);
    void setAudioGraphTool(std::optional<std::filesystem::path> path);

    std::string processStatusTool() override;
    std::vector<std::string> processStatusArguments() override;
    // A count set with `setThreadCount`, else the configured process-status tool's line count, so a test sees
    // each time the count is taken.
    std::optional<int64_t> threadCount() override;
    std::optional<std::filesystem::path> footprintTool() override;
    std::string accessibilitySettingsApplication() override { return "org.example.Settings"; }
    std::optional<std::filesystem::path> audioGraphTool() override;

    void setAppLauncher(std::optional<std::filesystem::path> path);
    std::optional<std::filesystem::path> appLauncher() override;
    void setThreadCount(std::optional<int64_t> count);

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> footprintTool_;
    std::optional<std::filesystem::path> audioGraphTool_;
    std::optional<int64_t> threadCount_;
    std::string processStatusTool_ = "/bin/ps";
    std::vector<std::string> processStatusArguments_{"-e", "-L", "-o", "pid="};
    std::optional<std::filesystem::path> appLauncher_;
};

}  // namespace vornell::test
