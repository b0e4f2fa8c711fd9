#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Workspace.hpp"

namespace vornell {

// One process of the current user.
struct ProcEntry {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    std::string path{};
    std::optional<int32_t> responsiblePid{};
    bool operator==(const ProcEntry&) const = default;
};

// The identity of one running regular app.
struct AppRef {
    int32_t pid = 0;
    std::string bundleID{};
    std::string name{};
    std::string bundlePath{};
    bool operator==(const AppRef&) const = default;
};

// One app with the processes assigned to it (ascending, its own included) and their summed footprint.
struct AppMemoryGroup {
    AppRef app{};
    std::vector<int32_t> pids{};
    uint64_t footprintBytes = 0;
    bool operator==(const AppMemoryGroup&) const = default;
};

// Parent and effective owner of a process, from its BSD record.
struct BSDInfo {
    int32_t ppid = 0;
    uint32_t uid = 0;
    bool operator==(const BSDInfo&) const = default;
};

// What a single pass over the user's processes reads besides the table entry itself.
struct ProcessScanFields {
    bool footprint = false;
    bool cpuTime = false;
    bool arguments = false;
    bool operator==(const ProcessScanFields&) const = default;
};

// One process of a pass: its table entry and the figures read in the same pass.
struct ProcessSample {
    ProcEntry entry{};
    std::optional<uint64_t> footprintBytes{};
    std::optional<uint64_t> cpuNanos{};
    std::optional<uint64_t> startMicros{};
    std::vector<std::string> arguments{};  // empty unless asked for and readable
    bool operator==(const ProcessSample&) const = default;
};

using FootprintFunction = std::function<std::optional<uint64_t>(int32_t)>;

// The user's processes with their figures, read in one pass over the process table, so a tick that needs the
// table and the footprints reads each process's files once.
class UserProcessScan {
public:
    UserProcessScan();
    UserProcessScan(std::vector<ProcessSample> samples, ProcessScanFields fields);

    const std::vector<ProcessSample>& samples() const;
    // The table entries, as `ProcessTable::userProcesses(uid:)` gives them.
    std::vector<ProcEntry> entries() const;
    const ProcessSample* sample(int32_t pid) const;
    // The pass's footprint of `pid`; a process the pass did not cover (another user's) is read on its own.
    std::optional<uint64_t> footprint(int32_t pid) const;
    // `footprint(pid)` as a function for `AppMemory::measure`; it shares the scan's data, so it stays valid on its
    // own.
    FootprintFunction footprintFunction() const;

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

// The machine's process list and the current user's process table.
namespace ProcessTable {
// Every process identifier, in the kernel's order; never 0 or negative. Empty when the listing fails.
std::vector<int32_t> allPids();
// The executable's full path; absent when unreadable.
std::optional<std::string> path(int32_t of);
// Parent and effective owner; absent when the process has no readable BSD record.
std::optional<BSDInfo> bsdInfo(int32_t of);
// The process the system holds responsible for this one; absent when none or unknown (or below 1).
std::optional<int32_t> responsiblePid(int32_t of);
// Whether responsible processes can be told on this machine at all.
bool hasResponsibilityAPI();
// The processes of `uid` that have a readable executable path, in the order of `allPids()`.
std::vector<ProcEntry> userProcesses(uint32_t uid);
// `userProcesses(uid)` plus the asked-for figures, in one pass.
UserProcessScan scanUserProcesses(uint32_t uid, ProcessScanFields fields);
// The real user of this process (the `uid` callers pass for "the current user").
uint32_t currentUid();
}  // namespace ProcessTable

namespace ProcessMemory {
// The physical footprint of one process in bytes; absent when unreadable.
std::optional<uint64_t> footprint(int32_t pid);
}  // namespace ProcessMemory

// The kernel's process-argument record: a signed 32-bit argument count in host byte order, the executable
// path up to its zero byte, zero padding, then the arguments as zero-ended texts (environment after them).
namespace ArgumentRecord {
// The argument list of a record (the program first): up to the argument count of texts, decoded as UTF-8
// with invalid sequences replaced; empty when the record is too short, the count is 0 or less, or the data
// end inside the path or its padding.
std::vector<std::string> parse(std::string_view record);
}  // namespace ArgumentRecord

namespace AppMemory {
// The running regular apps (not terminated, with a bundle identifier and location), in the workspace's order.
std::vector<AppRef> runningApps();
// One running application as an `AppRef`; absent unless it is a regular, running app with a bundle
// identifier and location. Its name is the localized name, else the bundle's file name without extension.
std::optional<AppRef> appRef(const RunningApplication& application);
// The path of a bundle location after standardisation: "." and ".." resolved, no trailing "/".
std::string standardizedPath(const std::filesystem::path& location);
// Maps each app's pid to the pids that belong to it (ascending, its own included).
std::map<int32_t, std::vector<int32_t>> assign(const std::vector<AppRef>& apps,
                                               const std::vector<ProcEntry>& processes);
// Per-app memory, largest first (stable). `only`: the app pids to report (absent: all).
std::vector<AppMemoryGroup> measure(const std::vector<AppRef>& apps, const std::vector<ProcEntry>& processes,
                                    const std::optional<std::set<int32_t>>& only, const FootprintFunction& footprint);
}  // namespace AppMemory

}  // namespace vornell

template <>
struct std::hash<vornell::AppRef> {
    size_t operator()(const vornell::AppRef& app) const noexcept;
};
