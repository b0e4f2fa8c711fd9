#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "VornellCore/JSON.hpp"

namespace vornell {

// Atomic replacement of a file's content: a reader, or a crash or power loss, sees either the old or the
// new content, never a mix. The content is written to an unnamed temporary file where the file system
// allows it, which a killed process cannot leave behind; elsewhere to a hidden sibling named
// "." + name + ".<8 hex>.tmp", which the next write of the same file removes once no writer holds it.
struct SafeWrite {
    // Throws std::filesystem::filesystem_error when the folder cannot be created, std::system_error
    // (generic category) when the temporary file cannot be written or the rename fails.
    static void write(std::string_view data, const std::filesystem::path& url);
    // Creates the file holding `data`, atomically and never replacing anything: false (nothing written)
    // when something, a dangling link included, already is at `url`. Throws as `write` does.
    static bool create(std::string_view data, const std::filesystem::path& url);
    // Removes the hidden temporary siblings of `url` that writers killed part-way left behind (those a
    // live writer still holds are kept); returns the bytes they held. Never throws.
    static uint64_t removeStaleTemporaries(const std::filesystem::path& url);
};

}  // namespace vornell
