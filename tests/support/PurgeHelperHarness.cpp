/*
 * Starts the purge helper core inside the test process, listening on a socket in its own temporary
 * folder and served on a separate thread. Tests also get a raw client for the helper's wire
 * format. The client connects and sends the request bytes. It then reads a fixed-size reply
 * header, takes the body length from it and reads exactly that many bytes. Each read is bounded by
 * a deadline, and closedWithoutReply tells a silent close apart from a timeout.
 */
#include "support/PurgeHelperHarness.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vornell::test {

InProcessHelper::InProcessHelper(std::shared_ptr<PurgeRunning> runner, PurgeService::Now now,
                                 PurgeListenerDelegate::Limits limits)
    : socket_(folder_ / "helper.sock") {
    const int fd = PurgeListenerDelegate::listenAt(socket_);
    if (fd < 0) throw std::runtime_error("cannot listen on " + socket_.string());
    auto service = std::make_shared<PurgeService>(std::move(runner), std::move(now));
    delegate_ = std::make_unique<PurgeListenerDelegate>(fd, PeerRequirement::forThisProcess(), service, limits);
    thread_ = std::thread([this] { delegate_->run(); });
}

InProcessHelper::~InProcessHelper() {
    // stop comes first so that run can return and the join can finish.
    delegate_->stop();
    thread_.join();
}

int connectTo(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path is cut short by strncpy; the zeroed address keeps the copy
    // terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {
// Reads up to `size` bytes; fewer only when the peer closed or the time ran out.
std::string readUpTo(int fd, size_t size, double seconds) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        // Timeouts and interrupted polls loop back to the deadline check instead of failing.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[16384];
        // Reads no more than is still missing, so bytes past `size` stay in the socket.
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}
}  // namespace

std::optional<RawReply> readReply(int fd, double seconds) {
    // The header and the body each get the full `seconds`, so a reply can take up to twice that.
    const std::string header = readUpTo(fd, PurgeWire::replyHeaderSize, seconds);
    const auto decoded = PurgeWire::decodeReplyHeader(header);
    if (!decoded) return std::nullopt;
    const std::string body = readUpTo(fd, decoded->length, seconds);
    // A short body, from a close or the deadline, counts as no reply.
    if (body.size() != decoded->length) return std::nullopt;
    return RawReply{decoded->status, body};
}

bool closedWithoutReply(int fd, double seconds) {
    pollfd pfd{fd, POLLIN, 0};
    // `seconds` becomes milliseconds, so 10 gives a 10000 ms poll; a timeout returns false.
    if (::poll(&pfd, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    // A received byte means a reply started, so the result is false; end-of-file or a reset means
    // the helper closed.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::optional<RawReply> exchange(const std::filesystem::path& socket, const std::string& request) {
    const int fd = connectTo(socket);
    if (fd < 0) return std::nullopt;
    std::optional<RawReply> reply;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial send skips the
    // read.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        reply = readReply(fd);
    }
    ::close(fd);
    return reply;
}

}  // namespace vornell::test
