/*
 * Scripts a kernel reader from a table of named sysctl values kept as raw bytes, a VM statistics
 * record and a page size. Direct questions and questions asked through a batch from readBatch
 * reach the same answer functions under one lock. Each question is appended to the call list with
 * a flag telling whether it came through a batch; only direct questions and the opening of a batch
 * are noted in the call log.
 */
#include "support/FakeKernel.hpp"

#include <cstring>

#include "support/CallLog.hpp"

namespace vornell::test {

namespace {

// Copies the value's own bytes, so a read hands back exactly what a reader would get from the host
// layout.
template <class T>
std::string bytesOf(const T& value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace

// Forwards to its kernel and marks every question as batched.
class FakeKernelBatch final : public KernelReader {
public:
    // Holds a reference: a batch must not outlive the FakeKernel that opened it.
    explicit FakeKernelBatch(FakeKernel& kernel) : kernel_(kernel) {}

    std::optional<VMStatisticsRecord> vmStatistics() override { return kernel_.answerVMStatistics(true); }
    std::optional<std::size_t> sysctlByName(std::string_view name, std::span<std::byte> buffer) override {
        return kernel_.answerSysctl(name, buffer, true);
    }
    std::optional<uint64_t> pageSize() override { return kernel_.answerPageSize(true); }

private:
    FakeKernel& kernel_;
};

void FakeKernel::setBytes(const std::string& name, std::string bytes) {
    // The mutex is held through a pointer, which leaves the kernel movable, as typicalMachine's
    // return by value needs.
    const std::lock_guard guard(*mutex_);
    values_[name] = std::move(bytes);
}

void FakeKernel::setInt32(const std::string& name, int32_t value) { setBytes(name, bytesOf(value)); }

void FakeKernel::setInt64(const std::string& name, int64_t value) { setBytes(name, bytesOf(value)); }

void FakeKernel::setSwapUsage(uint64_t total, uint64_t avail, uint64_t used) {
    SwapUsageRecord usage;
    usage.total = total;
    usage.avail = avail;
    usage.used = used;
    // The page size in the swap record is always 4096 here, whatever pageSizeValue is.
    usage.pagesize = 4096;
    setBytes("vm.swapusage", bytesOf(usage));
}

void FakeKernel::remove(const std::string& name) {
    const std::lock_guard guard(*mutex_);
    values_.erase(name);
}

// hw.memsize is 16 << 30 = 17,179,869,184 bytes; swap is 2 GiB in total, 1 GiB free and 1 GiB
// used.
FakeKernel FakeKernel::typicalMachine() {
    FakeKernel kernel;
    VMStatisticsRecord record;
    record.free_count = 200'000;
    record.active_count = 1'500'000;
    record.inactive_count = 1'400'000;
    record.speculative_count = 20'000;
    record.wire_count = 300'000;
    record.purgeable_count = 10'000;
    record.external_page_count = 900'000;
    record.internal_page_count = 1'800'000;
    record.compressor_page_count = 50'000;
    record.total_uncompressed_pages_in_compressor = 150'000;
    record.pageins = 5'000'000;
    record.pageouts = 40'000;
    record.swapins = 1'000;
    record.swapouts = 2'000;
    record.compressions = 300'000;
    record.decompressions = 250'000;
    kernel.record = record;
    kernel.pageSizeValue = 4096;
    kernel.setInt64("hw.memsize", int64_t{16} << 30);
    kernel.setSwapUsage(uint64_t{2} << 30, uint64_t{1} << 30, uint64_t{1} << 30);
    kernel.setInt32("kern.memorystatus_vm_pressure_level", 1);
    kernel.setInt32("kern.memorystatus_level", 42);
    return kernel;
}

std::optional<VMStatisticsRecord> FakeKernel::vmStatistics() { return answerVMStatistics(false); }

std::optional<std::size_t> FakeKernel::sysctlByName(std::string_view name, std::span<std::byte> buffer) {
    return answerSysctl(name, buffer, false);
}

std::optional<uint64_t> FakeKernel::pageSize() { return answerPageSize(false); }

// Noted once per batch; the questions asked through it are only kept in the call list, flagged as
// batched.
std::unique_ptr<KernelReader> FakeKernel::readBatch() {
    const std::lock_guard guard(*mutex_);
    ++batchesOpened_;
    if (callLog) callLog->note("kernel.readBatch");
    return std::make_unique<FakeKernelBatch>(*this);
}

std::optional<VMStatisticsRecord> FakeKernel::answerVMStatistics(bool batched) {
    const std::lock_guard guard(*mutex_);
    calls_.push_back({"vmStatistics", batched});
    if (callLog && !batched) callLog->note("kernel.vmStatistics");
    return record;
}

std::optional<std::size_t> FakeKernel::answerSysctl(std::string_view name, std::span<std::byte> buffer,
                                                    bool batched) {
    const std::lock_guard guard(*mutex_);
    // An empty buffer is a size query, listed as "size:<name>"; a read is listed as "read:<name>".
    calls_.push_back({std::string(buffer.empty() ? "size:" : "read:") + std::string(name), batched});
    if (callLog && !batched) callLog->note("kernel.sysctl");
    const auto value = values_.find(name);
    // An unknown name fails both the size query and the read.
    if (value == values_.end()) return std::nullopt;
    // The size is answered even for names whose reads are set to fail.
    if (buffer.empty()) return value->second.size();
    // For an 8-byte hw.memsize, a 4-byte buffer fails and an 8-byte or larger buffer succeeds.
    if (failingReads_.contains(name) || buffer.size() < value->second.size()) return std::nullopt;
    // Only the value's bytes are written; the rest of a longer buffer is left as it was.
    std::memcpy(buffer.data(), value->second.data(), value->second.size());
    return value->second.size();
}

std::optional<uint64_t> FakeKernel::answerPageSize(bool batched) {
    const std::lock_guard guard(*mutex_);
    calls_.push_back({"pageSize", batched});
    if (callLog && !batched) callLog->note("kernel.pageSize");
    return pageSizeValue;
}

}  // namespace vornell::test
