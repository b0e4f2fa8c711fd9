/*
 * Runs two loopback test servers, each on its own background thread. FakeModelServer wraps an
 * httplib server: each GET or POST is recorded under the mutex with lower-cased header names, then
 * answered from the reply set for its exact path (or a 404), optionally after a delay and in
 * uneven chunks. RawReplyServer owns a raw listening socket and answers one connection at a time
 * with the configured bytes, unparsed, optionally one byte at a time. Both destructors set an
 * atomic stop flag that the waiting loops check, then join their thread.
 */
#include "support/FakeModelServer.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vornell::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Goes through unsigned char so bytes above 127 never reach std::tolower as negative values; e.g.
// "Content-Type" becomes "content-type", so tests can look headers up whatever casing the client
// used.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// ---- FakeModelServer --------------------------------------------------------------------------------------

FakeModelServer::FakeModelServer() : server_(std::make_unique<httplib::Server>()) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Received received{request.method, request.path, {}, request.body};
        // Names that differ only in case collapse into one entry; the last one iterated wins.
        for (const auto& [name, value] : request.headers) received.headers[lowercased(name)] = value;
        Reply reply;
        {
            // One lock covers recording and lookup, and it is released before the delay, so
            // setReply and requests() are not blocked while a delayed reply waits.
            std::lock_guard lock(mutex_);
            received_.push_back(received);
            // The path must match exactly; there is no prefix or pattern matching.
            const auto found = replies_.find(request.path);
            if (found == replies_.end()) {
                reply.status = 404;
                reply.body = "404 page not found";
            } else {
                // A copy, so the reply can be sent without holding the lock.
                reply = found->second;
            }
        }
        // The client's time-out is what is under test: the wait is real, cut short when the server stops.
        const auto answerAt = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                       std::chrono::duration<double>(reply.delaySeconds));
        while (SteadyClock::now() < answerAt && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        // Every body, plain or chunked, is labelled as JSON whatever it contains.
        constexpr const char* type = "application/json; charset=utf-8";
        if (!reply.chunked) {
            response.set_content(reply.body, type);
            return;
        }
        // Uneven pieces, so a reader that assumes one chunk fails.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        // The provider is called once per chunk, so its progress lives in shared state that
        // outlives each call.
        auto position = std::make_shared<size_t>(0);
        auto piece = std::make_shared<size_t>(7);
        response.set_chunked_content_provider(type, [body, position, piece](size_t, httplib::DataSink& sink) {
            // With everything sent, done() ends the chunked stream.
            if (*position >= body->size()) {
                sink.done();
                return true;
            }
            // Pieces grow 7, 22, 67, 202…; e.g. a 40-byte body goes out as 7, 22 and the remaining
            // 11.
            const size_t size = std::min(*piece, body->size() - *position);
            // False tells the library to stop sending.
            if (!sink.write(body->data() + *position, size)) return false;
            *position += size;
            *piece = *piece * 3 + 1;
            return true;
        });
    };
    // ".*" routes every path to the handler, which chooses between a scripted reply and a 404;
    // only GET and POST are routed.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Picks an ephemeral port on loopback only; a non-positive result means binding failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    // listen_after_bind blocks until stop(); ended_ marks that it returned, whether stopped or
    // failed.
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        ended_ = true;
    });
    // A stop that comes before the server runs would be lost, and the server would then never end.
    while (!server_->is_running() && !ended_) std::this_thread::yield();
    // The thread is joined before throwing because destroying a joinable std::thread terminates
    // the program.
    if (ended_) {
        thread_.join();
        throw std::runtime_error("listen failed");
    }
}

FakeModelServer::~FakeModelServer() {
    // Set first so a handler sleeping through a delay notices within 5 ms instead of holding up
    // the stop.
    stop_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeModelServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeModelServer::setReply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

std::vector<FakeModelServer::Received> FakeModelServer::requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// ---- RawReplyServer ---------------------------------------------------------------------------------------

RawReplyServer::RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    // CLOEXEC keeps child processes started during a test from inheriting the listener.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the value-initialisation, so the kernel picks one; getsockname
    // reads it back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started only once the listener is bound and its port known.
    thread_ = std::thread([this] { serve(); });
}

RawReplyServer::~RawReplyServer() {
    stop_ = true;
    // The listener is closed only after the join, so serve() never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

std::string RawReplyServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Takes effect from the next connection: serve() copies the reply once per connection.
void RawReplyServer::setReply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void RawReplyServer::setTrickle(double secondsPerByte) {
    std::lock_guard lock(mutex_);
    secondsPerByte_ = secondsPerByte;
}

void RawReplyServer::serve() {
    // Connections are served one after another; others wait in the listen backlog of 8.
    while (!stop_) {
        pollfd entry{listener_, POLLIN, 0};
        // The 20 ms poll timeout lets the loop notice stop_ while idle.
        if (::poll(&entry, 1, 20) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Read the head for at most two seconds, then answer whatever came.
        const auto giveUp = SteadyClock::now() + std::chrono::seconds(2);
        std::string head;
        char buffer[4096];
        // Reading ends at the blank line that ends the head, at peer close or error, at stop, or
        // after 2 s. The head is never parsed, and bytes past it are ignored.
        while (!stop_ && SteadyClock::now() < giveUp && head.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        std::string reply;
        double pause = 0;
        {
            std::lock_guard lock(mutex_);
            reply = reply_;
            pause = secondsPerByte_;
        }
        size_t sent = 0;
        while (sent < reply.size() && !stop_) {
            if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            // Trickling sleeps before each single byte; e.g. 0.1 s per byte on a 20-byte reply
            // takes about 2 s.
            const size_t piece = pause > 0 ? 1 : reply.size() - sent;
            // MSG_NOSIGNAL keeps a write to a closed client from raising SIGPIPE in the test
            // process.
            const ssize_t n = ::send(connection, reply.data() + sent, piece, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the client went away
            sent += static_cast<size_t>(n);
        }
        ::close(connection);
    }
}

}  // namespace vornell::test
