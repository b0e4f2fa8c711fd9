/*
 * Answers the build folder fixed at compile time by VORNELL_BINARY_DIR.
 */
#include "support/BuildFolder.hpp"

namespace vornell::test {

std::filesystem::path buildFolder() { return VORNELL_BINARY_DIR; }

}  // namespace vornell::test
