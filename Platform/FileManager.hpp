#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vornell {

// Measures and removes the system's stored files.
// Safe from any thread.
class FileManager {
public:
    virtual ~FileManager() = default;
    // Whether anything (a link included, even a dangling one) is at the path.
    virtual bool itemExists(const std::filesystem::path& path) = 0;
    // The size attribute of the item itself (a link is not followed); absent when it cannot be read.
    virtual std::optional<uint64_t> fileSize(const std::filesystem::path& path) = 0;
    // Removes a regular file or a link, never recursively. Throws std::filesystem::filesystem_error for
    // anything else at the path, and for a removal that fails.
    virtual void removeItem(const std::filesystem::path& path) = 0;
    static FileManager& live();
};

}  // namespace vornell
