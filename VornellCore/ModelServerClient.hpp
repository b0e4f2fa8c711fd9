#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornell {

// One blocking HTTP exchange with a model server on this machine. Only a numeric loopback address is
// reached (no name lookup, nothing off the machine), over plain HTTP, through no proxy, following no
// redirect; the reply is untrusted input, read with a size cap.
struct ModelServerClient {
    struct Request {
        std::string method = "GET";
        std::string path;  // appended to the base address, e.g. "api/ps"
        std::optional<std::string> contentType;
        std::optional<std::string> body;
    };

    // Where a base address such as "http://127.0.0.1:11434/" leads; nothing for anything but plain HTTP to
    // a numeric IPv4 loopback address with a valid port.
    struct Endpoint {
        std::string host;      // "127.0.0.1"
        int port = 80;
        std::string basePath;  // "/" or "/prefix/"
    };
    static std::optional<Endpoint> endpoint(std::string_view base);

    // The reply body when the server answered 200 within `timeout` seconds of silence and `timeout` + 1
    // seconds in all; nothing otherwise (no server, another status, a redirect, a body over `maxReplyBytes`,
    // a malformed reply, a base address `endpoint` refuses).
    static std::optional<std::string> exchange(const Request& request, double timeout, std::string_view base,
                                               size_t maxReplyBytes);
};

}  // namespace vornell
