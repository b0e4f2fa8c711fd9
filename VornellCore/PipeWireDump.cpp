/*
 * Turns the audio server's graph dump into per-process audio activity. `audioProcesses` runs the
 * dump tool named by the platform profile with `timeout` and needs exit status 0. It then passes
 * the output to `parseNodes`, which keeps only node entries, and hands those nodes to
 * `audioClients`, which folds running capture and playback streams into one entry per process. Any
 * failure along the way yields an empty list. The helpers read members leniently: a missing or
 * wrongly typed value becomes empty text, absent or false, so one odd entry cannot spoil the rest.
 */
#include "VornellCore/PipeWireDump.hpp"

#include <charconv>
#include <limits>
#include <map>

#include "Platform/PlatformProfile.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Subprocess.hpp"

namespace vornell::PipeWireDump {
namespace {

// Returns null both for a non-object and for a missing key, so callers can chain lookups and test
// only the final pointer.
const json::Json* member(const json::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text(const json::Json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A process identifier written as a number or as decimal text (the dump writes property values either way).
std::optional<int32_t> processID(const json::Json* value) {
    if (!value) return std::nullopt;
    int64_t number = 0;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const uint64_t unsignedValue = value->get<uint64_t>();
            // An unsigned value above the 32-bit signed maximum is refused before the cast, so a
            // huge value cannot wrap into a small or negative number.
            if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
            number = static_cast<int64_t>(unsignedValue);
        } else {
            number = value->get<int64_t>();
        }
    } else if (value->is_string()) {
        const std::string& digits = value->get_ref<const std::string&>();
        // The whole text must be digits: "4021" gives 4021, "12ab" stops early and is refused, and
        // "-5" parses but is refused by the range check below.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Only 1 through the 32-bit signed maximum count; zero and negatives are not taken as
    // processes.
    if (number < 1 || number > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(number);
}

// Accepts a boolean or exactly the text "true"; "1" or "TRUE" read as false.
bool isTrue(const json::Json* value) {
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    return value->is_string() && value->get_ref<const std::string&>() == "true";
}

}  // namespace

std::optional<std::vector<PipeWireNode>> parseNodes(std::string_view bytes) {
    const std::optional<json::Json> document = json::parse(bytes);
    if (!document || !document->is_array()) return std::nullopt;

    std::vector<PipeWireNode> nodes;
    for (const json::Json& object : *document) {
        // Entries of any other type (ports, links, clients and so on) are passed over without
        // being inspected further.
        if (text(member(object, "type")) != "PipeWire:Interface:Node") continue;
        const json::Json* info = member(object, "info");
        const json::Json* props = info ? member(*info, "props") : nullptr;
        // A node without an `info.props` object is skipped; because `props` can only be found
        // through `info`, `*info` below is never null.
        if (!props || !props->is_object()) continue;

        PipeWireNode node;
        // The id stays 0 when it is missing, negative, not an integer, or wider than 32 bits.
        if (const json::Json* id = member(object, "id"); id && id->is_number_unsigned() &&
                                                         id->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
            node.id = static_cast<uint32_t>(id->get<uint64_t>());
        }
        node.mediaClass = text(member(*props, "media.class"));
        node.state = text(member(*info, "state"));
        node.pid = processID(member(*props, "application.process.id"));
        // The sandbox's process identifier is used only when the application's own one is absent
        // or invalid.
        if (!node.pid) node.pid = processID(member(*props, "pipewire.sec.pid"));
        node.monitor = isTrue(member(*props, "stream.monitor"));
        // An empty identifier is treated as none, so `appID` is either absent or non-empty.
        if (std::string appID = text(member(*props, "pipewire.access.portal.app_id")); !appID.empty()) {
            node.appID = std::move(appID);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// `index` maps a process to its position in `result`, which keeps first-appearance order while
// merging. For example, pid 900 with a capture node followed by a playback node yields one entry
// with input and output both true.
std::vector<AudioActivity> audioClients(const std::vector<PipeWireNode>& nodes) {
    std::vector<AudioActivity> result;
    std::map<int32_t, size_t> index;
    for (const PipeWireNode& node : nodes) {
        if (node.state != "running" || node.monitor || !node.pid) continue;
        const bool input = node.mediaClass == captureStream;
        const bool output = node.mediaClass == playbackStream;
        if (!input && !output) continue;
        auto [it, added] = index.try_emplace(*node.pid, result.size());
        if (added) {
            AudioActivity activity;
            activity.pid = *node.pid;
            activity.bundleID = node.appID;
            result.push_back(std::move(activity));
        }
        AudioActivity& activity = result[it->second];
        activity.input = activity.input || input;
        activity.output = activity.output || output;
        // When the first node of a process had no identifier, the first later node that has one
        // supplies it.
        if (!activity.bundleID) activity.bundleID = node.appID;
    }
    return result;
}

std::vector<AudioActivity> audioProcesses() {
    const std::optional<std::filesystem::path> tool = Platform::get<PlatformProfile>().audioGraphTool();
    if (!tool) return {};
    const std::optional<Subprocess::Result> result = Subprocess::run(tool->string(), {}, timeout, true);
    // A missing result or a nonzero exit status both count as "no audio clients", not as an error.
    if (!result || result->status != 0) return {};
    const std::optional<std::vector<PipeWireNode>> nodes = parseNodes(result->output);
    return nodes ? audioClients(*nodes) : std::vector<AudioActivity>{};
}

}  // namespace vornell::PipeWireDump
