#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/FailureKinds.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/RuleEngine.hpp"

namespace vornell {

class AppActivityState;

// The user's closing rules and purge mode, as kept in "settings.json". The defaults only watch.
struct VornellSettings {
    // Which idle apps are candidates: only those never activated since first seen, or any of them.
    enum class Scope { neverUsed, untouched };
    // When candidates are acted on: at every evaluation, or one at a time while memory is under pressure.
    enum class Trigger { onTimeout, onlyUnderPressure };
    // Whether a candidate is closed directly (except the always-ask apps) or asked about first.
    enum class Mode { quiet, ask };
    // Automatic purges run only in `smart`.
    enum class Purge { off, smart, manualOnly };

    // Apps that are never closed unless the user edits the list (the default protected set).
    static const std::set<std::string>& defaultProtected();
    // Input-device tools the rule engine protects whatever the settings say; never written to the file.
    static const std::set<std::string>& inputTools();

    std::set<std::string> protectedBundleIDs = defaultProtected();
    double idleHours = 4.0;
    std::map<std::string, double> perAppIdleHours;
    Scope scope = Scope::neverUsed;
    Trigger trigger = Trigger::onTimeout;
    Mode mode = Mode::ask;
    Purge purge = Purge::off;
    std::optional<int64_t> purgeFixedHour;  // not range-checked: the purge policy compares it with the hour
    bool dryRun = true;
    std::set<std::string> alwaysAskBundleIDs;

    VornellSettings() = default;
    VornellSettings(std::set<std::string> protectedBundleIDs, double idleHours,
                    std::map<std::string, double> perAppIdleHours, Scope scope, Trigger trigger, Mode mode,
                    Purge purge, bool dryRun, std::set<std::string> alwaysAskBundleIDs);

    // Hours compare as numbers.
    bool operator==(const VornellSettings&) const = default;

    // "settings.json" beside the activity store file.
    static std::filesystem::path url(const std::filesystem::path& forStore);
    // The settings in the file; the defaults when it is missing, unreadable or does not decode. Never
    // throws and logs nothing.
    static VornellSettings load(const std::filesystem::path& from);
    // Writes the file atomically, creating its folder first. Throws the folder, encoding or write error
    // unchanged (`SaveFailure::classify` reads its code).
    void save(const std::filesystem::path& to) const;

    // Seconds an app must have been idle before it may be closed: its own hours when it has an entry,
    // else `idleHours`. Not clamped.
    double idleThreshold(const std::string& for_) const;
    // `ask` in mode ask or for an always-ask app, otherwise `close`; never `keep`.
    Decision::Action candidateAction(const std::string& for_) const;
    void setAlwaysAsk(bool alwaysAsk, const std::string& for_);
    // The settings as the menu shows and uses them.
    VornellSettings effectiveForMenuApp() const { return *this; }

    // Strict: every key is required except "purgeFixedHour" and "alwaysAskBundleIDs"; throws
    // json::DecodeError.
    static VornellSettings fromJSON(const json::Json& object);
};

// Keys sorted; "purgeFixedHour" only when set. Throws json::EncodeError for hours that are not finite.
json::Json toJSON(const VornellSettings& settings);

std::string_view rawValue(VornellSettings::Scope scope);
std::string_view rawValue(VornellSettings::Trigger trigger);
std::string_view rawValue(VornellSettings::Mode mode);
std::string_view rawValue(VornellSettings::Purge purge);
template <>
std::optional<VornellSettings::Scope> fromRawValue<VornellSettings::Scope>(std::string_view text);
template <>
std::optional<VornellSettings::Trigger> fromRawValue<VornellSettings::Trigger>(std::string_view text);
template <>
std::optional<VornellSettings::Mode> fromRawValue<VornellSettings::Mode>(std::string_view text);
template <>
std::optional<VornellSettings::Purge> fromRawValue<VornellSettings::Purge>(std::string_view text);

// The shell's observable copy of the settings. A main-thread object: it is created and called on the main
// thread, and its observers are called there, synchronously, right after the value changed. An observer
// hears a property only when its value really changes (settings by their equality, the error by its
// text, the failure by its kind).
class SettingsStore {
public:
    // How the store writes the settings; `VornellSettings::save` unless another writer is given.
    using Writer = std::function<void(const VornellSettings& settings, const std::filesystem::path& url)>;

    // Loads the settings from `url` (the defaults on any failure); writes nothing.
    explicit SettingsStore(std::filesystem::path url);
    SettingsStore(std::filesystem::path url, Writer writer);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& url() const { return url_; }
    const VornellSettings& settings() const { return settings_; }
    // The description of the last failed write; absent at start and after a successful write.
    const std::optional<std::string>& lastError() const { return lastError_; }
    // The kind of the last failed write; absent at start and after a successful write.
    std::optional<SaveFailure> lastFailure() const { return lastFailure_; }

    // Replaces the settings in memory only; no file is written.
    void setSettings(VornellSettings settings);

    // Lets `edit` change a copy of the settings. Nothing happens when the copy equals the current value;
    // otherwise the copy becomes the settings and is written to `url`. A failed write is kept in
    // `lastError` and `lastFailure` (the new settings stay); a successful one clears both.
    void update(const std::function<void(VornellSettings&)>& edit);
    // Reads `url` again (the defaults when missing or damaged); the failure fields stay; writes nothing.
    void reload();

    // A registered observer; it stops hearing when this is destroyed or cancelled. It may outlive the
    // store.
    class Observation {
    public:
        Observation() = default;
        ~Observation();
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        void cancel();

    private:
        friend class SettingsStore;
        struct Registry;
        Observation(std::weak_ptr<Registry> registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}
        std::weak_ptr<Registry> registry_;
        uint64_t id_ = 0;
    };

    [[nodiscard]] Observation observeSettings(std::function<void(const VornellSettings&)> observer);
    [[nodiscard]] Observation observeLastError(std::function<void(const std::optional<std::string>&)> observer);
    [[nodiscard]] Observation observeLastFailure(std::function<void(std::optional<SaveFailure>)> observer);

private:
    enum class Property { settings, lastError, lastFailure };
    Observation observe(Property property, std::function<void()> observer);
    void notify(Property property);
    void assignSettings(VornellSettings settings);
    void assignLastError(std::optional<std::string> error);
    void assignLastFailure(std::optional<SaveFailure> failure);

    std::filesystem::path url_;
    Writer writer_;
    VornellSettings settings_;
    std::optional<std::string> lastError_;
    std::optional<SaveFailure> lastFailure_;
    std::shared_ptr<Observation::Registry> registry_;
};

// Apps the user keeps in front the longest that are not protected yet: candidates for the protected list.
struct MainProgramSuggestions {
    // Seconds in front below which an app is not suggested.
    static constexpr double minimumSeconds = 900;

    struct Suggestion {
        std::string bundleID;
        double seconds = 0;
        bool operator==(const Suggestion&) const = default;
    };

    // Foreground totals over the last `days` days (largest first), without the protected apps, the app
    // itself and anything under `minimumSeconds`, cut to `limit` entries. Day boundaries follow the local
    // calendar.
    static std::vector<Suggestion> make(const AppActivityState& activity, const std::set<std::string>& protected_,
                                        Date now, int limit, int days);
};

}  // namespace vornell
