#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BuildInfo.hpp"
#include "Platform/LoginItemService.hpp"
#include "Platform/MainBundle.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

constexpr const char* group = "Desktop Entry";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// A boolean key as the key-file rules read it; absent when missing or not a boolean.
std::optional<bool> booleanKey(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, group, key, &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return value != FALSE;
}

// The program an entry's Exec line starts: its first word after the desktop-entry unquoting.
std::optional<std::string> execProgram(GKeyFile* file) {
    gchar* exec = g_key_file_get_string(file, group, "Exec", nullptr);
    if (!exec) return std::nullopt;
    gint argc = 0;
    gchar** argv = nullptr;
    const bool parsed = g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0;
    g_free(exec);
    std::optional<std::string> program;
    if (parsed) program = argv[0];
    g_strfreev(argv);
    return program;
}

// An Exec argument as desktop entries quote it: in double quotes when it holds a reserved character, with
// the four characters that stay special inside them escaped.
std::string execArgument(const std::string& argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    if (!argument.empty() && argument.find_first_of(reserved) == std::string::npos) return argument;
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::filesystem::path userConfigHome() {
    // Relative values are invalid by the base-directory rules and ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return std::filesystem::path(found->pw_dir) / ".config";
    }
    return ".config";
}

}  // namespace

XDGAutostartLoginItem::XDGAutostartLoginItem(std::filesystem::path configHome, std::filesystem::path program)
    : configHome_(std::move(configHome)), program_(std::move(program)) {}

int64_t XDGAutostartLoginItem::status() {
    std::error_code error;
    const auto entry = entryURL();
    if (!std::filesystem::exists(std::filesystem::symlink_status(entry, error))) {
        return error && error != std::errc::no_such_file_or_directory ? unreadable : notRegistered;
    }
    const auto bytes = Text::readFile(entry);
    if (!bytes) return unreadable;
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(), G_KEY_FILE_NONE, nullptr)) {
        return unreadable;
    }
    if (execProgram(file.get()) != program_.string()) return unreadable;
    // Desktop sessions switch an autostart entry off in either of these two ways.
    if (booleanKey(file.get(), "Hidden").value_or(false)) return notRegistered;
    if (!booleanKey(file.get(), "X-GNOME-Autostart-enabled").value_or(true)) return notRegistered;
    return enabled;
}

std::string XDGAutostartLoginItem::entryText(const std::filesystem::path& program) {
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    g_key_file_set_string(file.get(), group, "Type", "Application");
    g_key_file_set_string(file.get(), group, "Name", buildinfo::appName);
    g_key_file_set_string(file.get(), group, "Exec", execArgument(program.string()).c_str());
    g_key_file_set_boolean(file.get(), group, "NoDisplay", TRUE);
    g_key_file_set_boolean(file.get(), group, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    std::string text(data, length);
    g_free(data);
    return text;
}

void XDGAutostartLoginItem::registerItem() { SafeWrite::write(entryText(program_), entryURL()); }

void XDGAutostartLoginItem::unregisterItem() { std::filesystem::remove(entryURL()); }

LoginItemService& LoginItemService::live() {
    // The entry starts the program of the installation this one runs from, wherever it was installed.
    const auto prefix = MainBundle::installPrefixOf("/proc/self/exe");
    static XDGAutostartLoginItem item(userConfigHome(),
                                      prefix.value_or(buildinfo::installPrefix) / "bin" / "vornell");
    return item;
}

}  // namespace vornell
