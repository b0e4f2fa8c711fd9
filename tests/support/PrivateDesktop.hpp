#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TemporaryFolder.hpp"

namespace vornell::test {

// A program the test started and owns: stopped (TERM, then KILL) and reaped when the object goes away.
class ChildProcess {
public:
    // Starts `argv` with `extraEnvironment` added; when `outputPipe` is true its descriptor 3 is the write
    // end of a pipe that `readLine` reads.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnvironment = {},
                 bool outputPipe = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // One line from descriptor 3, waiting at most `timeout`; absent when none came.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Why the private servers cannot run here; absent when they can.
std::optional<std::string> missingBusTools();
std::optional<std::string> missingXServer();

// A private bus configured like a system bus, with the login manager's stand-in on it.
class PrivateLogind {
public:
    // `socket`: where the bus listens; a folder of its own when absent.
    explicit PrivateLogind(std::optional<std::filesystem::path> socket = std::nullopt);
    ~PrivateLogind();
    PrivateLogind(const PrivateLogind&) = delete;
    PrivateLogind& operator=(const PrivateLogind&) = delete;

    // Whether both the bus and the stand-in came up.
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

    // Adds a graphical session of `uid` and makes it the user's display session.
    void addDisplaySession(uint32_t uid, const std::string& session);
    void setSessionIdle(const std::string& session, bool idle, uint64_t sinceMonotonicMicros);
    // Takes an inhibitor lock, held until this object goes away; the stand-in lists it with pid `standInPid`.
    void inhibit(const std::string& what, const std::string& who, const std::string& why, const std::string& mode);
    static constexpr uint32_t standInPid = 123456;
    void emitPrepareForSleep(bool start);
    // How often the login manager's `member` was called on its manager object so far.
    size_t managerCalls(const std::string& member);

private:
    void call(const std::string& path, const std::string& interface, const std::string& member,
              const std::string& signature, ...);

    TemporaryFolder folder_;
    std::optional<ChildProcess> daemon_;
    std::optional<ChildProcess> logind_;
    std::string address_;
    bool ready_ = false;
    std::vector<int> locks_;
};

// A private X server on a display number of its own choosing.
class PrivateXServer {
public:
    PrivateXServer();
    bool ready() const { return display_.has_value(); }
    const std::string& display() const { return *display_; }
    pid_t pid() const { return server_ ? server_->pid() : -1; }

private:
    std::optional<ChildProcess> server_;
    std::optional<std::string> display_;
};

}  // namespace vornell::test
