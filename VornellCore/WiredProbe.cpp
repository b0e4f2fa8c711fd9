#include "VornellCore/WiredProbe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/CloneDetector.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace vornell {
namespace {

// ---- A minimal HTTP/1.1 exchange with a loopback server ------------------------------------------------
//
// The probe talks to one local server with two fixed requests, so it needs no general client: it sends
// one request with "Connection: close", reads one reply (length-delimited, chunked or up to the end of the
// stream), follows nothing and goes through no proxy.

struct Endpoint {
    sockaddr_in address{};
    std::string hostHeader;  // "127.0.0.1:11434"
    std::string basePath;    // "/" or "/prefix/"
};

std::optional<Endpoint> parseBase(std::string_view base) {
    constexpr std::string_view scheme = "http://";
    if (base.substr(0, scheme.size()) != scheme) return std::nullopt;
    base.remove_prefix(scheme.size());
    const size_t slash = base.find('/');
    const std::string_view authority = base.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(base.substr(slash));
    if (path.back() != '/') path += '/';

    const size_t colon = authority.rfind(':');
    const std::string host(authority.substr(0, colon));
    unsigned long port = 80;
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
    }

    Endpoint endpoint;
    endpoint.address.sin_family = AF_INET;
    endpoint.address.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric loopback address: no name lookup, nothing off this machine.
    if (inet_pton(AF_INET, host.c_str(), &endpoint.address.sin_addr) != 1) return std::nullopt;
    if ((ntohl(endpoint.address.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    endpoint.hostHeader = std::string(authority);
    endpoint.basePath = std::move(path);
    return endpoint;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

using SteadyClock = std::chrono::steady_clock;

// Network waits run in real time whatever clock the rest of the program reads: they wait on the kernel.
class Deadlines {
public:
    Deadlines(double idleSeconds, double totalSeconds)
        : idle_(toDuration(idleSeconds)), end_(SteadyClock::now() + toDuration(totalSeconds)) {}

    // Milliseconds to wait for the next event: the idle time, cut at the overall deadline; 0 once it passed.
    int nextWaitMilliseconds() const {
        const auto left = end_ - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return 0;
        const auto wait = std::min<SteadyClock::duration>(left, idle_);
        return static_cast<int>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    }

private:
    static SteadyClock::duration toDuration(double seconds) {
        if (!(seconds > 0)) return SteadyClock::duration::zero();
        // A day is plenty; it keeps an absurd time-out from overflowing the clock.
        seconds = std::min(seconds, 86400.0);
        return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    }
    SteadyClock::duration idle_;
    SteadyClock::time_point end_;
};

bool waitFor(int fd, short events, const Deadlines& deadlines) {
    const int wait = deadlines.nextWaitMilliseconds();
    if (wait <= 0) return false;
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, wait);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// What the head of a reply says about its body.
struct ReplyHead {
    int status = 0;
    size_t headLength = 0;  // bytes up to and including the blank line
    bool chunked = false;
    std::optional<uint64_t> contentLength;
};

enum class Parse { incomplete, complete, invalid };

constexpr size_t maxHeadBytes = 64 * 1024;

Parse parseHead(std::string_view data, ReplyHead& head) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return data.size() > maxHeadBytes ? Parse::invalid : Parse::incomplete;
    head.headLength = end + 4;
    std::string_view lines = data.substr(0, end);

    const size_t firstEnd = lines.find("\r\n");
    const std::string_view statusLine = lines.substr(0, firstEnd);
    if (statusLine.substr(0, 5) != "HTTP/") return Parse::invalid;
    const size_t space = statusLine.find(' ');
    if (space == std::string_view::npos || statusLine.size() < space + 4) return Parse::invalid;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        const char c = statusLine[i];
        if (c < '0' || c > '9') return Parse::invalid;
        status = status * 10 + (c - '0');
    }
    head.status = status;

    lines = firstEnd == std::string_view::npos ? std::string_view{} : lines.substr(firstEnd + 2);
    while (!lines.empty()) {
        const size_t lineEnd = lines.find("\r\n");
        const std::string_view line = lines.substr(0, lineEnd);
        lines = lineEnd == std::string_view::npos ? std::string_view{} : lines.substr(lineEnd + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Parse::invalid;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Only "chunked" as the last coding frames the body; any other coding this reader cannot undo.
            const size_t comma = value.rfind(',');
            const std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
            if (!equalsIgnoringCase(last, "chunked")) return Parse::invalid;
            head.chunked = true;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            if (value.empty() || value.size() > 19) return Parse::invalid;
            uint64_t length = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return Parse::invalid;
                length = length * 10 + static_cast<uint64_t>(c - '0');
            }
            if (head.contentLength && *head.contentLength != length) return Parse::invalid;
            head.contentLength = length;
        }
    }
    return Parse::complete;
}

// Decodes a chunked body that starts at `data`; complete only once the last chunk and the trailers are in.
Parse decodeChunked(std::string_view data, std::string& body) {
    body.clear();
    size_t at = 0;
    for (;;) {
        const size_t lineEnd = data.find("\r\n", at);
        if (lineEnd == std::string_view::npos) return data.size() - at > 1024 ? Parse::invalid : Parse::incomplete;
        std::string_view sizeText = data.substr(at, lineEnd - at);
        if (const size_t semicolon = sizeText.find(';'); semicolon != std::string_view::npos) {
            sizeText = sizeText.substr(0, semicolon);
        }
        sizeText = trim(sizeText);
        if (sizeText.empty() || sizeText.size() > 8) return Parse::invalid;
        uint64_t size = 0;
        for (char c : sizeText) {
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return Parse::invalid;
            size = size * 16 + static_cast<uint64_t>(digit);
        }
        at = lineEnd + 2;
        if (size == 0) {
            // Trailers, then the blank line that ends the message.
            for (;;) {
                const size_t trailerEnd = data.find("\r\n", at);
                if (trailerEnd == std::string_view::npos) return Parse::incomplete;
                if (trailerEnd == at) return Parse::complete;
                at = trailerEnd + 2;
            }
        }
        if (body.size() + size > WiredProbe::maxReplyBytes) return Parse::invalid;
        if (data.size() - at < size + 2) return Parse::incomplete;
        if (data.substr(at + size, 2) != "\r\n") return Parse::invalid;
        body.append(data.substr(at, size));
        at += size + 2;
    }
}

std::optional<std::string> exchange(const Endpoint& endpoint, const WiredProbe::Request& request, double timeout) {
    const Deadlines deadlines(timeout, timeout + 1.0);

    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::nullopt;
    const int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&endpoint.address), sizeof endpoint.address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
        if (!waitFor(socket.fd(), POLLOUT, deadlines)) return std::nullopt;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
    }

    std::string message = request.method + " " + endpoint.basePath + request.path + " HTTP/1.1\r\n";
    message += "Host: " + endpoint.hostHeader + "\r\n";
    message += "Accept: application/json\r\n";
    message += "Connection: close\r\n";
    if (request.contentType) message += "Content-Type: " + *request.contentType + "\r\n";
    if (request.body || request.method == "POST") {
        message += "Content-Length: " + std::to_string(request.body ? request.body->size() : 0) + "\r\n";
    }
    message += "\r\n";
    if (request.body) message += *request.body;

    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t written = ::send(socket.fd(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socket.fd(), POLLOUT, deadlines)) {
            continue;
        }
        return std::nullopt;
    }

    std::string data;
    ReplyHead head;
    bool haveHead = false;
    std::string body;
    char buffer[16384];
    for (;;) {
        const ssize_t received = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socket.fd(), POLLIN, deadlines)) continue;
            return std::nullopt;
        }
        const bool ended = received == 0;
        data.append(buffer, static_cast<size_t>(received));
        if (data.size() > maxHeadBytes + WiredProbe::maxReplyBytes + 1024) return std::nullopt;

        if (!haveHead) {
            const Parse parsed = parseHead(data, head);
            if (parsed == Parse::invalid) return std::nullopt;
            if (parsed == Parse::incomplete) {
                if (ended) return std::nullopt;
                continue;
            }
            haveHead = true;
            // Any other status, a redirect included, is no answer; its body does not matter.
            if (head.status != 200) return std::nullopt;
            if (head.contentLength && *head.contentLength > WiredProbe::maxReplyBytes) return std::nullopt;
        }
        const std::string_view rest = std::string_view(data).substr(head.headLength);
        if (head.chunked) {
            const Parse parsed = decodeChunked(rest, body);
            if (parsed == Parse::complete) return body;
            if (parsed == Parse::invalid || ended) return std::nullopt;
        } else if (head.contentLength) {
            if (rest.size() >= *head.contentLength) return std::string(rest.substr(0, *head.contentLength));
            if (ended) return std::nullopt;
        } else {
            if (rest.size() > WiredProbe::maxReplyBytes) return std::nullopt;
            if (ended) return std::string(rest);
        }
    }
}

// ---- Reading the server's reply --------------------------------------------------------------------------

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<Date> expiry(const std::optional<std::string>& text, Date now) {
    if (!text) return std::nullopt;
    // The internet date-time form, with or without fractional seconds.
    const std::optional<Date> date = Date::fromISO8601(*text);
    if (!date || !std::isfinite(date->secondsSince1970())) return std::nullopt;
    if (!(*date - now < WiredProbe::maxExpiryAhead)) return std::nullopt;
    return date;
}

void sortLargestFirst(std::vector<WiredSource>& sources) {
    std::stable_sort(sources.begin(), sources.end(), [](const WiredSource& a, const WiredSource& b) {
        return a.gpuBytes.value_or(a.bytes) > b.gpuBytes.value_or(b.bytes);
    });
}

}  // namespace

WiredProbe::OllamaPS WiredProbe::OllamaPS::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    OllamaPS reply;
    reply.models = json::readArray<Model>(json::member(object, "models"), [](const json::Json& item) {
        const json::Json& entry = json::object(item);
        Model model;
        model.name = json::require<std::string>(entry, "name");
        model.size = json::require<uint64_t>(entry, "size");
        model.size_vram = json::optional<uint64_t>(entry, "size_vram");
        model.expires_at = json::optional<std::string>(entry, "expires_at");
        return model;
    });
    return reply;
}

std::optional<uint64_t> WiredProbe::runnerBytes(int32_t pid) {
    // A runner's weights are usually a file mapping it locks in memory, which its anonymous footprint never
    // counts: the locked and resident sizes show them.
    const std::optional<ProcessRecord> record =
        Platform::get<ProcessSource>().record(pid, {.footprint = true, .memory = true});
    if (!record) return std::nullopt;
    std::optional<uint64_t> largest;
    for (const auto& size : {record->footprintBytes, record->lockedBytes, record->residentBytes}) {
        if (size && (!largest || *size > *largest)) largest = size;
    }
    return largest;
}

const std::vector<std::pair<std::string, std::string>>& WiredProbe::runners() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"llama-server", "llama.cpp"}, {"llama-cli", "llama.cpp"}, {"lms", "LM Studio"},
        {"LM Studio", "LM Studio"},    {"mlx_lm.server", "MLX"},   {"koboldcpp", "KoboldCpp"},
        {"jan", "Jan"},
    };
    return table;
}

std::vector<WiredSource> WiredProbe::parseOllama(std::string_view data) {
    const std::optional<json::Json> document = json::parse(data);
    if (!document) return {};
    OllamaPS reply;
    try {
        reply = OllamaPS::fromJSON(*document);
    } catch (const json::DecodeError&) {
        return {};
    }
    const Date now = Clock::now();
    std::vector<WiredSource> sources;
    sources.reserve(reply.models.size());
    for (OllamaPS::Model& model : reply.models) {
        WiredSource source;
        source.kind = WiredSource::Kind::ollamaModel;
        source.name = std::move(model.name);
        source.runtime = "Ollama";
        source.bytes = model.size;
        source.gpuBytes = model.size_vram;
        source.expiresAt = expiry(model.expires_at, now);
        sources.push_back(std::move(source));
    }
    return sources;
}

std::optional<std::string> WiredProbe::syncRequest(const Request& request, double timeout, std::string_view base) {
    const std::optional<Endpoint> endpoint = parseBase(base);
    if (!endpoint) return std::nullopt;
    try {
        return exchange(*endpoint, request, timeout);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory while reading: no reply
    }
}

std::vector<WiredSource> WiredProbe::ollamaModels(double timeout, std::string_view base) {
    Request request;
    request.path = "api/ps";
    const std::optional<std::string> body = syncRequest(request, timeout, base);
    return body ? parseOllama(*body) : std::vector<WiredSource>{};
}

bool WiredProbe::unloadOllamaModel(const std::string& name, std::string_view base) {
    Request request;
    request.method = "POST";
    request.path = "api/generate";
    request.contentType = "application/json";
    json::OrderedJson document = json::OrderedJson::object();
    document["model"] = name;
    document["keep_alive"] = 0;
    try {
        request.body = json::write(document);
    } catch (const std::exception&) {
        request.body.reset();  // sent without a body
    }
    return syncRequest(request, unloadTimeout, base).has_value();
}

std::vector<WiredSource> WiredProbe::sources(const std::vector<CensusProcess>& processes, std::string_view base) {
    std::unordered_set<int32_t> ollama;
    for (const CensusProcess& process : processes) {
        if (lowercased(CloneDetector::lastPathComponent(process.path)) == "ollama") ollama.insert(process.pid);
    }

    std::vector<WiredSource> result;
    if (!ollama.empty()) {
        Request request;
        request.path = "api/ps";
        if (const std::optional<std::string> body = syncRequest(request, sourcesTimeout, base)) {
            result = parseOllama(*body);
        }
    }

    for (const CensusProcess& process : processes) {
        const std::string name = CloneDetector::lastPathComponent(process.path);
        if (!ollama.empty()) {
            // The server's own runner children are already accounted for by its model list.
            if (process.path.find("/Ollama.app/") != std::string::npos || ollama.count(process.ppid) != 0) continue;
        }
        const auto& table = runners();
        const auto runner = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; });
        if (runner == table.end()) continue;
        const std::optional<uint64_t> size = runnerBytes(process.pid);
        if (!size || *size < runnerMinBytes) continue;
        WiredSource source;
        source.kind = WiredSource::Kind::modelRunner;
        source.name = name;
        source.runtime = runner->second;
        source.bytes = *size;
        source.pid = process.pid;
        result.push_back(std::move(source));
    }
    sortLargestFirst(result);
    return result;
}

}  // namespace vornell
