/*
 * Lists the user's running apps on Linux by walking the app slice of the user's systemd cgroup
 * tree and parsing each unit folder name into a launcher and an app id. Each unit's leader process
 * is then described from the process source. The app id is matched to a desktop entry in the XDG
 * data folders, whose type, hidden and no-display keys set the activation policy and whose
 * localized name is shown. The folder holding the leader's executable stands for the bundle unless
 * it is a shared system folder. The frontmost app comes from the X display's active window, mapped
 * to its responsible process.
 */
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "Platform/Linux/X11Desktop.hpp"
#include "Platform/ProcessSource.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {

// MARK: - Unit names and desktop entries

namespace LinuxAppUnits {
namespace {

// Returns the digit's value from 0 to 15, or -1 for any other character, so callers test for >= 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Any non-empty part made only of hex digits, such as "3f9a", counts as random.
bool looksRandom(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return hexValue(c) >= 0; });
}

// Empty parts are kept: "a--b" gives a, an empty part and b, and an empty text gives one empty
// part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return parts;
}

std::string join(std::span<const std::string_view> parts, char separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace

// Decodes \xNN escapes: the check i + 3 < size makes sure both digits exist, and a backslash not
// followed by x and two hex digits is copied as it is. For example, "org\x2dfoo" becomes
// "org-foo".
std::string unescape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
            hexValue(text[i + 3]) >= 0) {
            result += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Example: in app-gnome-org.foo-1234.scope the suffix and prefix go, leaving the parts gnome,
// org.foo and 1234. The part 1234 looks random and is dropped, which leaves launcher gnome and id
// org.foo. In app-firefox.service there is only one part, so there is no launcher and the id is
// firefox. Other suffixes, a missing app- prefix and an empty id give no name.
std::optional<UnitName> parseUnitName(std::string_view unit) {
    bool scope = false;
    if (unit.ends_with(".scope")) {
        scope = true;
        unit.remove_suffix(6);
    } else if (unit.ends_with(".service")) {
        unit.remove_suffix(8);
    } else {
        return std::nullopt;
    }
    if (!unit.starts_with("app-")) return std::nullopt;
    unit.remove_prefix(4);
    if (!scope) {
        // A template instance: the part after '@' is the random instance name.
        if (const size_t at = unit.find('@'); at != std::string_view::npos) unit = unit.substr(0, at);
    }
    // The id itself has its dashes escaped, so '-' separates launcher, id and random part.
    const auto parts = split(unit, '-');
    // An empty part comes from a leading, trailing or doubled dash, and such a name is rejected.
    if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); })) return std::nullopt;
    UnitName name;
    std::span<const std::string_view> rest(parts);
    if (scope) {
        // app[-<launcher>]-<AppID>-<RANDOM>.scope; a scope without a random part is read as launcher and id
        // only when its last part cannot be a random part.
        if (rest.size() >= 2 && looksRandom(rest.back())) rest = rest.first(rest.size() - 1);
        if (rest.size() >= 2) {
            name.launcher = Text::decodeUTF8Lossy(rest.front());
            rest = rest.subspan(1);
        }
    } else if (rest.size() >= 2) {
        name.launcher = Text::decodeUTF8Lossy(rest.front());
        rest = rest.subspan(1);
    }
    if (rest.empty()) return std::nullopt;
    // Cgroup folder names are bytes; an id must stay one text from tick to tick to match its records.
    name.appID = Text::decodeUTF8Lossy(unescape(join(rest, '-')));
    if (name.appID.empty()) return std::nullopt;
    return name;
}

// Returns an empty entry when the text does not load as a key file; a missing key leaves its field
// empty or false.
DesktopEntry parseDesktopEntry(std::string_view text, std::string_view locale) {
    // Entries come from any package or from the user: stray bytes become U+FFFD before GLib, which refuses
    // whole values that are not UTF-8.
    const std::string clean = Text::decodeUTF8Lossy(text);
    const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
    if (!g_key_file_load_from_data(file.get(), clean.data(), clean.size(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr)) {
        return {};
    }
    constexpr const char* group = "Desktop Entry";
    // Copies each GLib string and frees it at once; a missing key or group gives no value.
    const auto string = [&](const char* key, const char* language) -> std::optional<std::string> {
        gchar* value = language ? g_key_file_get_locale_string(file.get(), group, key, language, nullptr)
                                : g_key_file_get_string(file.get(), group, key, nullptr);
        if (!value) return std::nullopt;
        std::string result(value);
        g_free(value);
        return result;
    };
    const auto flag = [&](const char* key) {
        // A value that is no boolean counts as false, as it did for the desktop's own menus.
        return g_key_file_get_boolean(file.get(), group, key, nullptr) == TRUE;
    };
    // GLib would fall back to the process's own locale for an empty one; "C" names no translation.
    const std::string language = locale.empty() ? std::string("C") : std::string(locale);
    DesktopEntry entry;
    entry.type = string("Type", nullptr);
    entry.name = string("Name", language.c_str());
    entry.noDisplay = flag("NoDisplay");
    entry.hidden = flag("Hidden");
    return entry;
}

// Returns the first of the three that is set and non-empty, or an empty text if none is.
std::string messagesLocale() {
    // The order the C library itself consults for message texts.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return value;
    }
    return {};
}

// Compares the normalized path with trailing slashes removed, so "/usr/lib/" and "/usr//lib" both
// match /usr/lib.
bool isSharedProgramFolder(const std::filesystem::path& folder) {
    const std::filesystem::path normal = folder.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    static const char* const sharedFolders[] = {"/",         "/usr",      "/usr/local", "/opt",       "/usr/lib",
                                                "/usr/lib32", "/usr/lib64", "/usr/libx32", "/lib",       "/lib32",
                                                "/lib64",    "/usr/local/lib", "/snap",   "/usr/share", "/tmp"};
    for (const char* shared : sharedFolders) {
        if (text == shared) return true;
    }
    // Beyond the fixed list, any folder named bin, sbin, libexec or games counts as shared, such
    // as /home/u/bin.
    const std::string name = std::filesystem::path(text).filename().string();
    if (name == "bin" || name == "sbin" || name == "libexec" || name == "games") return true;
    // Multiarch library folders such as /usr/lib/x86_64-linux-gnu.
    return name.find("-linux-") != std::string::npos;
}

}  // namespace LinuxAppUnits

// MARK: - Workspace

struct LinuxWorkspace::State {
    std::filesystem::path cgroupRoot;
    std::vector<std::filesystem::path> dataDirs;
    uint32_t uid = 0;
    std::string locale;
    LinuxProcessSource processes;
    std::shared_ptr<X11Desktop> display;

    // processes reads the member cgroupRoot, not the moved-from parameter; this works because
    // cgroupRoot is declared, and so initialized, before processes.
    State(std::filesystem::path procRoot, std::filesystem::path cgroup, std::vector<std::filesystem::path> dirs,
          uint32_t user, long ticks, std::string messagesLocale)
        : cgroupRoot(std::move(cgroup)), dataDirs(std::move(dirs)), uid(user), locale(std::move(messagesLocale)),
          processes(std::move(procRoot), cgroupRoot, ticks) {}

    std::filesystem::path appSlice() const {
        const std::string user = std::to_string(uid);
        return cgroupRoot / "user.slice" / ("user-" + user + ".slice") / ("user@" + user + ".service") / "app.slice";
    }

    struct Unit {
        std::filesystem::path folder;
        LinuxAppUnits::UnitName name;
    };

    // Recurses into .slice folders up to four levels below the start and keeps every other folder
    // whose name parses as an app unit. Children are sorted first, so the order of results does
    // not depend on directory order. A folder that cannot be read adds nothing.
    void collectUnits(const std::filesystem::path& folder, std::vector<Unit>& units, int depth) const {
        std::error_code error;
        std::vector<std::filesystem::path> children;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error)) children.push_back(it->path());
        }
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            const std::string name = child.filename().string();
            if (name.ends_with(".slice")) {
                if (depth < 4) collectUnits(child, units, depth + 1);
            } else if (auto unit = LinuxAppUnits::parseUnitName(name)) {
                units.push_back({child, std::move(*unit)});
            }
        }
    }

    std::optional<std::filesystem::path> desktopFile(const std::string& appID) const {
        // An id that could leave the applications folder is no desktop file id.
        if (appID.find('/') != std::string::npos || appID == "." || appID == "..") return std::nullopt;
        // Data folders are searched in order and the first one holding the file wins, so the data
        // home shadows the system folders.
        for (const auto& dir : dataDirs) {
            const auto file = dir / "applications" / (appID + ".desktop");
            std::error_code error;
            if (std::filesystem::is_regular_file(file, error)) return file;
        }
        return std::nullopt;
    }

};

LinuxWorkspace::LinuxWorkspace(std::filesystem::path procRoot, std::filesystem::path cgroupRoot,
                               std::vector<std::filesystem::path> dataDirs, uint32_t uid, long clockTicks,
                               std::string messagesLocale, std::shared_ptr<X11Desktop> display)
    : state_(std::make_unique<State>(std::move(procRoot), std::move(cgroupRoot), std::move(dataDirs), uid, clockTicks,
                                     std::move(messagesLocale))) {
    // The display is set after construction because State's constructor takes no display.
    state_->display = std::move(display);
}

LinuxWorkspace::~LinuxWorkspace() = default;

std::vector<RunningApplication> LinuxWorkspace::runningApplications() {
    // Without the process source's responsibility support, no apps are reported at all.
    if (!state_->processes.hasResponsibilityAPI()) return {};
    std::vector<State::Unit> units;
    state_->collectUnits(state_->appSlice(), units, 0);

    struct Found {
        RunningApplication app;
        uint64_t start;
    };
    std::vector<Found> found;
    for (const auto& unit : units) {
        // A unit whose leader or process record cannot be found, as when it has just exited, is
        // left out.
        const auto leader = state_->processes.unitLeader(unit.folder);
        if (!leader) continue;
        const auto record = state_->processes.record(*leader, {.path = true});
        if (!record) continue;

        RunningApplication app;
        app.pid = *leader;
        app.bundleIdentifier = unit.name.appID;
        app.terminated = record->bsd.zombie();
        // The start time is in microseconds and is divided by 1e6, so 1,500,000 becomes 1.5
        // seconds.
        if (record->bsd.startMicros) app.launchDate = Date(static_cast<double>(*record->bsd.startMicros) / 1e6);

        const auto file = state_->desktopFile(unit.name.appID);
        std::optional<LinuxAppUnits::DesktopEntry> entry;
        if (file) {
            if (const auto text = Text::readFile(*file)) entry = LinuxAppUnits::parseDesktopEntry(*text, state_->locale);
        }
        // No readable entry, a hidden entry or a type other than Application makes the app
        // prohibited; NoDisplay on its own makes it an accessory.
        if (!entry || entry->hidden || entry->type != "Application") {
            app.activationPolicy = ActivationPolicy::prohibited;
        } else if (entry->noDisplay) {
            app.activationPolicy = ActivationPolicy::accessory;
        } else {
            app.activationPolicy = ActivationPolicy::regular;
        }
        if (entry) app.localizedName = entry->name;

        // The app's own install folder stands for its bundle; a program in a shared folder has none, and its
        // desktop entry names it instead.
        if (record->path && record->path->starts_with('/')) {
            const auto folder = std::filesystem::path(*record->path).parent_path();
            if (!LinuxAppUnits::isSharedProgramFolder(folder)) app.bundleURL = folder;
        }
        // The desktop file's path is used when the executable sits in a shared folder or has no
        // absolute path.
        if (!app.bundleURL && file) app.bundleURL = *file;
        found.push_back({std::move(app), record->bsd.startMicros.value_or(0)});
    }
    // Sorted by start time, then by pid; a process without a start time counts as 0 and so comes
    // first.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.start != b.start ? a.start < b.start : a.app.pid < b.app.pid;
    });
    std::vector<RunningApplication> apps;
    apps.reserve(found.size());
    for (auto& item : found) apps.push_back(std::move(item.app));
    return apps;
}

std::optional<int32_t> LinuxWorkspace::frontmostApplicationPid() {
    if (!state_->display) return std::nullopt;
    // Without a display, or with no owner for the active window, there is no answer.
    const std::optional<int32_t> owner = state_->display->activeWindowPid();
    if (!owner) return std::nullopt;
    // A window often belongs to a helper process of the app; the app is the leader of its unit.
    return state_->processes.responsiblePid(*owner).value_or(*owner);
}

bool LinuxWorkspace::seesApps() {
    std::error_code error;
    // True only when responsibility data exists and the user's app slice folder is present.
    return state_->processes.hasResponsibilityAPI() && std::filesystem::is_directory(state_->appSlice(), error);
}

// Puts the data home first, taken from XDG_DATA_HOME or else from HOME/.local/share. Then comes
// each absolute entry of XDG_DATA_DIRS, which defaults to /usr/local/share and /usr/share when it
// is unset or empty.
std::vector<std::filesystem::path> LinuxWorkspace::sessionDataDirs() {
    std::vector<std::filesystem::path> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/') {
        dirs.emplace_back(dataHome);
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        dirs.push_back(std::filesystem::path(home) / ".local/share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    size_t at = 0;
    // Using at <= size lets a trailing colon yield one last empty entry, which is then skipped;
    // "/a::/b" yields /a and /b.
    while (at <= list.size()) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(at, end - at);
        // Relative entries are invalid by the base-directory rules and ignored.
        if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
        at = end + 1;
    }
    return dirs;
}

Workspace& Workspace::live() {
    // Built on first use with the /proc and cgroup roots, the current user, 0 clock ticks, the
    // messages locale and the session display, then kept for the rest of the program.
    static LinuxWorkspace workspace("/proc", "/sys/fs/cgroup", LinuxWorkspace::sessionDataDirs(), ::getuid(), 0,
                                    LinuxAppUnits::messagesLocale(), X11Desktop::session());
    return workspace;
}

}  // namespace vornell
