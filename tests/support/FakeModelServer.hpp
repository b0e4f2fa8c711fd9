#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vornell::test {

// A stand-in for the local model server: an HTTP server on an ephemeral loopback port with scripted replies
// per path. It stops when destroyed.
class FakeModelServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool chunked = false;     // send the body in chunked transfer encoding
        double delaySeconds = 0;  // wait this long before answering
        std::map<std::string, std::string> headers;  // extra header lines
    };

    struct Received {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };

    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string baseURL() const;
    int port() const { return port_; }

    // The reply for requests to `path` ("/api/ps"); any other path gets 404.
    void setReply(const std::string& path, Reply reply);
    std::vector<Received> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<Received> received_;
    std::thread thread_;
};

// Answers every connection on an ephemeral loopback port with the same bytes, as they stand, once it has
// read the request's head: for replies no well-behaved server sends (garbled heads, lying lengths, bodies
// that only end with the connection).
class RawReplyServer {
public:
    explicit RawReplyServer(std::string reply = {});
    ~RawReplyServer();
    RawReplyServer(const RawReplyServer&) = delete;
    RawReplyServer& operator=(const RawReplyServer&) = delete;

    std::string baseURL() const;
    void setReply(std::string reply);
    // Sends the reply one byte at a time, this many seconds apart, for a client's overall time limit to cut.
    void setTrickle(double secondsPerByte);

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string reply_;
    double secondsPerByte_ = 0;
    std::thread thread_;
};

}  // namespace vornell::test
