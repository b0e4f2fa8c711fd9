/*
 * Starts real helper servers for tests that want the live machine. ChildProcess forks and execs
 * one program, optionally passing a pipe on descriptor 3 so the server can report its address or
 * display. The child is stopped and reaped when the object goes. PrivateLogind runs a private
 * system bus with a dbusmock logind on it and drives the mock over fresh sd-bus connections.
 * PrivateXServer runs Xvfb. The missing… helpers say which required tool is not installed.
 */
#include "support/PrivateDesktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vornell::test {
namespace {

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Waits in real time for a server process the test started; nothing virtual can stand in for it.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
    // Checks done before the deadline, then sleeps 20 ms. A 5 s limit therefore allows about 250
    // polls.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

sd_bus* openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // Client mode is set before starting; any failing step drops the half-made bus and reports
    // null.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

constexpr const char* python = "/usr/bin/python3";

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnvironment,
                           bool outputPipe) {
    int fds[2] = {-1, -1};
    if (outputPipe && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Child side. Only async-signal-level calls until exec; on exec failure it exits with 127.
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives fork and exec, so blocked signals are cleared here. Otherwise
        // the server could ignore the SIGTERM sent by the destructor.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (outputPipe) ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        // Standard input and output go to /dev/null. Only the pipe on descriptor 3 carries output
        // back to the test.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::close_range(outputPipe ? 4 : 3, ~0U, 0);
        // setenv in the child affects only the new program's environment, not the test process.
        for (const auto& [name, value] : extraEnvironment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent closes its write end, so read sees end of file once the child exits.
    if (outputPipe) {
        ::close(fds[1]);
        output_ = fds[0];
    }
}

// Stops the child with SIGTERM and allows 5 s for a clean exit. Only then does it force SIGKILL
// and a blocking reap, so no zombie is left.
ChildProcess::~ChildProcess() {
    if (output_ >= 0) ::close(output_);
    // pid_ is not positive when no child was started.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

// The timeout covers the whole line; the time left is recomputed before each poll. It reads one
// byte at a time, so nothing past the newline is consumed. A timeout, a poll error or end of file
// yields nullopt, and any partial line is dropped.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd descriptor{output_, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char byte = 0;
        if (::read(output_, &byte, 1) != 1) return std::nullopt;
        if (byte == '\n') return line;
        line.push_back(byte);
    }
}

// Returns a reason to skip when a tool is absent, or nullopt when both tools are usable. The
// Python check runs an import and treats a non-zero exit as missing.
std::optional<std::string> missingBusTools() {
    if (!executable("/usr/bin/dbus-daemon")) return "dbus-daemon is not installed (Debian package dbus)";
    if (!executable(python) || std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
        return "python3-dbusmock is not installed";
    }
    return std::nullopt;
}

std::optional<std::string> missingXServer() {
    if (!executable("/usr/bin/Xvfb")) return "Xvfb is not installed (Debian package xvfb)";
    return std::nullopt;
}

// If the daemon prints no address within 10 s, the constructor returns with no logind started and
// ready_ unset.
PrivateLogind::PrivateLogind(std::optional<std::filesystem::path> socketPath) {
    const auto socket = socketPath.value_or(folder_ / "system_bus_socket");
    const auto config = folder_.write("system.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)");
    // --print-address=3 makes the daemon write its address to the pipe that ChildProcess placed on
    // descriptor 3.
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                             "--nosyslog", "--print-address=3"},
                    std::map<std::string, std::string>{}, true);
    const auto address = daemon_->readLine(std::chrono::seconds(10));
    if (!address) return;
    address_ = *address;
    // The mock finds the private bus through DBUS_SYSTEM_BUS_ADDRESS, not the machine's bus.
    logind_.emplace(std::vector<std::string>{python, "-m", "dbusmock", "--system", "--template", "logind"},
                    std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    ready_ = waitFor(
        [&] {
            sd_bus* bus = openBus(address_);
            if (!bus) return false;
            // A negative result means the name is not owned yet. The loop retries with a fresh
            // connection for up to 20 s.
            const int owned = sd_bus_get_name_creds(bus, "org.freedesktop.login1", 0, nullptr);
            sd_bus_unref(bus);
            return owned >= 0;
        },
        std::chrono::seconds(20));
    // The stand-in's own user lookup adds a number to a text and fails; this one formats it.
    if (ready_) {
        // Arguments follow "sssss": interface, method name, input signature, output signature and
        // the Python body.
        call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod", "sssss",
             "org.freedesktop.login1.Manager", "GetUser", "u", "o", "ret = '/org/freedesktop/login1/user/%d' % args[0]");
    }
}

PrivateLogind::~PrivateLogind() {
    for (const int fd : locks_) ::close(fd);
}

// Opens a new connection per call, forwards the variadic arguments in the given signature, and
// throws with the member name on failure.
void PrivateLogind::call(const std::string& path, const std::string& interface, const std::string& member,
                         const std::string& signature, ...) {
    sd_bus* bus = openBus(address_);
    if (!bus) throw std::runtime_error("private bus unreachable");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    va_list args;
    va_start(args, signature);
    const int result = sd_bus_call_methodv(bus, "org.freedesktop.login1", path.c_str(), interface.c_str(),
                                           member.c_str(), &error, nullptr, signature.c_str(), args);
    va_end(args);
    // The message is copied before sd_bus_error_free releases it.
    const std::string message = error.message ? error.message : "";
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (result < 0) throw std::runtime_error(member + " failed: " + message);
}

void PrivateLogind::addDisplaySession(uint32_t uid, const std::string& session) {
    // Creates session on seat0 for uid with user name "tester"; the final 1 fills the boolean of
    // "ssusb".
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb", session.c_str(), "seat0", uid,
         "tester", 1);
    const std::string sessionPath = "/org/freedesktop/login1/session/" + session;
    // Sets the user's Display to the (id, object path) pair. The user path uses the decimal uid,
    // as the GetUser body above returns it.
    call("/org/freedesktop/login1/user/" + std::to_string(uid), "org.freedesktop.DBus.Properties", "Set", "ssv",
         "org.freedesktop.login1.User", "Display", "(so)", session.c_str(), sessionPath.c_str());
}

void PrivateLogind::setSessionIdle(const std::string& session, bool idle, uint64_t sinceMonotonicMicros) {
    const std::string path = "/org/freedesktop/login1/session/" + session;
    // Both hints are written separately; the idle time is in monotonic microseconds.
    call(path, "org.freedesktop.DBus.Properties", "Set", "ssv", "org.freedesktop.login1.Session", "IdleHint", "b",
         idle ? 1 : 0);
    call(path, "org.freedesktop.DBus.Properties", "Set", "ssv", "org.freedesktop.login1.Session",
         "IdleSinceHintMonotonic", "t", sinceMonotonicMicros);
}

void PrivateLogind::inhibit(const std::string& what, const std::string& who, const std::string& why,
                            const std::string& mode) {
    sd_bus* bus = openBus(address_);
    if (!bus) throw std::runtime_error("private bus unreachable");
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                          what.c_str(), who.c_str(), why.c_str(), mode.c_str());
    int fd = -1;
    // The descriptor belongs to the reply and would close with it, so it is duplicated first at 3
    // or above with close-on-exec. Keeping it holds the inhibitor until the destructor closes it.
    if (result >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0) locks_.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (result < 0) throw std::runtime_error("Inhibit failed");
}

void PrivateLogind::emitPrepareForSleep(bool start) {
    // Sends PrepareForSleep with signature "b" and one boolean argument, start.
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal", "sssav", "org.freedesktop.login1.Manager",
         "PrepareForSleep", "b", 1, "b", start ? 1 : 0);
}

// Counts the mock's recorded calls of member by skipping each (tav) entry. Skip returns 0 at the
// array's end, and any negative step throws.
size_t PrivateLogind::managerCalls(const std::string& member) {
    sd_bus* bus = openBus(address_);
    if (!bus) throw std::runtime_error("private bus unreachable");
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.DBus.Mock", "GetMethodCalls", &error, &reply, "s", member.c_str());
    size_t count = 0;
    if (result >= 0) result = sd_bus_message_enter_container(reply, 'a', "(tav)");
    while (result >= 0 && (result = sd_bus_message_skip(reply, "(tav)")) > 0) ++count;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (result < 0) throw std::runtime_error("GetMethodCalls failed");
    return count;
}

PrivateXServer::PrivateXServer() {
    // -displayfd 3 makes Xvfb write its display number to the pipe; TCP listening is off.
    server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                                             "1280x800x24"},
                    std::map<std::string, std::string>{}, true);
    // Without a non-empty number within 20 s, display_ is left unset.
    if (const auto number = server_->readLine(std::chrono::seconds(20)); number && !number->empty()) {
        display_ = ":" + *number;
    }
}

}  // namespace vornell::test
