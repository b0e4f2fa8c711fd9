/*
 * Checks a Linux kernel reader that answers memory statistics and named values from a fixture
 * /proc and /sys tree written into a temporary folder. The helper structs produce meminfo, vmstat
 * and pressure-stall text. The fixture builds the reader over those roots with a fixed page size,
 * and each test writes only the files it needs. Named values are read the way a caller would: one
 * call with an empty buffer to learn the size, then a second call to copy the bytes. The tests
 * also cover batches that cache each file for their lifetime, and run `Monitor` over the reader
 * through `Platform::Override`.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "Platform/Kernel.hpp"
#include "support/TemporaryFolder.hpp"
#include "VornellCore/Monitor.hpp"

namespace vornell {
namespace {

using namespace std::string_literals;

// meminfo figures are in kB and a page here is 4 kB, so every kB figure divided by 4 gives pages;
// for example, MemFree 1000000 kB becomes 250000 pages.
constexpr uint64_t pageSize = 4096;

// A /proc/meminfo as the kernel writes it, one "Key:   value kB" line per entry, in the kernel's order.
struct MemInfoLines {
    // A vector rather than a map, so the text keeps this order. The defaults give MemAvailable at
    // 8000000 of a MemTotal of 16000000, which is 50 percent, and swap at 1048576 of 2097152 kB
    // free.
    std::vector<std::pair<std::string, std::string>> lines{
        {"MemTotal", "16000000"},      {"MemFree", "1000000"},       {"MemAvailable", "8000000"},
        {"Buffers", "100000"},         {"Cached", "5000000"},        {"SwapCached", "10000"},
        {"Active", "6000000"},         {"Inactive", "4000000"},      {"Active(anon)", "3000000"},
        {"Inactive(anon)", "1000000"}, {"Active(file)", "3000000"},  {"Inactive(file)", "3000000"},
        {"Unevictable", "40000"},      {"Mlocked", "0"},             {"SwapTotal", "2097152"},
        {"SwapFree", "1048576"},       {"Zswap", "20480"},           {"Zswapped", "81920"},
        {"Dirty", "1000"},             {"AnonPages", "3900000"},     {"Slab", "500000"},
        {"SReclaimable", "300000"},    {"SUnreclaim", "200000"},     {"KernelStack", "16384"},
        {"PageTables", "40960"},       {"HugePages_Total", "0"},     {"Hugepagesize", "2048"},
    };

    // Replaces the value in place so the line keeps its position. A key not yet present is
    // appended at the end. Returns `*this` so calls can be chained.
    MemInfoLines& set(const std::string& key, const std::string& value) {
        for (auto& line : lines) {
            if (line.first == key) {
                line.second = value;
                return *this;
            }
        }
        lines.emplace_back(key, value);
        return *this;
    }
    // Drops every line with that key; a key that is absent leaves the list unchanged.
    MemInfoLines& remove(const std::string& key) {
        std::erase_if(lines, [&](const auto& line) { return line.first == key; });
        return *this;
    }
    // Pads "Key:" with 16 minus the key's length in spaces, at least one: "MemFree" (7 characters)
    // gets 9 spaces.
    std::string text() const {
        std::string out;
        for (const auto& [key, value] : lines) {
            // HugePages_ counts carry no unit in the kernel's file, so only the other lines end in
            // " kB".
            const bool counted = !key.starts_with("HugePages_");
            out += key + ":" + std::string(std::max<std::size_t>(1, 16 - key.size()), ' ') + value +
                   (counted ? " kB\n" : "\n");
        }
        return out;
    }
};

// Counters in /proc/vmstat form, one "name value" per line. A map writes them in key order, which
// the reader must accept. List sizes here are in pages, not kB.
struct VMStatLines {
    std::map<std::string, std::string> values{
        {"nr_free_pages", "250000"},    {"nr_inactive_anon", "250000"}, {"nr_active_anon", "750000"},
        {"nr_inactive_file", "750000"}, {"nr_active_file", "750000"},   {"nr_unevictable", "10000"},
        {"pgpgin", "4000000"},          {"pgpgout", "800000"},          {"pswpin", "1234"},
        {"pswpout", "5678"},            {"zswpin", "111"},              {"zswpout", "222"},
        {"pgfault", "99999999"},
    };
    std::string text() const {
        std::string out;
        for (const auto& [key, value] : values) out += key + " " + value + "\n";
        return out;
    }
};

// Builds /proc/pressure/memory with only the two avg10 figures varied. Those two figures are what
// the pressure level is read from.
std::string psi(const std::string& some, const std::string& full) {
    return "some avg10=" + some + " avg60=1.00 avg300=0.50 total=123456\n" + "full avg10=" + full +
           " avg60=0.50 avg300=0.25 total=65432\n";
}

// Each test starts from an empty tree: nothing exists until a test writes it.
class LinuxKernelTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    std::unique_ptr<Kernel> kernel = makeLinuxKernel(
        {.procRoot = folder / "proc", .sysRoot = folder / "sys", .pageSize = pageSize});

    void writeMemInfo(const MemInfoLines& lines) { folder.write("proc/meminfo", lines.text()); }
    void writeVMStat(const VMStatLines& lines) { folder.write("proc/vmstat", lines.text()); }
    void writePressure(const std::string& text) { folder.write("proc/pressure/memory", text); }
    // Removing a file that does not exist is not an error, so the loops can clear a file before
    // every case.
    void removeFile(const std::string& relative) { std::filesystem::remove(folder / relative); }

    void writeTypicalMachine() {
        writeMemInfo({});
        writeVMStat({});
        writePressure(psi("0.00", "0.00"));
    }

    // A named value's bytes, the way a caller sizes and reads it; absent on any error.
    std::optional<std::string> value(KernelReader& reader, std::string_view name) {
        // An empty buffer asks only for the size the value needs.
        const auto size = reader.sysctlByName(name, {});
        if (!size) return std::nullopt;
        std::string bytes(*size, '\0');
        // The second call reports how many bytes it copied, and the string is cut to that count.
        const auto copied = reader.sysctlByName(name, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
        if (!copied) return std::nullopt;
        bytes.resize(*copied);
        return bytes;
    }

    // Also fails the test when the value's size is not exactly `sizeof(T)`, then gives no value,
    // so a wrong width cannot pass as a number.
    template <class T>
    std::optional<T> valueAs(std::string_view name) {
        const auto bytes = value(*kernel, name);
        if (!bytes) return std::nullopt;
        EXPECT_EQ(bytes->size(), sizeof(T)) << name;
        if (bytes->size() != sizeof(T)) return std::nullopt;
        T result;
        // Copied byte by byte because the string's storage need not be aligned for `T`.
        std::memcpy(&result, bytes->data(), sizeof result);
        return result;
    }
};

// Two sources feed one record. The active and inactive counts are vmstat page counts: 750000 +
// 750000 = 1500000. The wired, external, internal and compressor counts are meminfo kB divided by
// 4; wired is (40000 + 200000 + 16384 + 40960) / 4 = 74336. pgpgin and pgpgout are divided by 4 as
// well. Swap and zswap counters are taken as they stand, with compressions from zswpout and
// decompressions from zswpin.
TEST_F(LinuxKernelTest, MapsMemInfoAndVMStatOntoTheStatisticsRecord) {
    writeTypicalMachine();
    const auto record = kernel->vmStatistics();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->free_count, 1000000u / 4);
    EXPECT_EQ(record->speculative_count, 0u);
    EXPECT_EQ(record->active_count, 750000u + 750000u);
    EXPECT_EQ(record->inactive_count, 250000u + 750000u);
    EXPECT_EQ(record->throttled_count, 0u);
    EXPECT_EQ(record->wire_count, (40000u + 200000u + 16384u + 40960u) / 4);
    EXPECT_EQ(record->purgeable_count, 0u);
    EXPECT_EQ(record->external_page_count, (3000000u + 3000000u) / 4);
    EXPECT_EQ(record->internal_page_count, (3000000u + 1000000u) / 4);
    EXPECT_EQ(record->compressor_page_count, 20480u / 4);
    EXPECT_EQ(record->total_uncompressed_pages_in_compressor, 81920u / 4);
    EXPECT_EQ(record->pageins, 4000000u / 4);
    EXPECT_EQ(record->pageouts, 800000u / 4);
    EXPECT_EQ(record->swapins, 1234u);
    EXPECT_EQ(record->swapouts, 5678u);
    EXPECT_EQ(record->compressions, 222u);
    EXPECT_EQ(record->decompressions, 111u);
}

// A kernel without zswap still yields a record: the compressor fields are zero, and swap and list
// figures are unaffected.
TEST_F(LinuxKernelTest, WithoutZswapTheCompressorIsEmpty) {
    writeMemInfo(MemInfoLines{}.remove("Zswap").remove("Zswapped"));
    VMStatLines stat;
    stat.values.erase("zswpin");
    stat.values.erase("zswpout");
    writeVMStat(stat);
    const auto record = kernel->vmStatistics();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->compressor_page_count, 0u);
    EXPECT_EQ(record->total_uncompressed_pages_in_compressor, 0u);
    EXPECT_EQ(record->compressions, 0u);
    EXPECT_EQ(record->decompressions, 0u);
    EXPECT_EQ(record->swapins, 1234u);
    EXPECT_EQ(record->internal_page_count, (3000000u + 1000000u) / 4);
}

// With no vmstat file the record still comes out. The lists are taken from meminfo instead:
// Active(anon) + Active(file) = 6000000 kB, which is 1500000 pages. The event counters stay at
// zero.
TEST_F(LinuxKernelTest, WithoutVMStatTheListsComeFromMemInfoAndCountersAreZero) {
    writeMemInfo({});
    const auto record = kernel->vmStatistics();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->active_count, (3000000u + 3000000u) / 4);
    EXPECT_EQ(record->inactive_count, (1000000u + 3000000u) / 4);
    EXPECT_EQ(record->pageins, 0u);
    EXPECT_EQ(record->swapins, 0u);
}

// Every case keeps vmstat and pressure valid, so the failure can only come from meminfo. "100x",
// "-4" and "lots" all show that a field must be a whole non-negative number.
TEST_F(LinuxKernelTest, MemInfoThatCannotBeParsedGivesNoRecordAndNoSnapshot) {
    struct Case {
        const char* label;
        std::optional<std::string> memInfo;  // absent: no file at all
    };
    const Case cases[] = {
        {"missing file", std::nullopt},
        {"empty file", ""},
        {"not meminfo at all", "\x7f" "ELF\x02\x01\x01\0\0garbage"s},
        {"free memory is not a number", MemInfoLines{}.set("MemFree", "lots").text()},
        {"free memory is negative", MemInfoLines{}.set("MemFree", "-4").text()},
        {"anonymous lists missing", MemInfoLines{}.remove("Active(anon)").text()},
        {"file lists missing", MemInfoLines{}.remove("Inactive(file)").text()},
        {"number with trailing junk", MemInfoLines{}.set("MemFree", "100x").text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared first so a case without a file really has none, and nothing is left over from
        // the case before.
        removeFile("proc/meminfo");
        if (c.memInfo) folder.write("proc/meminfo", *c.memInfo);
        writeVMStat({});
        writePressure(psi("0.00", "0.00"));
        EXPECT_FALSE(kernel->vmStatistics());
        // Installs this reader for `Monitor` only until the end of the iteration. The snapshot
        // must fail whenever the record does.
        Platform::Override<Kernel> guard(*kernel);
        EXPECT_FALSE(Monitor::snapshot());
    }
}

// Byte figures are kB times 1024. Used is total minus free: 2097152 − 1048576 = 1048576 kB. The
// page size is the configured one.
TEST_F(LinuxKernelTest, SwapUsageIsTheKernelRecordInBytes) {
    writeTypicalMachine();
    const auto usage = valueAs<SwapUsageRecord>("vm.swapusage");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->total, 2097152u * 1024);
    EXPECT_EQ(usage->avail, 1048576u * 1024);
    EXPECT_EQ(usage->used, (2097152u - 1048576u) * 1024);
    EXPECT_EQ(usage->pagesize, pageSize);
    EXPECT_FALSE(usage->encrypted);
}

// Zero swap is a valid answer. The swap-to-RAM ratio comes out as 0.0, and the snapshot still
// succeeds.
TEST_F(LinuxKernelTest, NoSwapGivesZerosNotAFailure) {
    writeMemInfo(MemInfoLines{}.set("SwapTotal", "0").set("SwapFree", "0"));
    writeVMStat({});
    Platform::Override<Kernel> guard(*kernel);
    const auto swap = Monitor::swapUsage();
    ASSERT_TRUE(swap);
    EXPECT_EQ(*swap, (Monitor::SwapUsage{.total = 0, .used = 0, .free = 0}));
    const auto snapshot = Monitor::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->swapTotalBytes, 0u);
    EXPECT_EQ(snapshot->swapToRAMRatio(), 0.0);
}

// Without SwapFree the swap figures cannot be formed, so the usage is absent rather than zero.
TEST_F(LinuxKernelTest, SwapLinesMissingMakeSwapUnreadable) {
    writeMemInfo(MemInfoLines{}.remove("SwapFree"));
    Platform::Override<Kernel> guard(*kernel);
    EXPECT_FALSE(Monitor::swapUsage());
}

// hw.memsize is MemTotal in bytes as 8 bytes. kern.memorystatus_level is MemAvailable as a percent
// of MemTotal: 8000000 / 16000000 gives 50. Without MemAvailable, or with MemTotal 0, there is no
// percent; without MemTotal there is no size.
TEST_F(LinuxKernelTest, PhysicalMemoryAndFreePercentComeFromMemInfo) {
    writeTypicalMachine();
    EXPECT_EQ(valueAs<int64_t>("hw.memsize"), int64_t{16000000} * 1024);
    EXPECT_EQ(valueAs<int32_t>("kern.memorystatus_level"), 50);

    writeMemInfo(MemInfoLines{}.remove("MemAvailable"));
    EXPECT_FALSE(value(*kernel, "kern.memorystatus_level"));
    writeMemInfo(MemInfoLines{}.set("MemTotal", "0"));
    EXPECT_FALSE(value(*kernel, "kern.memorystatus_level"));
    writeMemInfo(MemInfoLines{}.remove("MemTotal"));
    EXPECT_FALSE(value(*kernel, "hw.memsize"));
}

// From the cases: full avg10 of at least 20 gives 4, and some avg10 of at least 10 gives 2.
// Available memory below 10 percent of 16000000 kB gives 2, and below 5 percent gives 4. When both
// sources are readable, the higher level wins. An unreadable figure (inf, nan, trailing junk)
// counts as absent. One readable line is enough, as in 12.50x beside 0.00, which gives 1. Nothing
// readable gives no value.
TEST_F(LinuxKernelTest, PressureLevelFromStallInformationAndAvailableMemory) {
    struct Case {
        const char* label;
        std::optional<std::string> pressure;  // absent: no PSI file
        std::optional<std::string> available;  // MemAvailable in kB of 16000000; absent: line missing
        std::optional<int32_t> expected;
    };
    const Case cases[] = {
        {"calm", psi("0.00", "0.00"), "8000000", 1},
        {"full stalls at the critical mark", psi("30.00", "20.00"), "8000000", 4},
        {"full stalls just below it, some at the warning mark", psi("10.00", "19.99"), "8000000", 2},
        {"some stalls just below the warning mark", psi("9.99", "0.00"), "8000000", 1},
        {"little available memory outweighs calm stalls", psi("0.00", "0.00"), "799999", 4},
        {"PSI absent: plenty available", std::nullopt, "8000000", 1},
        {"PSI absent: exactly 10 percent is not below it", std::nullopt, "1600000", 1},
        {"PSI absent: below 10 percent", std::nullopt, "1599999", 2},
        {"PSI absent: exactly 5 percent", std::nullopt, "800000", 2},
        {"PSI absent: below 5 percent", std::nullopt, "799999", 4},
        {"PSI unreadable text, plenty available", "not pressure\n"s, "8000000", 1},
        {"only stalls known", psi("12.50", "1.00"), std::nullopt, 2},
        {"only stalls known, calm", psi("0.10", "0.00"), std::nullopt, 1},
        {"only a full line", "full avg10=25.00 avg60=0 avg300=0 total=1\n"s, std::nullopt, 4},
        {"neither source", std::nullopt, std::nullopt, std::nullopt},
        {"neither source readable", "some avg10=x\n"s, std::nullopt, std::nullopt},
        {"infinite stalls are unreadable", psi("inf", "inf"), "8000000", 1},
        {"infinite stalls alone", psi("inf", "INF"), std::nullopt, std::nullopt},
        {"stalls that are not a number", psi("nan", "nan"), std::nullopt, std::nullopt},
        {"a figure with trailing junk", psi("12.50x", "0.00"), std::nullopt, 1},
        {"figures with trailing junk alone", psi("12.50x", "30.00x"), std::nullopt, std::nullopt},
    };
    // meminfo is rewritten and the pressure file removed in every case, so no case inherits the
    // previous one's files.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemInfoLines lines;
        if (c.available) {
            lines.set("MemAvailable", *c.available);
        } else {
            lines.remove("MemAvailable");
        }
        writeMemInfo(lines);
        removeFile("proc/pressure/memory");
        if (c.pressure) writePressure(*c.pressure);
        EXPECT_EQ(valueAs<int32_t>("kern.memorystatus_vm_pressure_level"), c.expected);
    }
}

// A DMI name loses its newline and gains a trailing zero. A device-tree model already ends in one
// and comes back as it is. DMI is tried first; an empty DMI name falls through to the device tree.
TEST_F(LinuxKernelTest, MachineModelFromFirmwareWithATrailingZero) {
    struct Case {
        const char* label;
        std::optional<std::string> productName;
        std::optional<std::string> deviceTreeModel;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"DMI product name", "ThinkPad X1 Carbon\n"s, std::nullopt, "ThinkPad X1 Carbon\0"s},
        {"DMI wins over the device tree", "Desktop\n"s, "Board\0"s, "Desktop\0"s},
        {"device tree model", std::nullopt, "Raspberry Pi 4 Model B Rev 1.4\0"s, "Raspberry Pi 4 Model B Rev 1.4\0"s},
        {"empty DMI name falls through", "\n"s, "Board\0"s, "Board\0"s},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both sources are cleared so each case sees only its own files.
        removeFile("sys/class/dmi/id/product_name");
        removeFile("sys/firmware/devicetree/base/model");
        if (c.productName) folder.write("sys/class/dmi/id/product_name", *c.productName);
        if (c.deviceTreeModel) folder.write("sys/firmware/devicetree/base/model", *c.deviceTreeModel);
        EXPECT_EQ(value(*kernel, "hw.model"), c.expected);
    }
}

// The byte 0xE9 alone is not UTF-8 and becomes U+FFFD, encoded as EF BF BD. `Sysctl::string`
// returns the text without the trailing zero.
TEST_F(LinuxKernelTest, ModelTextWithInvalidUTF8IsReplaced) {
    folder.write("sys/class/dmi/id/product_name", "Caf\xE9 Box\n");
    Platform::Override<Kernel> guard(*kernel);
    EXPECT_EQ(Sysctl::string("hw.model"), "Caf\xEF\xBF\xBD Box");
}

// A 4-byte buffer for the 8-byte memory size is refused, not filled partly. A larger buffer
// reports the 8 bytes actually copied.
TEST_F(LinuxKernelTest, UnknownNamesAndShortBuffersAreErrors) {
    writeTypicalMachine();
    EXPECT_FALSE(kernel->sysctlByName("kern.no_such_value", {}));
    std::array<std::byte, 4> small{};
    EXPECT_FALSE(kernel->sysctlByName("hw.memsize", small));
    std::array<std::byte, 64> large{};
    EXPECT_EQ(kernel->sysctlByName("hw.memsize", large), 8u);
}

// An empty configured size falls back to the machine's own, as sysconf reports it.
TEST_F(LinuxKernelTest, PageSizeIsTheConfiguredOneOrTheMachines) {
    EXPECT_EQ(kernel->pageSize(), pageSize);
    const auto machine = makeLinuxKernel({.procRoot = folder / "proc", .sysRoot = folder / "sys", .pageSize = {}});
    const auto size = machine->pageSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

// Inside a batch each file is read once: a change on disk after the first read is not seen until the batch
// ends. Outside a batch every question reads afresh.
TEST_F(LinuxKernelTest, ABatchReadsEachSourceOnceAndForgetsItAfterwards) {
    writeTypicalMachine();
    {
        const auto batch = kernel->readBatch();
        ASSERT_TRUE(batch->vmStatistics());
        // The pressure file is read here too, so all three sources are cached before they change
        // on disk.
        ASSERT_TRUE(value(*batch, "kern.memorystatus_vm_pressure_level"));

        // Rewritten mid-batch with double the memory, no swap, more swap-ins and critical stalls.
        // The batch must keep reporting the old figures below.
        writeMemInfo(MemInfoLines{}.set("MemTotal", "32000000").set("SwapTotal", "0").set("SwapFree", "0"));
        VMStatLines stat;
        stat.values["pswpin"] = "999999";
        writeVMStat(stat);
        writePressure(psi("50.00", "50.00"));

        EXPECT_EQ(batch->vmStatistics()->swapins, 1234u);
        int64_t memSize = 0;
        const auto bytes = value(*batch, "hw.memsize");
        ASSERT_TRUE(bytes);
        std::memcpy(&memSize, bytes->data(), sizeof memSize);
        EXPECT_EQ(memSize, int64_t{16000000} * 1024);
        const auto swap = value(*batch, "vm.swapusage");
        ASSERT_TRUE(swap);
        SwapUsageRecord usage;
        std::memcpy(&usage, swap->data(), sizeof usage);
        EXPECT_EQ(usage.total, 2097152u * 1024);
        const auto level = value(*batch, "kern.memorystatus_vm_pressure_level");
        ASSERT_TRUE(level);
        int32_t raw = 0;
        std::memcpy(&raw, level->data(), sizeof raw);
        EXPECT_EQ(raw, 1);
    }
    // Once the batch is gone the new files are read: 999999 swap-ins, 32000000 kB, and level 4
    // from full stalls of 50.
    EXPECT_EQ(kernel->vmStatistics()->swapins, 999999u);
    EXPECT_EQ(valueAs<int64_t>("hw.memsize"), int64_t{32000000} * 1024);
    EXPECT_EQ(valueAs<int32_t>("kern.memorystatus_vm_pressure_level"), 4);
    // Outside a batch even a second question in a row reads the file again.
    writePressure(psi("0.00", "0.00"));
    EXPECT_EQ(valueAs<int32_t>("kern.memorystatus_vm_pressure_level"), 1);
}

// A batch that only learns a file is missing does not find it later either.
TEST_F(LinuxKernelTest, ABatchRemembersThatASourceWasMissing) {
    // The first read finds no files, and the batch keeps that absence. hw.memsize fails too,
    // because it comes from the meminfo already cached as missing.
    const auto batch = kernel->readBatch();
    EXPECT_FALSE(batch->vmStatistics());
    writeTypicalMachine();
    EXPECT_FALSE(batch->vmStatistics());
    EXPECT_FALSE(value(*batch, "hw.memsize"));
    EXPECT_TRUE(kernel->vmStatistics());
}

// The snapshot's derived figures: anonymous pages are (3000000 + 1000000) / 4 = 1000000, and app
// memory is those pages times 4096 bytes. Cached files come from the two file lists, 6000000 kB.
// Swap used is total minus free. Level 1 is named "normal", and the free percent is 50.
TEST_F(LinuxKernelTest, SnapshotOverAFixtureTree) {
    writeTypicalMachine();
    Platform::Override<Kernel> guard(*kernel);
    const auto snapshot = Monitor::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->pageSize, pageSize);
    EXPECT_EQ(snapshot->physicalBytes, uint64_t{16000000} * 1024);
    EXPECT_EQ(snapshot->pages.anonymous, (3000000u + 1000000u) / 4);
    EXPECT_EQ(snapshot->appMemoryBytes, uint64_t{4000000} * 1024);
    EXPECT_EQ(snapshot->compressedBytes, uint64_t{20480} * 1024);
    EXPECT_EQ(snapshot->cachedFilesBytes, uint64_t{6000000} * 1024);
    EXPECT_EQ(snapshot->freeBytes, uint64_t{1000000} * 1024);
    EXPECT_EQ(snapshot->swapUsedBytes, uint64_t{1048576} * 1024);
    EXPECT_EQ(snapshot->pressureLevel, 1);
    EXPECT_EQ(snapshot->pressure, "normal");
    EXPECT_EQ(snapshot->memoryFreePercent, 50);
    EXPECT_EQ(snapshot->counters.swapouts, 5678u);
}

// The real machine: only what holds on every Linux box.
TEST(LinuxKernelLiveTest, SamplesThisMachine) {
    // No override is installed, so this reads the real /proc and /sys of the machine running the
    // tests.
    const auto snapshot = Monitor::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_GT(snapshot->physicalBytes, 0u);
    EXPECT_GT(snapshot->pageSize, 0u);
    // Every Linux kernel reports the available memory, so the level is always known here.
    const auto level = snapshot->pressureLevelValue();
    ASSERT_TRUE(level) << snapshot->pressureLevel;
    // The text form must be the one `name` gives for the same level.
    EXPECT_EQ(snapshot->pressure, name(*level));
}

}  // namespace
}  // namespace vornell
