#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornell::test {

// A stand-in for the local model server: plain HTTP on an ephemeral loopback port, one connection at a
// time, scripted replies per path. It stops by itself after `lifetimeSeconds` (so a test that forgets it
// cannot hang the run) and when destroyed.
class FakeModelServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool chunked = false;        // send the body in chunked transfer encoding
        bool withLength = true;      // send Content-Length (ignored when chunked)
        double delaySeconds = 0;     // wait this long before answering
        std::map<std::string, std::string> headers;  // extra header lines
        std::optional<std::string> raw;  // sent as it stands instead of a built reply
    };

    struct Received {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };

    explicit FakeModelServer(double lifetimeSeconds = 20);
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
    void serve(double lifetimeSeconds);
    void handle(int connection);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<Received> received_;
    std::thread thread_;
};

}  // namespace vornell::test
