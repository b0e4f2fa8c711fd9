#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/ProcessTable.hpp"

namespace vornell {

// One observed app instance. `name`, `bundlePath` and `launchedAt` are fixed when the record is created.
struct AppInstanceRecord {
    std::string bundleID;
    std::string name;
    int32_t pid = 0;
    std::string bundlePath;
    std::optional<Date> launchedAt;
    Date observedSince;
    std::optional<Date> lastActivatedAt;
    // Set on activation and whenever the app's foreground interval is closed.
    std::optional<Date> lastUsedAt;
    int64_t activationCount = 0;
    double foregroundSeconds = 0;

    // The moment from which the app counts as idle: the later of `observedSince` and `lastUsedAt`.
    Date idleSince() const;

    bool operator==(const AppInstanceRecord&) const = default;

    static AppInstanceRecord fromJSON(const json::Json& object,
                                      json::DateEncoding encoding = json::DateEncoding::secondsSince1970);
};

json::OrderedJson toJSON(const AppInstanceRecord& record,
                         json::DateEncoding encoding = json::DateEncoding::secondsSince1970);

// One input to the activity model. Every time and every list of running apps the model ever sees comes
// in an event, so applying the same events always gives the same state.
struct TrackerEvent {
    // One running app as an event sees it.
    struct Running {
        AppRef app;
        std::optional<Date> launchedAt;
        bool operator==(const Running&) const = default;
    };

    struct Launched {
        Running running;
        Date at;
        bool operator==(const Launched&) const = default;
    };
    struct Activated {
        int32_t pid = 0;
        Date at;
        bool operator==(const Activated&) const = default;
    };
    struct Terminated {
        int32_t pid = 0;
        Date at;
        bool operator==(const Terminated&) const = default;
    };
    struct Sleep {
        Date at;
        bool operator==(const Sleep&) const = default;
    };
    struct Wake {
        Date at;
        bool operator==(const Wake&) const = default;
    };
    struct Heartbeat {
        Date at;
        bool operator==(const Heartbeat&) const = default;
    };
    struct Reconcile {
        std::vector<Running> running;
        std::optional<int32_t> frontmostPid;
        Date at;
        double gapLimit = 0;
        bool operator==(const Reconcile&) const = default;
    };
    struct Sync {
        std::vector<Running> running;
        Date at;
        bool operator==(const Sync&) const = default;
    };

    enum class Kind { launched, activated, terminated, sleep, wake, heartbeat, reconcile, sync };

    using Payload = std::variant<Launched, Activated, Terminated, Sleep, Wake, Heartbeat, Reconcile, Sync>;
    Payload payload;

    static TrackerEvent launched(Running running, Date at) { return {Launched{std::move(running), at}}; }
    static TrackerEvent activated(int32_t pid, Date at) { return {Activated{pid, at}}; }
    static TrackerEvent terminated(int32_t pid, Date at) { return {Terminated{pid, at}}; }
    static TrackerEvent sleep(Date at) { return {Sleep{at}}; }
    static TrackerEvent wake(Date at) { return {Wake{at}}; }
    static TrackerEvent heartbeat(Date at) { return {Heartbeat{at}}; }
    static TrackerEvent reconcile(std::vector<Running> running, std::optional<int32_t> frontmostPid, Date at,
                                  double gapLimit) {
        return {Reconcile{std::move(running), frontmostPid, at, gapLimit}};
    }
    static TrackerEvent sync(std::vector<Running> running, Date at) { return {Sync{std::move(running), at}}; }

    Kind kind() const { return static_cast<Kind>(payload.index()); }
    // The event's time, whatever the case.
    Date at() const;

    bool operator==(const TrackerEvent&) const = default;
};

// The per-app activity model: a plain value that changes only through `apply`, one event at a time.
// Day boundaries and day arithmetic follow the user's current calendar (the local time zone).
class AppActivityState {
public:
    static constexpr int64_t currentVersion = 1;
    // Day keys kept in `foregroundByDay`: today and the seven days before it.
    static constexpr int dayRetention = 8;

    int64_t version = 1;
    std::vector<AppInstanceRecord> instances;
    std::optional<int32_t> frontmostPid;
    // Start of the open foreground interval; absent while nothing is in front or the machine sleeps.
    std::optional<Date> frontmostSince;
    bool asleep = false;
    std::optional<Date> lastHeartbeat;
    // Day key -> bundle identifier -> seconds in front.
    std::map<std::string, std::map<std::string, double>> foregroundByDay;

    AppActivityState() = default;

    void apply(const TrackerEvent& event);

    std::optional<AppInstanceRecord> record(int32_t pid) const;
    bool isFrontmost(int32_t pid) const;
    std::optional<double> idleSeconds(int32_t pid, Date now) const;

    struct ForegroundTotal {
        std::string bundleID;
        double seconds = 0;
        bool operator==(const ForegroundTotal&) const = default;
    };
    // Foreground seconds per bundle identifier over the last `days` day keys plus the open interval of
    // the frontmost app, largest first. A negative count reads no day.
    std::vector<ForegroundTotal> topForeground(int days, Date now) const;

    static std::string dayKey(Date date);

    bool operator==(const AppActivityState&) const = default;

    // The "activity.json" form: one compact object, keys sorted at every level, dates as seconds since
    // 1970. Throws json::EncodeError for a value JSON cannot hold (a non-finite number).
    std::string encoded() const;
    // Absent when the bytes are not JSON, a required key is missing or mistyped, or the version is not
    // `currentVersion`; every reader then starts from a fresh state.
    static std::optional<AppActivityState> decode(std::string_view bytes);

    // Strict decoding of one document; throws json::DecodeError. Does not look at the version.
    static AppActivityState fromJSON(const json::Json& document,
                                     json::DateEncoding encoding = json::DateEncoding::secondsSince1970);

private:
    std::optional<size_t> index(int32_t pid) const;
    std::optional<size_t> matching(const TrackerEvent::Running& running) const;
    void upsert(const TrackerEvent::Running& running, Date at);
    void closeForegroundInterval(Date at);
    void pruneDays(Date now);
    void removeRecords(int32_t pid);
    void advanceHeartbeat(Date at);

    void applyLaunched(const TrackerEvent::Launched& event);
    void applyActivated(const TrackerEvent::Activated& event);
    void applyTerminated(const TrackerEvent::Terminated& event);
    void applySleep(const TrackerEvent::Sleep& event);
    void applyWake(const TrackerEvent::Wake& event);
    void applyReconcile(const TrackerEvent::Reconcile& event);
    void applySync(const TrackerEvent::Sync& event);
};

// Keys in field order; the file form sorts them (`AppActivityState::encoded`).
json::OrderedJson toJSON(const AppActivityState& state,
                         json::DateEncoding encoding = json::DateEncoding::secondsSince1970);

}  // namespace vornell
