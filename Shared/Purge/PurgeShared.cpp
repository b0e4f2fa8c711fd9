/*
 * Serves a privileged purge on request over a Unix stream socket, and holds both halves of its
 * byte protocol. A request is a fixed greeting plus a four-byte big-endian opcode; a reply is a
 * big-endian status and output length, then the output text. On the serving side, the listener
 * accepts each connection and checks the peer's credentials. It then reads the request and answers
 * version requests itself. Purge requests are queued for worker threads, which call PurgeService;
 * that rate-limits the purge and runs the vetted command through SystemPurgeRunner. run() blocks
 * the calling thread until another thread calls stop() or the listener fails. The listening socket
 * comes from listenAt or from activationSockets, and the delegate owns it from construction.
 */
#include "Shared/Purge/PurgeShared.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "VornellCore/Text.hpp"

// The spawned purge command inherits this process's environment through this pointer, passed to
// posix_spawn.
extern char** environ;

namespace vornell {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Appends the value most significant byte first; for example 0x00000102 becomes the bytes 00 00 01
// 02.
void putBigEndian(std::string& out, uint32_t value) {
    out += static_cast<char>((value >> 24) & 0xff);
    out += static_cast<char>((value >> 16) & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

// The caller must make sure four bytes exist at `at`. The uint8_t cast keeps bytes above 0x7f from
// sign-extending where char is signed.
uint32_t readBigEndian(std::string_view bytes, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// The message is copied into the returned string before `buffer` goes out of scope.
std::string errorText(int number) {
    char buffer[256];
    // The GNU form: returns the text, which may or may not live in `buffer`.
    return ::strerror_r(number, buffer, sizeof buffer);
}

// Rounds up so that 0.2 ms left becomes 1 ms rather than a zero timeout that makes poll return at
// once. A passed deadline gives 0, and a far one is clamped to poll's int range.
int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Owns one descriptor and closes it on destruction or reset; -1 means none. It cannot be copied,
// so each descriptor is closed once.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Keeps the other status flags; false, with errno set, when either fcntl call fails.
bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes every byte before the deadline; false when the peer went away or was too slow.
bool sendAll(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE, and the next check
        // returns false on it. MSG_DONTWAIT keeps a blocking socket from stalling past the
        // deadline.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // On EAGAIN, or a send of zero bytes, it waits for writability only as long as the
        // deadline allows. A poll interrupted by EINTR simply loops.
        const int wait = millisecondsUntil(deadline);
        if (wait <= 0) return false;
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return false;
    }
    return true;
}

// Builds the result for a command that never started: the start-failed status, then the fixed
// prefix and the errno text.
PurgeRunResult startFailure(int number) {
    return {PurgeConstants::startFailedStatus, std::string(PurgeConstants::startFailedPrefix) + errorText(number)};
}

// A pidfd turns readable when the process ends, so runPurge can poll it beside the pipe. Without
// the system call it fails with ENOSYS, and runPurge falls back to periodic checks.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

// ---- Wire format ------------------------------------------------------------------------------------

namespace PurgeWire {

// The request bytes are the greeting followed by the opcode in four big-endian bytes.
std::string encodeRequest(Opcode opcode) {
    std::string out(greeting.begin(), greeting.end());
    putBigEndian(out, static_cast<uint32_t>(opcode));
    return out;
}

// Works on partial input so the listener can refuse early. A byte that differs from the greeting
// makes the request invalid as soon as it arrives, and so does input longer than requestSize. A
// correct prefix shorter than requestSize is incomplete, and a full request is complete only with
// the purge or version opcode.
RequestState examineRequest(std::string_view bytes) {
    if (bytes.size() > requestSize) return RequestState::invalid;
    const size_t greetingPart = std::min(bytes.size(), greeting.size());
    for (size_t i = 0; i < greetingPart; ++i) {
        if (static_cast<uint8_t>(bytes[i]) != greeting[i]) return RequestState::invalid;
    }
    if (bytes.size() < requestSize) return RequestState::incomplete;
    const uint32_t opcode = readBigEndian(bytes, greeting.size());
    if (opcode == static_cast<uint32_t>(Opcode::purge) || opcode == static_cast<uint32_t>(Opcode::version)) {
        return RequestState::complete;
    }
    return RequestState::invalid;
}

// Decodes only what examineRequest calls complete, so the cast yields purge or version only.
std::optional<Opcode> decodeRequest(std::string_view bytes) {
    if (examineRequest(bytes) != RequestState::complete) return std::nullopt;
    return static_cast<Opcode>(readBigEndian(bytes, greeting.size()));
}

// Output beyond maxOutputLength is cut before the header is written, so the length field always
// matches the bytes that follow.
std::string encodeReply(int32_t status, std::string_view output) {
    if (output.size() > maxOutputLength) {
        size_t cut = maxOutputLength;
        // Back up to the start of the sequence the limit falls into, so the text stays valid UTF-8.
        while (cut > 0 && (static_cast<uint8_t>(output[cut]) & 0xC0) == 0x80) --cut;
        // Example: limit 10, where output[9] starts a two-byte character and output[10] is its
        // continuation byte. cut moves back to 9, so bytes 0–8 are kept and the split character is
        // dropped.
        output = output.substr(0, cut);
    }
    std::string out;
    out.reserve(replyHeaderSize + output.size());
    putBigEndian(out, static_cast<uint32_t>(status));
    putBigEndian(out, static_cast<uint32_t>(output.size()));
    out.append(output);
    return out;
}

// Takes exactly replyHeaderSize bytes. A length above maxOutputLength, the most that encodeReply
// ever sends, is refused.
std::optional<ReplyHeader> decodeReplyHeader(std::string_view bytes) {
    if (bytes.size() != replyHeaderSize) return std::nullopt;
    ReplyHeader header;
    header.status = static_cast<int32_t>(readBigEndian(bytes, 0));
    header.length = readBigEndian(bytes, 4);
    if (header.length > maxOutputLength) return std::nullopt;
    return header;
}

}  // namespace PurgeWire

// ---- Running the command ----------------------------------------------------------------------------

std::filesystem::path SystemPurgeRunner::installedCommand() {
    // The kernel's link names the running program's real file, whatever link it was started through.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // A failed read or a relative target gives an empty path, which trustError reports as unknown.
    if (error || !self.is_absolute()) return {};
    return commandBeside(self);
}

// The command is looked for in the same folder as the given program, under commandName.
std::filesystem::path SystemPurgeRunner::commandBeside(const std::filesystem::path& program) {
    return program.parent_path() / commandName;
}

// Returns an empty string when the command may be run, else the first reason against it. The file
// is examined with lstat, so a symbolic link is refused rather than followed. It must be a regular
// file owned by `owner` and not writable by group or others. Its folder is examined with stat and
// must pass the same owner and mode test, since a folder others can write to lets them swap the
// file.
std::string SystemPurgeRunner::trustError(const std::filesystem::path& command, uid_t owner) {
    if (command.empty()) return "the purge command's path is unknown";
    if (!command.is_absolute()) return command.string() + ": not an absolute path";
    // What keeps `path` from being trusted as owned by `owner` alone; empty when nothing does.
    const auto notOwnedAlone = [owner](const std::filesystem::path& path, const struct stat& info) -> std::string {
        if (info.st_uid != owner) {
            // uid 0 is named root; any other uid is shown as "uid N".
            const auto name = [](uid_t uid) { return uid == 0 ? std::string("root") : "uid " + std::to_string(uid); };
            return path.string() + ": not owned by " + name(owner) + " (owner " + name(info.st_uid) + ")";
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            char mode[8];
            // Prints the permission and special bits as four octal digits, such as 0775.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return path.string() + ": writable by group or others (mode " + mode + ")";
        }
        return {};
    };
    const auto failed = [](const std::filesystem::path& path, int number) {
        // ENOENT reads "missing"; other errors use the system's text.
        return path.string() + ": " + (number == ENOENT ? std::string("missing") : errorText(number));
    };
    struct stat file {};
    if (::lstat(command.c_str(), &file) != 0) return failed(command, errno);
    if (S_ISLNK(file.st_mode)) return command.string() + ": is a symbolic link";
    if (!S_ISREG(file.st_mode)) return command.string() + ": not a regular file";
    if (auto refused = notOwnedAlone(command, file); !refused.empty()) return refused;
    const auto folderPath = command.parent_path();
    struct stat folder {};
    if (::stat(folderPath.c_str(), &folder) != 0) return failed(folderPath, errno);
    if (!S_ISDIR(folder.st_mode)) return folderPath.string() + ": not a folder";
    return notOwnedAlone(folderPath, folder);
}

// The production runner: the command beside this program, the default timeout and output cap, and
// ownership by the helper uid.
std::shared_ptr<SystemPurgeRunner> SystemPurgeRunner::installed() {
    return std::make_shared<SystemPurgeRunner>(installedCommand(), defaultTimeout, defaultOutputCap,
                                               PurgeConstants::helperUid);
}

SystemPurgeRunner::SystemPurgeRunner(std::filesystem::path command, double timeout, size_t outputCap,
                                     std::optional<uid_t> requiredOwner)
    : command_(std::move(command)), timeout_(timeout), outputCap_(outputCap), requiredOwner_(requiredOwner) {}

// Invalid UTF-8 is decoded lossily, then surrounding whitespace is trimmed.
std::string SystemPurgeRunner::cleanOutput(std::string_view bytes) {
    return Text::trimmingWhitespace(Text::decodeUTF8Lossy(bytes));
}

// Spawns the command with no arguments and collects stdout and stderr together. It stops when the
// process has ended and the pipe has closed, or at the timeout. It then reaps the process and
// reports its exit status, or its signal number, with the cleaned output.
PurgeRunResult SystemPurgeRunner::runPurge() {
    if (requiredOwner_) {
        if (auto refused = trustError(command_, *requiredOwner_); !refused.empty()) {
            return {PurgeConstants::startFailedStatus, std::string(PurgeConstants::startFailedPrefix) + refused};
        }
    }
    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of other children. The child gets its own copies through dup2,
    // which do not carry the flag.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return startFailure(errno);
    Descriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    // Only the read end is non-blocking, so the read loop below can drain it until EAGAIN.
    if (!setNonBlocking(readEnd.get())) return startFailure(errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int failed = posix_spawn_file_actions_init(&actions)) return startFailure(failed);
    if (int failed = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return startFailure(failed);
    }
    // One pipe for both output streams; nothing else of ours reaches the command.
    int failed = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Each step runs only while `failed` is still zero, so the first error number is the one
    // reported.
    if (!failed) failed = posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    if (!failed) failed = posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    if (!failed) failed = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t emptyMask, allSignals;
    sigemptyset(&emptyMask);
    sigfillset(&allSignals);
    // Its own process group, so a time-out reaches whatever it started too.
    if (!failed) {
        failed = posix_spawnattr_setflags(&attributes,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    // An empty mask plus SETSIGDEF over all signals gives the child default dispositions and
    // nothing blocked, whatever this process blocks or ignores.
    if (!failed) failed = posix_spawnattr_setsigmask(&attributes, &emptyMask);
    if (!failed) failed = posix_spawnattr_setsigdefault(&attributes, &allSignals);
    // Group 0 makes the child's pid its group id, which is why killGroup can signal -pid.
    if (!failed) failed = posix_spawnattr_setpgroup(&attributes, 0);

    const std::string path = command_.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    if (!failed) failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    // Both attribute objects are destroyed on every path after their init, including a failed
    // spawn.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) return startFailure(failed);
    writeEnd.reset();  // else the pipe would never reach its end

    // May be -1; the loop then checks the process every 20 ms instead.
    const Descriptor pidfd(openPidfd(pid));
    const auto hasEnded = [pid] {
        siginfo_t info{};
        // WNOWAIT leaves it a zombie: its pid and group stay ours until the reap below.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
        // With WNOHANG and nothing ended yet, waitid succeeds and leaves si_pid zero. That is how
        // a running child is told from an ended one; ECHILD counts as ended.
        return info.si_pid == pid;
    };
    // The group is signalled first, and then the pid itself, which still reaches the child if it
    // left its group.
    const auto killGroup = [pid] {
        (void)::kill(-pid, SIGKILL);
        (void)::kill(pid, SIGKILL);
    };

    std::string bytes;
    // A negative timeout counts as zero, so the first pass of the loop times out.
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(std::max(timeout_, 0.0)));
    // Once the command has ended, whatever it started gets a moment to let go of the pipe.
    std::optional<SteadyClock::time_point> outputDeadline;
    bool ended = false, outputEnded = false, timedOut = false;
    while (!(ended && outputEnded)) {
        // After the command ends, the limit is the earlier of its one-second grace and the overall
        // deadline.
        const auto limit = outputDeadline ? std::min(*outputDeadline, deadline) : deadline;
        int wait = millisecondsUntil(limit);
        if (wait <= 0) {
            // Set only while the command itself still runs. When the grace runs out, the group is
            // still killed, but the run does not count as timed out.
            timedOut = !ended;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (!outputEnded) fds[count++] = pollfd{readEnd.get(), POLLIN, 0};
        if (!ended && pidfd.get() >= 0) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
        if (!ended && pidfd.get() < 0) wait = std::min(wait, 20);  // no pidfd: look now and then
        // A poll failure other than EINTR ends the wait; it counts as a timeout if the command has
        // not ended.
        if (::poll(fds, count, wait) < 0 && errno != EINTR) {
            timedOut = !ended;
            break;
        }
        if (!outputEnded) {
            char buffer[16384];
            for (;;) {
                const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
                if (got > 0) {
                    // Read to the end, keep the first bytes: a chatty command neither stalls nor grows us.
                    if (bytes.size() < outputCap_) {
                        // Example: cap 100 with 90 bytes held and 50 read. Ten bytes are appended
                        // and the other 40 are discarded.
                        bytes.append(buffer, std::min(static_cast<size_t>(got), outputCap_ - bytes.size()));
                    }
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                // End of file or a real read error ends the output; EAGAIN only means the pipe is
                // drained for now.
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) outputEnded = true;
                break;
            }
        }
        if (!ended && hasEnded()) {
            ended = true;
            outputDeadline = SteadyClock::now() + std::chrono::seconds(1);
        }
    }
    // Past its time, or something it started still holds the pipe: end the whole group.
    if (!ended || !outputEnded) killGroup();
    // Closing our end means a survivor still writing to the pipe gets EPIPE instead of blocking.
    readEnd.reset();

    siginfo_t info{};
    int reaped;
    // Blocks until the child ends; it is already a zombie or has just been sent SIGKILL. The call
    // is retried after EINTR.
    do {
        reaped = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (reaped != 0 && errno == EINTR);

    PurgeRunResult result;
    // A failed reap is reported as status 1.
    if (reaped != 0) {
        result.status = 1;
    } else if (info.si_code == CLD_EXITED) {
        result.status = info.si_status;
    } else {
        // Ended by a signal: its number, as the command's termination status.
        result.status = info.si_status;
    }
    result.output = cleanOutput(bytes);
    // Example: a timeout of 29.6 s appends "purge stopped after 30 s". A status of 0 becomes
    // SIGKILL, so a timed-out run never reads as success.
    if (timedOut) {
        const int seconds = static_cast<int>(std::lround(timeout_));
        if (!result.output.empty()) result.output += "\n";
        result.output += "purge stopped after " + std::to_string(seconds) + " s";
        if (result.status == 0) result.status = SIGKILL;
    }
    return result;
}

// ---- The service ------------------------------------------------------------------------------------

std::chrono::nanoseconds PurgeService::systemNow() {
    // Only differences between these readings have meaning; the steady clock's epoch is
    // unspecified.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch());
}

PurgeService::PurgeService(std::shared_ptr<PurgeRunning> runner, Now now)
    : runner_(std::move(runner)), now_(std::move(now)) {}

// At most one run per minInterval. The test and the recording happen under one lock, so two calls
// inside the window cannot both pass. The window counts from acceptance, not from the end of the
// run. Example, with 60 s: accepted at 0 s, refused at 59.9 s, accepted at 60 s.
void PurgeService::purge(const PurgeReplyHandler& reply) {
    const auto t = now_();
    constexpr auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(PurgeConstants::minInterval));
    bool accepted;
    {
        std::lock_guard guard(lock_);
        // A reading before the last acceptance (a substitute clock stepping back) is inside the window.
        accepted = !lastRun_ || t - *lastRun_ >= window;
        if (accepted) lastRun_ = t;
    }
    if (!accepted) {
        reply(PurgeConstants::rateLimitedStatus, std::string(PurgeConstants::rateLimitedOutput));
        return;
    }
    PurgeRunResult result;
    // An exception from the runner becomes a start-failure reply, so `reply` is still called.
    try {
        result = runner_->runPurge();
    } catch (const std::exception& error) {
        result = {PurgeConstants::startFailedStatus, std::string(PurgeConstants::startFailedPrefix) + error.what()};
    }
    reply(result.status, std::move(result.output));
}

// Bypasses the lock and the rate-limit window entirely.
void PurgeService::version(const VersionReplyHandler& reply) { reply(std::string(PurgeConstants::version)); }

// ---- Peers ------------------------------------------------------------------------------------------

std::optional<PeerCredentials> peerCredentials(int socket) {
    // SO_PEERCRED reports the peer's pid, uid and gid as of connecting.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, {}};
    // Starts with room for 16 groups. On ERANGE the kernel stores the size it needs in `size`; the
    // vector grows to that plus one, and the call is retried up to four times in all.
    std::vector<gid_t> groups(16);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            // Shrinks to the count the kernel actually wrote.
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            return peer;
        }
        if (errno != ERANGE) break;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    // Supplementary groups unknown: the peer is judged by its uid and primary group alone.
    return peer;
}

// Admits this process's effective uid plus members of groupName. The lookup buffer doubles while
// getgrnam_r reports ERANGE, up to 1 MiB. If the group is missing or the lookup fails, the group
// stays unset and only root and the own uid pass.
PeerRequirement PeerRequirement::forThisProcess() {
    PeerRequirement requirement;
    requirement.ownUid = ::geteuid();
    struct group result{};
    struct group* found = nullptr;
    std::vector<char> buffer(4096);
    const std::string name(PurgeConstants::groupName);
    while (::getgrnam_r(name.c_str(), &result, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found) requirement.group = found->gr_gid;
    return requirement;
}

bool PeerRequirement::admits(const PeerCredentials& peer) const {
    // Root and this process's own uid pass without a group. Anyone else must hold the group as
    // primary or supplementary.
    if (peer.uid == 0 || peer.uid == ownUid) return true;
    if (!group) return false;
    return peer.gid == *group || std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

// ---- The listener -----------------------------------------------------------------------------------

struct PurgeListenerDelegate::Pending {
    // A connection still sending its request: its descriptor (-1 once handed over or closed), its
    // deadline, and the bytes received so far.
    int fd;
    SteadyClock::time_point deadline;
    std::string request;
};

PurgeListenerDelegate::PurgeListenerDelegate(int listeningSocket, PeerRequirement requirement,
                                             std::shared_ptr<PurgeService> service, Limits limits)
    : listening_(listeningSocket), requirement_(requirement), service_(std::move(service)), limits_(limits) {
    // Zero workers or pending slots would leave requests unserved, so both are raised to at least
    // one.
    limits_.workers = std::max<size_t>(limits_.workers, 1);
    limits_.pendingConnections = std::max<size_t>(limits_.pendingConnections, 1);
    // If the wake pipe cannot be made, both ends are -1 and run refuses to start.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

// Closes the listening socket it took over at construction, and the wake pipe.
PurgeListenerDelegate::~PurgeListenerDelegate() {
    if (listening_ >= 0) ::close(listening_);
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

// Meant to be called from another thread. The byte makes the poll in run return at once; the pipe
// is non-blocking, so a full pipe never holds up stop.
void PurgeListenerDelegate::stop() {
    stopping_.store(true, std::memory_order_release);
    const char byte = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

void PurgeListenerDelegate::acceptAll(std::deque<Pending>& pending) {
    // Bounded per pass, so a flood of connections cannot keep the loop from reading requests.
    for (int accepted = 0; accepted < 128; ++accepted) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a connection aborted before acceptance just moves on to the
            // next.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && !pending.empty()) {
                // Out of descriptors: the longest-waiting peer makes room.
                ::close(pending.front().fd);
                pending.pop_front();
                continue;
            }
            // EAGAIN means the backlog is empty. Any failure leaves errno set, and run inspects it
            // for EMFILE and ENFILE.
            return;
        }
        // Judged by its credentials before a byte is read; a stranger is closed at once.
        const auto peer = peerCredentials(fd);
        if (!peer || !shouldAcceptNewConnection(*peer)) {
            ::close(fd);
            continue;
        }
        // When the pending list is full, its oldest connection is closed to make room.
        if (pending.size() >= limits_.pendingConnections) {
            ::close(pending.front().fd);
            pending.pop_front();
        }
        // Each connection gets ioTimeout to deliver its whole request.
        pending.push_back(Pending{fd, SteadyClock::now() + limits_.ioTimeout, {}});
    }
}

// Takes ownership of `connection`: it is answered and closed here, or queued for a worker. A purge
// beyond queuedPurges is closed with no reply.
void PurgeListenerDelegate::serve(int connection, PurgeWire::Opcode opcode) {
    if (opcode == PurgeWire::Opcode::version) {
        // Answered at once: never waits for a purge, never touches the window.
        std::string reply;
        // A version reply always carries status 0.
        service_->version([&reply](std::string version) { reply = PurgeWire::encodeReply(0, version); });
        (void)sendAll(connection, reply, SteadyClock::now() + limits_.ioTimeout);
        ::close(connection);
        return;
    }
    {
        std::lock_guard guard(queueLock_);
        if (queue_.size() < limits_.queuedPurges) {
            queue_.push_back(connection);
            queueReady_.notify_one();
            return;
        }
    }
    ::close(connection);
}

// Each worker sleeps until a purge is queued or stop is requested. It returns only when stopping
// and the queue is empty. Concurrent workers go through the same PurgeService, so a second purge
// inside the window gets the rate-limited reply.
void PurgeListenerDelegate::workerLoop() {
    for (;;) {
        int connection;
        {
            std::unique_lock guard(queueLock_);
            queueReady_.wait(guard, [this] { return !queue_.empty() || stopping_.load(std::memory_order_acquire); });
            if (queue_.empty()) return;
            connection = queue_.front();
            queue_.pop_front();
        }
        std::string reply;
        service_->purge([&reply](int32_t status, std::string output) {
            reply = PurgeWire::encodeReply(status, output);
        });
        (void)sendAll(connection, reply, SteadyClock::now() + limits_.ioTimeout);
        ::close(connection);
    }
}

// Starts the workers, then polls the wake pipe, the listener and the pending connections on this
// thread until stop or a failure. Returns false if setup fails or the listener or poll breaks, and
// true after stop.
bool PurgeListenerDelegate::run() {
    if (listening_ < 0 || wake_[0] < 0 || !setNonBlocking(listening_)) return false;
    for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { workerLoop(); });

    std::deque<Pending> pending;
    std::vector<pollfd> fds;
    bool healthy = true;
    std::optional<SteadyClock::time_point> acceptPausedUntil;
    while (!stopping_.load(std::memory_order_acquire)) {
        const auto now = SteadyClock::now();
        if (acceptPausedUntil && now >= *acceptPausedUntil) acceptPausedUntil.reset();
        fds.clear();
        fds.push_back(pollfd{wake_[0], POLLIN, 0});
        // A -1 descriptor makes poll skip the listener while accepting is paused.
        fds.push_back(pollfd{acceptPausedUntil ? -1 : listening_, POLLIN, 0});
        std::optional<SteadyClock::time_point> nextDeadline = acceptPausedUntil;
        for (const auto& connection : pending) {
            fds.push_back(pollfd{connection.fd, POLLIN, 0});
            if (!nextDeadline || connection.deadline < *nextDeadline) nextDeadline = connection.deadline;
        }
        // At least 1 ms, so a deadline already passed cannot spin on zero timeouts. Without
        // deadlines it waits indefinitely.
        const int wait = nextDeadline ? std::max(millisecondsUntil(*nextDeadline), 1) : -1;
        if (::poll(fds.data(), fds.size(), wait) < 0) {
            if (errno == EINTR) continue;
            healthy = false;
            break;
        }
        // Any activity on the wake pipe means stop was called.
        if (fds[0].revents != 0) break;

        // Requests first, against the list the poll saw; then the new connections.
        const auto after = SteadyClock::now();
        for (size_t i = 0; i < pending.size(); ++i) {
            Pending& connection = pending[i];
            // Offset by two for the wake pipe and listener entries. `pending` is not reordered
            // until the erase below, so indices still match the poll list.
            const short events = fds[i + 2].revents;
            if (events != 0) {
                char buffer[PurgeWire::requestSize];
                // Reads only the bytes still missing, so nothing past a full request is consumed.
                const size_t wanted = PurgeWire::requestSize - connection.request.size();
                const ssize_t got = ::recv(connection.fd, buffer, wanted, MSG_DONTWAIT);
                bool closeIt = false;
                if (got > 0) {
                    connection.request.append(buffer, static_cast<size_t>(got));
                    switch (PurgeWire::examineRequest(connection.request)) {
                    case PurgeWire::RequestState::incomplete: break;
                    case PurgeWire::RequestState::invalid: closeIt = true; break;
                    case PurgeWire::RequestState::complete:
                        // Cannot be empty, since the request was just judged complete. The
                        // descriptor now belongs to serve, and -1 lets the erase drop the entry
                        // without closing it.
                        serve(connection.fd, *PurgeWire::decodeRequest(connection.request));
                        connection.fd = -1;
                        continue;
                    }
                } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    closeIt = true;  // gone before its request was whole
                }
                if (closeIt) {
                    ::close(connection.fd);
                    connection.fd = -1;
                    continue;
                }
            }
            // The deadline applies even to a connection that sent part of its request this round.
            if (after >= connection.deadline) {
                ::close(connection.fd);
                connection.fd = -1;
            }
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(), [](const Pending& p) { return p.fd < 0; }),
                      pending.end());

        // An error or invalid state on the listener ends the loop as unhealthy.
        if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
            healthy = false;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Cleared so that only a failure from acceptAll itself is seen below.
            errno = 0;
            acceptAll(pending);
            // Out of descriptors with nobody to drop: wait a little instead of spinning on the listener.
            if (errno == EMFILE || errno == ENFILE) {
                // Accepting stays paused for 100 ms.
                acceptPausedUntil = SteadyClock::now() + std::chrono::milliseconds(100);
            }
        }
    }

    // Connections still sending their requests are closed without a reply.
    for (const auto& connection : pending) ::close(connection.fd);
    // Also set when the loop broke on an error, so the workers see it and exit.
    stopping_.store(true, std::memory_order_release);
    {
        std::lock_guard guard(queueLock_);
        // Purges not yet started are dropped; their clients see the connection close.
        for (int fd : queue_) ::close(fd);
        queue_.clear();
    }
    queueReady_.notify_all();
    // Waits for purges already running to finish and send their replies.
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    return healthy;
}

// Returns a listening Unix stream socket bound to `path`, or -1 with errno set.
int PurgeListenerDelegate::listenAt(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must hold the path plus its terminating NUL.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat existing {};
    // Only a stale socket is replaced; any other file at the path stays and the bind fails.
    if (::lstat(text.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(text.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(text.c_str(), 0660) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Kept because close may overwrite errno.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// ---- The purge command ------------------------------------------------------------------------------

std::optional<std::string> dropPageCache(const std::filesystem::path& dropCachesFile) {
    ::sync();
    // No O_CREAT: the kernel's file exists or there is nothing to write to.
    const int fd = ::open(dropCachesFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "cannot open " + dropCachesFile.string() + ": " + errorText(errno);
    ssize_t written;
    do {
        written = ::write(fd, "1", 1);
    } while (written < 0 && errno == EINTR);
    // Captured before close can change errno.
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (written != 1) return "cannot write " + dropCachesFile.string() + ": " + errorText(writeError);
    // A failing close is reported as a write failure, with its own error.
    if (!closed) return "cannot write " + dropCachesFile.string() + ": " + errorText(errno);
    return std::nullopt;
}

// ---- Socket activation ------------------------------------------------------------------------------

namespace {
// Accepts digits only: no sign, spaces or empty text. The bound is checked before each multiply,
// so the value can never overflow. Examples: "12" gives 12, while "1a" and "" give nothing.
std::optional<long> parseDecimal(const char* text) {
    if (!text || !*text) return std::nullopt;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        if (value > (LONG_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + (*p - '0');
    }
    return value;
}
}  // namespace

// The systemd activation variables apply only when LISTEN_PID names this process. Passed sockets
// start at descriptor 3, so LISTEN_FDS=2 gives {3, 4}. A count that is zero, negative, above 64 or
// malformed gives none.
std::vector<int> activationSockets(const char* listenPid, const char* listenFds, pid_t self) {
    const auto pid = parseDecimal(listenPid);
    const auto count = parseDecimal(listenFds);
    if (!pid || !count || *pid != static_cast<long>(self) || *count <= 0 || *count > 64) return {};
    std::vector<int> sockets;
    for (long i = 0; i < *count; ++i) sockets.push_back(3 + static_cast<int>(i));
    return sockets;
}

}  // namespace vornell
