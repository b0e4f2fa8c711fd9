/*
 * Asks a privileged purge helper, over a Unix-domain socket, to purge, and manages the
 * registration of the helper's daemon. UnixPurgeConnection::purge runs one request and reply on a
 * detached thread. That thread shares a mutex-guarded block with the connection, holding the
 * socket, an invalidated flag and the error handler, so invalidate can wake a blocked exchange by
 * shutting the socket down. PurgeClient::purge races the exchange against a loop timer through a
 * Once object, posts the first outcome back to the coroutine's executor, then invalidates the
 * connection and cancels the timer. PurgeDaemon turns the service's key=value properties into a
 * status and registers the daemon only when it is not registered or not found.
 */
#include "VornellCore/PurgeClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "VornellCore/LoginItem.hpp"
#include "Shared/Purge/PurgeShared.hpp"
#include "VornellCore/MainLoop.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {

namespace {

// The text written as a quoted string literal: quotes and backslashes escaped, control characters as
// escapes, so a record's output stays one readable line whatever the platform's wording.
std::string quotedLiteral(const std::string& text) {
    // Example: say "hi" followed by a newline becomes "say \"hi\"\n", the backslash-n as two
    // characters.
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:X}}}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string PurgeClientError::text() const {
    if (isTimeout()) {
        return "timeout";
    }
    // The quoting keeps a connection error on one line whatever its text holds.
    return "connection(" + quotedLiteral(std::get<Connection>(kind_).text) + ")";
}

// ---- The helper's socket ----------------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errorText(int number) {
    char buffer[256];
    return ::strerror_r(number, buffer, sizeof buffer);
}

// Milliseconds left before `deadline`, for poll(); -1 (no limit) without one.
int pollWait(const std::optional<SteadyClock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounding up keeps 0.4 ms left a 1 ms wait, so 0 comes only once the deadline has passed; the
    // clamp turns a past deadline into 0 and caps long waits at INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

SteadyClock::time_point after(double seconds) {
    // Negative seconds count as 0, a deadline of now.
    return SteadyClock::now() +
           std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Reads exactly `size` bytes before the deadline; the error's text otherwise.
std::optional<std::string> readExactly(int fd, std::string& out, size_t size,
                                       std::optional<SteadyClock::time_point> deadline) {
    out.clear();
    char buffer[16384];
    while (out.size() < size) {
        // MSG_DONTWAIT keeps recv from blocking, so all waiting happens in poll where the deadline
        // holds; each read asks only for what is still missing, so no byte past `size` is taken.
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), MSG_DONTWAIT);
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // The helper closed before all `size` bytes had come.
        if (got == 0) return std::string("the helper closed the connection");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errorText(errno);
        const int wait = pollWait(deadline);
        // Without a deadline the wait is -1, and poll blocks until data, closure or a shutdown
        // from invalidate.
        if (wait == 0) return errorText(ETIMEDOUT);
        pollfd pfd{fd, POLLIN, 0};
        // Whatever poll reports besides an error, the loop tries recv again, which then delivers
        // the data, the closure or the error.
        if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return errorText(errno);
    }
    return std::nullopt;
}

std::optional<std::string> writeAll(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE;
        // a zero-byte send falls through to the poll.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errorText(errno);
        const int wait = pollWait(deadline);
        if (wait == 0) return errorText(ETIMEDOUT);
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return errorText(errno);
    }
    return std::nullopt;
}

}  // namespace

// Held through shared_ptr by the connection and by each exchange thread, so it outlives the
// connection while an exchange still runs.
struct UnixPurgeConnection::Shared {
    std::mutex lock;
    int fd = -1;
    bool invalidated = false;
    std::function<void(std::string)> errorHandler;

    // The handler is copied under the lock and called after it is released, so it may call back
    // into the connection; after invalidation every failure is dropped.
    void fail(const std::string& description) {
        std::function<void(std::string)> handler;
        {
            std::lock_guard guard(lock);
            if (invalidated) return;
            handler = errorHandler;
        }
        if (handler) handler(description);
    }
};

UnixPurgeConnection::UnixPurgeConnection(std::filesystem::path socketPath, uid_t serverUid, double ioTimeout)
    : socketPath_(std::move(socketPath)), serverUid_(serverUid), ioTimeout_(ioTimeout),
      shared_(std::make_shared<Shared>()) {}

// Ends a running exchange, which then reports nothing.
UnixPurgeConnection::~UnixPurgeConnection() { invalidate(); }

// Nothing is needed before a purge.
void UnixPurgeConnection::resume() {}

// Must come before purge so the exchange's failures reach this handler; the connection is its own
// proxy.
PurgeHelperProxy* UnixPurgeConnection::remoteObjectProxy(std::function<void(std::string)> errorHandler) {
    std::lock_guard guard(shared_->lock);
    shared_->errorHandler = std::move(errorHandler);
    return this;
}

void UnixPurgeConnection::invalidate() {
    std::lock_guard guard(shared_->lock);
    shared_->invalidated = true;
    // Wakes the exchange wherever it waits; it closes the socket itself.
    if (shared_->fd >= 0) ::shutdown(shared_->fd, SHUT_RDWR);
}

void UnixPurgeConnection::purge(std::function<void(int32_t, std::string)> reply) {
    auto exchange = [shared = shared_, path = socketPath_, serverUid = serverUid_, ioTimeout = ioTimeout_,
                     reply = std::move(reply)] {
        const std::string text = path.string();
        struct stat info {};
        // A link could point anywhere; only the socket itself is the helper's.
        if (::lstat(text.c_str(), &info) != 0) return shared->fail(errorText(errno));
        if (!S_ISSOCK(info.st_mode)) return shared->fail(text + " is not a socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path must hold the path and its zero byte, so a path of sizeof sun_path bytes or
        // more is refused.
        if (text.size() >= sizeof address.sun_path) return shared->fail(errorText(ENAMETOOLONG));
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

        // SOCK_CLOEXEC keeps the socket out of any program this process later executes.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return shared->fail(errorText(errno));
        {
            std::lock_guard guard(shared->lock);
            // Invalidated before the socket was published: it is closed and nothing is reported.
            if (shared->invalidated) {
                ::close(fd);
                return;
            }
            // Published so invalidate can shut it down.
            shared->fd = fd;
        }
        // The descriptor is unpublished under the lock before it is closed, so invalidate never
        // shuts down a descriptor number that has already been closed and possibly reused.
        const auto finish = [&shared, fd] {
            std::lock_guard guard(shared->lock);
            shared->fd = -1;
            ::close(fd);
        };

        // The connect waits at most the time-out for room in the helper's backlog.
        const auto seconds = std::max(ioTimeout, 0.001);
        // Example: 2.5 s gives 2 s and 500000 µs; the 1 ms floor keeps the value from being zero,
        // which would mean no limit.
        timeval limit{static_cast<time_t>(seconds), static_cast<suseconds_t>(std::fmod(seconds, 1.0) * 1e6)};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int connected;
        do {
            // An interrupted connect is retried.
            connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (connected != 0 && errno == EINTR);
        if (connected != 0) {
            const int error = errno;
            finish();
            return shared->fail(errorText(error));
        }
        {
            // Invalidated while connecting: the shutdown came too early to wake anything later.
            std::lock_guard guard(shared->lock);
            if (shared->invalidated) {
                // Closed directly and nothing reported, since the caller has stopped waiting.
                shared->fd = -1;
                ::close(fd);
                return;
            }
        }
        // Only a peer with the helper's uid is accepted, so another process listening on that path
        // is refused before anything is sent.
        const auto peer = peerCredentials(fd);
        if (!peer || peer->uid != serverUid) {
            finish();
            return shared->fail("the process listening on " + text + " is not the purge helper");
        }

        std::string header, body;
        // Writing the request is bounded by the I/O time-out.
        auto failure = writeAll(fd, PurgeWire::encodeRequest(PurgeWire::Opcode::purge), after(ioTimeout));
        // The purge takes as long as it takes; the caller's time-out ends the wait by invalidating.
        if (!failure) failure = readExactly(fd, header, PurgeWire::replyHeaderSize, std::nullopt);
        std::optional<PurgeWire::ReplyHeader> decoded;
        if (!failure) {
            // A header that does not decode is reported as a malformed reply.
            decoded = PurgeWire::decodeReplyHeader(header);
            if (!decoded) failure = "the helper sent a malformed reply";
        }
        // The body's length comes from the header; reading it is bounded by the I/O time-out
        // again.
        if (!failure) failure = readExactly(fd, body, decoded->length, after(ioTimeout));
        // The socket is closed before anything is reported, on success and failure alike.
        finish();
        if (failure) return shared->fail(*failure);
        {
            std::lock_guard guard(shared->lock);
            // Invalidated after the exchange ended: the reply is dropped.
            if (shared->invalidated) return;
        }
        reply(decoded->status, Text::decodeUTF8Lossy(body));
    };
    // Detached; everything the thread uses is held by its captures.
    std::thread(std::move(exchange)).detach();
}

// ---- The client -------------------------------------------------------------------------------------

namespace PurgeClient {

namespace {

using Outcome = std::variant<PurgeReply, PurgeClientError>;

// Hands the waiting call the first outcome and drops the later ones. The continuation is taken out under
// the lock and resumed after it is released.
class Once {
public:
    explicit Once(std::function<void(Outcome)> cont) : cont_(std::move(cont)) {}
    void succeed(PurgeReply reply) { resume(Outcome(std::move(reply))); }
    void fail(PurgeClientError error) { resume(Outcome(std::move(error))); }

private:
    void resume(Outcome outcome) {
        std::function<void(Outcome)> cont;
        {
            std::lock_guard guard(lock_);
            // The swap leaves cont_ empty, so only the first outcome finds a continuation.
            // Example: the timer fires first, and a reply arriving later is dropped.
            cont.swap(cont_);
        }
        if (cont) cont(std::move(outcome));
    }

    std::function<void(Outcome)> cont_;
    std::mutex lock_;
};

}  // namespace

// Each call makes a new connection to the helper's fixed socket path.
std::shared_ptr<PurgeConnection> liveConnection() {
    return std::make_shared<UnixPurgeConnection>(std::filesystem::path(PurgeConstants::socketPath),
                                                 PurgeConstants::helperUid, PurgeWire::ioTimeout);
}

asio::awaitable<PurgeReply> purge(std::shared_ptr<PurgeConnection> connection, double timeout) {
    connection->resume();
    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<LoopTimer>(executor);
    // A non-finite time-out (NaN or infinity) becomes 0 and the timer expires at once; finite ones
    // are clamped to 0 to 1e9 seconds.
    const double seconds = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 1e9) : 0.0;
    timer->expires_after(std::chrono::duration_cast<LoopClock::duration>(std::chrono::duration<double>(seconds)));

    auto initiate = [connection, timer, executor](auto handler) {
        using Handler = decltype(handler);
        // The handler's own executor if it has one, else the coroutine's.
        auto target = asio::get_associated_executor(handler, executor);
        // The handler moves into a shared_ptr so the copyable std::function below can carry it.
        auto shared = std::make_shared<Handler>(std::move(handler));
        // The outcome may come on any thread; the waiting coroutine resumes on its own executor.
        auto once = std::make_shared<Once>([shared, target](Outcome outcome) {
            asio::post(target, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
        });
        PurgeHelperProxy* proxy = connection->remoteObjectProxy(
            [once](std::string description) { once->fail(PurgeClientError::connection(std::move(description))); });
        // A null proxy fails at once, before anything is sent or timed.
        if (!proxy) {
            once->fail(PurgeClientError::connection("proxy"));
            return;
        }
        proxy->purge([once](int32_t status, std::string output) { once->succeed(PurgeReply{status, std::move(output)}); });
        // A cancelled wait ends with an error code, so only a real expiry reports a time-out.
        timer->async_wait([once](const std::error_code& error) {
            if (!error) once->fail(PurgeClientError::timeout());
        });
    };
    Outcome outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(initiate, asio::use_awaitable);
    // On every outcome the connection is invalidated; after a time-out this wakes the exchange
    // thread, which then reports nothing.
    connection->invalidate();
    // Nothing is left to time out; a pending timer would only keep the loop busy.
    timer->cancel();
    // A failure reaches the caller as a thrown PurgeClientError.
    if (auto* error = std::get_if<PurgeClientError>(&outcome)) throw *error;
    co_return std::get<PurgeReply>(std::move(outcome));
}

}  // namespace PurgeClient

asio::awaitable<PurgeReply> LivePurgeCaller::purge() {
    // Every purge has its own connection, let go when the call has ended.
    auto connection = PurgeClient::liveConnection();
    co_return co_await PurgeClient::purge(std::move(connection), timeout);
}

// ---- Registration -----------------------------------------------------------------------------------

namespace PurgeDaemon {

// Lines split at "\n" with a trailing "\r" dropped; lines without "=" or starting with it are
// skipped. The first "=" splits, and emplace keeps the first value of a repeated key. Example:
// "A=b=c\r\nA=x" gives A → "b=c".
std::map<std::string, std::string> parseShowOutput(std::string_view text) {
    std::map<std::string, std::string> properties;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        properties.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return properties;
}

// Absent properties give -1, unknown. A load state "not-found" gives notFound; "masked", or a file
// state starting with "masked" such as "masked-runtime", gives requiresApproval; any other load
// state but "loaded" is unknown. Example: loaded, enabled, inactive gives notRegistered.
int platformStatus(const std::optional<std::map<std::string, std::string>>& properties) {
    if (!properties) return -1;
    const auto value = [&](const char* key) -> std::string {
        const auto found = properties->find(key);
        return found == properties->end() ? std::string() : found->second;
    };
    const std::string load = value("LoadState"), file = value("UnitFileState"), active = value("ActiveState");
    if (load == "not-found") return notFound;
    if (load == "masked" || file.rfind("masked", 0) == 0) return requiresApproval;
    if (load != "loaded") return -1;
    if ((file == "enabled" || file == "enabled-runtime") && active == "active") return enabled;
    return notRegistered;
}

// Any other value, -1 included, reads "unknown".
std::string statusText(int status) {
    switch (status) {
    case notRegistered: return "notRegistered";
    case enabled: return "enabled";
    case requiresApproval: return "requiresApproval";
    case notFound: return "notFound";
    default: return "unknown";
    }
}

std::string statusName() {
    // Outside an app bundle the service is not asked.
    if (!LoginItem::isAppBundle()) return "unavailable";
    return statusText(platformStatus(Platform::get<HelperDaemonService>().properties()));
}

std::string registerIfNeeded() {
    auto& service = Platform::get<HelperDaemonService>();
    const int status = platformStatus(service.properties());
    // Only notRegistered and notFound lead to registration; requiresApproval and unknown are left
    // alone. The status returned is read afresh after the attempt.
    if (status == notRegistered || status == notFound) service.registerDaemon();
    return statusName();
}

// The result of opening the settings is discarded.
void openApprovalSettings() { (void)Platform::get<HelperDaemonService>().openApprovalSettings(); }

}  // namespace PurgeDaemon

}  // namespace vornell
