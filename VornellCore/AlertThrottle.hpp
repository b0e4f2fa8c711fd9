#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/SafetyProbe.hpp"

namespace vornell {

// The last counted delivery per alert key, kept in "alert-throttle.json". After a counted delivery the key
// is skipped for a day, then shown again without sound; only when its last counted delivery is at least a
// week old does it count as new and may sound again.
struct AlertThrottle {
    enum class Verdict {
        skip,   // do not show
        first,  // show as new; the microphone decides about the sound
        again,  // show as a repeat, without sound
    };

    // The silent period after a counted delivery.
    static constexpr double interval = 86400;
    // The age after which a key counts as new; entries this old are pruned when another key is marked.
    static constexpr double forgetAfter = 604800;

    std::map<std::string, Date> lastAlert;

    bool operator==(const AlertThrottle&) const = default;

    Verdict verdict(const std::string& key, Date now) const;
    // Prunes the entries whose age at `at` is not below `forgetAfter`, then stamps `key` with `at`.
    void markAlerted(const std::string& key, Date at);

    // "alert-throttle.json" in the folder of the activity store file.
    static std::filesystem::path url(const std::filesystem::path& forStore);
    // The throttle in the file; empty when it is missing, unreadable or does not decode. Never throws.
    static AlertThrottle load(const std::filesystem::path& from);
    // Writes the file atomically, creating its folder first. Dates are written as seconds since 2001 (the
    // platform's default date form, unlike the other state files). Throws the folder, encoding or write error.
    void save(const std::filesystem::path& to) const;

    // Strict: "lastAlert" is required and every value must be a number; throws json::DecodeError.
    static AlertThrottle fromJSON(const json::Json& value);
};

// {"lastAlert":{key: seconds since 2001, ...}}. Throws json::EncodeError for a date that is not finite.
json::Json toJSON(const AlertThrottle& throttle);

// The sound part of a notification about to be posted.
struct NotificationContent {
    enum class Sound { none, defaultSound };
    Sound sound = Sound::none;

    bool operator==(const NotificationContent&) const = default;
};

// A source of the other processes that record from the microphone right now. A plain value; its operation
// may be called from any thread.
class MicCheck {
public:
    using Users = std::function<std::vector<std::string>()>;

    explicit MicCheck(Users users);

    // The audio clients of the machine that record, less this process.
    static MicCheck live();
    // A check whose operation always returns `users`.
    static MicCheck fixed(std::vector<std::string> users);

    // Keeps, in input order, the entries that record and are not `selfPid`, each as its bundle identifier,
    // or "pid " and its process identifier when it has none. Duplicates stay.
    static std::vector<std::string> micUsers(const std::vector<AudioActivity>& activities, int32_t selfPid);

    // Runs the operation on the calling thread.
    std::vector<std::string> users() const;
    // Runs the operation on a background thread and resumes on the caller's executor with its list.
    asio::awaitable<std::vector<std::string>> current() const;

private:
    std::shared_ptr<const Users> users_;
};

// How one alert is delivered.
struct AlertSoundPlan {
    bool show = false;
    bool sound = false;
    bool mutedForMic = false;
    std::vector<std::string> micUsers;

    bool operator==(const AlertSoundPlan&) const = default;

    static const AlertSoundPlan skip;
    static AlertSoundPlan withSound() { return {true, true, false, {}}; }
    static AlertSoundPlan repeat() { return {true, false, false, {}}; }
    static AlertSoundPlan muted(std::vector<std::string> users) { return {true, false, true, std::move(users)}; }

    // Only a shown delivery that was not muted for the microphone stamps the throttle.
    bool countsForThrottle() const { return show && !mutedForMic; }

    // For alerts without a throttle: with sound when nobody else uses the microphone, muted otherwise.
    static asio::awaitable<AlertSoundPlan> always(MicCheck mic);

    // The default notification sound when the plan may sound, no sound otherwise.
    void apply(NotificationContent& to) const;
    static void applySound(bool sound, NotificationContent& to);
};

// The keys whose alert was last shown muted because of the microphone. Held in memory only, so it starts
// empty at every launch.
struct AlertSoundGate {
    std::map<std::string, Date> mutedAt;

    bool operator==(const AlertSoundGate&) const = default;

    // The plan for a verdict the caller decided. Only `first` asks the microphone. The gate's entry for
    // `key` is copied at the call, so the gate may change (or go away) while the check runs.
    asio::awaitable<AlertSoundPlan> plan(std::string key, AlertThrottle::Verdict verdict, Date now,
                                         MicCheck mic) const;
    // The same with the verdict the throttle gives for `key` at `now`.
    asio::awaitable<AlertSoundPlan> plan(std::string key, const AlertThrottle& throttle, Date now,
                                         MicCheck mic) const;

    // Records a shown alert: drops marks at least a day old at `at`, then marks `key` at `at` when the plan
    // was muted for the microphone and unmarks it otherwise.
    void shown(const std::string& key, const AlertSoundPlan& plan, Date at);
    // The same, and stamps `throttle` when the plan counts for it; returns whether it counted (the caller
    // then saves the throttle).
    bool shown(const std::string& key, const AlertSoundPlan& plan, Date at, AlertThrottle& throttle);
};

}  // namespace vornell
