/*
 * Keeps the purge log as one JSON array of purge records that is always read whole, changed in
 * memory and written back whole. Each write first calls load, which returns the current records
 * and whether the file holds something that cannot be used. It then calls store, which drops
 * records past the retention window, moves a damaged file aside and writes the rest with
 * SafeWrite. read never throws, because load turns every read or decode failure into an empty
 * list. write, upsert and updateExisting each load again right before storing, so nothing is kept
 * between calls.
 */
#include "VornellCore/PurgeLog.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/Clock.hpp"
#include "VornellCore/Logger.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Saturating.hpp"
#include "VornellCore/StoredData.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// 60 days × 86,400 seconds gives 5,184,000 seconds.
constexpr double retentionSeconds = PurgeLog::retentionDays * 86'400.0;

// What a write is about to replace.
struct Existing {
    std::vector<PurgeRecord> records;
    // The file is there and holds something, but it cannot be read or does not decode as a purge log.
    bool damaged = false;
};

// An empty string counts as blank, since all_of over no characters is true. So an empty or
// whitespace-only file that fails to decode is treated as empty, not damaged.
bool blank(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

// Missing file: no records, not damaged. Unreadable file that exists: damaged. Undecodable
// non-blank bytes: damaged.
Existing load(const fs::path& url) {
    const std::optional<std::string> bytes = Text::readFile(url);
    if (!bytes) {
        // A file that is there but cannot be read may hold history just as well as one that does not decode.
        std::error_code error;
        // symlink_status does not follow links, so a dangling link still counts as present. The
        // file is marked damaged only when the check itself reported no error.
        return {{}, fs::symlink_status(url, error).type() != fs::file_type::not_found && !error};
    }
    try {
        return {PurgeLog::decode(*bytes), false};
    } catch (const std::exception&) {
        return {{}, !blank(*bytes)};
    }
}

// keep decides which records are written. Both encode and store share this, so the file format is
// the same whether or not records are pruned.
std::string encodeWhere(const std::vector<PurgeRecord>& records, auto keep) {
    json::Json document = json::Json::array();
    for (const PurgeRecord& record : records) {
        if (keep(record)) document.push_back(toJSON(record));
    }
    return json::write(document, {.pretty = false, .escapeSlashes = true});
}

// `damaged`: the file now at `url` holds something that does not decode.
void store(const std::vector<PurgeRecord>& records, const fs::path& url, Date now, bool damaged) {
    // create_directories throws on failure before anything has been moved or written.
    if (url.has_parent_path()) fs::create_directories(url.parent_path());

    // With now = 10,000,000, the cutoff is 4,816,000. A record dated exactly 4,816,000 is dropped
    // because the test below is strictly later.
    const Date cutoff = now - retentionSeconds;
    const std::string bytes = encodeWhere(records, [cutoff](const PurgeRecord& record) { return record.at > cutoff; });

    if (damaged) {
        // Reading a damaged log gives no records, so the write below would replace weeks of history with
        // what this run knows. Keep the old bytes for whoever can mend them; rename replaces an older copy.
        fs::path aside = url;
        aside += PurgeLog::damagedSuffix;
        // Something that is not a file at either name stays as it is, and no log is written in its place.
        if (const std::optional<std::string> refused = StoredData::keepAsideRefusal(url, aside)) {
            const std::string problem = "purge log " + *refused;
            Logger::vornell("purge").error(problem);
            throw std::system_error(EINVAL, std::generic_category(), problem);
        }
        // This must come before SafeWrite::write. Otherwise the write would replace the
        // undecodable bytes at url.
        fs::rename(url, aside);
        Logger::vornell("purge").notice("purge log {} could not be read; kept it as {}", url.string(),
                                        aside.string());
    }
    SafeWrite::write(bytes, url);
}

}  // namespace

// ---- MemorySample ---------------------------------------------------------------------------------

MemorySample::MemorySample(const MemorySnapshot& snapshot, double offset)
    : offsetSeconds(offset), freeBytes(snapshot.freeBytes),
      inactiveBytes(saturatingMultiply(snapshot.pages.inactive, snapshot.pageSize)),
      compressedBytes(snapshot.compressedBytes), swapUsedBytes(snapshot.swapUsedBytes),
      pressureLevel(snapshot.pressureLevel) {}

// The arguments follow the positional constructor's field order. The six keys match those written
// by toJSON below.
MemorySample MemorySample::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    return MemorySample(json::require<double>(object, "offsetSeconds"), json::require<uint64_t>(object, "freeBytes"),
                        json::require<uint64_t>(object, "inactiveBytes"),
                        json::require<uint64_t>(object, "compressedBytes"),
                        json::require<uint64_t>(object, "swapUsedBytes"),
                        json::require<int64_t>(object, "pressureLevel"));
}

json::Json toJSON(const MemorySample& sample) {
    json::Json object = json::Json::object();
    object["compressedBytes"] = sample.compressedBytes;
    object["freeBytes"] = sample.freeBytes;
    object["inactiveBytes"] = sample.inactiveBytes;
    // offsetSeconds is the only floating-point member, and it goes through json::writeDouble.
    object["offsetSeconds"] = json::writeDouble(sample.offsetSeconds);
    object["pressureLevel"] = sample.pressureLevel;
    object["swapUsedBytes"] = sample.swapUsedBytes;
    return object;
}

// ---- PurgeRecord ----------------------------------------------------------------------------------

std::optional<int64_t> PurgeRecord::freedBytes() const {
    // Uses the first sample in after whose offset is under 5 seconds, which need not be the first
    // element. Without before or such a sample, it returns nothing.
    if (!before) return std::nullopt;
    const auto immediate =
        std::find_if(after.begin(), after.end(), [](const MemorySample& sample) { return sample.offsetSeconds < 5.0; });
    if (immediate == after.end()) return std::nullopt;
    // Two's-complement subtraction of the values taken as signed, without signed overflow.
    return static_cast<int64_t>(immediate->freeBytes - before->freeBytes);
}

PurgeRecord PurgeRecord::fromJSON(const json::Json& value, json::DateEncoding dates) {
    const json::Json& object = json::object(value);
    const std::string idText = json::require<std::string>(object, "id");
    const std::optional<UUID> id = UUID::fromString(idText);
    // The id must parse as a UUID. Otherwise the error quotes the stored text.
    if (!id) throw json::DecodeError("\"" + idText + "\" is no UUID");
    std::optional<MemorySample> before;
    // before is optional here, matching toJSON, which omits the key when the record has none.
    if (const json::Json* sample = json::optionalMember(object, "before")) before = MemorySample::fromJSON(*sample);
    return PurgeRecord(*id, json::requireDate(object, "at", dates),
                       json::readEnum<SmartPurgeDecision::Trigger>(json::member(object, "trigger"),
                                                                   fromRawValue<SmartPurgeDecision::Trigger>),
                       json::require<int32_t>(object, "status"), json::require<std::string>(object, "output"),
                       std::move(before), json::readArray<MemorySample>(json::member(object, "after"),
                                                                         MemorySample::fromJSON));
}

json::Json toJSON(const PurgeRecord& record, json::DateEncoding dates) {
    json::Json object = json::Json::object();
    json::Json after = json::Json::array();
    for (const MemorySample& sample : record.after) after.push_back(toJSON(sample));
    object["after"] = std::move(after);
    object["at"] = json::writeDate(record.at, dates);
    // Leaving out "before" rather than writing null is what lets fromJSON's optionalMember read it
    // back as absent.
    if (record.before) object["before"] = toJSON(*record.before);
    object["id"] = record.id.uuidString();
    object["output"] = record.output;
    object["status"] = record.status;
    // The trigger is stored as its raw string value, and fromJSON maps it back with fromRawValue.
    object["trigger"] = std::string(rawValue(record.trigger));
    return object;
}

// ---- PurgeLog -------------------------------------------------------------------------------------

fs::path PurgeLog::url(const fs::path& forStore) { return forStore.parent_path() / "purge-log.json"; }

// Any item that fails to decode fails the whole array, so a partly valid file decodes as nothing
// and load marks it damaged.
std::vector<PurgeRecord> PurgeLog::decode(std::string_view bytes) {
    const std::optional<json::Json> document = json::parse(bytes);
    if (!document) throw json::DecodeError("not JSON");
    // Items are read with the default date encoding, seconds since 1970.
    return json::readArray<PurgeRecord>(*document, [](const json::Json& item) { return PurgeRecord::fromJSON(item); });
}

std::string PurgeLog::encode(const std::vector<PurgeRecord>& records) {
    // Unlike store, encode keeps every record and applies no retention cutoff.
    return encodeWhere(records, [](const PurgeRecord&) { return true; });
}

std::vector<PurgeRecord> PurgeLog::read(const fs::path& from) { return load(from).records; }

void PurgeLog::write(const std::vector<PurgeRecord>& records, const fs::path& to, Date now) {
    // The file is loaded only to learn whether it is damaged. Its records are replaced by records.
    store(records, to, now, load(to).damaged);
}

// When several stored records share the id, only the first is replaced. Every upsert also prunes
// old records, since store cuts at the current time.
void PurgeLog::upsert(const PurgeRecord& record, const fs::path& at) {
    Existing existing = load(at);
    std::vector<PurgeRecord>& records = existing.records;
    const auto same = std::find_if(records.begin(), records.end(),
                                   [&record](const PurgeRecord& other) { return other.id == record.id; });
    if (same != records.end()) *same = record;
    else records.push_back(record);
    store(records, at, Clock::now(), existing.damaged);
}

bool PurgeLog::updateExisting(const PurgeRecord& record, const fs::path& at) {
    Existing existing = load(at);
    std::vector<PurgeRecord>& records = existing.records;
    const auto same = std::find_if(records.begin(), records.end(),
                                   [&record](const PurgeRecord& other) { return other.id == record.id; });
    // Returning here skips store entirely. A damaged file is then neither moved aside nor pruned.
    if (same == records.end()) return false;
    *same = record;
    store(records, at, Clock::now(), existing.damaged);
    return true;
}

}  // namespace vornell
