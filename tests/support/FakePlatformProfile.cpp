/*
 * Keeps every setting under one mutex so a test can change it while the code under test reads from
 * other threads; getters return copies. threadCount returns a count set by the test or, when none
 * is set, runs the real census with the configured process-status tool.
 */
#include "support/FakePlatformProfile.hpp"

#include "VornellCore/ProcessCensus.hpp"

namespace vornell::test {

// Only the footprint tool is set here; the process-status tool and arguments keep their defaults,
// the rest stay absent.
FakePlatformProfile::FakePlatformProfile(std::optional<std::filesystem::path> footprintTool)
    : footprintTool_(std::move(footprintTool)) {}

void FakePlatformProfile::setFootprintTool(std::optional<std::filesystem::path> path) {
    const std::lock_guard guard(mutex_);
    footprintTool_ = std::move(path);
}

void FakePlatformProfile::setProcessStatus(std::string tool, std::vector<std::string> arguments) {
    const std::lock_guard guard(mutex_);
    processStatusTool_ = std::move(tool);
    processStatusArguments_ = std::move(arguments);
}

std::string FakePlatformProfile::processStatusTool() {
    const std::lock_guard guard(mutex_);
    return processStatusTool_;
}

std::vector<std::string> FakePlatformProfile::processStatusArguments() {
    const std::lock_guard guard(mutex_);
    return processStatusArguments_;
}

void FakePlatformProfile::setThreadCount(std::optional<int64_t> count) {
    const std::lock_guard guard(mutex_);
    threadCount_ = count;
}

std::optional<int64_t> FakePlatformProfile::threadCount() {
    std::string tool;
    {
        const std::lock_guard guard(mutex_);
        // A set count wins and no tool runs.
        if (threadCount_) return threadCount_;
        // The tool is copied and the lock released before the census runs, so a slow tool blocks
        // neither setters nor other getters.
        tool = processStatusTool_;
    }
    // Whatever the census yields is passed on, including no value.
    return ProcessCensus::threadCount(tool, ProcessCensus::threadCountTimeout);
}

std::optional<std::filesystem::path> FakePlatformProfile::footprintTool() {
    const std::lock_guard guard(mutex_);
    return footprintTool_;
}

void FakePlatformProfile::setAudioGraphTool(std::optional<std::filesystem::path> path) {
    const std::lock_guard guard(mutex_);
    audioGraphTool_ = std::move(path);
}

std::optional<std::filesystem::path> FakePlatformProfile::audioGraphTool() {
    const std::lock_guard guard(mutex_);
    return audioGraphTool_;
}

void FakePlatformProfile::setAppLauncher(std::optional<std::filesystem::path> path) {
    const std::lock_guard guard(mutex_);
    appLauncher_ = std::move(path);
}

std::optional<std::filesystem::path> FakePlatformProfile::appLauncher() {
    const std::lock_guard guard(mutex_);
    return appLauncher_;
}

}  // namespace vornell::test
