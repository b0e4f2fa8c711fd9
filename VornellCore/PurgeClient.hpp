#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "Platform/HelperDaemonService.hpp"

namespace vornell {

// The helper's answer to one purge request, as it sent it.
struct PurgeReply {
    int32_t status = 0;
    std::string output;

    friend bool operator==(const PurgeReply&, const PurgeReply&) = default;
};

// Why one purge call failed. Thrown by `PurgeCalling::purge()`; its `text()` is what a purge record stores
// as output.
class PurgeClientError : public std::exception {
public:
    struct Connection {
        std::string text;
        friend bool operator==(const Connection&, const Connection&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };

    static PurgeClientError connection(std::string text) { return PurgeClientError(Connection{std::move(text)}); }
    static PurgeClientError timeout() { return PurgeClientError(Timeout{}); }

    const std::variant<Connection, Timeout>& kind() const { return kind_; }
    bool isTimeout() const { return std::holds_alternative<Timeout>(kind_); }

    // `timeout`, or `connection("…")` with the text written as a string literal.
    std::string text() const;
    const char* what() const noexcept override { return whatText_.c_str(); }

    friend bool operator==(const PurgeClientError& a, const PurgeClientError& b) { return a.kind_ == b.kind_; }

private:
    explicit PurgeClientError(std::variant<Connection, Timeout> kind) : kind_(std::move(kind)), whatText_(text()) {}
    std::variant<Connection, Timeout> kind_;
    std::string whatText_;
};

// The one operation through which a purge recorder asks the helper for a purge. Runs off the main thread
// as it needs; throws `PurgeClientError` when no reply came.
class PurgeCalling {
public:
    virtual ~PurgeCalling() = default;
    virtual asio::awaitable<PurgeReply> purge() = 0;
};

// The helper's side of one connection, as the client sees it: the one request it answers.
class PurgeHelperProxy {
public:
    virtual ~PurgeHelperProxy() = default;
    // Sends the purge request; `reply` gets the helper's status and output, on any thread.
    virtual void purge(std::function<void(int32_t status, std::string output)> reply) = 0;
};

// One connection to the helper, used for one request: created, resumed, asked once, invalidated.
class PurgeConnection {
public:
    virtual ~PurgeConnection() = default;
    virtual void resume() = 0;
    // The helper's request interface, with `errorHandler` told (on any thread) when the connection fails;
    // null when the other end does not speak the helper's protocol.
    virtual PurgeHelperProxy* remoteObjectProxy(std::function<void(std::string description)> errorHandler) = 0;
    // Ends the connection; handlers called afterwards find nobody waiting.
    virtual void invalidate() = 0;
};

// The helper's Unix socket. Before a byte is sent the path must be a socket (not a link to one) and the
// process listening on it must run as `serverUid` (root in production), so nothing else can pose as the
// helper. Connecting and sending are bounded by `ioTimeout`; the wait for the reply to begin is bounded by
// the caller's time-out (a purge takes as long as the kernel needs), the reply itself by `ioTimeout` again.
// The exchange runs on a thread of its own; the caller never blocks.
class UnixPurgeConnection final : public PurgeConnection, public PurgeHelperProxy {
public:
    UnixPurgeConnection(std::filesystem::path socketPath, uid_t serverUid, double ioTimeout = 5);
    ~UnixPurgeConnection() override;

    void resume() override;
    PurgeHelperProxy* remoteObjectProxy(std::function<void(std::string description)> errorHandler) override;
    void invalidate() override;
    void purge(std::function<void(int32_t status, std::string output)> reply) override;

private:
    struct Shared;
    std::filesystem::path socketPath_;
    uid_t serverUid_;
    double ioTimeout_;
    std::shared_ptr<Shared> shared_;
};

// Sends purge requests to the helper.
namespace PurgeClient {
// A new connection to the installed helper's socket, not yet resumed.
std::shared_ptr<PurgeConnection> liveConnection();
// Sends one purge request over `connection` and waits, without blocking the loop, for the first of the
// reply, a connection error and `timeout` seconds of loop-clock time. Throws `PurgeClientError`.
asio::awaitable<PurgeReply> purge(std::shared_ptr<PurgeConnection> connection, double timeout);
}  // namespace PurgeClient

// The live caller: a fresh connection and a 180-second time-out for every purge.
class LivePurgeCaller final : public PurgeCalling {
public:
    static constexpr double timeout = 180;
    asio::awaitable<PurgeReply> purge() override;
};

// The helper daemon's registration.
namespace PurgeDaemon {
// The platform's status numbers.
inline constexpr int notRegistered = 0;
inline constexpr int enabled = 1;
inline constexpr int requiresApproval = 2;
inline constexpr int notFound = 3;

// The properties printed by `systemctl show`: one "Key=Value" per line.
std::map<std::string, std::string> parseShowOutput(std::string_view text);
// The platform status of a systemd socket unit: not loaded → not found; masked → requires approval (an
// administrator has to unmask it); enabled and listening → enabled; otherwise not registered; absent or
// unrecognisable properties → -1.
int platformStatus(const std::optional<std::map<std::string, std::string>>& properties);
// The text of a platform status: "notRegistered", "enabled", "requiresApproval", "notFound", or "unknown".
std::string statusText(int status);

// "unavailable" outside the installed application, without asking the platform; otherwise the status text.
std::string statusName();
// Registers the daemon when it is not registered or not found, then returns `statusName()`. Throws the
// registration's error.
std::string registerIfNeeded();
void openApprovalSettings();
}  // namespace PurgeDaemon

}  // namespace vornell
