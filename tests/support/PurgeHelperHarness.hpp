#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Shared/Purge/PurgeShared.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell::test {

// A runner whose outcome the test decides, counting its runs.
class ScriptedPurgeRunner final : public PurgeRunning {
public:
    explicit ScriptedPurgeRunner(PurgeRunResult result = {0, ""}) : result_(std::move(result)) {}
    PurgeRunResult runPurge() override {
        runs.fetch_add(1);
        if (body) return body();
        return result_;
    }
    std::function<PurgeRunResult()> body;
    std::atomic<int> runs{0};

private:
    PurgeRunResult result_;
};

// A monotonic clock the test sets by hand, readable from any thread.
class ManualClock {
public:
    void set(double seconds) { nanoseconds_.store(static_cast<int64_t>(seconds * 1e9)); }
    PurgeService::Now function() {
        return [this] { return std::chrono::nanoseconds(nanoseconds_.load()); };
    }

private:
    std::atomic<int64_t> nanoseconds_{0};
};

// The helper core serving on a private socket in a mkdtemp folder, on a thread of the test.
class InProcessHelper {
public:
    InProcessHelper(std::shared_ptr<PurgeRunning> runner, PurgeService::Now now,
                    PurgeListenerDelegate::Limits limits = {});
    ~InProcessHelper();

    const std::filesystem::path& socket() const { return socket_; }
    const TemporaryFolder& folder() const { return folder_; }

private:
    TemporaryFolder folder_;
    std::filesystem::path socket_;
    std::unique_ptr<PurgeListenerDelegate> delegate_;
    std::thread thread_;
};

// A bare client speaking the wire format: the reply, or absent when the helper closed without one.
struct RawReply {
    int32_t status = 0;
    std::string output;
};
int connectTo(const std::filesystem::path& socket);
std::optional<RawReply> exchange(const std::filesystem::path& socket, const std::string& request);
// Reads the reply from a connected socket within `seconds`.
std::optional<RawReply> readReply(int fd, double seconds = 10);
// True when the helper closed `fd` without sending a byte.
bool closedWithoutReply(int fd, double seconds = 10);

}  // namespace vornell::test
