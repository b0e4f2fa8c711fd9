/*
 * Decides how each alert is delivered and keeps the throttle's record on disk. The throttle gives
 * a verdict from the age of a key's last counted delivery. The sound gate turns that verdict into
 * a plan, asking the microphone check, which reads the audio clients on a background thread, only
 * for a `first` verdict. After posting, `AlertSoundGate::shown` records microphone mutes and
 * stamps the throttle only for counted deliveries, and the caller then saves it.
 */
#include "VornellCore/AlertThrottle.hpp"

#include <unistd.h>

#include <utility>

#include "VornellCore/MainLoop.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/PipeWireDump.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// `fromJSON` and `toJSON` share this encoding, so a saved file reads back to the same dates.
constexpr json::DateEncoding dates = json::DateEncoding::secondsSince2001;

// The plan for a verdict, with the gate's mark for the key copied in: the coroutine holds nothing that the
// caller may change or destroy while the microphone check runs.
asio::awaitable<AlertSoundPlan> planned(std::optional<Date> mutedAt, AlertThrottle::Verdict verdict, Date now,
                                        MicCheck mic) {
    switch (verdict) {
        case AlertThrottle::Verdict::skip: co_return AlertSoundPlan::skip;
        case AlertThrottle::Verdict::again: co_return AlertSoundPlan::repeat();
        case AlertThrottle::Verdict::first: break;
    }
    std::vector<std::string> users = co_await mic.current();
    if (users.empty()) co_return AlertSoundPlan::withSound();
    // A key muted less than a day ago is skipped rather than shown muted again: muted at t, a new
    // alert at t+3600 is skipped, while one at t+90000 is shown muted once more.
    if (mutedAt && now - *mutedAt < AlertThrottle::interval) co_return AlertSoundPlan::skip;
    co_return AlertSoundPlan::muted(std::move(users));
}

}  // namespace

// ---- Throttle ------------------------------------------------------------------------------------------

AlertThrottle::Verdict AlertThrottle::verdict(const std::string& key, Date now) const {
    // With interval 86400 and forgetAfter 604800: an elapsed 3600 gives skip, 200000 gives again,
    // 700000 gives first, as does a key never stamped.
    const auto it = lastAlert.find(key);
    if (it == lastAlert.end()) return Verdict::first;
    const double elapsed = now - it->second;
    if (elapsed < interval) return Verdict::skip;
    if (elapsed < forgetAfter) return Verdict::again;
    return Verdict::first;
}

void AlertThrottle::markAlerted(const std::string& key, Date at) {
    // Written as the negation of `<`, so an entry whose age is not a number is pruned as well.
    std::erase_if(lastAlert, [at](const auto& entry) { return !(at - entry.second < forgetAfter); });
    lastAlert[key] = at;
}

std::filesystem::path AlertThrottle::url(const std::filesystem::path& forStore) {
    return forStore.parent_path() / "alert-throttle.json";
}

AlertThrottle AlertThrottle::fromJSON(const json::Json& value) {
    AlertThrottle throttle;
    // A missing "lastAlert" or a value that is not a date throws here; `load` turns that into an
    // empty throttle.
    for (const auto& [key, time] : json::object(json::member(json::object(value), "lastAlert")).items()) {
        throttle.lastAlert[key] = json::readDate(time, dates);
    }
    return throttle;
}

json::Json toJSON(const AlertThrottle& throttle) {
    json::Json lastAlert = json::Json::object();
    for (const auto& [key, time] : throttle.lastAlert) lastAlert[key] = json::writeDate(time, dates);
    json::Json object = json::Json::object();
    object["lastAlert"] = std::move(lastAlert);
    return object;
}

AlertThrottle AlertThrottle::load(const std::filesystem::path& from) {
    try {
        // Each failure, whether a missing file, text that does not parse, or a thrown decode
        // error, ends in an empty throttle, so every key is `first` again.
        const std::optional<std::string> bytes = Text::readFile(from);
        if (!bytes) return AlertThrottle();
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return AlertThrottle();
        return fromJSON(*document);
    } catch (const std::exception&) {
        return AlertThrottle();
    }
}

void AlertThrottle::save(const std::filesystem::path& to) const {
    // A bare file name has no parent, so nothing is created and the file goes into the current
    // folder.
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path());
    const std::string bytes = json::write(toJSON(*this));
    SafeWrite::write(bytes, to);
}

// ---- Microphone ----------------------------------------------------------------------------------------

MicCheck::MicCheck(Users users) : users_(std::make_shared<const Users>(std::move(users))) {}

MicCheck MicCheck::live() {
    // This process's pid is passed so that the agent's own recording never mutes its alerts.
    return MicCheck([] { return micUsers(PipeWireDump::audioProcesses(), static_cast<int32_t>(::getpid())); });
}

MicCheck MicCheck::fixed(std::vector<std::string> users) {
    return MicCheck([users = std::move(users)] { return users; });
}

std::vector<std::string> MicCheck::micUsers(const std::vector<AudioActivity>& activities, int32_t selfPid) {
    std::vector<std::string> result;
    for (const AudioActivity& activity : activities) {
        if (!activity.input || activity.pid == selfPid) continue;
        // A client without a bundle identifier is still listed, for example as "pid 4321".
        result.push_back(activity.bundleID ? *activity.bundleID : "pid " + std::to_string(activity.pid));
    }
    return result;
}

// An empty operation answers no users instead of throwing `std::bad_function_call`.
std::vector<std::string> MicCheck::users() const { return *users_ ? (*users_)() : std::vector<std::string>{}; }

asio::awaitable<std::vector<std::string>> MicCheck::current() const {
    // The frame keeps the operation alive across the wait; the work item holds a plain pointer, because
    // g++ 12 destroys a callable that owns memory twice when it is handed to a coroutine parameter.
    const std::shared_ptr<const Users> users = users_;
    const Users* raw = users.get();
    co_return co_await inBackground([raw] { return *raw ? (*raw)() : std::vector<std::string>{}; });
}

// ---- Plans ---------------------------------------------------------------------------------------------

const AlertSoundPlan AlertSoundPlan::skip{};

// Unlike `planned`, no verdict can skip here: the alert is always shown, and only the sound
// depends on the microphone.
asio::awaitable<AlertSoundPlan> AlertSoundPlan::always(MicCheck mic) {
    std::vector<std::string> users = co_await mic.current();
    if (users.empty()) co_return withSound();
    co_return muted(std::move(users));
}

void AlertSoundPlan::apply(NotificationContent& to) const { applySound(sound, to); }

void AlertSoundPlan::applySound(bool sound, NotificationContent& to) {
    to.sound = sound ? NotificationContent::Sound::defaultSound : NotificationContent::Sound::none;
}

// ---- Sound gate ----------------------------------------------------------------------------------------

asio::awaitable<AlertSoundPlan> AlertSoundGate::plan(std::string key, AlertThrottle::Verdict verdict, Date now,
                                                     MicCheck mic) const {
    const auto it = mutedAt.find(key);
    return planned(it == mutedAt.end() ? std::nullopt : std::optional<Date>(it->second), verdict, now,
                   std::move(mic));
}

asio::awaitable<AlertSoundPlan> AlertSoundGate::plan(std::string key, const AlertThrottle& throttle, Date now,
                                                     MicCheck mic) const {
    const AlertThrottle::Verdict verdict = throttle.verdict(key, now);
    return plan(std::move(key), verdict, now, std::move(mic));
}

void AlertSoundGate::shown(const std::string& key, const AlertSoundPlan& plan, Date at) {
    // Marks a day old are dropped first, so a key muted more than a day ago is no longer skipped
    // by `planned` and is muted or sounded anew.
    std::erase_if(mutedAt, [at](const auto& entry) { return !(at - entry.second < AlertThrottle::interval); });
    if (plan.mutedForMic) {
        mutedAt[key] = at;
    } else {
        mutedAt.erase(key);
    }
}

bool AlertSoundGate::shown(const std::string& key, const AlertSoundPlan& plan, Date at, AlertThrottle& throttle) {
    shown(key, plan, at);
    // A muted delivery leaves the throttle unstamped, so its next offer still gets `first`: it is
    // skipped within a day of the mute, and after that it may sound once the microphone is free.
    if (!plan.countsForThrottle()) return false;
    throttle.markAlerted(key, at);
    return true;
}

}  // namespace vornell
