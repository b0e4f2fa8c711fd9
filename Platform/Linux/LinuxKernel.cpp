#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/Kernel.hpp"
#include "VornellCore/Saturating.hpp"

// The kernel's memory statistics on Linux, shaped as the records and named values the sampler reads.
//
// Sources: /proc/meminfo (sizes in kB), /proc/vmstat (pages and event counts), /proc/pressure/memory
// (pressure stall information), and the machine's model name under /sys. The mapping:
//   free = MemFree; speculative, throttled, purgeable = 0 (Linux keeps no such lists);
//   active / inactive = nr_active_* / nr_inactive_* (anon + file);
//   wired = Unevictable + SUnreclaim + KernelStack + PageTables (memory the kernel will not reclaim);
//   external = Active(file) + Inactive(file); internal = Active(anon) + Inactive(anon);
//   compressor occupied / stored = Zswap / Zswapped;
//   pageins / pageouts = pgpgin / pgpgout (counted in KiB); swapins / swapouts = pswpin / pswpout;
//   compressions / decompressions = zswpout / zswpin.
namespace vornell {
namespace {

// When memory counts as under pressure. Kept together so the level can be tuned in one place.
struct PressureThresholds {
    // Share of the last ten seconds in which every runnable task stalled on memory, in percent.
    static constexpr double criticalFullAvg10 = 20.0;
    // Share of the last ten seconds in which at least one task stalled on memory, in percent.
    static constexpr double warningSomeAvg10 = 10.0;
    // MemAvailable below this percentage of MemTotal.
    static constexpr uint64_t criticalAvailablePercent = 5;
    static constexpr uint64_t warningAvailablePercent = 10;
};

// The raw levels the sampler understands.
constexpr int32_t levelNormal = 1;
constexpr int32_t levelWarning = 2;
constexpr int32_t levelCritical = 4;

// The whole content of a file, or absent when it cannot be opened or read. /proc files report a size of 0,
// so the content is read until the end rather than sized first.
std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

std::string_view skipBlanks(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// A whole unsigned decimal number that ends the text, optionally followed by blanks and `unit`.
std::optional<uint64_t> parseCount(std::string_view text, std::string_view unit = {}) {
    text = skipBlanks(text);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    std::string_view rest = skipBlanks(text.substr(static_cast<std::size_t>(end - text.data())));
    if (!unit.empty() && rest.starts_with(unit)) rest = skipBlanks(rest.substr(unit.size()));
    if (!rest.empty()) return std::nullopt;
    return value;
}

// Calls `line` for each line of `text`.
template <class F>
void forEachLine(std::string_view text, F line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        line(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// ---- /proc/meminfo ---------------------------------------------------------------------------------------

// The lines of /proc/meminfo the mapping uses, in kB. A line that is missing or not a number stays absent.
struct MemInfo {
    std::optional<uint64_t> memTotal, memFree, memAvailable;
    std::optional<uint64_t> activeAnon, inactiveAnon, activeFile, inactiveFile;
    std::optional<uint64_t> unevictable, sUnreclaim, kernelStack, pageTables;
    std::optional<uint64_t> zswap, zswapped;
    std::optional<uint64_t> swapTotal, swapFree;
};

struct MemInfoKey {
    std::string_view name;
    std::optional<uint64_t> MemInfo::*field;
};

constexpr MemInfoKey memInfoKeys[] = {
    {"MemTotal", &MemInfo::memTotal},
    {"MemFree", &MemInfo::memFree},
    {"MemAvailable", &MemInfo::memAvailable},
    {"Active(anon)", &MemInfo::activeAnon},
    {"Inactive(anon)", &MemInfo::inactiveAnon},
    {"Active(file)", &MemInfo::activeFile},
    {"Inactive(file)", &MemInfo::inactiveFile},
    {"Unevictable", &MemInfo::unevictable},
    {"SwapTotal", &MemInfo::swapTotal},
    {"SwapFree", &MemInfo::swapFree},
    {"Zswap", &MemInfo::zswap},
    {"Zswapped", &MemInfo::zswapped},
    {"SUnreclaim", &MemInfo::sUnreclaim},
    {"KernelStack", &MemInfo::kernelStack},
    {"PageTables", &MemInfo::pageTables},
};

MemInfo parseMemInfo(std::string_view text) {
    MemInfo info;
    forEachLine(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view key = line.substr(0, colon);
        for (const MemInfoKey& known : memInfoKeys) {
            if (known.name != key) continue;
            if (!(info.*known.field)) info.*known.field = parseCount(line.substr(colon + 1), "kB");
            return;
        }
    });
    return info;
}

// ---- /proc/vmstat ----------------------------------------------------------------------------------------

struct VMStat {
    std::optional<uint64_t> activeAnon, activeFile, inactiveAnon, inactiveFile;
    std::optional<uint64_t> pgpgin, pgpgout, pswpin, pswpout, zswpin, zswpout;
};

struct VMStatKey {
    std::string_view name;
    std::optional<uint64_t> VMStat::*field;
};

constexpr VMStatKey vmStatKeys[] = {
    {"nr_inactive_anon", &VMStat::inactiveAnon},
    {"nr_active_anon", &VMStat::activeAnon},
    {"nr_inactive_file", &VMStat::inactiveFile},
    {"nr_active_file", &VMStat::activeFile},
    {"pgpgin", &VMStat::pgpgin},
    {"pgpgout", &VMStat::pgpgout},
    {"pswpin", &VMStat::pswpin},
    {"pswpout", &VMStat::pswpout},
    {"zswpin", &VMStat::zswpin},
    {"zswpout", &VMStat::zswpout},
};

VMStat parseVMStat(std::string_view text) {
    VMStat stat;
    forEachLine(text, [&](std::string_view line) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return;
        const std::string_view key = line.substr(0, space);
        for (const VMStatKey& known : vmStatKeys) {
            if (known.name != key) continue;
            if (!(stat.*known.field)) stat.*known.field = parseCount(line.substr(space + 1));
            return;
        }
    });
    return stat;
}

// ---- /proc/pressure/memory -------------------------------------------------------------------------------

struct MemoryPressure {
    std::optional<double> someAvg10, fullAvg10;
};

// The avg10 figure of a line such as "some avg10=1.25 avg60=0.40 avg300=0.10 total=123".
std::optional<double> parseAvg10(std::string_view fields) {
    constexpr std::string_view label = "avg10=";
    const std::size_t at = fields.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view number = fields.substr(at + label.size());
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end == number.data()) return std::nullopt;
    const std::size_t used = static_cast<std::size_t>(end - number.data());
    if (used < number.size() && number[used] != ' ' && number[used] != '\t') return std::nullopt;
    // from_chars reads "inf" and "nan" too, which no kernel writes and which would read as critical.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

MemoryPressure parsePressure(std::string_view text) {
    MemoryPressure pressure;
    forEachLine(text, [&](std::string_view line) {
        if (line.starts_with("some ")) pressure.someAvg10 = parseAvg10(line.substr(5));
        if (line.starts_with("full ")) pressure.fullAvg10 = parseAvg10(line.substr(5));
    });
    return pressure;
}

// ---- Named values ----------------------------------------------------------------------------------------

template <class T>
std::string bytesOf(const T& value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

int32_t toInt32(uint64_t value) {
    return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                               : static_cast<int32_t>(value);
}

// A model name as the firmware stores it, without the line break or zero bytes that end the file;
// absent when the file is missing or names nothing.
std::optional<std::string> modelName(const std::string& path) {
    std::optional<std::string> content = readWholeFile(path);
    if (!content) return std::nullopt;
    while (!content->empty() && (content->back() == '\n' || content->back() == '\0')) content->pop_back();
    if (content->empty()) return std::nullopt;
    return content;
}

struct Sources {
    std::string memInfo, vmStat, pressure, productName, deviceTreeModel;
    std::optional<uint64_t> pageSize;
};

// Answers the sampler's questions, reading each source at most once for as long as it lives.
class LinuxReadBatch final : public KernelReader {
public:
    explicit LinuxReadBatch(std::shared_ptr<const Sources> sources) : sources_(std::move(sources)) {}

    std::optional<VMStatisticsRecord> vmStatistics() override {
        const MemInfo* info = memInfo();
        const std::optional<uint64_t> page = pageSize();
        if (!info || !page) return std::nullopt;
        if (!info->memFree || !info->activeAnon || !info->inactiveAnon || !info->activeFile || !info->inactiveFile) {
            return std::nullopt;
        }
        const auto pages = [&](std::optional<uint64_t> kB) { return saturatingMultiply(kB.value_or(0), 1024) / *page; };
        // /proc/vmstat already counts pages; should it be unreadable, /proc/meminfo holds the same lists in kB.
        const VMStat* stat = vmStat();
        const auto either = [&](std::optional<uint64_t> VMStat::*field, std::optional<uint64_t> kB) {
            if (stat && (stat->*field)) return *(stat->*field);
            return pages(kB);
        };
        const auto counter = [&](std::optional<uint64_t> VMStat::*field) {
            return stat ? (stat->*field).value_or(0) : 0;
        };

        VMStatisticsRecord record;
        record.free_count = pages(info->memFree);
        record.active_count = saturatingAdd(either(&VMStat::activeAnon, info->activeAnon),
                                            either(&VMStat::activeFile, info->activeFile));
        record.inactive_count = saturatingAdd(either(&VMStat::inactiveAnon, info->inactiveAnon),
                                              either(&VMStat::inactiveFile, info->inactiveFile));
        record.wire_count = pages(saturatingAdd(saturatingAdd(info->unevictable.value_or(0), info->sUnreclaim.value_or(0)),
                                                saturatingAdd(info->kernelStack.value_or(0), info->pageTables.value_or(0))));
        record.external_page_count = pages(saturatingAdd(*info->activeFile, *info->inactiveFile));
        record.internal_page_count = pages(saturatingAdd(*info->activeAnon, *info->inactiveAnon));
        record.compressor_page_count = pages(info->zswap);
        record.total_uncompressed_pages_in_compressor = pages(info->zswapped);
        record.pageins = saturatingMultiply(counter(&VMStat::pgpgin), 1024) / *page;
        record.pageouts = saturatingMultiply(counter(&VMStat::pgpgout), 1024) / *page;
        record.swapins = counter(&VMStat::pswpin);
        record.swapouts = counter(&VMStat::pswpout);
        record.compressions = counter(&VMStat::zswpout);
        record.decompressions = counter(&VMStat::zswpin);
        return record;
    }

    std::optional<std::size_t> sysctlByName(std::string_view name, std::span<std::byte> buffer) override {
        const std::optional<std::string> value = valueBytes(name);
        if (!value) return std::nullopt;
        if (buffer.empty()) return value->size();
        if (buffer.size() < value->size()) return std::nullopt;
        std::memcpy(buffer.data(), value->data(), value->size());
        return value->size();
    }

    std::optional<uint64_t> pageSize() override {
        if (sources_->pageSize) return *sources_->pageSize == 0 ? std::nullopt : sources_->pageSize;
        const long size = ::sysconf(_SC_PAGESIZE);
        if (size <= 0) return std::nullopt;
        return static_cast<uint64_t>(size);
    }

private:
    std::optional<std::string> valueBytes(std::string_view name) {
        if (name == "vm.swapusage") return swapUsage();
        if (name == "hw.memsize") {
            const MemInfo* info = memInfo();
            if (!info || !info->memTotal) return std::nullopt;
            const uint64_t bytes = saturatingMultiply(*info->memTotal, 1024);
            return bytesOf(static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max())));
        }
        if (name == "kern.memorystatus_vm_pressure_level") {
            const std::optional<int32_t> level = pressureLevel();
            if (!level) return std::nullopt;
            return bytesOf(*level);
        }
        if (name == "kern.memorystatus_level") {
            const std::optional<AvailableMemory> available = availableMemory();
            if (!available) return std::nullopt;
            return bytesOf(toInt32(saturatingMultiply(available->available, 100) / available->total));
        }
        if (name == "hw.model") {
            std::optional<std::string> model = modelName(sources_->productName);
            if (!model) model = modelName(sources_->deviceTreeModel);
            if (!model) return std::nullopt;
            model->push_back('\0');
            return model;
        }
        return std::nullopt;
    }

    std::optional<std::string> swapUsage() {
        const MemInfo* info = memInfo();
        const std::optional<uint64_t> page = pageSize();
        if (!info || !info->swapTotal || !info->swapFree) return std::nullopt;
        SwapUsageRecord record;
        record.total = saturatingMultiply(*info->swapTotal, 1024);
        record.avail = saturatingMultiply(*info->swapFree, 1024);
        record.used = record.total > record.avail ? record.total - record.avail : 0;
        record.pagesize = page ? static_cast<uint32_t>(std::min<uint64_t>(*page, UINT32_MAX)) : 0;
        return bytesOf(record);
    }

    struct AvailableMemory {
        uint64_t available = 0;  // kB
        uint64_t total = 0;      // kB, never 0
    };

    std::optional<AvailableMemory> availableMemory() {
        const MemInfo* info = memInfo();
        if (!info || !info->memAvailable || !info->memTotal || *info->memTotal == 0) return std::nullopt;
        return AvailableMemory{*info->memAvailable, *info->memTotal};
    }

    std::optional<int32_t> pressureLevel() {
        const MemoryPressure* stall = memoryPressure();
        const bool stallKnown = stall && (stall->fullAvg10 || stall->someAvg10);
        const std::optional<AvailableMemory> available = availableMemory();
        if (!stallKnown && !available) return std::nullopt;

        const auto stalledAtLeast = [&](std::optional<double> MemoryPressure::*line, double percent) {
            return stall && (stall->*line) && (stall->*line).value_or(0) >= percent;
        };
        const auto availableBelow = [&](uint64_t percent) {
            return available && saturatingMultiply(available->available, 100) <
                                    saturatingMultiply(available->total, percent);
        };
        if (stalledAtLeast(&MemoryPressure::fullAvg10, PressureThresholds::criticalFullAvg10) ||
            availableBelow(PressureThresholds::criticalAvailablePercent)) {
            return levelCritical;
        }
        if (stalledAtLeast(&MemoryPressure::someAvg10, PressureThresholds::warningSomeAvg10) ||
            availableBelow(PressureThresholds::warningAvailablePercent)) {
            return levelWarning;
        }
        return levelNormal;
    }

    // Each source is read and parsed on first use; absent when it cannot be read.
    const MemInfo* memInfo() {
        if (!memInfo_) {
            const std::optional<std::string> text = readWholeFile(sources_->memInfo);
            memInfo_.emplace(text ? std::optional<MemInfo>(parseMemInfo(*text)) : std::nullopt);
        }
        return *memInfo_ ? &**memInfo_ : nullptr;
    }

    const VMStat* vmStat() {
        if (!vmStat_) {
            const std::optional<std::string> text = readWholeFile(sources_->vmStat);
            vmStat_.emplace(text ? std::optional<VMStat>(parseVMStat(*text)) : std::nullopt);
        }
        return *vmStat_ ? &**vmStat_ : nullptr;
    }

    const MemoryPressure* memoryPressure() {
        if (!pressure_) {
            const std::optional<std::string> text = readWholeFile(sources_->pressure);
            pressure_.emplace(text ? std::optional<MemoryPressure>(parsePressure(*text)) : std::nullopt);
        }
        return *pressure_ ? &**pressure_ : nullptr;
    }

    std::shared_ptr<const Sources> sources_;
    // Outer layer: whether the source was read yet; inner: whether it could be.
    std::optional<std::optional<MemInfo>> memInfo_;
    std::optional<std::optional<VMStat>> vmStat_;
    std::optional<std::optional<MemoryPressure>> pressure_;
};

// Outside a batch every question reads its sources afresh.
class LinuxKernel final : public Kernel {
public:
    explicit LinuxKernel(const LinuxKernelSources& sources)
        : sources_(std::make_shared<const Sources>(Sources{
              .memInfo = (sources.procRoot / "meminfo").string(),
              .vmStat = (sources.procRoot / "vmstat").string(),
              .pressure = (sources.procRoot / "pressure/memory").string(),
              .productName = (sources.sysRoot / "class/dmi/id/product_name").string(),
              .deviceTreeModel = (sources.sysRoot / "firmware/devicetree/base/model").string(),
              .pageSize = sources.pageSize,
          })) {}

    std::optional<VMStatisticsRecord> vmStatistics() override { return LinuxReadBatch(sources_).vmStatistics(); }

    std::optional<std::size_t> sysctlByName(std::string_view name, std::span<std::byte> buffer) override {
        return LinuxReadBatch(sources_).sysctlByName(name, buffer);
    }

    std::optional<uint64_t> pageSize() override { return LinuxReadBatch(sources_).pageSize(); }

    std::unique_ptr<KernelReader> readBatch() override { return std::make_unique<LinuxReadBatch>(sources_); }

private:
    std::shared_ptr<const Sources> sources_;
};

}  // namespace

std::unique_ptr<Kernel> makeLinuxKernel(LinuxKernelSources sources) { return std::make_unique<LinuxKernel>(sources); }

Kernel& Kernel::live() {
    static LinuxKernel kernel{LinuxKernelSources{}};
    return kernel;
}

}  // namespace vornell
