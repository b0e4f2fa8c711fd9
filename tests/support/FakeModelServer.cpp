#include "support/FakeModelServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vornell::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;  // the client went away
        }
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

FakeModelServer::FakeModelServer(double lifetimeSeconds) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, lifetimeSeconds] { serve(lifetimeSeconds); });
}

FakeModelServer::~FakeModelServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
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

void FakeModelServer::serve(double lifetimeSeconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(lifetimeSeconds));
    while (!stop_ && Clock::now() < end) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        handle(connection);
        ::close(connection);
    }
}

void FakeModelServer::handle(int connection) {
    // Read the head and the body the client announces, for at most two seconds.
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    std::string data;
    size_t headEnd = std::string::npos;
    size_t bodyLength = 0;
    char buffer[4096];
    while (Clock::now() < give_up && !stop_) {
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) break;
        pollfd entry{connection, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const std::string head = lowercased(data.substr(0, headEnd));
            if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                bodyLength = std::stoul(head.substr(at + 17));
            }
        }
    }
    if (headEnd == std::string::npos) return;

    Received request;
    const std::string head = data.substr(0, headEnd);
    const size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        if (const size_t colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lowercased(line.substr(0, colon))] = value;
        }
        at = end + 2;
    }
    request.body = data.substr(headEnd + 4, bodyLength);

    Reply reply;
    {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
        auto found = replies_.find(request.path);
        if (found == replies_.end()) {
            reply.status = 404;
            reply.body = "404 page not found";
        } else {
            reply = found->second;
        }
    }

    const auto answerAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(reply.delaySeconds));
    while (Clock::now() < answerAt && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stop_) return;

    if (reply.raw) {
        sendAll(connection, *reply.raw);
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    out += "Content-Type: application/json; charset=utf-8\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Uneven pieces, so a reader that assumes one chunk fails.
        size_t position = 0;
        size_t piece = 7;
        while (position < reply.body.size()) {
            const size_t size = std::min(piece, reply.body.size() - position);
            char sizeText[32];
            std::snprintf(sizeText, sizeof sizeText, "%zx\r\n", size);
            out += sizeText + reply.body.substr(position, size) + "\r\n";
            position += size;
            piece = piece * 3 + 1;
        }
        out += "0\r\n\r\n";
    } else {
        if (reply.withLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + reply.body;
    }
    sendAll(connection, out);
}

}  // namespace vornell::test
