/*
 * Creates a folder with a unique name under the system's temporary directory, deletes it with
 * everything inside on destruction, and writes and reads whole files as raw bytes, so line endings
 * pass through unchanged.
 */
#include "support/TemporaryFolder.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vornell::test {

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornell-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so once it succeeds the string's own buffer
    // holds the name of the folder it created.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Owner permissions go back on the folder itself first, so a test that left it unreadable or
    // unwritable still lets remove_all empty it. Errors are swallowed because a destructor must
    // not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryFolder::write(std::string_view relative, std::string_view content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream failed just as a failed write does, so this one check covers
    // both.
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string TemporaryFolder::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buffer;
    // A file that cannot be opened gives no characters, so the result is an empty string and no
    // exception is thrown.
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace vornell::test
