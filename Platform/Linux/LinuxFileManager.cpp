/*
 * Answers the file questions with lstat, so a link is judged by itself and never by its target.
 * removeItem checks the item's kind before unlinking, so a directory or any other kind is refused
 * with an error instead of removed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/FileManager.hpp"

namespace vornell {
namespace {

class LinuxFileManager final : public FileManager {
public:
    bool itemExists(const std::filesystem::path& path) override {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

    std::optional<uint64_t> fileSize(const std::filesystem::path& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
        // For a link this is the length of the path it holds, not the size of what it points to.
        return static_cast<uint64_t>(info.st_size);
    }

    void removeItem(const std::filesystem::path& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            throw std::filesystem::filesystem_error("remove", path, std::error_code(errno, std::generic_category()));
        }
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
            // A directory reports EISDIR; any other kind that is neither a regular file nor a
            // link, such as a socket or device, reports EPERM.
            const int error = S_ISDIR(info.st_mode) ? EISDIR : EPERM;
            throw std::filesystem::filesystem_error("remove", path, std::error_code(error, std::generic_category()));
        }
        if (::unlink(path.c_str()) != 0) {
            throw std::filesystem::filesystem_error("remove", path, std::error_code(errno, std::generic_category()));
        }
    }
};

}  // namespace

FileManager& FileManager::live() {
    static LinuxFileManager manager;
    return manager;
}

}  // namespace vornell
