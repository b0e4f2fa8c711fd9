/*
 * Builds an in-memory picture of every running app and converts one app's entry to and from JSON.
 * `capture` first takes the running list and the stored activity state. It updates a local copy of
 * that state with a sync event and the current front app. It reads the safety probe and the
 * document trust once, scans the process table and groups memory per app. It then joins each group
 * with its activity record into an `AppEntry`. `toJSON` and `fromJSON` write and read the same
 * keys, so an entry round-trips.
 */
#include "VornellCore/Snapshot.hpp"

#include "VornellCore/AppActivityState.hpp"
#include "VornellCore/AppTracker.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace vornell {
namespace {

// The stored activity state, read by the tracker's own rule; a fresh one when the file is missing,
// unreadable, undecodable or of another version.
AppActivityState readStore(const std::filesystem::path& storeURL) {
    try {
        if (std::optional<AppActivityState> state = AppTracker::load(storeURL)) return std::move(*state);
    } catch (const std::exception&) {
        // A store that cannot be read is no store.
    }
    return AppActivityState();
}

}  // namespace

LiveSnapshot SnapshotBuilder::capture(Date now, const std::filesystem::path& storeURL,
                                      const std::optional<std::set<int32_t>>& onlyPids) {
    // This one list feeds both the sync event and the apps that are measured, so both steps see
    // the same set of apps.
    const std::vector<TrackerEvent::Running> running = AppTracker::runningNow();

    AppActivityState state = readStore(storeURL);
    // `state` is a local copy returned by value, so this sync and the front-app change below stay
    // in memory and are never saved by `capture`.
    state.apply(TrackerEvent::sync(running, now));

    // The app in front now counts as in front from now on, unless the machine is taken to be asleep.
    if (const std::optional<int32_t> front = AppTracker::frontmostPid();
        front && state.frontmostPid != front && !state.asleep) {
        state.frontmostPid = front;
        // Dating the switch at this capture means the new front app's time in front starts now. It
        // does not start at the stored time of the previous app.
        state.frontmostSince = now;
    }

    // Both probes run once per capture and are shared by every entry. The trust flag is also
    // passed to each app's document probe.
    const SafetySnapshot safety = SafetyProbe::snapshot();
    const bool trusted = DocumentProbe::isTrusted();

    std::vector<AppRef> apps;
    apps.reserve(running.size());
    for (const TrackerEvent::Running& entry : running) apps.push_back(entry.app);

    // One pass over the process table. Without a filter the footprints come with it (every app needs
    // them); with one, only the kept apps' processes are measured afterwards.
    const UserProcessScan scan =
        ProcessTable::scanUserProcesses(ProcessTable::currentUid(), ProcessScanFields{.footprint = !onlyPids});
    // The assignment sees every app, so a filter never hands the named app another app's processes.
    const std::vector<AppMemoryGroup> groups =
        AppMemory::measure(apps, scan.entries(), onlyPids, scan.footprintFunction());

    LiveSnapshot snapshot;
    snapshot.now = now;
    snapshot.apps.reserve(groups.size());
    for (const AppMemoryGroup& group : groups) {
        const int32_t pid = group.app.pid;
        const std::optional<AppInstanceRecord> record = state.record(pid);
        // A matching `frontmostPid` is not enough: while the state is taken as asleep, no app
        // counts as in front.
        const bool inFront = state.frontmostPid == pid && !state.asleep;

        Report::AppEntry entry;
        entry.bundleID = group.app.bundleID;
        entry.name = group.app.name;
        entry.pid = pid;
        entry.bundlePath = group.app.bundlePath;
        entry.footprintBytes = group.footprintBytes;
        entry.processCount = static_cast<int64_t>(group.pids.size());
        entry.pids = group.pids;
        entry.launchedAt = record ? record->launchedAt : std::nullopt;
        // An app with no record counts as observed since this capture. This keeps `observedSince`
        // always set, unlike the optional times.
        entry.observedSince = record ? record->observedSince : now;
        entry.lastActivatedAt = record ? record->lastActivatedAt : std::nullopt;
        entry.lastUsedAt = record ? record->lastUsedAt : std::nullopt;
        entry.activationCount = record ? record->activationCount : 0;
        // An app for which the state gives no idle time is reported as idle for 0 seconds.
        entry.idleSeconds = state.idleSeconds(pid, now).value_or(0);
        entry.frontmost = inFront;
        // For example, an app with no record that is in front gives false. The same app in the
        // background gives true, as does a recorded app that was never activated and is not in
        // front.
        entry.neverActivated = (!record || !record->lastActivatedAt) && !inFront;
        entry.safety = safety.app(group.pids);
        // One probe per app, each waiting up to `documentProbeTimeout` (0.5 s), so ten slow apps
        // could add about five seconds.
        entry.documents = DocumentProbe::status(pid, trusted, documentProbeTimeout);
        snapshot.apps.push_back(std::move(entry));
    }

    // The memory sample is taken after the per-app loop, so it reflects the machine at the end of
    // the capture.
    snapshot.memory = Monitor::snapshot();
    snapshot.userIdleSeconds = safety.userIdleSeconds;
    snapshot.accessibilityTrusted = trusted;
    return snapshot;
}

// ---- JSON ------------------------------------------------------------------------------------------

json::OrderedJson toJSON(const Report::AppEntry& entry, json::DateEncoding dates) {
    json::OrderedJson object = json::OrderedJson::object();
    object["bundleID"] = entry.bundleID;
    object["name"] = entry.name;
    object["pid"] = entry.pid;
    object["bundlePath"] = entry.bundlePath;
    object["footprintBytes"] = entry.footprintBytes;
    object["processCount"] = entry.processCount;
    object["pids"] = entry.pids;
    // Absent optional times leave their keys out entirely. `optionalDate` on the reading side
    // accepts that.
    if (entry.launchedAt) object["launchedAt"] = json::writeDate(*entry.launchedAt, dates);
    // `observedSince` is always written, which is why `fromJSON` can require it.
    object["observedSince"] = json::writeDate(entry.observedSince, dates);
    if (entry.lastActivatedAt) object["lastActivatedAt"] = json::writeDate(*entry.lastActivatedAt, dates);
    if (entry.lastUsedAt) object["lastUsedAt"] = json::writeDate(*entry.lastUsedAt, dates);
    object["activationCount"] = entry.activationCount;
    object["idleSeconds"] = json::writeDouble(entry.idleSeconds);
    object["neverActivated"] = entry.neverActivated;
    object["frontmost"] = entry.frontmost;
    object["safety"] = toJSON(entry.safety, dates);
    object["documents"] = toJSON(entry.documents);
    return object;
}

Report::AppEntry Report::AppEntry::fromJSON(const json::Json& object, json::DateEncoding dates) {
    // The result is discarded, so this call matters only for the check it makes on `object` before
    // any member is read.
    json::object(object);
    AppEntry entry;
    entry.bundleID = json::require<std::string>(object, "bundleID");
    entry.name = json::require<std::string>(object, "name");
    entry.pid = json::require<int32_t>(object, "pid");
    entry.bundlePath = json::require<std::string>(object, "bundlePath");
    entry.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    entry.processCount = json::require<int64_t>(object, "processCount");
    // Each element of `pids` is read on its own as an `int32_t`, so one wrong element fails the
    // whole entry.
    entry.pids = json::readArray<int32_t>(json::member(object, "pids"),
                                          [](const json::Json& item) { return json::read<int32_t>(item); });
    entry.launchedAt = json::optionalDate(object, "launchedAt", dates);
    entry.observedSince = json::requireDate(object, "observedSince", dates);
    entry.lastActivatedAt = json::optionalDate(object, "lastActivatedAt", dates);
    entry.lastUsedAt = json::optionalDate(object, "lastUsedAt", dates);
    entry.activationCount = json::require<int64_t>(object, "activationCount");
    entry.idleSeconds = json::require<double>(object, "idleSeconds");
    entry.neverActivated = json::require<bool>(object, "neverActivated");
    entry.frontmost = json::require<bool>(object, "frontmost");
    // The nested safety and document objects use their own decoders. Only the safety decoder takes
    // the date encoding, mirroring `toJSON`.
    entry.safety = AppSafety::fromJSON(json::member(object, "safety"), dates);
    entry.documents = DocumentStatus::fromJSON(json::member(object, "documents"));
    return entry;
}

}  // namespace vornell
