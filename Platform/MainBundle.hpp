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
};

}  // namespace vornell
