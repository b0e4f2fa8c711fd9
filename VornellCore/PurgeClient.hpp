#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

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

}  // namespace vornell
