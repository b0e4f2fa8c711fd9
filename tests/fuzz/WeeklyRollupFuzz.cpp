#include <cstdlib>

#include "VornellCore/MemoryRollup.hpp"
#include "VornellCore/Snapshot.hpp"
#include "StateFileFuzz.hpp"

// Day keys follow the local time zone; fixed here so that a finding replays anywhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const auto file = fuzz::stateFile(MemoryRollupStore::fileName, bytes);
    MemoryRollup rollup = MemoryRollupStore::load(file);
    fuzz::requireUnchanged(MemoryRollupStore::fileName, bytes);
    for (const MemoryRollup::App& app : rollup.apps) {
        fuzz::require(!app.days.empty(), "apps without days are left out");
        for (const MemoryRollup::Day& day : app.days) fuzz::require(day.samples >= 1, "days without samples are left out");
    }
    fuzz::require(MemoryRollup::fromJSON(toJSON(rollup)) == rollup, "what was read encodes and decodes the same");

    // What the agent does with the loaded rollup: the week's top list, the next sample an hour after the last
    // one, and the write.
    const Date now = rollup.lastSampleAt.value_or(Date(1'800'000'000.0)) + 3600;
    const auto top = rollup.top(now, MemoryRollup::weekDays, 10);
    fuzz::require(top.size() <= 10, "at most the limit");
    Report::AppEntry entry;
    entry.bundleID = rollup.apps.empty() ? "org.example.Fuzzed" : rollup.apps.front().bundleID;
    entry.name = rollup.apps.empty() ? "Fuzzed" : rollup.apps.front().name;
    entry.footprintBytes = 512ULL << 20;
    (void)rollup.record({entry}, now, 300);
    MemoryRollupStore::save(rollup, fuzz::copyOf(MemoryRollupStore::fileName), now);
    (void)MemoryRollupStore::load(fuzz::copyOf(MemoryRollupStore::fileName)).top(now, MemoryRollup::weekDays, 10);
    return 0;
}
