#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Platform.hpp"
#include "VornellCore/Date.hpp"

namespace vornell {

class X11Desktop;

enum class ActivationPolicy {
    regular,     // an ordinary app the user launched and sees
    accessory,   // runs without being shown among the apps
    prohibited,  // not an app the user can tell apart
};

// One running application as the workspace lists it.
struct RunningApplication {
    int32_t pid = 0;
    std::optional<std::string> bundleIdentifier{};
    std::optional<std::string> localizedName{};
    std::optional<std::filesystem::path> bundleURL{};  // the bundle's location, not yet standardised
    ActivationPolicy activationPolicy = ActivationPolicy::prohibited;
    bool terminated = false;
    std::optional<Date> launchDate{};
    bool operator==(const RunningApplication&) const = default;
};

// The user's running applications.
// Safe from any thread.
class Workspace {
public:
    virtual ~Workspace() = default;
    // In the workspace's order (launch order).
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The application in front; absent when there is none or it cannot be told.
    virtual std::optional<int32_t> frontmostApplicationPid() = 0;
    // Whether the user's apps can be seen at all: where they cannot, an empty list says nothing about what
    // runs. True unless the workspace knows it is blind.
    virtual bool seesApps() { return true; }
    static Workspace& live();
};

// The Linux backend: the systemd app units of the user's app.slice (cgroup v2) tied to their desktop entries.
class LinuxWorkspace final : public Workspace {
public:
    // `dataDirs`: the XDG data folders in priority order (the user's own first); desktop entries are looked up
    // in their "applications" subfolders. `uid`: whose app.slice to read. `messagesLocale`: the locale whose
    // translated names are shown (such as "de_DE.UTF-8"); empty for the untranslated ones. `display`: where
    // the app in front is told (the active window's process); null when the session has no X display.
    LinuxWorkspace(std::filesystem::path procRoot, std::filesystem::path cgroupRoot,
                   std::vector<std::filesystem::path> dataDirs, uint32_t uid, long clockTicks = 0,
                   std::string messagesLocale = {}, std::shared_ptr<X11Desktop> display = nullptr);
    ~LinuxWorkspace() override;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<int32_t> frontmostApplicationPid() override;
    // True where the cgroup root is the unified (v2) hierarchy and holds the user's app.slice, even an empty
    // one; false under cgroup v1 or a hybrid layout, and without a user manager of this user.
    bool seesApps() override;

    // The XDG data folders of this session: $XDG_DATA_HOME (or ~/.local/share), then $XDG_DATA_DIRS (or
    // /usr/local/share:/usr/share).
    static std::vector<std::filesystem::path> sessionDataDirs();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Parsing helpers of the Linux backend, public so their edge cases can be tested on their own.
namespace LinuxAppUnits {

// The parts of a systemd app unit name: `app[-<launcher>]-<AppID>[-<RANDOM>].scope` or
// `app[-<launcher>]-<AppID>[@<RANDOM>].service`, with systemd's `\xNN` escapes undone in the id.
struct UnitName {
    std::optional<std::string> launcher{};
    std::string appID{};
    bool operator==(const UnitName&) const = default;
};
std::optional<UnitName> parseUnitName(std::string_view unit);

// Undoes systemd's unit-name escaping (`\xNN` → the byte).
std::string unescape(std::string_view text);

// The fields of a desktop entry's [Desktop Entry] group that decide whether an app is regular, with the
// name translated for `locale` (`Name[xx]`, most specific match first) where the entry has it.
struct DesktopEntry {
    std::optional<std::string> type{};
    std::optional<std::string> name{};
    bool noDisplay = false;
    bool hidden = false;
    bool operator==(const DesktopEntry&) const = default;
};
DesktopEntry parseDesktopEntry(std::string_view text, std::string_view locale = {});

// The session's locale for message texts: LC_ALL, else LC_MESSAGES, else LANG; empty when none is set.
std::string messagesLocale();

// Whether an executable's folder is shared by many programs (a bin folder and the like), so that it cannot
// stand for one app's install location.
bool isSharedProgramFolder(const std::filesystem::path& folder);

}  // namespace LinuxAppUnits

}  // namespace vornell
