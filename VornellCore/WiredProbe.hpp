#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VornellCore/JSON.hpp"
#include "VornellCore/ModelServerClient.hpp"
#include "VornellCore/ProcessCensus.hpp"

namespace vornell {

// Explains large wired memory by naming holders among local model servers: the models a running Ollama
// server reports as loaded, and known model-runner programs that hold at least 1 GiB. Every operation blocks
// the calling thread (`sources` for about 2 seconds at most), so callers keep them off the main thread.
//
// The server is reached only on the loopback interface, over plain HTTP, without a proxy and without
// following redirects; its replies are untrusted input, read with a size cap. The `base` parameters exist
// for tests, which run a substitute server on an ephemeral loopback port; everything else uses `ollamaURL`.
struct WiredProbe {
    static constexpr std::string_view ollamaURL = "http://127.0.0.1:11434/";

    // A runner program counts from this size on (1 GiB).
    static constexpr uint64_t runnerMinBytes = 1073741824ULL;
    // Time-outs: the model list inside `sources`, and an unload request.
    static constexpr double sourcesTimeout = 1.0;
    static constexpr double unloadTimeout = 10.0;
    // A reply body larger than this is not read and counts as no reply.
    static constexpr size_t maxReplyBytes = 1024 * 1024;
    // An expiry this many seconds or more ahead counts as unknown.
    static constexpr double maxExpiryAhead = 31536000.0;

    // The server's reply to "api/ps", with the keys the server writes.
    struct OllamaPS {
        struct Model {
            std::string name;
            uint64_t size = 0;
            std::optional<uint64_t> size_vram;
            std::optional<std::string> expires_at;
            bool operator==(const Model&) const = default;
        };
        std::vector<Model> models;
        bool operator==(const OllamaPS&) const = default;

        // Strict: a missing required key or a number that does not fit throws json::DecodeError.
        static OllamaPS fromJSON(const json::Json& value);
    };

    // The size a runner holds: the largest of its footprint, its locked memory and its resident size.
    static std::optional<uint64_t> runnerBytes(int32_t pid);

    // The executable names that mark a model runner, each with the runtime shown for it; exact match.
    static const std::vector<std::pair<std::string, std::string>>& runners();

    // The wired-memory holders among `processes` (normally the census's full list): the server's models
    // when an Ollama process runs, then the runners, largest first (by GPU bytes when known).
    static std::vector<WiredSource> sources(const std::vector<CensusProcess>& processes,
                                            std::string_view base = ollamaURL);

    // The models the server reports as loaded, asked with `timeout` seconds; no check for a running server.
    static std::vector<WiredSource> ollamaModels(double timeout, std::string_view base = ollamaURL);

    // Asks the server to unload `name` at once; true when it answered with status 200.
    static bool unloadOllamaModel(const std::string& name, std::string_view base = ollamaURL);

    // The sources one "api/ps" reply describes; empty when it does not decode.
    static std::vector<WiredSource> parseOllama(std::string_view data);

    // ---- Internal to the probe (public for its tests) ----

    using Request = ModelServerClient::Request;

    // One blocking exchange with the server at `base` (see `ModelServerClient::exchange`), with the reply
    // capped at `maxReplyBytes`.
    static std::optional<std::string> syncRequest(const Request& request, double timeout,
                                                  std::string_view base = ollamaURL);
};

}  // namespace vornell
