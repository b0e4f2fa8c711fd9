/*
 * Reads string defaults from a JSON file in the user's config folder and rereads the file on each
 * lookup. The file's location is taken from XDG_CONFIG_HOME, then HOME, then the password
 * database, in that order.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "Platform/UserDefaults.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {

// A missing or unreadable file, a document that is not an object, or a key whose value is not a
// string all give no answer.
std::optional<std::string> JSONFileUserDefaults::string(const std::string& key) {
    const auto bytes = Text::readFile(file_);
    if (!bytes) return std::nullopt;
    const auto document = json::parse(*bytes);
    if (!document || !document->is_object()) return std::nullopt;
    const auto found = document->find(key);
    if (found == document->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::filesystem::path JSONFileUserDefaults::defaultURL() {
    // Relative values are invalid by the base-directory rules and ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        return std::filesystem::path(config) / "vornell" / "defaults.json";
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::filesystem::path(home) / ".config" / "vornell" / "defaults.json";
    }
    // getpwuid_r writes the entry's strings into this buffer, so found->pw_dir points into it and
    // is used before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return std::filesystem::path(found->pw_dir) / ".config" / "vornell" / "defaults.json";
    }
    // With no usable home folder, the path stays relative to the working directory.
    return std::filesystem::path(".config") / "vornell" / "defaults.json";
}

UserDefaults& UserDefaults::live() {
    static JSONFileUserDefaults defaults(JSONFileUserDefaults::defaultURL());
    return defaults;
}

}  // namespace vornell
