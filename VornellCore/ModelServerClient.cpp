#include "VornellCore/ModelServerClient.hpp"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vornell {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::microseconds toDuration(double seconds) {
    if (!(seconds > 0)) return std::chrono::microseconds(1);
    // A day is plenty; it keeps an absurd time-out from overflowing the clock.
    seconds = std::min(seconds, 86400.0);
    return std::max(std::chrono::microseconds(1), std::chrono::duration_cast<std::chrono::microseconds>(
                                                      std::chrono::duration<double>(seconds)));
}

// Stops the client once the overall time is up, whatever phase the exchange is in: the library's own
// time-outs only bound each wait for the next bytes, so a server that trickles would otherwise hold on.
class Watchdog {
public:
    Watchdog(httplib::Client& client, std::chrono::microseconds total)
        : thread_([this, &client, end = SteadyClock::now() + total] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_until(lock, end, [this] { return done_; })) return;
              // The socket may not exist yet at the first stop; keep stopping until the exchange ends.
              do {
                  client.stop();
              } while (!changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; }));
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

std::optional<ModelServerClient::Endpoint> ModelServerClient::endpoint(std::string_view base) {
    constexpr std::string_view scheme = "http://";
    if (base.substr(0, scheme.size()) != scheme) return std::nullopt;
    base.remove_prefix(scheme.size());
    const size_t slash = base.find('/');
    const std::string_view authority = base.substr(0, slash);
    Endpoint result;
    result.basePath = slash == std::string_view::npos ? "/" : std::string(base.substr(slash));
    if (result.basePath.back() != '/') result.basePath += '/';

    const size_t colon = authority.rfind(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        unsigned port = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        if (port == 0 || port > 65535) return std::nullopt;
        result.port = static_cast<int>(port);
    }
    // Only a numeric loopback address, written the one plain way (inet_pton takes no shorthand forms).
    in_addr address{};
    if (inet_pton(AF_INET, result.host.c_str(), &address) != 1) return std::nullopt;
    if ((ntohl(address.s_addr) >> 24) != 127) return std::nullopt;
    return result;
}

std::optional<std::string> ModelServerClient::exchange(const Request& request, double timeout, std::string_view base,
                                                       size_t maxReplyBytes) {
    const std::optional<Endpoint> target = endpoint(base);
    if (!target) return std::nullopt;
    try {
        httplib::Client client(target->host, target->port);
        const auto idle = toDuration(timeout);
        client.set_connection_timeout(idle);
        client.set_read_timeout(idle);
        client.set_write_timeout(idle);
        client.set_follow_location(false);
        client.set_keep_alive(false);

        httplib::Request message;
        message.method = request.method;
        message.path = target->basePath + request.path;
        message.headers = {{"Accept", "application/json"}};
        if (request.contentType) message.headers.emplace("Content-Type", *request.contentType);
        if (request.body) message.body = *request.body;

        bool refused = false;
        message.response_handler = [&](const httplib::Response& response) {
            // Any other status, a redirect included, is no answer; its body is not read.
            if (response.status != 200) return !(refused = true);
            // Two different lengths leave the body's end unknown.
            const size_t lengths = response.get_header_value_count("Content-Length");
            for (size_t i = 1; i < lengths; ++i) {
                if (response.get_header_value("Content-Length", i) != response.get_header_value("Content-Length")) {
                    return !(refused = true);
                }
            }
            if (lengths > 0) {
                const std::string text = response.get_header_value("Content-Length");
                uint64_t length = 0;
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
                if (error != std::errc{} || end != text.data() + text.size() || length > maxReplyBytes) {
                    return !(refused = true);
                }
            }
            return true;
        };
        std::string body;
        message.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
            if (length > maxReplyBytes - body.size()) return !(refused = true);
            body.append(data, length);
            return true;
        };

        httplib::Response response;
        httplib::Error error = httplib::Error::Success;
        bool sent;
        {
            const Watchdog watchdog(client, idle + std::chrono::seconds(1));
            sent = client.send(message, response, error);
        }
        if (!sent || refused || error != httplib::Error::Success || response.status != 200) return std::nullopt;
        return body;
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory while reading: no reply
    }
}

}  // namespace vornell
