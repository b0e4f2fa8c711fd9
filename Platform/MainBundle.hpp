#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Platform.hpp"

namespace vornell {

// A value of the information dictionary. Typed, so that a key holding something other than a text stays
// representable (and the readers' "not a text" fallbacks stay testable).
using InfoValue = std::variant<std::string, int64_t, double, bool>;
using InfoDictionary = std::map<std::string, InfoValue>;

// The application as installed: its information dictionary and whether this process runs from it.
// Safe from any thread.
class MainBundle {
public:
    virtual ~MainBundle() = default;
    // The information dictionary; absent when the process has none.
    virtual std::optional<InfoDictionary> infoDictionary() = 0;
    // True only when this process runs from the installed application's location.
    virtual bool isInstalledApp() = 0;
    static MainBundle& live();

    // The installed application is the program `bin/vornell` under the install prefix. `program` is judged
    // by its real path, so a link into the prefix from elsewhere counts and a link in the prefix to a
    // build-folder binary does not.
    static bool isInstalledProgram(const std::filesystem::path& program, const std::filesystem::path& installPrefix);
    // The prefix `program` was installed under, judged by its real path: the program `bin/vornell` in a
    // tree that also holds the package's helper folder (`libexec/vornell`). The package may be installed
    // under another prefix than the one the build was configured with, so the tree itself tells. Absent for
    // anything else, a build-folder binary or a link to one included.
    static std::optional<std::filesystem::path> installPrefixOf(const std::filesystem::path& program);
};

}  // namespace vornell
