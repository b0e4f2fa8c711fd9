#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Kernel.hpp"

namespace vornell::test {

class CallLog;

// A kernel whose answers a test sets. Install it with `Platform::Override<Kernel> guard(kernel);`.
//
// Named values are raw bytes; a name that was never set is an unknown name. Every question is recorded in
// `calls()` with whether it came through a read batch, so a test can check the order of the questions and
// that a sample asks all of them through one batch.
class FakeKernel final : public Kernel {
public:
    struct Call {
        std::string what;  // "vmStatistics", "size:<name>", "read:<name>" or "pageSize"
        bool batched = false;
        bool operator==(const Call&) const = default;
    };

    // The statistics record handed over; absent makes the page counts unreadable.
    std::optional<VMStatisticsRecord> record;
    // Bytes per page; absent makes the page size unreadable.
    std::optional<uint64_t> pageSizeValue = 4096;

    // A named value as raw bytes (a zero byte is allowed anywhere).
    void setBytes(const std::string& name, std::string bytes);
    void setInt32(const std::string& name, int32_t value);
    void setInt64(const std::string& name, int64_t value);
    void setSwapUsage(uint64_t total, uint64_t avail, uint64_t used);
    // Makes the name unknown again.
    void remove(const std::string& name);
    // The size of `name` is reported, but reading it fails.
    void failReadsOf(const std::string& name) { failingReads_.insert(name); }

    // A plausible machine: a record, 16 GiB of memory, 2 GiB of swap half used, normal pressure, 42 % free.
    static FakeKernel typicalMachine();

    std::optional<VMStatisticsRecord> vmStatistics() override;
    std::optional<std::size_t> sysctlByName(std::string_view name, std::span<std::byte> buffer) override;
    std::optional<uint64_t> pageSize() override;
    std::unique_ptr<KernelReader> readBatch() override;

    const std::vector<Call>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    int batchesOpened() const { return batchesOpened_; }
    // When set, every unbatched question and every batch opened is also noted there ("kernel.readBatch",
    // "kernel.vmStatistics", "kernel.sysctl", "kernel.pageSize"); the questions of a batch belong to it.
    CallLog* callLog = nullptr;

private:
    friend class FakeKernelBatch;

    std::optional<VMStatisticsRecord> answerVMStatistics(bool batched);
    std::optional<std::size_t> answerSysctl(std::string_view name, std::span<std::byte> buffer, bool batched);
    std::optional<uint64_t> answerPageSize(bool batched);

    std::map<std::string, std::string, std::less<>> values_;
    std::set<std::string, std::less<>> failingReads_;
    std::vector<Call> calls_;
    int batchesOpened_ = 0;
    // The loop's background snapshot and the thrash tick on the loop thread may ask at once.
    std::shared_ptr<std::recursive_mutex> mutex_ = std::make_shared<std::recursive_mutex>();
};

}  // namespace vornell::test
