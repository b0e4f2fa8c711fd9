#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/SafetyProbe.hpp"

namespace vornell {

// One node of the audio server's object graph, as `pw-dump` lists it.
struct PipeWireNode {
    uint32_t id = 0;
    std::string mediaClass{};  // "media.class", e.g. "Stream/Input/Audio"; empty when none
    std::string state{};       // "running", "idle", "suspended", ...; empty when none
    // "application.process.id", else "pipewire.sec.pid"; absent when neither is a valid process identifier.
    std::optional<int32_t> pid{};
    bool monitor = false;  // "stream.monitor": a peak meter or monitor that listens to another stream
    // The sandbox portal's application identifier, which is the app's desktop identifier; absent when none.
    std::optional<std::string> appID{};

    bool operator==(const PipeWireNode&) const = default;
};

// Reading the audio server's graph through PipeWire's dump tool.
namespace PipeWireDump {

// How long the dump tool may take before it is given up on.
inline constexpr double timeout = 2;

inline constexpr std::string_view captureStream = "Stream/Input/Audio";
inline constexpr std::string_view playbackStream = "Stream/Output/Audio";

// The nodes of a dump, in its order. The dump is outside input: entries of any other shape are passed over,
// and absent is returned only when the bytes are no JSON array at all.
std::optional<std::vector<PipeWireNode>> parseNodes(std::string_view bytes);

// The processes with running playback or capture streams, one entry per process in order of first
// appearance; monitor streams and streams without a process are left out.
std::vector<AudioActivity> audioClients(const std::vector<PipeWireNode>& nodes);

// Runs the dump tool of the platform profile and returns its audio clients; empty when the tool is missing,
// fails, takes too long or prints something unreadable (no audio server, no session).
std::vector<AudioActivity> audioProcesses();

}  // namespace PipeWireDump

}  // namespace vornell
