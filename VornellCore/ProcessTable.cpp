/*
 * Reads the current user's processes through the platform's process source and groups them under
 * the running regular apps to total each app's memory. scanUserProcesses makes one pass that
 * builds ProcessSample records. UserProcessScan wraps them with a pid index in shared, read-only
 * data, so footprint lookups and the function handed to AppMemory::measure reuse what that pass
 * read. AppMemory::assign gives each process that is not itself an app first to the app the system
 * holds responsible for it, else to the app with the longest matching bundle-path prefix; measure
 * then sums footprints per app and orders the groups. ArgumentRecord::parse decodes the kernel's
 * argument record without using the rest of the file.
 */
#include "VornellCore/ProcessTable.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ProcessSource.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

ProcessSource& source() { return Platform::get<ProcessSource>(); }

// Responsible pids below 1 count as unknown, so a 0 or negative answer from the source never
// reaches a ProcEntry; both responsiblePid and the scan pass their answers through here.
std::optional<int32_t> validResponsible(std::optional<int32_t> pid) {
    if (!pid || *pid < 1) return std::nullopt;
    return pid;
}

}  // namespace

// MARK: - Process table

std::vector<int32_t> ProcessTable::allPids() {
    auto& kernel = source();
    const int32_t count = kernel.pidCount();
    // A failed or empty count ends here without asking for a listing.
    if (count <= 0) return {};
    // Processes may start between the two calls; the spare room keeps one listing enough.
    std::vector<int32_t> buffer(static_cast<size_t>(count) + 64, 0);
    // The buffer holds the 64 spare slots; a listing of zero or fewer entries counts as a failure
    // and gives an empty result.
    const int32_t listed = kernel.listPids(buffer);
    if (listed <= 0) return {};
    // The min keeps the result inside the buffer should the source report more than it had room
    // for. Example: count 300 gives 364 slots; listed 310 keeps the first 310.
    buffer.resize(std::min(static_cast<size_t>(listed), buffer.size()));
    // Unused or invalid slots are dropped, so the result never holds 0 or a negative pid.
    std::erase_if(buffer, [](int32_t pid) { return pid <= 0; });
    return buffer;
}

std::optional<std::string> ProcessTable::path(int32_t of) {
    auto path = source().path(of);
    // An empty path counts as unreadable, the same as an absent one.
    if (!path || path->empty()) return std::nullopt;
    return Text::decodeUTF8Lossy(*path);
}

std::optional<BSDInfo> ProcessTable::bsdInfo(int32_t of) {
    const auto record = source().bsdRecord(of);
    if (!record) return std::nullopt;
    return BSDInfo{.ppid = record->ppid, .uid = record->uid};
}

bool ProcessTable::hasResponsibilityAPI() { return source().hasResponsibilityAPI(); }

std::optional<int32_t> ProcessTable::responsiblePid(int32_t of) {
    auto& kernel = source();
    // Without the API the source is not asked at all, so the answer is always absent on such
    // machines.
    if (!kernel.hasResponsibilityAPI()) return std::nullopt;
    return validResponsible(kernel.responsiblePid(of));
}

uint32_t ProcessTable::currentUid() { return source().currentUid(); }

UserProcessScan ProcessTable::scanUserProcesses(uint32_t uid, ProcessScanFields fields) {
    auto& kernel = source();
    // Responsible pids are read only where the machine can tell them; the same flag decides below
    // whether entries get one.
    const bool responsible = kernel.hasResponsibilityAPI();
    const ProcessFields wanted{.path = true,
                               .arguments = fields.arguments,
                               .footprint = fields.footprint,
                               .cpuTime = fields.cpuTime,
                               .responsible = responsible};
    std::vector<ProcessSample> samples;
    for (auto& record : kernel.scan(wanted, uid)) {
        // The pass already leaves other users out; the check keeps the table right whatever the source does.
        if (record.bsd.uid != uid) continue;
        // Processes without a readable path are skipped, matching what userProcesses promises.
        if (!record.path || record.path->empty()) continue;
        ProcessSample sample;
        sample.entry = ProcEntry{.pid = record.bsd.pid,
                                 .ppid = record.bsd.ppid,
                                 .uid = record.bsd.uid,
                                 .path = Text::decodeUTF8Lossy(*record.path),
                                 .responsiblePid = responsible ? validResponsible(record.responsiblePid) : std::nullopt};
        // Figures that were not asked for stay absent in the sample even if the source filled
        // them; the start time is copied in every case.
        if (fields.footprint) sample.footprintBytes = record.footprintBytes;
        if (fields.cpuTime) sample.cpuNanos = record.cpuNanos;
        sample.startMicros = record.bsd.startMicros;
        // Arguments stay an empty vector unless they were asked for and the source could read
        // them.
        if (fields.arguments && record.arguments) {
            sample.arguments.reserve(record.arguments->size());
            for (const auto& argument : *record.arguments) sample.arguments.push_back(Text::decodeUTF8Lossy(argument));
        }
        samples.push_back(std::move(sample));
    }
    return UserProcessScan(std::move(samples), fields);
}

// No extra fields: the pass reads only what the table entries need.
std::vector<ProcEntry> ProcessTable::userProcesses(uint32_t uid) { return scanUserProcesses(uid, {}).entries(); }

// MARK: - One pass

struct UserProcessScan::Data {
    std::vector<ProcessSample> samples;
    std::unordered_map<int32_t, size_t> index;
    ProcessScanFields fields;

    // Null when the pid was not part of the pass.
    const ProcessSample* sample(int32_t pid) const {
        const auto found = index.find(pid);
        return found == index.end() ? nullptr : &samples[found->second];
    }

    std::optional<uint64_t> footprint(int32_t pid) const {
        // The pass's figure is used only when the pass read footprints; a sampled process whose
        // read failed answers absent without a second read. A pid outside the pass, or any pid of
        // a scan made without footprints, is read on its own through ProcessMemory.
        if (const auto* found = sample(pid); found && fields.footprint) return found->footprintBytes;
        return ProcessMemory::footprint(pid);
    }
};

// An empty scan: every footprint falls back to a separate read.
UserProcessScan::UserProcessScan() : UserProcessScan({}, {}) {}

UserProcessScan::UserProcessScan(std::vector<ProcessSample> samples, ProcessScanFields fields) {
    auto data = std::make_shared<Data>();
    data->samples = std::move(samples);
    data->fields = fields;
    data->index.reserve(data->samples.size());
    // emplace keeps the first sample should a pid appear twice, so sample(pid) returns the
    // earliest one.
    for (size_t i = 0; i < data->samples.size(); ++i) data->index.emplace(data->samples[i].entry.pid, i);
    data_ = std::move(data);
}

const std::vector<ProcessSample>& UserProcessScan::samples() const { return data_->samples; }

std::vector<ProcEntry> UserProcessScan::entries() const {
    std::vector<ProcEntry> entries;
    entries.reserve(data_->samples.size());
    for (const auto& sample : data_->samples) entries.push_back(sample.entry);
    return entries;
}

const ProcessSample* UserProcessScan::sample(int32_t pid) const { return data_->sample(pid); }

std::optional<uint64_t> UserProcessScan::footprint(int32_t pid) const { return data_->footprint(pid); }

FootprintFunction UserProcessScan::footprintFunction() const {
    // The lambda holds its own reference to the shared data, so it keeps working after the scan
    // object is gone.
    return [data = data_](int32_t pid) { return data->footprint(pid); };
}

// MARK: - Footprint

std::optional<uint64_t> ProcessMemory::footprint(int32_t pid) { return source().footprint(pid); }

// MARK: - Argument record

std::vector<std::string> ArgumentRecord::parse(std::string_view record) {
    // Four bytes or fewer can hold at most the count, never an argument.
    if (record.size() <= 4) return {};
    int32_t count = 0;
    // memcpy reads the count in host byte order without needing the data to be aligned.
    std::memcpy(&count, record.data(), sizeof count);
    if (count <= 0) return {};
    size_t at = 4;
    // The executable path, up to and including its zero byte.
    while (at < record.size() && record[at] != '\0') ++at;
    // The data ended inside the path, before its zero byte.
    if (at >= record.size()) return {};
    // The zero padding after it.
    while (at < record.size() && record[at] == '\0') ++at;
    // The padding ran to the end, so no argument follows.
    if (at >= record.size()) return {};

    std::vector<std::string> arguments;
    // Stops after the counted texts, leaving the environment that follows unread; a record cut
    // short gives fewer. Example: count 2 with "/bin/ls\0\0\0ls\0-l\0HOME=/x\0" after the count
    // gives "ls" and "-l" only.
    while (arguments.size() < static_cast<size_t>(count) && at < record.size()) {
        // A last text without a zero byte runs to the end of the data; the loop condition then
        // ends the loop.
        const size_t end = std::min(record.find('\0', at), record.size());
        arguments.push_back(Text::decodeUTF8Lossy(record.substr(at, end - at)));
        at = end + 1;
    }
    return arguments;
}

// MARK: - Apps

std::string AppMemory::standardizedPath(const std::filesystem::path& location) {
    // lexically_normal resolves "." and ".." on the text alone; the size check keeps a lone "/".
    // Example: "/Applications/./Mail.app/" becomes "/Applications/Mail.app".
    std::string text = location.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<AppRef> AppMemory::appRef(const RunningApplication& application) {
    // Only apps with the regular activation policy that have not terminated are kept.
    if (application.activationPolicy != ActivationPolicy::regular || application.terminated) return std::nullopt;
    if (!application.bundleIdentifier || !application.bundleURL || application.bundleURL->empty()) {
        return std::nullopt;
    }
    AppRef app;
    app.pid = application.pid;
    app.bundleID = *application.bundleIdentifier;
    app.bundlePath = standardizedPath(*application.bundleURL);
    if (application.localizedName) {
        app.name = *application.localizedName;
    } else {
        // The last path component without its extension.
        const std::filesystem::path last = std::filesystem::path(app.bundlePath).filename();
        // Example: "/Applications/Mail.app" gives "Mail".
        app.name = last.stem().string();
    }
    return app;
}

std::vector<AppRef> AppMemory::runningApps() {
    std::vector<AppRef> apps;
    for (const auto& application : Platform::get<Workspace>().runningApplications()) {
        if (auto app = appRef(application)) apps.push_back(std::move(*app));
    }
    return apps;
}

std::map<int32_t, std::vector<int32_t>> AppMemory::assign(const std::vector<AppRef>& apps,
                                                          const std::vector<ProcEntry>& processes) {
    std::unordered_map<int32_t, size_t> appByPid;
    for (size_t i = 0; i < apps.size(); ++i) appByPid.emplace(apps[i].pid, i);  // the first app wins

    struct Prefix {
        std::string text;
        size_t characters;
        size_t app;
    };
    std::vector<Prefix> prefixes;
    prefixes.reserve(apps.size());
    for (size_t i = 0; i < apps.size(); ++i) {
        std::string text = apps[i].bundlePath;
        // The trailing slash keeps "/Applications/Mail.app" from matching a process under
        // "/Applications/Mail.app2/".
        if (text.empty() || text.back() != '/') text.push_back('/');
        // Length in characters (code points), not bytes.
        const size_t characters = static_cast<size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        prefixes.push_back({std::move(text), characters, i});
    }
    // Longest first, so a bundle nested inside another app's bundle claims its own processes;
    // stable keeps the apps' order among prefixes of equal length.
    std::stable_sort(prefixes.begin(), prefixes.end(),
                     [](const Prefix& a, const Prefix& b) { return a.characters > b.characters; });

    std::map<int32_t, std::vector<int32_t>> result;
    // Every app starts with its own pid; try_emplace keeps the first entry for a duplicated pid.
    for (const auto& app : apps) result.try_emplace(app.pid, std::vector<int32_t>{app.pid});

    for (const auto& process : processes) {
        // A process that is itself an app is never given to another app.
        if (appByPid.contains(process.pid)) continue;
        // The responsible pid wins over the path; a process responsible for itself, or one whose
        // responsible pid is not an app, falls through to the prefixes.
        if (process.responsiblePid && *process.responsiblePid != process.pid) {
            if (const auto owner = appByPid.find(*process.responsiblePid); owner != appByPid.end()) {
                result[apps[owner->second].pid].push_back(process.pid);
                continue;
            }
        }
        // The first match is the longest prefix; a process that matches none belongs to no app.
        for (const auto& prefix : prefixes) {
            if (process.path.starts_with(prefix.text)) {
                result[apps[prefix.app].pid].push_back(process.pid);
                break;
            }
        }
    }
    for (auto& [pid, pids] : result) std::sort(pids.begin(), pids.end());
    return result;
}

std::vector<AppMemoryGroup> AppMemory::measure(const std::vector<AppRef>& apps, const std::vector<ProcEntry>& processes,
                                               const std::optional<std::set<int32_t>>& only,
                                               const FootprintFunction& footprint) {
    const auto assignment = assign(apps, processes);
    std::vector<AppMemoryGroup> groups;
    for (const auto& app : apps) {
        if (only && !only->contains(app.pid)) continue;
        AppMemoryGroup group;
        group.app = app;
        const auto found = assignment.find(app.pid);
        // Without an entry, the app counts only its own pid.
        group.pids = found != assignment.end() ? found->second : std::vector<int32_t>{app.pid};
        for (const int32_t pid : group.pids) {
            // Without a footprint function every sum stays 0; an unreadable footprint adds 0.
            if (footprint) group.footprintBytes += footprint(pid).value_or(0);
        }
        groups.push_back(std::move(group));
    }
    // Stable: apps with equal sums keep their input order.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const AppMemoryGroup& a, const AppMemoryGroup& b) { return a.footprintBytes > b.footprintBytes; });
    return groups;
}

}  // namespace vornell

size_t std::hash<vornell::AppRef>::operator()(const vornell::AppRef& app) const noexcept {
    size_t seed = std::hash<int32_t>{}(app.pid);
    // Each field's hash is mixed into the seed together with shifts of the seed so far, so the
    // order of fields matters; fields that compare equal under operator== hash equal.
    const auto combine = [&seed](size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(app.bundleID));
    combine(std::hash<std::string>{}(app.name));
    combine(std::hash<std::string>{}(app.bundlePath));
    return seed;
}
