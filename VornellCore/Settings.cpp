/*
 * Reads, writes and queries the user's closing and purge settings, keeps a live copy of them for
 * the shell, and picks apps to suggest for protection. VornellSettings goes to and from
 * "settings.json" through toJSON and fromJSON; load turns every failure into the defaults, and
 * save creates the folder before it writes. SettingsStore owns the current value and a Registry of
 * callbacks that it shares through a shared_ptr. Each Observation keeps only a weak_ptr and an id,
 * so an observation that outlives its store does nothing. Each assign method compares the new
 * value with the old one and notifies only when it differs.
 */
#include "VornellCore/Settings.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "VornellCore/AppActivityState.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/VornellInfo.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// Compares the text with each case's rawValue in turn. Text that names no case gives nullopt, and
// so does text in a different letter case.
template <class E, size_t N>
std::optional<E> caseNamed(std::string_view text, const std::array<E, N>& cases) {
    for (E value : cases) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

// Builds a set, so repeated entries in the array become one and their order in the file is lost.
std::set<std::string> readTextSet(const json::Json& value) {
    std::set<std::string> result;
    for (const json::Json& item : json::array(value)) result.insert(json::read<std::string>(item));
    return result;
}

// Writes the set in its sorted order, so the same set always gives the same array.
json::Json writeTextSet(const std::set<std::string>& texts) {
    json::Json result = json::Json::array();
    for (const std::string& text : texts) result.push_back(text);
    return result;
}

}  // namespace

// ---- Enumerations ---------------------------------------------------------------------------------

std::string_view rawValue(VornellSettings::Scope scope) {
    switch (scope) {
        case VornellSettings::Scope::neverUsed: return "neverUsed";
        case VornellSettings::Scope::untouched: return "untouched";
    }
    // Reached only for a value that matches no enumerator; a valid name is still written, so the
    // file decodes again.
    return "neverUsed";
}

std::string_view rawValue(VornellSettings::Trigger trigger) {
    switch (trigger) {
        case VornellSettings::Trigger::onTimeout: return "onTimeout";
        case VornellSettings::Trigger::onlyUnderPressure: return "onlyUnderPressure";
    }
    return "onTimeout";
}

std::string_view rawValue(VornellSettings::Mode mode) {
    switch (mode) {
        case VornellSettings::Mode::quiet: return "quiet";
        case VornellSettings::Mode::ask: return "ask";
    }
    return "ask";
}

std::string_view rawValue(VornellSettings::Purge purge) {
    switch (purge) {
        case VornellSettings::Purge::off: return "off";
        case VornellSettings::Purge::smart: return "smart";
        case VornellSettings::Purge::manualOnly: return "manualOnly";
    }
    return "off";
}

template <>
std::optional<VornellSettings::Scope> fromRawValue<VornellSettings::Scope>(std::string_view text) {
    using S = VornellSettings::Scope;
    // Each list must name every enumerator: one left out would still be written but would fail to
    // read back.
    return caseNamed(text, std::array{S::neverUsed, S::untouched});
}

template <>
std::optional<VornellSettings::Trigger> fromRawValue<VornellSettings::Trigger>(std::string_view text) {
    using T = VornellSettings::Trigger;
    return caseNamed(text, std::array{T::onTimeout, T::onlyUnderPressure});
}

template <>
std::optional<VornellSettings::Mode> fromRawValue<VornellSettings::Mode>(std::string_view text) {
    using M = VornellSettings::Mode;
    return caseNamed(text, std::array{M::quiet, M::ask});
}

template <>
std::optional<VornellSettings::Purge> fromRawValue<VornellSettings::Purge>(std::string_view text) {
    using P = VornellSettings::Purge;
    return caseNamed(text, std::array{P::off, P::smart, P::manualOnly});
}

// ---- VornellSettings ------------------------------------------------------------------------------

const std::set<std::string>& VornellSettings::defaultProtected() {
    // Built once on the first call and shared from then on. It is the default of
    // protectedBundleIDs, so each default-constructed settings value starts with a copy of it.
    static const std::set<std::string> identifiers = {
        "com.apple.finder",
        VornellInfo::mainBundleID,
        "com.apple.Terminal",
        "com.googlecode.iterm2",
        "net.kovidgoyal.kitty",
        "dev.warp.Warp-Stable",
        "com.apple.dt.Xcode",
        "com.todesktop.230313mzl4w4u92",
        "com.microsoft.VSCode",
        "com.anthropic.claudefordesktop",
    };
    return identifiers;
}

const std::set<std::string>& VornellSettings::inputTools() {
    static const std::set<std::string> identifiers = {
        "com.logi.optionsplus",
        "com.logi.cp-dev-mgr",
        "com.logitech.logitune",
        "org.pqrs.Karabiner-Elements.Settings",
    };
    return identifiers;
}

// Leaves purgeFixedHour absent.
VornellSettings::VornellSettings(std::set<std::string> protectedBundleIDs, double idleHours,
                                 std::map<std::string, double> perAppIdleHours, Scope scope, Trigger trigger,
                                 Mode mode, Purge purge, bool dryRun, std::set<std::string> alwaysAskBundleIDs)
    : protectedBundleIDs(std::move(protectedBundleIDs)),
      idleHours(idleHours),
      perAppIdleHours(std::move(perAppIdleHours)),
      scope(scope),
      trigger(trigger),
      mode(mode),
      purge(purge),
      dryRun(dryRun),
      alwaysAskBundleIDs(std::move(alwaysAskBundleIDs)) {}

// For example, "/x/activity.json" gives "/x/settings.json", while a bare "activity.json" gives the
// relative path "settings.json".
std::filesystem::path VornellSettings::url(const std::filesystem::path& forStore) {
    return forStore.parent_path() / "settings.json";
}

VornellSettings VornellSettings::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    // Starts from the defaults, but every required field is then overwritten; only the two
    // optional keys can leave a default in place.
    VornellSettings settings;
    settings.protectedBundleIDs = readTextSet(json::member(object, "protectedBundleIDs"));
    settings.idleHours = json::require<double>(object, "idleHours");
    settings.perAppIdleHours.clear();
    // The member must be an object whose keys are bundle IDs and whose values are numbers.
    for (const auto& [bundleID, hours] : json::object(json::member(object, "perAppIdleHours")).items()) {
        settings.perAppIdleHours[bundleID] = json::read<double>(hours);
    }
    settings.scope = json::readEnum<Scope>(json::member(object, "scope"), fromRawValue<Scope>);
    settings.trigger = json::readEnum<Trigger>(json::member(object, "trigger"), fromRawValue<Trigger>);
    settings.mode = json::readEnum<Mode>(json::member(object, "mode"), fromRawValue<Mode>);
    settings.purge = json::readEnum<Purge>(json::member(object, "purge"), fromRawValue<Purge>);
    settings.purgeFixedHour = json::optional<int64_t>(object, "purgeFixedHour");
    settings.dryRun = json::require<bool>(object, "dryRun");
    // When the key is absent the empty default stays, so a file without it still loads.
    if (const json::Json* alwaysAsk = json::optionalMember(object, "alwaysAskBundleIDs")) {
        settings.alwaysAskBundleIDs = readTextSet(*alwaysAsk);
    }
    return settings;
}

// Always writes alwaysAskBundleIDs, even when it is empty, so a saved file has every key fromJSON
// reads.
json::Json toJSON(const VornellSettings& settings) {
    json::Json object = json::Json::object();
    object["protectedBundleIDs"] = writeTextSet(settings.protectedBundleIDs);
    object["idleHours"] = json::writeDouble(settings.idleHours);
    json::Json perApp = json::Json::object();
    for (const auto& [bundleID, hours] : settings.perAppIdleHours) perApp[bundleID] = json::writeDouble(hours);
    object["perAppIdleHours"] = std::move(perApp);
    object["scope"] = rawValue(settings.scope);
    object["trigger"] = rawValue(settings.trigger);
    object["mode"] = rawValue(settings.mode);
    object["purge"] = rawValue(settings.purge);
    json::setOptional(object, "purgeFixedHour", settings.purgeFixedHour);
    object["dryRun"] = settings.dryRun;
    object["alwaysAskBundleIDs"] = writeTextSet(settings.alwaysAskBundleIDs);
    return object;
}

// Any failure gives the whole set of defaults, dryRun true included. A single bad field therefore
// loses every other value in the file.
VornellSettings VornellSettings::load(const std::filesystem::path& from) {
    try {
        const std::optional<std::string> bytes = Text::readFile(from);
        if (!bytes) return VornellSettings();
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return VornellSettings();
        return fromJSON(*document);
    } catch (const std::exception&) {
        return VornellSettings();
    }
}

void VornellSettings::save(const std::filesystem::path& to) const {
    // A path with no folder part is written in the current directory without creating anything.
    if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path());
    const std::string bytes = json::write(toJSON(*this), {.pretty = true});
    SafeWrite::write(bytes, to);
}

// For example, idleHours 4 gives 14400 seconds, and an entry of 0.5 hours gives 1800 seconds for
// that app only. Zero or negative hours pass through unchanged.
double VornellSettings::idleThreshold(const std::string& for_) const {
    const auto entry = perAppIdleHours.find(for_);
    const double hours = entry != perAppIdleHours.end() ? entry->second : idleHours;
    return hours * 3600;
}

Decision::Action VornellSettings::candidateAction(const std::string& for_) const {
    // The always-ask list matters only in quiet mode, since ask mode already asks about every
    // candidate.
    if (mode == Mode::ask || alwaysAskBundleIDs.contains(for_)) return Decision::Action::ask;
    return Decision::Action::close;
}

// Inserting an ID that is already present, or erasing one that is absent, changes nothing.
void VornellSettings::setAlwaysAsk(bool alwaysAsk, const std::string& for_) {
    if (alwaysAsk) {
        alwaysAskBundleIDs.insert(for_);
    } else {
        alwaysAskBundleIDs.erase(for_);
    }
}

// ---- SettingsStore --------------------------------------------------------------------------------

struct SettingsStore::Observation::Registry {
    // The callback sits behind a shared_ptr so notify can keep it alive while the call itself
    // erases the entry.
    struct Entry {
        Property property;
        std::shared_ptr<std::function<void()>> callback;
    };
    // IDs start at 1 because 0 marks an empty or moved-from Observation, and erasing 0 finds
    // nothing.
    uint64_t nextID = 1;
    std::map<uint64_t, Entry> entries;
};

SettingsStore::Observation::~Observation() { cancel(); }

// The source is left with id 0 and an empty registry, so its destructor removes nothing.
SettingsStore::Observation::Observation(Observation&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

SettingsStore::Observation& SettingsStore::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        // The current registration is dropped first; otherwise it would stay registered with no
        // handle left to cancel it.
        cancel();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void SettingsStore::Observation::cancel() {
    // The lock fails once the store, the only owner of the registry, is gone, so a late cancel
    // does nothing.
    if (auto registry = registry_.lock()) registry->entries.erase(id_);
    registry_.reset();
    id_ = 0;
}

SettingsStore::SettingsStore(std::filesystem::path url)
    : SettingsStore(std::move(url),
                    [](const VornellSettings& settings, const std::filesystem::path& to) { settings.save(to); }) {}

// url_ is declared before settings_, so load reads a path that is already initialized. Reordering
// the members would break this.
SettingsStore::SettingsStore(std::filesystem::path url, Writer writer)
    : url_(std::move(url)),
      writer_(std::move(writer)),
      settings_(VornellSettings::load(url_)),
      registry_(std::make_shared<Observation::Registry>()) {}

SettingsStore::~SettingsStore() = default;

void SettingsStore::setSettings(VornellSettings settings) { assignSettings(std::move(settings)); }

void SettingsStore::update(const std::function<void(VornellSettings&)>& edit) {
    // edit works on a copy, so if it throws, the settings stay as they were.
    VornellSettings edited = settings_;
    edit(edited);
    // An edit that changes nothing writes no file and leaves the failure fields as they were.
    if (edited == settings_) return;
    // Observers hear the new settings before the write, and they keep them even when the write
    // fails.
    assignSettings(edited);
    try {
        writer_(edited, url_);
    } catch (const std::exception& error) {
        // The error observers run before lastFailure is updated, so during that call they still
        // see the old kind.
        assignLastError(std::string(error.what()));
        assignLastFailure(SaveFailure::classify(error));
        return;
    }
    assignLastError(std::nullopt);
    assignLastFailure(std::nullopt);
}

void SettingsStore::reload() { assignSettings(VornellSettings::load(url_)); }

SettingsStore::Observation SettingsStore::observeSettings(std::function<void(const VornellSettings&)> observer) {
    // The callback reads settings_ when it is called, not when it is registered. It is stored in
    // the registry, which dies with the store, so it never runs after this has gone.
    return observe(Property::settings, [this, observer = std::move(observer)] { observer(settings_); });
}

SettingsStore::Observation SettingsStore::observeLastError(
    std::function<void(const std::optional<std::string>&)> observer) {
    return observe(Property::lastError, [this, observer = std::move(observer)] { observer(lastError_); });
}

SettingsStore::Observation SettingsStore::observeLastFailure(
    std::function<void(std::optional<SaveFailure>)> observer) {
    return observe(Property::lastFailure, [this, observer = std::move(observer)] { observer(lastFailure_); });
}

SettingsStore::Observation SettingsStore::observe(Property property, std::function<void()> observer) {
    const uint64_t id = registry_->nextID++;
    registry_->entries.emplace(
        id, Observation::Registry::Entry{property, std::make_shared<std::function<void()>>(std::move(observer))});
    return Observation(registry_, id);
}

void SettingsStore::notify(Property property) {
    // An observer may register or cancel observers, its own included: call the ones registered now that
    // are still registered when their turn comes.
    std::vector<uint64_t> ids;
    // IDs grow with each registration and the map keeps them sorted, so observers are called in
    // the order they registered.
    for (const auto& [id, entry] : registry_->entries) {
        if (entry.property == property) ids.push_back(id);
    }
    for (uint64_t id : ids) {
        const auto entry = registry_->entries.find(id);
        // Skips an observer that an earlier callback cancelled in this round. One registered
        // during the round is not in ids and waits for the next change.
        if (entry == registry_->entries.end()) continue;
        // The copy keeps the function alive when it cancels itself, which erases its entry while
        // it is running.
        const std::shared_ptr<std::function<void()>> callback = entry->second.callback;
        (*callback)();
    }
}

void SettingsStore::assignSettings(VornellSettings settings) {
    // Uses the defaulted ==, so any change to any field, even in the per-app hours, counts.
    const bool changed = !(settings == settings_);
    settings_ = std::move(settings);
    if (changed) notify(Property::settings);
}

void SettingsStore::assignLastError(std::optional<std::string> error) {
    const bool changed = error != lastError_;
    lastError_ = std::move(error);
    if (changed) notify(Property::lastError);
}

void SettingsStore::assignLastFailure(std::optional<SaveFailure> failure) {
    const bool changed = failure != lastFailure_;
    lastFailure_ = failure;
    if (changed) notify(Property::lastFailure);
}

// ---- MainProgramSuggestions -----------------------------------------------------------------------

std::vector<MainProgramSuggestions::Suggestion> MainProgramSuggestions::make(const AppActivityState& activity,
                                                                             const std::set<std::string>& protected_,
                                                                             Date now, int limit, int days) {
    std::vector<Suggestion> result;
    // A limit of zero or less gives no suggestions.
    if (limit <= 0) return result;
    for (AppActivityState::ForegroundTotal& total : activity.topForeground(days, now)) {
        // The app itself is left out even when it is not in the protected set.
        if (protected_.contains(total.bundleID) || total.bundleID == VornellInfo::mainBundleID) continue;
        // Written as a negated >= so that a NaN total is skipped as well.
        if (!(total.seconds >= minimumSeconds)) continue;
        result.push_back(Suggestion{std::move(total.bundleID), total.seconds});
        // For example, with a limit of 3 the loop stops at the third qualifying app, and later
        // totals are never looked at.
        if (result.size() == static_cast<size_t>(limit)) break;
    }
    return result;
}

}  // namespace vornell
