/*
 * Finds local holders of wired memory. `sources` asks the Ollama server for its loaded models
 * (through `syncRequest`, then `parseOllama`, which decodes with `OllamaPS::fromJSON`), but only
 * when the census shows an ollama process. It then adds processes whose executable name is in the
 * `runners` table and whose `runnerBytes` size reaches 1 GiB. Finally it sorts the whole list by
 * size. The only state shared between calls is the static runner table.
 */
#include "VornellCore/WiredProbe.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/CloneDetector.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace vornell {
namespace {

// ---- Reading the server's reply --------------------------------------------------------------------------

std::string lowercased(std::string text) {
    // Each byte goes through unsigned char because `tolower` on a negative char value is
    // undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<Date> expiry(const std::optional<std::string>& text, Date now) {
    if (!text) return std::nullopt;
    // The internet date-time form, with or without fractional seconds.
    const std::optional<Date> date = Date::fromISO8601(*text);
    // A text that does not parse, or a date that is not finite, counts as no known expiry.
    if (!date || !std::isfinite(date->secondsSince1970())) return std::nullopt;
    // A date 31536000 or more seconds ahead is dropped. A past date gives a negative difference
    // and is kept.
    if (!(*date - now < WiredProbe::maxExpiryAhead)) return std::nullopt;
    return date;
}

void sortLargestFirst(std::vector<WiredSource>& sources) {
    // The sort key is GPU bytes when known, otherwise total bytes: a model with size 8 GiB and
    // size_vram 6 GiB sorts as 6 GiB. Stable sorting keeps ties in insertion order, so models stay
    // ahead of runners of equal size.
    std::stable_sort(sources.begin(), sources.end(), [](const WiredSource& a, const WiredSource& b) {
        return a.gpuBytes.value_or(a.bytes) > b.gpuBytes.value_or(b.bytes);
    });
}

}  // namespace

WiredProbe::OllamaPS WiredProbe::OllamaPS::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    OllamaPS reply;
    // A missing name or size in any entry throws, and `parseOllama` turns that into an empty list
    // for the whole reply.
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
    // A process that has ended or cannot be read yields no size, and `sources` skips it.
    if (!record) return std::nullopt;
    std::optional<uint64_t> largest;
    // Takes the largest size present: footprint 200 MB, locked 4 GB and resident 4.2 GB give 4.2
    // GB. If all three are absent, the result is nullopt.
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
    // Text that is not JSON and JSON of the wrong shape both end as an empty list, with nothing
    // telling them apart.
    if (!document) return {};
    OllamaPS reply;
    try {
        reply = OllamaPS::fromJSON(*document);
    } catch (const json::DecodeError&) {
        return {};
    }
    // One clock reading serves every model, so all expiries are judged against the same moment.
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
    return ModelServerClient::exchange(request, timeout, base, maxReplyBytes);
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
    // A keep_alive of 0 asks the server to drop the model at once.
    document["keep_alive"] = 0;
    try {
        request.body = json::write(document);
    } catch (const std::exception&) {
        request.body.reset();  // sent without a body
    }
    // Success means only that the exchange returned a reply; the body is not read.
    return syncRequest(request, unloadTimeout, base).has_value();
}

std::vector<WiredSource> WiredProbe::sources(const std::vector<CensusProcess>& processes, std::string_view base) {
    std::unordered_set<int32_t> ollama;
    for (const CensusProcess& process : processes) {
        // The last path component is lowercased, so "Ollama" and "ollama" both mark a server
        // process; the pids are kept for the parent check below.
        if (lowercased(CloneDetector::lastPathComponent(process.path)) == "ollama") ollama.insert(process.pid);
    }

    std::vector<WiredSource> result;
    // With no ollama process, the request and its one-second time-out are skipped entirely.
    if (!ollama.empty()) {
        Request request;
        request.path = "api/ps";
        // A failed exchange leaves `result` empty, but the runners are still added below.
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
        // Unlike the ollama check, this match is exact and case-sensitive: "Llama-server" finds no
        // entry.
        const auto runner = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; });
        if (runner == table.end()) continue;
        const std::optional<uint64_t> size = runnerBytes(process.pid);
        // 1073741823 bytes is skipped and 1073741824 is kept.
        if (!size || *size < runnerMinBytes) continue;
        WiredSource source;
        source.kind = WiredSource::Kind::modelRunner;
        source.name = name;
        source.runtime = runner->second;
        source.bytes = *size;
        source.pid = process.pid;
        result.push_back(std::move(source));
    }
    // Sorting after both passes interleaves runners with models by size.
    sortLargestFirst(result);
    return result;
}

}  // namespace vornell
