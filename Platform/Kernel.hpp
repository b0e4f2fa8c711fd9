#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "Platform/Platform.hpp"

namespace vornell {

// The fields of the kernel's 64-bit virtual-memory statistics record (flavour HOST_VM_INFO64) that the memory
// sampler maps, under the kernel's own names. Page counts are in pages; the paging counters are cumulative
// since boot.
struct VMStatisticsRecord {
    uint64_t free_count = 0;
    uint64_t active_count = 0;
    uint64_t inactive_count = 0;
    uint64_t speculative_count = 0;
    uint64_t throttled_count = 0;
    uint64_t wire_count = 0;
    uint64_t purgeable_count = 0;
    uint64_t external_page_count = 0;
    uint64_t internal_page_count = 0;
    uint64_t compressor_page_count = 0;
    uint64_t total_uncompressed_pages_in_compressor = 0;
    uint64_t pageins = 0;
    uint64_t pageouts = 0;
    uint64_t swapins = 0;
    uint64_t swapouts = 0;
    uint64_t compressions = 0;
    uint64_t decompressions = 0;

    bool operator==(const VMStatisticsRecord&) const = default;
};

// The kernel's swap-usage record, exactly as "vm.swapusage" hands it over (32 bytes, native byte order).
struct SwapUsageRecord {
    uint64_t total = 0;
    uint64_t avail = 0;
    uint64_t used = 0;
    uint32_t pagesize = 0;
    bool encrypted = false;
    uint8_t padding[3] = {};
};
static_assert(sizeof(SwapUsageRecord) == 32, "the swap-usage record is 32 bytes");

// The questions the memory sampler asks the kernel. Every answer is raw and platform-shaped; what the
// sampler makes of it (mapping, sizes, fallbacks) is the sampler's business.
// Safe from any thread.
class KernelReader {
public:
    virtual ~KernelReader() = default;

    // The virtual-memory statistics record; absent when the kernel does not hand one over.
    virtual std::optional<VMStatisticsRecord> vmStatistics() = 0;

    // A named kernel value, the way sysctlbyname(3) reads one. With an empty `buffer` it only reports the
    // value's size in bytes. Otherwise it copies the value into `buffer` and reports how many bytes it
    // copied; a buffer smaller than the value is an error. Absent on any error (unknown name, value
    // unreadable, buffer too small).
    virtual std::optional<std::size_t> sysctlByName(std::string_view name, std::span<std::byte> buffer) = 0;

    // Bytes per page; absent when the kernel does not say.
    virtual std::optional<uint64_t> pageSize() = 0;
};

// The kernel facility. One sample asks several questions that the Linux backend answers from the same few
// files; `readBatch()` returns a reader that takes each underlying source at most once for as long as it
// lives, and forgets it all when it goes away. The facility itself never keeps anything between calls.
class Kernel : public KernelReader {
public:
    virtual std::unique_ptr<KernelReader> readBatch() = 0;

    static Kernel& live();
};

// Where the Linux backend reads from. `live()` uses the real folders and the machine's page size; tests
// point it at fixture trees.
struct LinuxKernelSources {
    std::filesystem::path procRoot = "/proc";
    std::filesystem::path sysRoot = "/sys";
    // Bytes per page; absent means the machine's own.
    std::optional<uint64_t> pageSize;
};

std::unique_ptr<Kernel> makeLinuxKernel(LinuxKernelSources sources);

}  // namespace vornell
