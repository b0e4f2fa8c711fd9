#pragma once
// The contract between the purge helper and the library: compiled into both, so the two sides can never
// disagree on a constant or a byte of the wire format. Depends on nothing but the C++ and POSIX libraries
// (and the library's self-contained text helpers), so the privileged helper stays small.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornell {

namespace PurgeConstants {
// The service name: the helper's socket and units are named after it.
inline constexpr std::string_view machService = "com.tarnwick.vornell.purgehelper";
// The registration name of the helper daemon.
inline constexpr std::string_view plistName = "com.tarnwick.vornell.purgehelper.plist";
// The protocol version that the version request answers.
inline constexpr std::string_view version = "1";
// The code-signing requirements of the two peers where the platform verifies signatures. On Linux the
// same requirement is enforced through the peers' kernel credentials (`PeerRequirement`, `serverUid`).
inline constexpr std::string_view clientRequirement =
    "identifier \"com.tarnwick.vornell\" and anchor apple generic and certificate leaf[subject.OU] = \"K3VX8QW2TB\"";
inline constexpr std::string_view helperRequirement =
    "identifier \"com.tarnwick.vornell.purgehelper\" and anchor apple generic and certificate "
    "leaf[subject.OU] = \"K3VX8QW2TB\"";
// Minimum spacing of accepted purges, in seconds.
inline constexpr double minInterval = 60.0;
// The status of a purge refused by the window.
inline constexpr int32_t rateLimitedStatus = -2;
inline constexpr std::string_view rateLimitedOutput = "rate limited";
// The status of a purge command that could not be started, and the start of its output.
inline constexpr int32_t startFailedStatus = -1;
inline constexpr std::string_view startFailedPrefix = "purge başlatılamadı: ";

// Where the helper listens (systemd hands it the socket, owned root:vornell, mode 0660).
inline constexpr std::string_view socketPath = "/run/com.tarnwick.vornell.purgehelper.sock";
// The systemd socket unit whose state is the daemon's registration state.
inline constexpr std::string_view socketUnit = "com.tarnwick.vornell.purgehelper.socket";
// Members of this group may ask for purges.
inline constexpr std::string_view groupName = "vornell";
// The uid the helper must run as in production.
inline constexpr uid_t helperUid = 0;
}  // namespace PurgeConstants

// The fixed binary wire format. A request is the 8-byte greeting and a 4-byte big-endian opcode; a reply is
// a 4-byte big-endian signed status, a 4-byte big-endian length and that many UTF-8 bytes. One request per
// connection; nothing a client sends is ever interpreted as text.
namespace PurgeWire {
inline constexpr std::array<uint8_t, 8> greeting = {0x56, 0x50, 0x48, 0x01, 0x00, 0x00, 0x00, 0x00};
enum class Opcode : uint32_t { purge = 1, version = 2 };
inline constexpr size_t requestSize = 12;
inline constexpr size_t replyHeaderSize = 8;
inline constexpr uint32_t maxOutputLength = 65536;
// Every read and write of either side is bounded by this many seconds.
inline constexpr double ioTimeout = 5;

std::string encodeRequest(Opcode opcode);

// How far a request read so far can be trusted.
enum class RequestState { incomplete, invalid, complete };
// Judges the bytes of a request received so far (at most `requestSize` of them): `invalid` as soon as the
// greeting goes wrong or a complete request carries an unknown opcode.
RequestState examineRequest(std::string_view bytes);
// The opcode of a complete, valid request.
std::optional<Opcode> decodeRequest(std::string_view bytes);

// The output is cut to `maxOutputLength` bytes, never inside a UTF-8 sequence.
std::string encodeReply(int32_t status, std::string_view output);
struct ReplyHeader {
    int32_t status = 0;
    uint32_t length = 0;
};
// Absent when the length exceeds `maxOutputLength` or the header is not 8 bytes.
std::optional<ReplyHeader> decodeReplyHeader(std::string_view bytes);
}  // namespace PurgeWire

// What ran: the purge command's termination status and its combined output.
struct PurgeRunResult {
    int32_t status = 0;
    std::string output;
    bool operator==(const PurgeRunResult&) const = default;
};

// The thing that runs the purge once, synchronously.
class PurgeRunning {
public:
    virtual ~PurgeRunning() = default;
    virtual PurgeRunResult runPurge() = 0;
};

// Runs the purge command: no shell, no arguments, standard output and error on one pipe that is read to its
// end while the command runs (so output larger than the pipe never stalls it), then the command is reaped.
// The command is bounded: one that outlives `timeout` is killed with its process group and reaped; output
// beyond `outputCap` bytes is read and dropped.
class SystemPurgeRunner final : public PurgeRunning {
public:
    static constexpr std::string_view commandName = "vornell-purge";
    // The installed purge command: `commandName` in the folder of the running program's real file, where the
    // helper and the command are installed side by side under whatever prefix the package went to. Never
    // looked up in PATH or taken from the environment.
    static std::filesystem::path installedCommand();
    // The purge command installed beside `program` (a real file's path).
    static std::filesystem::path commandBeside(const std::filesystem::path& program);
    // Whether `command` may be run by a helper running as `owner`: empty when it is a regular file (a link is
    // not followed) owned by `owner` and writable by no one else, in a folder owned by `owner` and writable by
    // no one else, so that no one else can change it or put another file in its place. Otherwise what stands
    // against it, for the administrator who has to put it right: the file or folder at fault and what is
    // wrong with it ("/usr/libexec/vornell: writable by group or others (mode 0775)").
    static std::string trustError(const std::filesystem::path& command, uid_t owner);

    static constexpr double defaultTimeout = 600;
    static constexpr size_t defaultOutputCap = PurgeWire::maxOutputLength;

    // The helper's runner: the installed command, run only while root owns it and its folder alone.
    static std::shared_ptr<SystemPurgeRunner> installed();

    // Runs `command` as it is; with `requiredOwner`, only while `trustError` finds nothing against it.
    explicit SystemPurgeRunner(std::filesystem::path command, double timeout = defaultTimeout,
                               size_t outputCap = defaultOutputCap, std::optional<uid_t> requiredOwner = std::nullopt);
    PurgeRunResult runPurge() override;

    // The decoding the runner applies to the command's bytes: UTF-8 with invalid sequences replaced, white
    // space and line breaks trimmed from both ends.
    static std::string cleanOutput(std::string_view bytes);

private:
    std::filesystem::path command_;
    double timeout_;
    size_t outputCap_;
    std::optional<uid_t> requiredOwner_;
};

// Accepts at most one purge in any `minInterval` window, counted from the previous acceptance on the
// monotonic clock (a wall-clock step can neither block purges nor open the window early). Shared by every
// connection; callable from any thread.
class PurgeService {
public:
    using Now = std::function<std::chrono::nanoseconds()>;
    using PurgeReplyHandler = std::function<void(int32_t status, std::string output)>;
    using VersionReplyHandler = std::function<void(std::string version)>;

    static std::chrono::nanoseconds systemNow();

    explicit PurgeService(std::shared_ptr<PurgeRunning> runner, Now now = systemNow);

    // Runs one purge, or refuses it inside the window; calls `reply` exactly once. The runner runs outside
    // the lock, on the calling thread.
    void purge(const PurgeReplyHandler& reply);
    // Answers the protocol version; never touches the window.
    void version(const VersionReplyHandler& reply);

private:
    std::shared_ptr<PurgeRunning> runner_;
    std::mutex lock_;
    std::optional<std::chrono::nanoseconds> lastRun_;
    Now now_;
};

// A peer's kernel credentials, read from the connected socket.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// Reads the credentials of the process at the other end of a connected Unix socket.
std::optional<PeerCredentials> peerCredentials(int socket);

// Who may ask the helper: root, the helper's own user, and members of the purge group.
struct PeerRequirement {
    uid_t ownUid = 0;
    std::optional<gid_t> group;

    // This process's uid and the purge group's gid (absent when the group does not exist).
    static PeerRequirement forThisProcess();
    bool admits(const PeerCredentials& peer) const;
};

// The listener: takes connections on a listening Unix socket, checks each peer's credentials before reading
// a byte, reads one request with a deadline, and has the service answer it. Waiting for requests happens on
// one thread for every connection, so idle or slow peers cost no thread; purges run on a bounded pool of
// workers. The number of connections waiting for their request is bounded too: beyond it the oldest is
// closed.
class PurgeListenerDelegate {
public:
    struct Limits {
        size_t workers = 4;
        size_t queuedPurges = 64;
        size_t pendingConnections = 256;
        std::chrono::milliseconds ioTimeout{static_cast<int>(PurgeWire::ioTimeout * 1000)};
    };

    // Takes ownership of `listeningSocket`.
    PurgeListenerDelegate(int listeningSocket, PeerRequirement requirement, std::shared_ptr<PurgeService> service,
                          Limits limits);
    PurgeListenerDelegate(int listeningSocket, PeerRequirement requirement, std::shared_ptr<PurgeService> service)
        : PurgeListenerDelegate(listeningSocket, requirement, std::move(service), Limits{}) {}
    ~PurgeListenerDelegate();
    PurgeListenerDelegate(const PurgeListenerDelegate&) = delete;
    PurgeListenerDelegate& operator=(const PurgeListenerDelegate&) = delete;

    // Whether a new connection from `peer` is served at all.
    bool shouldAcceptNewConnection(const PeerCredentials& peer) const { return requirement_.admits(peer); }

    // Serves until `stop()`; returns false when the listening socket failed.
    bool run();
    // Ends `run()` from any thread; waits for the workers' current purges to finish.
    void stop();

    // Creates a listening socket bound at `path` (mode 0660, an earlier socket at the path replaced), for a
    // helper started without systemd in tests. Returns -1 with errno set on failure.
    static int listenAt(const std::filesystem::path& path);

private:
    struct Pending;
    void acceptAll(std::deque<Pending>& pending);
    void serve(int connection, PurgeWire::Opcode opcode);
    void workerLoop();

    int listening_;
    int wake_[2] = {-1, -1};
    PeerRequirement requirement_;
    std::shared_ptr<PurgeService> service_;
    Limits limits_;
    std::atomic<bool> stopping_{false};

    std::mutex queueLock_;
    std::condition_variable queueReady_;
    std::deque<int> queue_;
    std::vector<std::thread> workers_;
};

// The purge command's work: flush dirty data to disk, then have the kernel drop its clean page cache by
// writing "1" to `dropCachesFile` (in production /proc/sys/vm/drop_caches). Returns the failure's text, or
// absent on success.
std::optional<std::string> dropPageCache(const std::filesystem::path& dropCachesFile);

// The descriptors systemd passed by socket activation, when they were meant for this process: `LISTEN_PID`
// names this process and `LISTEN_FDS` counts them, starting at 3. Empty otherwise.
std::vector<int> activationSockets(const char* listenPid, const char* listenFds, pid_t self);

}  // namespace vornell
