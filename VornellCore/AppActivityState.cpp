/*
 * Keeps a per-app activity model that changes only through tracker events: the records of running
 * app instances, the frontmost process and the start of its open foreground interval, a sleep
 * flag, the last heartbeat and foreground seconds per day and bundle identifier. `apply` sends
 * each event case to its handler. The handlers share a few private steps: `matching` and `upsert`
 * keep one record per live process, `closeForegroundInterval` credits elapsed front time to the
 * frontmost record and to day buckets, and `pruneDays` drops old day keys. Reconcile and sync
 * events rebuild the instance list from a full list of running apps. The model also converts to
 * and from JSON, and `decode` rejects any version other than `currentVersion`.
 */
#include "VornellCore/AppActivityState.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

namespace vornell {
namespace {

using json::DateEncoding;
using json::Json;
using json::OrderedJson;

// Launch times closer than this are the same process start reported twice.
constexpr double launchTolerance = 1.0;

// A fresh record starts with zero counters and no activation or use time, so its `idleSince` is
// the event time given here.
AppInstanceRecord newRecord(const TrackerEvent::Running& running, Date at) {
    AppInstanceRecord record;
    record.bundleID = running.app.bundleID;
    record.name = running.app.name;
    record.pid = running.app.pid;
    record.bundlePath = running.app.bundlePath;
    record.launchedAt = running.launchedAt;
    record.observedSince = at;
    return record;
}

// An absent date leaves the key out entirely rather than writing null, which is the form
// `json::optionalDate` reads back.
void setOptionalDate(OrderedJson& object, const char* key, const std::optional<Date>& date, DateEncoding encoding) {
    if (date) object[key] = json::writeDate(*date, encoding);
}

}  // namespace

// ---- AppInstanceRecord ------------------------------------------------------------------------------

Date AppInstanceRecord::idleSince() const {
    // `lastUsedAt` wins only when strictly later. A reconcile after a long gap can move
    // `observedSince` past it: with observedSince 1500 and lastUsedAt 900 this gives 1500.
    if (lastUsedAt && *lastUsedAt > observedSince) return *lastUsedAt;
    return observedSince;
}

OrderedJson toJSON(const AppInstanceRecord& record, DateEncoding encoding) {
    OrderedJson object = OrderedJson::object();
    object["bundleID"] = record.bundleID;
    object["name"] = record.name;
    object["pid"] = record.pid;
    object["bundlePath"] = record.bundlePath;
    setOptionalDate(object, "launchedAt", record.launchedAt, encoding);
    object["observedSince"] = json::writeDate(record.observedSince, encoding);
    setOptionalDate(object, "lastActivatedAt", record.lastActivatedAt, encoding);
    setOptionalDate(object, "lastUsedAt", record.lastUsedAt, encoding);
    object["activationCount"] = record.activationCount;
    object["foregroundSeconds"] = json::writeDouble(record.foregroundSeconds);
    return object;
}

// Every key is required except the three optional dates, so a missing or mistyped one makes the
// decode fail as a whole rather than default.
AppInstanceRecord AppInstanceRecord::fromJSON(const Json& object, DateEncoding encoding) {
    AppInstanceRecord record;
    record.bundleID = json::require<std::string>(object, "bundleID");
    record.name = json::require<std::string>(object, "name");
    record.pid = json::require<int32_t>(object, "pid");
    record.bundlePath = json::require<std::string>(object, "bundlePath");
    record.launchedAt = json::optionalDate(object, "launchedAt", encoding);
    record.observedSince = json::requireDate(object, "observedSince", encoding);
    record.lastActivatedAt = json::optionalDate(object, "lastActivatedAt", encoding);
    record.lastUsedAt = json::optionalDate(object, "lastUsedAt", encoding);
    record.activationCount = json::require<int64_t>(object, "activationCount");
    record.foregroundSeconds = json::require<double>(object, "foregroundSeconds");
    return record;
}

// ---- TrackerEvent -----------------------------------------------------------------------------------

Date TrackerEvent::at() const {
    // This compiles only because every payload alternative has an `at` member, so any new event
    // case needs one too.
    return std::visit([](const auto& event) { return event.at; }, payload);
}

// ---- AppActivityState: lookups ----------------------------------------------------------------------

std::optional<size_t> AppActivityState::index(int32_t pid) const {
    // A linear scan that returns the first record in list order with this process identifier.
    for (size_t i = 0; i < instances.size(); ++i) {
        if (instances[i].pid == pid) return i;
    }
    return std::nullopt;
}

std::optional<size_t> AppActivityState::matching(const TrackerEvent::Running& running) const {
    // Only the first record with the process identifier is a candidate.
    const auto position = index(running.app.pid);
    if (!position) return std::nullopt;
    const AppInstanceRecord& record = instances[*position];
    if (record.bundleID != running.app.bundleID) return std::nullopt;
    if (record.launchedAt && running.launchedAt) {
        // A reused process identifier shows as a launch time that moved.
        if (!(std::fabs(*record.launchedAt - *running.launchedAt) < launchTolerance)) return std::nullopt;
    }
    return position;
}

std::optional<AppInstanceRecord> AppActivityState::record(int32_t pid) const {
    if (const auto position = index(pid)) return instances[*position];
    return std::nullopt;
}

// A sleeping machine has no frontmost app, even though `frontmostPid` is kept for the wake.
bool AppActivityState::isFrontmost(int32_t pid) const { return frontmostPid && *frontmostPid == pid && !asleep; }

// Absent for an unknown process and zero for the frontmost one. A `now` earlier than `idleSince`
// is clamped to zero: idleSince 100 with now 160 gives 60, and with now 90 gives 0.
std::optional<double> AppActivityState::idleSeconds(int32_t pid, Date now) const {
    const auto position = index(pid);
    if (!position) return std::nullopt;
    if (isFrontmost(pid)) return 0.0;
    const double seconds = now - instances[*position].idleSince();
    return seconds < 0 ? 0.0 : seconds;
}

// Day k steps back k calendar days from `now`, so days = 2 reads today and yesterday. Instances of
// the same bundle merge because totals are keyed by bundle identifier. The open interval comes
// from `now - frontmostSince`, since it is not yet in `foregroundByDay`. `stable_sort` over a
// map's output leaves ties in bundle identifier order.
std::vector<AppActivityState::ForegroundTotal> AppActivityState::topForeground(int days, Date now) const {
    std::map<std::string, double> totals;
    for (int k = 0; k < days; ++k) {
        const auto day = foregroundByDay.find(dayKey(Calendar::addingDays(now, -k)));
        if (day == foregroundByDay.end()) continue;
        for (const auto& [bundleID, seconds] : day->second) totals[bundleID] += seconds;
    }
    if (frontmostPid && frontmostSince && !asleep) {
        if (const auto position = index(*frontmostPid)) {
            const double open = now - *frontmostSince;
            totals[instances[*position].bundleID] += open < 0 ? 0.0 : open;
        }
    }
    std::vector<ForegroundTotal> result;
    result.reserve(totals.size());
    for (const auto& [bundleID, seconds] : totals) result.push_back({bundleID, seconds});
    std::stable_sort(result.begin(), result.end(),
                     [](const ForegroundTotal& a, const ForegroundTotal& b) { return a.seconds > b.seconds; });
    return result;
}

std::string AppActivityState::dayKey(Date date) { return Calendar::dayKey(date); }

// ---- AppActivityState: internal steps ---------------------------------------------------------------

void AppActivityState::removeRecords(int32_t pid) {
    // Removes every record with this process identifier, not only the first one.
    std::erase_if(instances, [pid](const AppInstanceRecord& record) { return record.pid == pid; });
}

// A matching record is left untouched so its counters survive. Otherwise, records that carry a
// reused process identifier are dropped before the new one is appended.
void AppActivityState::upsert(const TrackerEvent::Running& running, Date at) {
    if (matching(running)) return;
    removeRecords(running.app.pid);
    instances.push_back(newRecord(running, at));
}

// Does nothing when no app is in front, no interval is open, or `at` is not after the start, so
// equal or out-of-order times add nothing. `frontmostSince` moves to `at` before the record
// lookup, so the interval is used up even when the frontmost process has no record.
void AppActivityState::closeForegroundInterval(Date at) {
    if (!frontmostPid || !frontmostSince || !(at > *frontmostSince)) return;
    const Date start = *frontmostSince;
    frontmostSince = at;
    const auto position = index(*frontmostPid);
    if (!position) return;
    AppInstanceRecord& record = instances[*position];
    record.foregroundSeconds += at - start;
    record.lastUsedAt = at;

    // Credit each kept calendar day with its own share of the interval. Days older than the oldest kept one
    // would be pruned anyway, and walking them one by one from a date far in the past never ends.
    const Date oldestKept = Calendar::addingDays(Calendar::startOfDay(at), -(dayRetention - 1));
    // The record's total above gets the whole interval, but the day buckets get only the part on
    // or after the oldest kept day.
    Date cursor = std::isfinite(oldestKept.secondsSince1970()) ? std::max(start, oldestKept) : start;
    while (cursor < at) {
        // Each pass ends at the next midnight or at `at`. Start 23:30 and at 00:45 credit 30
        // minutes to the first day and then 45 minutes to the second.
        Date boundary = Calendar::addingDays(Calendar::startOfDay(cursor), 1);
        // A boundary the calendar cannot produce (or one that would not move on) ends the split at `at`.
        if (!std::isfinite(boundary.secondsSince1970()) || !(boundary > cursor)) boundary = at;
        const Date end = std::min(boundary, at);
        foregroundByDay[dayKey(cursor)][record.bundleID] += end - cursor;
        cursor = end;
    }
}

// Keeps `dayRetention` keys, from `now` back seven days, and drops all others, including keys
// dated after `now`.
void AppActivityState::pruneDays(Date now) {
    std::set<std::string> kept;
    for (int k = 0; k < dayRetention; ++k) kept.insert(dayKey(Calendar::addingDays(now, -k)));
    std::erase_if(foregroundByDay, [&kept](const auto& entry) { return !kept.contains(entry.first); });
}

void AppActivityState::advanceHeartbeat(Date at) {
    // Only moves forward. Heartbeat, sleep, wake, reconcile and sync events instead set
    // `lastHeartbeat` directly, even to an earlier time.
    if (!lastHeartbeat || at > *lastHeartbeat) lastHeartbeat = at;
}

// ---- AppActivityState: events -----------------------------------------------------------------------

void AppActivityState::apply(const TrackerEvent& event) {
    // The last branch handles `Sync`, the only alternative left after the others are tested.
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, TrackerEvent::Launched>) applyLaunched(e);
            else if constexpr (std::is_same_v<E, TrackerEvent::Activated>) applyActivated(e);
            else if constexpr (std::is_same_v<E, TrackerEvent::Terminated>) applyTerminated(e);
            else if constexpr (std::is_same_v<E, TrackerEvent::Sleep>) applySleep(e);
            else if constexpr (std::is_same_v<E, TrackerEvent::Wake>) applyWake(e);
            else if constexpr (std::is_same_v<E, TrackerEvent::Heartbeat>) lastHeartbeat = e.at;
            else if constexpr (std::is_same_v<E, TrackerEvent::Reconcile>) applyReconcile(e);
            else applySync(e);
        },
        event.payload);
}

void AppActivityState::applyLaunched(const TrackerEvent::Launched& event) {
    // A launch alone never changes the frontmost fields.
    upsert(event.running, event.at);
    advanceHeartbeat(event.at);
}

void AppActivityState::applyActivated(const TrackerEvent::Activated& event) {
    // The old app's interval is closed before `frontmostPid` changes, so the elapsed time goes to
    // the app that was in front. While asleep, no new interval opens; the wake opens it.
    closeForegroundInterval(event.at);
    frontmostPid = event.pid;
    frontmostSince = asleep ? std::nullopt : std::optional<Date>(event.at);
    // An activation of a process with no record still sets `frontmostPid`. Its later intervals
    // then credit no record and no day.
    if (const auto position = index(event.pid)) {
        AppInstanceRecord& record = instances[*position];
        record.lastActivatedAt = event.at;
        record.lastUsedAt = event.at;
        record.activationCount += 1;
    }
    advanceHeartbeat(event.at);
}

void AppActivityState::applyTerminated(const TrackerEvent::Terminated& event) {
    // Terminating an app that is not in front only removes its records.
    if (frontmostPid && *frontmostPid == event.pid) {
        // Credit the quitting app while its record still exists.
        closeForegroundInterval(event.at);
        frontmostPid.reset();
        frontmostSince.reset();
    }
    removeRecords(event.pid);
    advanceHeartbeat(event.at);
}

void AppActivityState::applySleep(const TrackerEvent::Sleep& event) {
    // Closing first and then clearing `frontmostSince` keeps the time asleep out of every total.
    closeForegroundInterval(event.at);
    asleep = true;
    frontmostSince.reset();
    lastHeartbeat = event.at;
}

void AppActivityState::applyWake(const TrackerEvent::Wake& event) {
    asleep = false;
    // Reopens the interval at the wake time for the app that was in front before the sleep.
    frontmostSince = frontmostPid ? std::optional<Date>(event.at) : std::nullopt;
    lastHeartbeat = event.at;
}

void AppActivityState::applyReconcile(const TrackerEvent::Reconcile& event) {
    const Date t = event.at;
    // The time since the last heartbeat is credited to nobody: nobody watched it.
    if (lastHeartbeat && !asleep) closeForegroundInterval(*lastHeartbeat);
    // With lastHeartbeat 1000, t 1500 and gapLimit 300, the gap of 500 exceeds the limit.
    // Surviving records then have `observedSince` moved to 1500, so idle time counts from now
    // rather than across the gap.
    const bool gapExceeded = !lastHeartbeat || (t - *lastHeartbeat) > event.gapLimit;

    std::vector<AppInstanceRecord> rebuilt;
    rebuilt.reserve(event.running.size());
    // The new list follows the order of `event.running`. Matched records keep their counters,
    // unmatched apps get fresh records, and records for processes not listed are dropped.
    for (const auto& running : event.running) {
        if (const auto position = matching(running)) {
            AppInstanceRecord record = instances[*position];
            if (gapExceeded && t > record.observedSince) record.observedSince = t;
            rebuilt.push_back(std::move(record));
        } else {
            rebuilt.push_back(newRecord(running, t));
        }
    }
    instances = std::move(rebuilt);

    // A reconcile always clears sleep and starts a new interval at `t`; it does not count as an
    // activation, so `activationCount` is unchanged.
    asleep = false;
    frontmostPid = event.frontmostPid;
    if (event.frontmostPid) {
        frontmostSince = t;
        if (const auto position = index(*event.frontmostPid)) {
            instances[*position].lastActivatedAt = t;
            instances[*position].lastUsedAt = t;
        }
    } else {
        frontmostSince.reset();
    }
    lastHeartbeat = t;
    pruneDays(t);
}

void AppActivityState::applySync(const TrackerEvent::Sync& event) {
    const Date t = event.at;
    std::set<int32_t> runningPids;
    for (const auto& running : event.running) runningPids.insert(running.app.pid);

    // The open interval continues unless the frontmost process is no longer running, in which case
    // it is credited and closed at `t`.
    if (frontmostPid && !runningPids.contains(*frontmostPid)) {
        closeForegroundInterval(t);
        frontmostPid.reset();
        frontmostSince.reset();
    }
    // Records are dropped by process identifier only. `upsert` then replaces a record whose
    // identifier now belongs to another launch.
    std::erase_if(instances,
                  [&runningPids](const AppInstanceRecord& record) { return !runningPids.contains(record.pid); });
    for (const auto& running : event.running) upsert(running, t);
    lastHeartbeat = t;
    pruneDays(t);
}

// ---- "activity.json" --------------------------------------------------------------------------------

OrderedJson toJSON(const AppActivityState& state, DateEncoding encoding) {
    // Absent optional fields are left out, and the day map is written as nested objects keyed by
    // day and bundle identifier.
    OrderedJson object = OrderedJson::object();
    object["version"] = state.version;
    OrderedJson instances = OrderedJson::array();
    for (const auto& record : state.instances) instances.push_back(toJSON(record, encoding));
    object["instances"] = std::move(instances);
    json::setOptional(object, "frontmostPid", state.frontmostPid);
    setOptionalDate(object, "frontmostSince", state.frontmostSince, encoding);
    object["asleep"] = state.asleep;
    setOptionalDate(object, "lastHeartbeat", state.lastHeartbeat, encoding);
    OrderedJson days = OrderedJson::object();
    for (const auto& [day, perApp] : state.foregroundByDay) {
        OrderedJson apps = OrderedJson::object();
        for (const auto& [bundleID, seconds] : perApp) apps[bundleID] = json::writeDouble(seconds);
        days[day] = std::move(apps);
    }
    object["foregroundByDay"] = std::move(days);
    return object;
}

std::string AppActivityState::encoded() const {
    return json::write(json::sorted(toJSON(*this, DateEncoding::secondsSince1970)), {.pretty = false});
}

// Every per-app value in the day map must read as a double. `version` is read but deliberately not
// compared here.
AppActivityState AppActivityState::fromJSON(const Json& document, DateEncoding encoding) {
    AppActivityState state;
    state.version = json::require<int64_t>(document, "version");
    state.instances = json::readArray<AppInstanceRecord>(
        json::member(document, "instances"),
        [encoding](const Json& item) { return AppInstanceRecord::fromJSON(item, encoding); });
    state.frontmostPid = json::optional<int32_t>(document, "frontmostPid");
    state.frontmostSince = json::optionalDate(document, "frontmostSince", encoding);
    state.asleep = json::require<bool>(document, "asleep");
    state.lastHeartbeat = json::optionalDate(document, "lastHeartbeat", encoding);
    const Json& days = json::object(json::member(document, "foregroundByDay"));
    for (auto day = days.begin(); day != days.end(); ++day) {
        auto& perApp = state.foregroundByDay[day.key()];
        const Json& apps = json::object(day.value());
        for (auto app = apps.begin(); app != apps.end(); ++app) perApp[app.key()] = json::read<double>(app.value());
    }
    return state;
}

// Unparseable bytes, a `json::DecodeError` and a version other than `currentVersion` all give an
// absent result; exceptions of any other type propagate to the caller.
std::optional<AppActivityState> AppActivityState::decode(std::string_view bytes) {
    const auto document = json::parse(bytes);
    if (!document) return std::nullopt;
    try {
        AppActivityState state = fromJSON(*document, DateEncoding::secondsSince1970);
        if (state.version != currentVersion) return std::nullopt;
        return state;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace vornell
