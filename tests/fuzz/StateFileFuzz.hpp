#pragma once
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"

// The state files beside the activity store, each read through its real reader from a private folder. The
// promises checked for every one of them: reading never throws and never changes the file; what was read,
// written again by the real writer, reads back the same.
namespace vornell::fuzz {

// Writes `bytes` as the store folder's `name` and returns the file's path; an earlier copy written by a
// target under `name` + ".copy" is removed first.
inline std::filesystem::path stateFile(const std::string& name, std::string_view bytes) {
    const FixtureFolder& folder = FixtureFolder::shared();
    folder.remove("store/" + name + ".copy");
    folder.write("store/" + name, bytes);
    return folder.path() / "store" / name;
}

// Where a target writes back what it read.
inline std::filesystem::path copyOf(const std::string& name) {
    return FixtureFolder::shared().path() / "store" / (name + ".copy");
}

inline void requireUnchanged(const std::string& name, std::string_view bytes) {
    require(FixtureFolder::shared().read("store/" + name) == std::string(bytes), "reading leaves the file as it was");
}

}  // namespace vornell::fuzz
