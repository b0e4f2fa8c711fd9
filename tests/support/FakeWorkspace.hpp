#pragma once
#include <functional>
#include <mutex>

#include "Platform/Workspace.hpp"

namespace vornell::test {

class CallLog;

// The running applications under the test's control, in the order they were added. Safe to use from several
// threads.
class FakeWorkspace final : public Workspace {
public:
    // A regular, running app with every field set (name absent when `name` is).
    static RunningApplication regularApp(int32_t pid, std::string bundleID, std::optional<std::string> name,
                                         std::string bundlePath, std::optional<Date> launchDate = std::nullopt);

    // Appends an application with every field as given.
    RunningApplication& add(RunningApplication application);
    // Appends a regular, running app.
    RunningApplication& add(int32_t pid, std::string bundleID, std::optional<std::string> name, std::string bundlePath,
                            std::optional<Date> launchDate = std::nullopt);
    void remove(int32_t pid);
    void clear();
    std::vector<RunningApplication> applications() const;

    void setFrontmost(std::optional<int32_t> pid);
    // Whether the workspace says it can see apps at all (true until set).
    void setSeesApps(bool sees);

    // How often the running applications were asked for.
    int runningApplicationsCalls() const;
    // When set, each call is also noted there as "workspace.<operation>".
    CallLog* callLog = nullptr;
    // When set, runs at each listing of the running applications, before the list is taken, on the listing
    // thread: it stands for whatever happens on the machine while a caller lists them. Set it before any
    // background work starts.
    std::function<void()> onList;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<int32_t> frontmostApplicationPid() override;
    bool seesApps() override;

private:
    mutable std::mutex mutex_;
    std::vector<RunningApplication> apps_;
    std::optional<int32_t> frontmost_;
    bool seesApps_ = true;
    int calls_ = 0;
};

}  // namespace vornell::test
