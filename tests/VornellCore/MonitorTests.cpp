/*
 * Checks how Monitor builds a MemorySnapshot from kernel values, and the lower-level pieces it
 * uses: Sysctl's integer and string reads, PressureLevel, and MemorySnapshot's derived byte values
 * and JSON form. Each test puts a FakeKernel behind Platform::Override<Kernel> and then calls
 * Monitor or Sysctl. The fake records each call and whether it was batched, and can remove,
 * corrupt or fail individual values. A snapshot is taken in one batch in a fixed order, with the
 * VM statistics first. If those statistics fail there is no snapshot at all; every other source
 * falls back on its own. The derived values are page counts times page size, clamped at zero and
 * at the uint64 maximum. JSON keeps field order, stores the derived values as they are, and
 * requires every key except memoryFreePercent.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Platform/Kernel.hpp"
#include "support/FakeKernel.hpp"
#include "VornellCore/Monitor.hpp"

namespace vornell {
namespace {

using test::FakeKernel;
using namespace std::string_literals;

// Value names that the tests remove or overwrite to change the pressure and free-percent readings.
constexpr const char* pressureName_ = "kern.memorystatus_vm_pressure_level";
constexpr const char* freePercentName = "kern.memorystatus_level";

// ---- Sampling through the kernel --------------------------------------------------------------------------

TEST(MonitorSnapshotTest, MapsTheKernelRecordAndDerivesTheByteValues) {
    FakeKernel kernel = FakeKernel::typicalMachine();
    // Kernel calls go to this fake while the guard is in scope.
    Platform::Override<Kernel> guard(kernel);

    const auto snapshot = Monitor::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->pageSize, 4096u);
    EXPECT_EQ(snapshot->physicalBytes, uint64_t{16} << 30);
    const VMPageCounts expectedPages{.free = 180'000, .active = 1'500'000, .inactive = 1'400'000,
                                     .speculative = 20'000, .throttled = 0, .wired = 300'000, .purgeable = 10'000,
                                     .fileBacked = 900'000, .anonymous = 1'800'000, .compressorOccupied = 50'000,
                                     .compressorStored = 150'000};
    // Page counts come from the kernel record under their own field names, e.g. anonymous from the
    // internal page count.
    EXPECT_EQ(snapshot->pages, expectedPages);
    const VMCounters expectedCounters{.pageins = 5'000'000, .pageouts = 40'000, .swapins = 1'000,
                                      .swapouts = 2'000, .compressions = 300'000, .decompressions = 250'000};
    EXPECT_EQ(snapshot->counters, expectedCounters);
    EXPECT_EQ(snapshot->swapTotalBytes, uint64_t{2} << 30);
    EXPECT_EQ(snapshot->swapUsedBytes, uint64_t{1} << 30);
    // Swap free is copied from the record, not derived from total minus used.
    EXPECT_EQ(snapshot->swapFreeBytes, uint64_t{1} << 30);
    EXPECT_EQ(snapshot->pressureLevel, 1);
    EXPECT_EQ(snapshot->pressure, "normal");
    EXPECT_EQ(snapshot->memoryFreePercent, 42);
    // App memory is anonymous minus purgeable pages times the page size: 4096 × 1,790,000 bytes.
    EXPECT_EQ(snapshot->appMemoryBytes, uint64_t{4096} * (1'800'000 - 10'000));
    EXPECT_EQ(snapshot->wiredBytes, uint64_t{4096} * 300'000);
    EXPECT_EQ(snapshot->compressedBytes, uint64_t{4096} * 50'000);
    // Cached files count purgeable and file-backed pages together, 910,000 pages here.
    EXPECT_EQ(snapshot->cachedFilesBytes, uint64_t{4096} * (10'000 + 900'000));
    // Used is app memory plus wired plus compressor-occupied pages, i.e. 1,790,000 + 300,000 +
    // 50,000 pages.
    EXPECT_EQ(snapshot->usedBytes, uint64_t{4096} * (1'790'000 + 300'000 + 50'000));
    // Free uses pages.free, which already has speculative pages taken out.
    EXPECT_EQ(snapshot->freeBytes, uint64_t{4096} * 180'000);
}

TEST(MonitorSnapshotTest, AsksEverythingThroughOneBatchInOrder) {
    FakeKernel kernel = FakeKernel::typicalMachine();
    Platform::Override<Kernel> guard(kernel);

    ASSERT_TRUE(Monitor::snapshot());
    // Exactly one batch is opened, and every call below must go through it.
    EXPECT_EQ(kernel.batchesOpened(), 1);
    std::vector<std::string> order;
    for (const auto& call : kernel.calls()) {
        EXPECT_TRUE(call.batched) << call.what;
        order.push_back(call.what);
    }
    // Named values are read in two steps, size then read, except swap usage, which is read
    // directly. The VM statistics come first so that a failure there can stop the rest.
    const std::vector<std::string> expected{
        "vmStatistics",
        "read:vm.swapusage",
        "pageSize",
        "size:hw.memsize",
        "read:hw.memsize",
        "size:kern.memorystatus_vm_pressure_level",
        "read:kern.memorystatus_vm_pressure_level",
        "size:kern.memorystatus_level",
        "read:kern.memorystatus_level",
    };
    EXPECT_EQ(order, expected);
}

TEST(MonitorSnapshotTest, UnreadablePageCountsGiveNoSnapshotAndStopAtOnce) {
    FakeKernel kernel = FakeKernel::typicalMachine();
    // Without a statistics record the page counts cannot be read.
    kernel.record.reset();
    Platform::Override<Kernel> guard(kernel);

    EXPECT_FALSE(Monitor::snapshot());
    // Only the first call is made: nothing else is asked once the statistics fail.
    ASSERT_EQ(kernel.calls().size(), 1u);
    EXPECT_EQ(kernel.calls()[0].what, "vmStatistics");
    EXPECT_FALSE(Monitor::vmStatistics());
}

// Each source that cannot be read has its own fallback and leaves the rest of the sample alone.
TEST(MonitorSnapshotTest, EachUnreadableSourceFallsBackOnItsOwn) {
    struct Case {
        const char* label;
        // Changes the fake so that one source fails or returns bad data.
        void (*breakIt)(FakeKernel&);
        void (*check)(const MemorySnapshot&);
    };
    const Case cases[] = {
        {"swap usage fails", [](FakeKernel& k) { k.remove("vm.swapusage"); },
         [](const MemorySnapshot& s) {
             EXPECT_EQ(s.swapTotalBytes, 0u);
             EXPECT_EQ(s.swapUsedBytes, 0u);
             EXPECT_EQ(s.swapFreeBytes, 0u);
         }},
        {"swap usage read fails after its size", [](FakeKernel& k) { k.failReadsOf("vm.swapusage"); },
         [](const MemorySnapshot& s) {
             EXPECT_EQ(s.swapTotalBytes, 0u);
             EXPECT_EQ(s.swapUsedBytes, 0u);
             EXPECT_EQ(s.swapFreeBytes, 0u);
         }},
        {"swap usage is not a whole record", [](FakeKernel& k) { k.setBytes("vm.swapusage", std::string(16, '\x01')); },
         [](const MemorySnapshot& s) { EXPECT_EQ(s.swapTotalBytes, 0u); }},
        {"page size fails", [](FakeKernel& k) { k.pageSizeValue.reset(); },
         [](const MemorySnapshot& s) {
             // Falls back to 16384, and every derived byte value is then scaled by the fallback.
             EXPECT_EQ(s.pageSize, 16384u);
             EXPECT_EQ(s.wiredBytes, uint64_t{16384} * 300'000);
         }},
        {"physical memory fails", [](FakeKernel& k) { k.remove("hw.memsize"); },
         [](const MemorySnapshot& s) { EXPECT_EQ(s.physicalBytes, 0u); }},
        {"physical memory negative", [](FakeKernel& k) { k.setInt64("hw.memsize", -5); },
         [](const MemorySnapshot& s) { EXPECT_EQ(s.physicalBytes, 0u); }},
        {"pressure fails", [](FakeKernel& k) { k.remove(pressureName_); },
         [](const MemorySnapshot& s) {
             EXPECT_EQ(s.pressureLevel, 0);
             EXPECT_EQ(s.pressure, "unknown");
         }},
        {"free percent fails", [](FakeKernel& k) { k.remove(freePercentName); },
         [](const MemorySnapshot& s) { EXPECT_FALSE(s.memoryFreePercent); }},
    };
    // A snapshot from an untouched machine, which each broken case is compared with.
    const MemorySnapshot intact = [] {
        FakeKernel kernel = FakeKernel::typicalMachine();
        Platform::Override<Kernel> guard(kernel);
        return *Monitor::snapshot();
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeKernel kernel = FakeKernel::typicalMachine();
        c.breakIt(kernel);
        Platform::Override<Kernel> guard(kernel);
        const auto snapshot = Monitor::snapshot();
        ASSERT_TRUE(snapshot);
        c.check(*snapshot);
        EXPECT_EQ(snapshot->pages, intact.pages);
        EXPECT_EQ(snapshot->counters, intact.counters);
        // The snapshot must differ from the intact one, proving the break reached the sample;
        // pages and counters must still match it.
        EXPECT_NE(*snapshot, intact);
    }
}

TEST(MonitorSnapshotTest, PurgeableAboveAnonymousGivesNoAppMemory) {
    FakeKernel kernel = FakeKernel::typicalMachine();
    // Purgeable pages (2,000,000) now exceed anonymous pages (1,000,000).
    kernel.record->purgeable_count = 2'000'000;
    kernel.record->internal_page_count = 1'000'000;
    Platform::Override<Kernel> guard(kernel);

    const auto snapshot = Monitor::snapshot();
    ASSERT_TRUE(snapshot);
    // The subtraction stops at zero instead of wrapping to a huge value.
    EXPECT_EQ(snapshot->appMemoryBytes, 0u);
    EXPECT_EQ(snapshot->usedBytes, snapshot->wiredBytes + snapshot->compressedBytes);
    EXPECT_EQ(snapshot->usedBytes, uint64_t{4096} * (300'000 + 50'000));
}

TEST(MonitorSnapshotTest, SpeculativeAboveFreeGivesNoFreeMemory) {
    FakeKernel kernel = FakeKernel::typicalMachine();
    // Speculative pages (5,000) now exceed free pages (1,000); pages.free is the difference,
    // clamped at zero.
    kernel.record->free_count = 1'000;
    kernel.record->speculative_count = 5'000;
    Platform::Override<Kernel> guard(kernel);

    const auto snapshot = Monitor::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->pages.free, 0u);
    EXPECT_EQ(snapshot->pages.speculative, 5'000u);
    EXPECT_EQ(snapshot->freeBytes, 0u);
}

TEST(MonitorSnapshotTest, RawPressureLevelIsKeptAndNamed) {
    struct Case {
        int32_t raw;
        const char* name;
        std::optional<PressureLevel> level;
    };
    const Case cases[] = {
        {0, "unknown", std::nullopt},       {1, "normal", PressureLevel::normal},
        {2, "warning", PressureLevel::warning}, {3, "unknown", std::nullopt},
        {4, "critical", PressureLevel::critical}, {5, "unknown", std::nullopt},
        {-1, "unknown", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        FakeKernel kernel = FakeKernel::typicalMachine();
        kernel.setInt32(pressureName_, c.raw);
        Platform::Override<Kernel> guard(kernel);
        const auto snapshot = Monitor::snapshot();
        ASSERT_TRUE(snapshot);
        // The raw value is kept as read; only its name and typed level depend on it being 1, 2 or
        // 4. For 0, 3, 5 and -1 the name is "unknown" and there is no typed level.
        EXPECT_EQ(snapshot->pressureLevel, c.raw);
        EXPECT_EQ(snapshot->pressure, c.name);
        EXPECT_EQ(snapshot->pressureLevelValue(), c.level);
        EXPECT_EQ(Monitor::pressureLevel(), c.raw);
    }
}

TEST(MonitorSnapshotTest, FreePercentIsTakenAsReadWithoutClamping) {
    FakeKernel kernel = FakeKernel::typicalMachine();
    // 250 is outside any percentage range but is stored as read.
    kernel.setInt32(freePercentName, 250);
    Platform::Override<Kernel> guard(kernel);
    const auto snapshot = Monitor::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->memoryFreePercent, 250);
}

TEST(MonitorTest, SwapUsageTakesFreeFromTheAvailableField) {
    FakeKernel kernel;
    kernel.setSwapUsage(1000, 300, 700);
    Platform::Override<Kernel> guard(kernel);
    const auto swap = Monitor::swapUsage();
    ASSERT_TRUE(swap);
    // Used is 700 and free is 300, with free taken from the record's available field.
    EXPECT_EQ(*swap, (Monitor::SwapUsage{.total = 1000, .used = 700, .free = 300}));

    kernel.remove("vm.swapusage");
    EXPECT_FALSE(Monitor::swapUsage());
}

TEST(MonitorTest, PageSizeFallsBackWhenTheKernelDoesNotSay) {
    FakeKernel kernel;
    Platform::Override<Kernel> guard(kernel);
    // Whatever the kernel reports is used as it stands, 4096 here.
    kernel.pageSizeValue = 16384 / 4;
    EXPECT_EQ(Monitor::pageSize(), 4096u);
    kernel.pageSizeValue.reset();
    // Without a kernel answer the fixed fallback of 16384 is used.
    EXPECT_EQ(Monitor::pageSize(), Monitor::fallbackPageSize);
    EXPECT_EQ(Monitor::fallbackPageSize, 16384u);
}

TEST(MonitorTest, SingleQuestionsGoStraightToTheKernel) {
    FakeKernel kernel = FakeKernel::typicalMachine();
    Platform::Override<Kernel> guard(kernel);
    // The result is a pair: page counts first, then event counters.
    const auto statistics = Monitor::vmStatistics();
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->first.free, 180'000u);
    EXPECT_EQ(statistics->second.decompressions, 250'000u);
    EXPECT_EQ(Monitor::pressureLevel(), 1);
    // Single questions open no batch.
    EXPECT_EQ(kernel.batchesOpened(), 0);

    kernel.remove(pressureName_);
    EXPECT_FALSE(Monitor::pressureLevel());
}

// ---- Named values ------------------------------------------------------------------------------------------

TEST(SysctlTest, Int64ReadsFourAndEightByteValuesOnly) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<int64_t> expected;
    };
    // Bytes are laid out in host order, just as the kernel would return them.
    auto int32Bytes = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    auto int64Bytes = [](int64_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    const Case cases[] = {
        {"4-byte -1 widens with its sign", int32Bytes(-1), -1},
        {"4-byte minimum", int32Bytes(std::numeric_limits<int32_t>::min()), std::numeric_limits<int32_t>::min()},
        {"4-byte positive", int32Bytes(123456), 123456},
        {"8-byte large", int64Bytes(int64_t{1} << 40), int64_t{1} << 40},
        {"8-byte negative", int64Bytes(-7), -7},
        {"empty", "", std::nullopt},
        {"1 byte", "\x01", std::nullopt},
        {"2 bytes", "\x01\x02", std::nullopt},
        {"3 bytes", "\x01\x02\x03", std::nullopt},
        {"5 bytes", std::string(5, '\x01'), std::nullopt},
        {"7 bytes", std::string(7, '\x01'), std::nullopt},
        {"16 bytes", std::string(16, '\x01'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeKernel kernel;
        kernel.setBytes("test.value", c.bytes);
        Platform::Override<Kernel> guard(kernel);
        EXPECT_EQ(Sysctl::int64("test.value"), c.expected);
    }
}

TEST(SysctlTest, Int64IsAbsentWhenEitherCallFails) {
    FakeKernel kernel;
    kernel.setInt64("test.value", 9);
    // The size step succeeds but the read fails, which must still give nothing.
    kernel.failReadsOf("test.value");
    Platform::Override<Kernel> guard(kernel);
    EXPECT_FALSE(Sysctl::int64("test.value"));
    EXPECT_FALSE(Sysctl::int64("no.such.name"));
}

TEST(SysctlTest, StringStopsAtTheFirstZeroByte) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"letters then three zero bytes", "abc\0\0\0"s, "abc"},
        {"no zero byte at all", "MacBookPro18,3", "MacBookPro18,3"},
        {"zero byte in the middle", "ab\0cd\0"s, "ab"},
        {"first byte zero", "\0abc"s, ""},
        {"size zero", "", std::nullopt},
        {"invalid UTF-8 is replaced", "a\xff" "b\0"s, "a\xEF\xBF\xBD" "b"},
        {"truncated sequence is replaced", "caf\xC3\0"s, "caf\xEF\xBF\xBD"},
        {"valid UTF-8 is kept", "T\xC3\xBCrk\xC3\xA7" "e\0"s, "T\xC3\xBCrk\xC3\xA7" "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeKernel kernel;
        kernel.setBytes("hw.model", c.bytes);
        Platform::Override<Kernel> guard(kernel);
        EXPECT_EQ(Sysctl::string("hw.model"), c.expected);
    }
}

TEST(SysctlTest, StringIsAbsentWhenEitherCallFails) {
    FakeKernel kernel;
    kernel.setBytes("hw.model", "abc\0"s);
    kernel.failReadsOf("hw.model");
    Platform::Override<Kernel> guard(kernel);
    EXPECT_FALSE(Sysctl::string("hw.model"));
    EXPECT_FALSE(Sysctl::string("no.such.name"));
}

// ---- PressureLevel ----------------------------------------------------------------------------------------

TEST(PressureLevelTest, OnlyOneTwoAndFourAreLevels) {
    for (int64_t raw = -2; raw <= 6; ++raw) {
        SCOPED_TRACE(raw);
        const auto level = pressureLevelFromRawValue(raw);
        // Only raw values 1, 2 and 4 map to a level; these round-trip through rawValue and share
        // their name with pressureName.
        if (raw == 1 || raw == 2 || raw == 4) {
            ASSERT_TRUE(level);
            EXPECT_EQ(rawValue(*level), raw);
            EXPECT_EQ(pressureName(raw), name(*level));
        } else {
            EXPECT_FALSE(level);
            EXPECT_EQ(pressureName(raw), "unknown");
        }
    }
    EXPECT_EQ(name(PressureLevel::normal), "normal");
    EXPECT_EQ(name(PressureLevel::warning), "warning");
    EXPECT_EQ(name(PressureLevel::critical), "critical");
}

TEST(PressureLevelTest, LevelsAreOrderedByRawValue) {
    EXPECT_LT(PressureLevel::normal, PressureLevel::warning);
    EXPECT_LT(PressureLevel::warning, PressureLevel::critical);
    EXPECT_GT(PressureLevel::critical, PressureLevel::normal);
}

TEST(PressureLevelTest, JSONIsTheRawInteger) {
    EXPECT_EQ(json::write(toJSON(PressureLevel::critical)), "4");
    EXPECT_EQ(pressureLevelFromJSON(json::Json(2)), PressureLevel::warning);
    // Decoding accepts only one of the three raw integers; 3, 0, text and a fraction all throw.
    for (const json::Json& bad : {json::Json(3), json::Json(0), json::Json("normal"), json::Json(1.5)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(pressureLevelFromJSON(bad), json::DecodeError);
    }
}

// ---- MemorySnapshot as a value ----------------------------------------------------------------------------

MemorySnapshot sampleSnapshot(std::optional<int64_t> freePercent = 37) {
    // Arguments: 16 KiB pages, 32 GiB of memory, page counts, counters, 4 GiB swap total, 3 GiB
    // used, 1 GiB free, raw pressure 2 and the given free percent.
    return MemorySnapshot(16384, uint64_t{32} << 30,
                          VMPageCounts{.free = 10, .active = 20, .inactive = 30, .speculative = 4, .throttled = 1,
                                       .wired = 50, .purgeable = 6, .fileBacked = 70, .anonymous = 80,
                                       .compressorOccupied = 9, .compressorStored = 27},
                          VMCounters{.pageins = 1, .pageouts = 2, .swapins = 3, .swapouts = 4, .compressions = 5,
                                     .decompressions = 6},
                          uint64_t{4} << 30, uint64_t{3} << 30, uint64_t{1} << 30, 2, freePercent);
}

TEST(MemorySnapshotTest, InitialiserComputesTheDerivedValues) {
    const MemorySnapshot s = sampleSnapshot();
    EXPECT_EQ(s.pressure, "warning");
    EXPECT_EQ(s.pressureLevelValue(), PressureLevel::warning);
    EXPECT_EQ(s.swapTotalBytes, uint64_t{4} << 30);
    EXPECT_EQ(s.swapUsedBytes, uint64_t{3} << 30);
    EXPECT_EQ(s.swapFreeBytes, uint64_t{1} << 30);
    // (80 − 6) × 16384 = 1,212,416 bytes, the same figure as in the JSON text below.
    EXPECT_EQ(s.appMemoryBytes, uint64_t{16384} * (80 - 6));
    EXPECT_EQ(s.wiredBytes, uint64_t{16384} * 50);
    EXPECT_EQ(s.compressedBytes, uint64_t{16384} * 9);
    EXPECT_EQ(s.cachedFilesBytes, uint64_t{16384} * (6 + 70));
    // 74 + 50 + 9 = 133 pages, i.e. 2,179,072 bytes.
    EXPECT_EQ(s.usedBytes, uint64_t{16384} * (74 + 50 + 9));
    // The initialiser takes `free` as given: speculative pages are already out of it.
    EXPECT_EQ(s.freeBytes, uint64_t{16384} * 10);
}

TEST(MemorySnapshotTest, InitialiserStopsAtTheLargestValueInsteadOfWrapping) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Pages of 2^40 bytes make most products overflow: wired and free are 2^30 × 2^40, and cached
    // adds 2 to the maximum.
    const MemorySnapshot s(uint64_t{1} << 40, 0,
                           VMPageCounts{.free = uint64_t{1} << 30, .wired = uint64_t{1} << 30, .purgeable = max,
                                        .fileBacked = 2, .anonymous = uint64_t{1} << 23, .compressorOccupied = 1},
                           VMCounters{}, 0, 0, 0, 1, std::nullopt);
    // Anonymous (2^23) minus the maximum purgeable count clamps at zero.
    EXPECT_EQ(s.appMemoryBytes, 0u);
    EXPECT_EQ(s.wiredBytes, max);
    // One compressor page times 2^40 fits, so it is exact.
    EXPECT_EQ(s.compressedBytes, uint64_t{1} << 40);
    EXPECT_EQ(s.cachedFilesBytes, max);
    // The sum clamps at the maximum instead of wrapping.
    EXPECT_EQ(s.usedBytes, max);
    EXPECT_EQ(s.freeBytes, max);
}

TEST(MemorySnapshotTest, SwapToRAMRatio) {
    MemorySnapshot s = sampleSnapshot();
    // 3 GiB of used swap over 32 GiB of memory gives 3/32.
    EXPECT_DOUBLE_EQ(s.swapToRAMRatio(), 3.0 / 32.0);
    s.physicalBytes = 0;
    // Zero physical memory gives 0 instead of dividing by zero.
    EXPECT_EQ(s.swapToRAMRatio(), 0.0);
    s.swapUsedBytes = 0;
    EXPECT_EQ(s.swapToRAMRatio(), 0.0);
}

// ---- JSON -------------------------------------------------------------------------------------------------

TEST(MemorySnapshotJSONTest, WritesKeysInFieldOrder) {
    const std::string text = json::write(toJSON(sampleSnapshot()));
    // Keys follow field order, nested objects included, and the derived byte values are written
    // along with the raw counts.
    EXPECT_EQ(text,
              "{\"pageSize\":16384,\"physicalBytes\":34359738368,"
              "\"pages\":{\"free\":10,\"active\":20,\"inactive\":30,\"speculative\":4,\"throttled\":1,\"wired\":50,"
              "\"purgeable\":6,\"fileBacked\":70,\"anonymous\":80,\"compressorOccupied\":9,\"compressorStored\":27},"
              "\"counters\":{\"pageins\":1,\"pageouts\":2,\"swapins\":3,\"swapouts\":4,\"compressions\":5,"
              "\"decompressions\":6},"
              "\"swapTotalBytes\":4294967296,\"swapUsedBytes\":3221225472,\"swapFreeBytes\":1073741824,"
              "\"pressureLevel\":2,\"pressure\":\"warning\",\"memoryFreePercent\":37,"
              "\"appMemoryBytes\":1212416,\"wiredBytes\":819200,\"compressedBytes\":147456,"
              "\"cachedFilesBytes\":1245184,\"usedBytes\":2179072,\"freeBytes\":163840}");
}

TEST(MemorySnapshotJSONTest, EveryFieldChangeSurvivesTheRoundTrip) {
    const MemorySnapshot base = sampleSnapshot();
    std::vector<std::pair<const char*, MemorySnapshot>> variants;
    // Copies the base snapshot, applies one change and records it, so each variant differs from
    // the base in a single field.
    auto vary = [&](const char* label, auto change) {
        MemorySnapshot copy = base;
        change(copy);
        variants.emplace_back(label, copy);
    };
    vary("nested page count", [](MemorySnapshot& s) { s.pages.compressorStored += 1; });
    vary("nested counter", [](MemorySnapshot& s) { s.counters.decompressions += 1; });
    vary("pressure text", [](MemorySnapshot& s) { s.pressure = "unknown"; });
    vary("free percent absent", [](MemorySnapshot& s) { s.memoryFreePercent.reset(); });
    vary("free percent value", [](MemorySnapshot& s) { s.memoryFreePercent = 38; });
    vary("derived value", [](MemorySnapshot& s) { s.freeBytes += 1; });
    // Absent and zero are different values.
    variants.emplace_back("free percent zero", sampleSnapshot(0));
    for (const auto& [label, variant] : variants) {
        SCOPED_TRACE(label);
        const auto parsed = json::parse(json::write(toJSON(variant)));
        ASSERT_TRUE(parsed);
        // Each single-field change must come back exactly, so no field is dropped or recomputed on
        // read.
        EXPECT_EQ(MemorySnapshot::fromJSON(*parsed), variant);
    }
}

TEST(MemorySnapshotJSONTest, AbsentFreePercentIsOmittedAndReadsBackAbsent) {
    const MemorySnapshot snapshot = sampleSnapshot(std::nullopt);
    const json::OrderedJson written = toJSON(snapshot);
    // An absent free percent leaves the key out, rather than writing null or zero.
    EXPECT_FALSE(written.contains("memoryFreePercent"));
    const auto parsed = json::parse(json::write(written));
    ASSERT_TRUE(parsed);
    const MemorySnapshot back = MemorySnapshot::fromJSON(*parsed);
    EXPECT_FALSE(back.memoryFreePercent);
    EXPECT_EQ(back, snapshot);
}

TEST(MemorySnapshotJSONTest, RoundTripKeepsStoredDerivedValues) {
    MemorySnapshot snapshot = sampleSnapshot();
    // Derived values that no longer match the page counts are read as stored, not recomputed.
    snapshot.pages.anonymous = 1;
    snapshot.appMemoryBytes = 999;
    snapshot.usedBytes = 5;
    snapshot.pressureLevel = 7;
    snapshot.memoryFreePercent = -3;
    snapshot.physicalBytes = std::numeric_limits<uint64_t>::max();
    const auto parsed = json::parse(json::write(toJSON(snapshot)));
    ASSERT_TRUE(parsed);
    const MemorySnapshot back = MemorySnapshot::fromJSON(*parsed);
    EXPECT_EQ(back, snapshot);
    EXPECT_EQ(back.appMemoryBytes, 999u);
    // Even the largest uint64 comes back exact.
    EXPECT_EQ(back.physicalBytes, std::numeric_limits<uint64_t>::max());
}

TEST(MemorySnapshotJSONTest, EveryOtherKeyIsRequired) {
    const json::Json full = json::sorted(toJSON(sampleSnapshot()));
    std::vector<std::vector<std::string>> paths;
    for (const auto& [key, value] : full.items()) {
        if (key == "memoryFreePercent") continue;
        paths.push_back({key});
        if (value.is_object()) {
            for (const auto& [inner, ignored] : value.items()) paths.push_back({key, inner});
        }
    }
    // 15 top-level keys besides memoryFreePercent, plus 11 page keys and 6 counter keys, give 32
    // paths, each of which is then removed in turn.
    EXPECT_EQ(paths.size(), 15u + 11u + 6u);
    for (const auto& path : paths) {
        SCOPED_TRACE(path.size() == 1 ? path[0] : path[0] + "." + path[1]);
        json::Json damaged = full;
        if (path.size() == 1) {
            damaged.erase(path[0]);
        } else {
            damaged[path[0]].erase(path[1]);
        }
        // Losing any one of these keys must fail the read.
        EXPECT_THROW(MemorySnapshot::fromJSON(damaged), json::DecodeError);
    }
}

TEST(MemorySnapshotJSONTest, WrongValuesDoNotRead) {
    const json::Json full = json::sorted(toJSON(sampleSnapshot()));
    struct Case {
        const char* label;
        void (*damage)(json::Json&);
    };
    // Negative or fractional integers, text where a number belongs and the reverse, a wrong nested
    // type and a non-object document must all throw.
    const Case cases[] = {
        {"negative unsigned", [](json::Json& j) { j["swapUsedBytes"] = -1; }},
        {"fraction", [](json::Json& j) { j["pageSize"] = 4096.5; }},
        {"text for a number", [](json::Json& j) { j["pressureLevel"] = "2"; }},
        {"number for the pressure text", [](json::Json& j) { j["pressure"] = 2; }},
        {"free percent of the wrong type", [](json::Json& j) { j["memoryFreePercent"] = "37"; }},
        {"pages not an object", [](json::Json& j) { j["pages"] = json::Json::array(); }},
        {"nested negative", [](json::Json& j) { j["counters"]["swapins"] = -4; }},
        {"not an object at all", [](json::Json& j) { j = json::Json::array(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json::Json damaged = full;
        c.damage(damaged);
        EXPECT_THROW(MemorySnapshot::fromJSON(damaged), json::DecodeError);
    }
}

TEST(MemorySnapshotJSONTest, NullFreePercentReadsAbsentAndUnknownKeysAreIgnored) {
    json::Json document = json::sorted(toJSON(sampleSnapshot()));
    // A null free percent reads as absent, just like a missing key.
    document["memoryFreePercent"] = nullptr;
    // An unknown key must not stop the read.
    document["somethingNew"] = "ignored";
    const MemorySnapshot back = MemorySnapshot::fromJSON(document);
    EXPECT_EQ(back, sampleSnapshot(std::nullopt));
}

}  // namespace
}  // namespace vornell
