#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "Platform/AppLauncher.hpp"
#include "Platform/PlatformProfile.hpp"

extern char** environ;

namespace vornell {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `path` lies inside the folder `folder` (never the folder itself).
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::string prefix = folder.string();
    if (prefix.empty()) return false;
    if (prefix.back() != '/') prefix += '/';
    const std::string text = path.string();
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// What a child does between fork and exec: only async-signal-safe calls. It leaves our session, drops our
// signal mask and handlers, reads and writes the null device and keeps none of our descriptors (but
// `keep`, which is close-on-exec itself).
void detachChild(int keep) {
    (void)::setsid();
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) (void)::sigaction(number, &standard, nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        (void)::dup2(null, 0);
        (void)::dup2(null, 1);
        (void)::dup2(null, 2);
    }
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
}

std::vector<char*> argumentVector(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Waits for our child `pid` up to `timeout` seconds and reaps it; its exit status, or absent when it had to
// be killed. Only the child itself is killed: whatever it launched lives in its own right.
std::optional<int> waitForChild(pid_t pid, double timeout) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) break;
        }
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done != pid) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
        if (done == pid) return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
    } else {
        (void)::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

// Runs the launcher with the desktop entry in a session of its own and waits for its answer.
bool launchEntry(const std::filesystem::path& launcher, const std::filesystem::path& entry, double timeout) {
    std::vector<std::string> arguments{launcher.string(), "launch", entry.string()};
    std::vector<char*> argv = argumentVector(arguments);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        detachChild(-1);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    const std::optional<int> status = waitForChild(pid, timeout);
    return status && *status == 0;
}

// Starts `executable` as the grandchild of a short-lived child, so init, not us, becomes its parent. The
// answer is whether the exec succeeded, told through a close-on-exec pipe: end of file without a byte.
bool launchDetached(const std::filesystem::path& executable) {
    std::vector<std::string> arguments{executable.string()};
    std::vector<char*> argv = argumentVector(arguments);
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return false;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    if (middle == 0) {
        ::close(status[0]);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        detachChild(status[1]);
        ::execve(argv[0], argv.data(), environ);
        const int error = errno;
        (void)!::write(status[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(status[1]);
    int middleStatus = 0;
    while (::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    return WIFEXITED(middleStatus) && WEXITSTATUS(middleStatus) == 0 && got == 0;
}

}  // namespace

LinuxAppLauncher::LinuxAppLauncher(double launcherTimeout) : launcherTimeout_(launcherTimeout) {}

bool LinuxAppLauncher::isDesktopEntry(const std::filesystem::path& path) {
    struct stat info {};
    return path.extension() == ".desktop" && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool LinuxAppLauncher::open(const std::filesystem::path& bundlePath,
                            const std::optional<std::filesystem::path>& executable) {
    // Only absolute paths: nothing here may be read as an option by the launcher or resolved against the
    // working folder.
    if (!bundlePath.is_absolute()) return false;
    if (isDesktopEntry(bundlePath)) {
        const std::optional<std::filesystem::path> launcher = Platform::get<PlatformProfile>().appLauncher();
        if (!launcher || !launcher->is_absolute() || !isExecutableFile(*launcher)) return false;
        return launchEntry(*launcher, bundlePath, launcherTimeout_);
    }
    if (!executable || !executable->is_absolute() || !isInside(*executable, bundlePath) ||
        !isExecutableFile(*executable)) {
        return false;
    }
    return launchDetached(*executable);
}

AppLauncher& AppLauncher::live() {
    static LinuxAppLauncher launcher;
    return launcher;
}

}  // namespace vornell
