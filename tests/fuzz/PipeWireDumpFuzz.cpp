/*
 * Parses fuzzed node-dump text and checks each node's pid and app identifier. When the text
 * parses, it also checks that the audio client list has exactly one entry for each process with a
 * running, non-monitor capture or playback stream.
 */
#include <set>

#include "VornellCore/PipeWireDump.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const auto nodes = PipeWireDump::parseNodes(fuzz::bytes(data, size));
    if (!nodes) return 0;
    // The expected set is built from the nodes independently of audioClients; a node without a pid
    // never counts.
    std::set<int32_t> streaming;
    for (const PipeWireNode& node : *nodes) {
        fuzz::require(!node.pid || *node.pid > 0, "a node's process identifier is a valid one");
        fuzz::require(!node.appID || !node.appID->empty(), "an app identifier is never empty");
        if (node.pid && node.state == "running" && !node.monitor &&
            (node.mediaClass == PipeWireDump::captureStream || node.mediaClass == PipeWireDump::playbackStream)) {
            streaming.insert(*node.pid);
        }
    }
    const auto clients = PipeWireDump::audioClients(*nodes);
    std::set<int32_t> listed;
    for (const AudioActivity& client : clients) {
        // insert returns false in second for a pid already seen, so a duplicate client fails here.
        fuzz::require(listed.insert(client.pid).second, "one entry per process");
        fuzz::require(client.input || client.output, "every client plays or records");
    }
    fuzz::require(listed == streaming, "exactly the processes with running streams");
    return 0;
}
