#include <algorithm>

#include "Shared/Purge/PurgeShared.hpp"
#include "FuzzSupport.hpp"

// The root helper's reading of a request, as its listener does it: the bytes arrive in pieces of any size and
// are judged after each one; the connection is dropped at the first `invalid` and served at `complete`. The
// first byte of the input picks the piece size, the rest is what the peer sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    using PurgeWire::RequestState;
    if (size == 0) return 0;
    const size_t piece = data[0] % 13 + 1;
    const std::string_view sent = fuzz::bytes(data + 1, size - 1);

    // As the listener does: never more than the rest of one request per read.
    std::string request;
    RequestState state = RequestState::incomplete;
    size_t at = 0;
    while (at < sent.size() && state == RequestState::incomplete) {
        const size_t got = std::min({piece, PurgeWire::requestSize - request.size(), sent.size() - at});
        request.append(sent.substr(at, got));
        at += got;
        state = PurgeWire::examineRequest(request);
    }

    const auto opcode = PurgeWire::decodeRequest(request);
    fuzz::require((state == RequestState::complete) == opcode.has_value(), "a complete request decodes");
    if (opcode) {
        fuzz::require(request.size() == PurgeWire::requestSize, "a served request is exactly one request long");
        fuzz::require(request == PurgeWire::encodeRequest(*opcode), "only the exact encoding of an opcode is served");
    }
    if (state == RequestState::incomplete) {
        fuzz::require(request.size() < PurgeWire::requestSize, "a request of full length is judged");
    }
    // Whatever the whole input is, judging it at once agrees with the piecewise judgement on the same prefix.
    fuzz::require(PurgeWire::examineRequest(request) == state, "the judgement depends only on the bytes");
    (void)PurgeWire::examineRequest(sent);

    // The environment the helper reads at start, from the same bytes: two texts split at the first NUL.
    const std::string text(sent);
    const size_t split = text.find('\0');
    const std::string listenPid = text.substr(0, split);
    const std::string listenFds = split == std::string::npos ? std::string() : text.substr(split + 1);
    const auto sockets = activationSockets(listenPid.c_str(), listenFds.c_str(), 4242);
    fuzz::require(sockets.size() <= 64, "at most 64 activation sockets");
    for (size_t i = 0; i < sockets.size(); ++i) fuzz::require(sockets[i] == 3 + static_cast<int>(i), "sockets from 3 on");
    if (!sockets.empty()) {
        fuzz::require(listenPid.find_first_not_of("0123456789") == std::string::npos && std::stol(listenPid) == 4242,
                      "sockets only for this process");
    }
    return 0;
}
