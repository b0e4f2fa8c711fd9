#pragma once
#include <filesystem>

namespace vornell::test {

// The build folder, where the programs under test lie. Only its own source knows the folder, so no other test's
// compiled object depends on where the tree was checked out and a compiler cache serves every checkout alike.
std::filesystem::path buildFolder();

}  // namespace vornell::test
