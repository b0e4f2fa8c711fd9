#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include "Shared/Purge/PurgeShared.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "VornellCore/Text.hpp"
#include "FuzzSupport.hpp"

// The client's reading of the helper's reply, through the real connection: a private socket stands in for the
// helper, takes the request and answers with the fuzzed bytes, then closes. The client must end in exactly one
// outcome, a reply only when the bytes hold a whole, valid one.
namespace {

using Outcome = std::variant<vornell::PurgeReply, std::string>;

int helperSocket() {
    static const int listening = [] {
        const int fd = vornell::PurgeListenerDelegate::listenAt(vornell::fuzz::FixtureFolder::shared().path() / "helper.sock");
        if (fd < 0) std::abort();
        return fd;
    }();
    return listening;
}

uint32_t bigEndian(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view reply = fuzz::bytes(data, size);
    const int listening = helperSocket();

    auto promise = std::make_shared<std::promise<Outcome>>();
    auto outcomes = std::make_shared<std::atomic<int>>(0);
    auto connection = std::make_shared<UnixPurgeConnection>(fuzz::FixtureFolder::shared().path() / "helper.sock",
                                                            ::getuid(), 5.0);
    connection->resume();
    PurgeHelperProxy* proxy = connection->remoteObjectProxy([promise, outcomes](std::string description) {
        if (outcomes->fetch_add(1) == 0) promise->set_value(Outcome(std::move(description)));
    });
    fuzz::require(proxy != nullptr, "the socket speaks the helper's protocol");
    // Held only by the exchange's own thread, which the connection detaches: once this is the last
    // holder, that thread has left the exchange, and nothing of this input is still in flight when the next
    // one starts or the leak check looks.
    auto inFlight = std::make_shared<char>(0);
    proxy->purge([promise, outcomes, inFlight](int32_t status, std::string output) {
        if (outcomes->fetch_add(1) == 0) promise->set_value(Outcome(PurgeReply{status, std::move(output)}));
    });

    // libFuzzer's timer interrupts system calls now and then.
    auto future = promise->get_future();
    int peer = -1;
    for (int waited = 0; peer < 0; ++waited) {
        fuzz::require(waited < 1000, "the client connects");
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            const Outcome early = future.get();
            std::fprintf(stderr, "failed before connecting: %s\n", std::get<std::string>(early).c_str());
            fuzz::require(false, "the client connects");
        }
        pollfd ready{listening, POLLIN, 0};
        if (::poll(&ready, 1, 10) == 1) peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    }
    std::string request(PurgeWire::requestSize, '\0');
    size_t got = 0;
    while (got < request.size()) {
        const ssize_t n = ::recv(peer, request.data() + got, request.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        fuzz::require(n > 0, "the client sends its whole request");
        got += static_cast<size_t>(n);
    }
    fuzz::require(request == PurgeWire::encodeRequest(PurgeWire::Opcode::purge), "the client asks for a purge");
    // The reply fits the socket's buffer (inputs are bounded), so this never waits on a client that stopped.
    size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::send(peer, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);

    fuzz::require(future.wait_for(std::chrono::seconds(10)) == std::future_status::ready, "the client ends");
    const Outcome outcome = future.get();
    ::close(peer);
    connection->invalidate();
    for (int waited = 0; inFlight.use_count() > 1; ++waited) {
        fuzz::require(waited < 100'000, "the exchange ends");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    const std::string_view delivered = reply.substr(0, sent);
    const bool whole = delivered.size() >= PurgeWire::replyHeaderSize &&
                       bigEndian(delivered, 4) <= PurgeWire::maxOutputLength &&
                       delivered.size() - PurgeWire::replyHeaderSize >= bigEndian(delivered, 4);
    if (const auto* answer = std::get_if<PurgeReply>(&outcome)) {
        fuzz::require(whole, "a reply only from a whole, valid one");
        fuzz::require(answer->status == static_cast<int32_t>(bigEndian(reply, 0)), "the status as sent");
        fuzz::require(answer->output == Text::decodeUTF8Lossy(reply.substr(PurgeWire::replyHeaderSize, bigEndian(reply, 4))),
                      "the output as sent, decoded");
        fuzz::require(answer->output.size() <= 3 * static_cast<size_t>(PurgeWire::maxOutputLength), "bounded output");
    } else {
        fuzz::require(!whole, "a whole, valid reply is taken");
        fuzz::require(!std::get<std::string>(outcome).empty(), "a failure says what went wrong");
    }
    return 0;
}
