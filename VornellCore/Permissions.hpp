#pragma once
#include <filesystem>
#include <string_view>

#include "VornellCore/JSON.hpp"

namespace vornell {

// Atomic replacement of a file's content: a reader, or a crash or power loss, sees either the old or the
// new content, never a mix.
struct SafeWrite {
    // Throws std::filesystem::filesystem_error when the folder cannot be created, std::system_error
    // (generic category) when the temporary file cannot be written or the rename fails.
    static void write(std::string_view data, const std::filesystem::path& url);
};

}  // namespace vornell
