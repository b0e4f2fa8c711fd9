#include <algorithm>

#include "VornellCore/Logger.hpp"
#include "VornellCore/PurgeLog.hpp"
#include "StateFileFuzz.hpp"

// A damaged log is reported through the logger, whose ring of recent lines keeps growing up to its capacity;
// filled once here, so that its growth does not read as a leak and cost a leak check on every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const vornell::Logger logger = vornell::Logger::vornell("fuzz");
    for (size_t i = 0; i < vornell::Logger::ringCapacity; ++i) logger.debug("fuzzing the purge log");
    return 0;
}

// Besides the common promises: a write over a log that holds something undecodable first keeps its bytes as
// "purge-log.json.damaged", and a write over a readable log moves nothing aside.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const fuzz::FixtureFolder& folder = fuzz::FixtureFolder::shared();
    folder.remove("store/purge-log.json.damaged");
    const auto file = fuzz::stateFile("purge-log.json", bytes);
    const std::vector<PurgeRecord> records = PurgeLog::read(file);
    fuzz::requireUnchanged("purge-log.json", bytes);

    bool decodes = true;
    try {
        fuzz::require(PurgeLog::decode(bytes) == records, "the file reads as its bytes decode");
    } catch (const json::DecodeError&) {
        decodes = false;
        fuzz::require(records.empty(), "a damaged log reads as empty");
    }
    fuzz::require(PurgeLog::decode(PurgeLog::encode(records)) == records, "what was read encodes and decodes the same");

    // The write keeps the records of the last 60 days before the newest one.
    Date now(1'800'000'000.0);
    for (const PurgeRecord& record : records) now = std::max(now, record.at);
    PurgeLog::write(records, file, now);
    const bool blank = bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!decodes && !blank) {
        fuzz::require(folder.read("store/purge-log.json.damaged") == std::string(bytes), "a damaged log is kept aside");
    } else {
        fuzz::require(!folder.read("store/purge-log.json.damaged"), "a readable log is not moved aside");
    }
    for (const PurgeRecord& record : PurgeLog::read(file)) {
        fuzz::require(record.at > now - PurgeLog::retentionDays * 86'400.0, "only the last 60 days are kept");
    }
    return 0;
}
