/*
 * Keeps a list of running applications behind one mutex, in insertion order. Tests change the list
 * with add, remove and clear. Code under test reads it through runningApplications, which counts
 * each listing and first runs the onList hook. The frontmost pid and the seesApps flag are stored
 * alone and returned as set, with no check against the list.
 */
#include "support/FakeWorkspace.hpp"

#include "support/CallLog.hpp"

#include <algorithm>

namespace vornell::test {

RunningApplication FakeWorkspace::regularApp(int32_t pid, std::string bundleID, std::optional<std::string> name,
                                             std::string bundlePath, std::optional<Date> launchDate) {
    RunningApplication app;
    app.pid = pid;
    app.bundleIdentifier = std::move(bundleID);
    app.localizedName = std::move(name);
    app.bundleURL = std::filesystem::path(std::move(bundlePath));
    app.activationPolicy = ActivationPolicy::regular;
    app.terminated = false;
    app.launchDate = launchDate;
    return app;
}

// The returned reference points into the vector. It stays valid only until the list next changes,
// and is used outside the lock.
RunningApplication& FakeWorkspace::add(RunningApplication application) {
    std::lock_guard lock(mutex_);
    apps_.push_back(std::move(application));
    return apps_.back();
}

RunningApplication& FakeWorkspace::add(int32_t pid, std::string bundleID, std::optional<std::string> name,
                                       std::string bundlePath, std::optional<Date> launchDate) {
    return add(regularApp(pid, std::move(bundleID), std::move(name), std::move(bundlePath), launchDate));
}

// Removes every entry with this pid, not just the first.
void FakeWorkspace::remove(int32_t pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(apps_, [&](const RunningApplication& app) { return app.pid == pid; });
}

void FakeWorkspace::clear() {
    std::lock_guard lock(mutex_);
    apps_.clear();
}

// Returns a copy, so a caller never holds the lock or sees later changes.
std::vector<RunningApplication> FakeWorkspace::applications() const {
    std::lock_guard lock(mutex_);
    return apps_;
}

void FakeWorkspace::setFrontmost(std::optional<int32_t> pid) {
    std::lock_guard lock(mutex_);
    frontmost_ = pid;
}

void FakeWorkspace::setSeesApps(bool sees) {
    std::lock_guard lock(mutex_);
    seesApps_ = sees;
}

int FakeWorkspace::runningApplicationsCalls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// onList runs before the lock is taken, so it may call add, remove or clear without locking the
// non-recursive mutex twice.
std::vector<RunningApplication> FakeWorkspace::runningApplications() {
    if (onList) onList();
    std::lock_guard lock(mutex_);
    ++calls_;
    if (callLog) callLog->note("workspace.runningApplications");
    return apps_;
}

// Neither this read nor seesApps adds to the call count, which covers listings only.
std::optional<int32_t> FakeWorkspace::frontmostApplicationPid() {
    std::lock_guard lock(mutex_);
    if (callLog) callLog->note("workspace.frontmostApplicationPid");
    return frontmost_;
}

bool FakeWorkspace::seesApps() {
    std::lock_guard lock(mutex_);
    return seesApps_;
}

}  // namespace vornell::test
