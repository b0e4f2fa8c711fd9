#include "VornellCore/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>

#include "Platform/Clock.hpp"

extern char** environ;

namespace vornell {
namespace {

// The kernel's monotonic clock, not the injectable one: every wait here is a poll() in real time on a real
// child, and a deadline taken from a frozen test clock would never pass.
double kernelMonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool containsZeroByte(const std::string& text) { return text.find('\0') != std::string::npos; }

// Our own unreaped child: its identifier cannot be reused until we reap it, so signalling it (and the process
// group it leads, whose identifier is the same number) can only reach what it started. Destruction kills
// whatever is left of the group and reaps the child, so no path out of `run` leaves one behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (reaped_) return;
        signal(SIGKILL);
        (void)reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Signals the child and every process of its group.
    void signal(int number) const {
        if (reaped_ || pid_ <= 1 || pid_ == ::getpid()) return;
        (void)::kill(-pid_, number);
        // The child may have left its group; it is still ours.
        (void)::kill(pid_, number);
    }

    // True once the child has ended; it stays unreaped (a zombie) so its identifier stays ours.
    bool hasEnded() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return errno == ECHILD;  // reaped behind our back: it has certainly ended
        }
        return info.si_pid == pid_;
    }

    // Waits for the child's end and collects its status as the kernel reports it: the exit code, or the number
    // of the killing signal; absent when the status could not be collected.
    std::optional<int32_t> reap() {
        siginfo_t info{};
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        } while (result != 0 && errno == EINTR);
        reaped_ = true;
        if (result != 0) return std::nullopt;
        if (info.si_code == CLD_EXITED) return info.si_status;
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return info.si_status;
        return std::nullopt;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// Waits on the child's end and its output pipe in one thread, draining the pipe as it fills so a child
// that writes more than the pipe holds never stalls.
class Watcher {
public:
    Watcher(Child& child, int pidfd, int output) : child_(child), pidfd_(pidfd), output_(output) {}

    bool ended() const { return ended_; }
    bool outputOpen() const { return output_ >= 0 && !outputEnded_; }
    bool outputBroken() const { return outputBroken_; }
    std::string takeOutput() { return std::move(bytes_); }

    // One wait of at most `seconds` (infinite: no limit). Returns true when the child was seen to end.
    bool waitOnce(double seconds) {
        pollfd fds[2]{};
        nfds_t count = 0;
        int pidIndex = -1, outputIndex = -1;
        if (!ended_ && pidfd_ >= 0) {
            pidIndex = static_cast<int>(count);
            fds[count++] = pollfd{pidfd_, POLLIN, 0};
        }
        if (outputOpen()) {
            outputIndex = static_cast<int>(count);
            fds[count++] = pollfd{output_, POLLIN, 0};
        }
        int timeoutMs = -1;
        if (std::isfinite(seconds)) {
            const double ms = std::ceil(std::max(seconds, 0.0) * 1000.0);
            timeoutMs = ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        // Without a pidfd the child's end is noticed by checking now and then.
        if (!ended_ && pidfd_ < 0 && (timeoutMs < 0 || timeoutMs > 10)) timeoutMs = 10;

        const int ready = ::poll(fds, count, timeoutMs);
        if (ready < 0) return false;  // EINTR and the like: the caller's loop checks its deadline again
        if (outputIndex >= 0 && fds[outputIndex].revents != 0) drain();
        const bool sawEnd = !ended_ && (pidIndex >= 0 ? fds[pidIndex].revents != 0 : child_.hasEnded());
        if (sawEnd) ended_ = true;
        return sawEnd;
    }

private:
    void drain() {
        char buffer[65536];
        // Bounded per wake-up, so a child that writes without pause cannot keep us past a deadline.
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got > 0) {
                bytes_.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) {
                outputEnded_ = true;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                outputBroken_ = true;
                outputEnded_ = true;
            }
            return;
        }
    }

    Child& child_;
    int pidfd_;
    int output_;
    bool ended_ = false;
    bool outputEnded_ = false;
    bool outputBroken_ = false;
    std::string bytes_;
};

std::optional<Subprocess::Result> runChild(const std::string& path, const std::vector<std::string>& arguments,
                                           double timeout, bool captureOutput) {
    if (path.empty() || containsZeroByte(path)) return std::nullopt;
    // A zero byte would silently cut an argument short: better not to run at all than to run something else.
    if (std::any_of(arguments.begin(), arguments.end(), containsZeroByte)) return std::nullopt;
    if (!(timeout >= 0)) timeout = 0;  // negative or NaN

    Descriptor readEnd, writeEnd;
    if (captureOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        const int flags = ::fcntl(readEnd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
    }

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return std::nullopt;
    // The pipe goes to 1 first, so opening the null device on 0 or 2 cannot close it if it landed there.
    int failed = 0;
    if (captureOutput) {
        failed |= posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    } else {
        failed |= posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    failed |= posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    failed |= posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors some library opened without close-on-exec must not reach the tool either.
    failed |= posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    sigset_t emptyMask, allSignals;
    sigemptyset(&emptyMask);
    sigfillset(&allSignals);
    failed |= posix_spawnattr_setflags(attributes.get(),
                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    failed |= posix_spawnattr_setsigmask(attributes.get(), &emptyMask);
    failed |= posix_spawnattr_setsigdefault(attributes.get(), &allSignals);
    failed |= posix_spawnattr_setpgroup(attributes.get(), 0);
    if (failed != 0) return std::nullopt;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // glibc reports a failed exec here and reaps that child itself.
    if (::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0) {
        return std::nullopt;
    }
    writeEnd.reset();  // else the output would never reach its end
    if (pid <= 1 || pid == ::getpid()) return std::nullopt;  // cannot happen; never signal such a process

    Child child(pid);
    const Descriptor pidfd(openPidfd(pid));
    Watcher watcher(child, pidfd.get(), readEnd.get());

    const double deadline = kernelMonotonicSeconds() + timeout;
    double outputDeadline = deadline;
    for (;;) {
        if (watcher.ended() && !watcher.outputOpen()) break;
        // A loop shutting down ends the run as a time-out would, so a long tool run cannot hold the exit.
        if (BackgroundWork::stopRequested()) break;
        const double limit = watcher.ended() ? outputDeadline : deadline;
        const double remaining = limit - kernelMonotonicSeconds();
        if (watcher.waitOnce(std::min(remaining, BackgroundWork::stopLatency))) {
            outputDeadline = std::max(kernelMonotonicSeconds() + Subprocess::outputGrace, deadline);
            continue;
        }
        if (remaining <= 0) break;
    }

    if (!watcher.ended()) {
        // Time-out: ask politely, give it the grace (still draining, so a trap that writes is not blocked),
        // then kill what is left of the group. ~Child reaps.
        child.signal(SIGTERM);
        const double graceEnd = kernelMonotonicSeconds() + Subprocess::termGrace;
        for (;;) {
            const double remaining = graceEnd - kernelMonotonicSeconds();
            if (remaining <= 0) break;
            if (watcher.waitOnce(remaining)) break;
        }
        child.signal(SIGKILL);
        return std::nullopt;
    }
    if (watcher.outputOpen() || watcher.outputBroken()) {
        // The child ended but something it started still holds the output open: give up on it, and do not
        // leave it running with our pipe. ~Child kills the group and reaps.
        return std::nullopt;
    }
    const auto status = child.reap();
    if (!status) return std::nullopt;
    return Subprocess::Result{*status, watcher.takeOutput()};
}

}  // namespace

std::optional<Subprocess::Result> Subprocess::run(const std::string& path, const std::vector<std::string>& arguments,
                                                  double timeout, bool captureOutput) {
    try {
        return runChild(path, arguments, timeout, captureOutput);
    } catch (...) {
        // Only memory exhaustion can get here; the child has been killed and reaped on the way out.
        return std::nullopt;
    }
}

void BlockingSleep::wait(double seconds) {
    if (!(seconds > 0)) return;
    // Beyond this the nanosecond count would overflow; it is already decades.
    constexpr double longest = 1e9;
    const double clamped = std::min(seconds, longest);
    Platform::get<MonotonicClock>().sleepFor(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped)));
}

}  // namespace vornell
