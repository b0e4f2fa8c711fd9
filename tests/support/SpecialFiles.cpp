/*
 * Builds the non-regular files a test puts where a regular file is expected, and compares what
 * sits at a path by kind and inode. specialFiles first makes a folder, a FIFO and a socket in the
 * targets folder for links to point at, reusing any already there. It then returns named makers
 * that create each kind at a given path. identity lets a test check that such an object was left
 * in place.
 */
#include "support/SpecialFiles.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vornell::test {

namespace fs = std::filesystem;

// Mode 0600; fails when something already exists at `at`.
bool makeFifo(const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }

bool makeSocket(const fs::path& at) {
    const int folder = ::open(at.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    // Binding through /proc/self/fd keeps the address short: the folder's path is replaced by a
    // descriptor number.
    const std::string name = fmt::format("/proc/self/fd/{}/{}", folder, at.filename().string());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is kept for the terminating NUL; a name that does not fit copies nothing and skips
    // the bind.
    const bool fits = name.size() < sizeof address.sun_path;
    std::memcpy(address.sun_path, name.c_str(), fits ? name.size() : 0);
    const bool bound =
        fd >= 0 && fits && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Closing the socket leaves the bound name in the folder as a socket file.
    if (fd >= 0) ::close(fd);
    ::close(folder);
    return bound;
}

std::vector<SpecialFile> specialFiles(const fs::path& targets) {
    fs::create_directories(targets);
    const fs::path folder = targets / "folder";
    const fs::path fifo = targets / "fifo";
    const fs::path socket = targets / "socket";
    // symlink_status makes even a dangling link count as present, so repeated calls on the same
    // targets reuse what is there.
    if (!fs::exists(fs::symlink_status(folder))) fs::create_directory(folder);
    if (!fs::exists(fs::symlink_status(fifo)) && !makeFifo(fifo)) throw std::runtime_error("no FIFO at " + fifo.string());
    if (!fs::exists(fs::symlink_status(socket)) && !makeSocket(socket)) {
        throw std::runtime_error("no socket at " + socket.string());
    }
    // Turns a failed make into an exception that names the path.
    const auto require = [](bool made, const fs::path& at) {
        if (!made) throw std::runtime_error("cannot make " + at.string());
    };
    return {
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"a FIFO", [require](const fs::path& at) { require(makeFifo(at), at); }},
        {"a socket", [require](const fs::path& at) { require(makeSocket(at), at); }},
        {"a link to a folder", [folder](const fs::path& at) { fs::create_symlink(folder, at); }},
        {"a link to a FIFO", [fifo](const fs::path& at) { fs::create_symlink(fifo, at); }},
        {"a link to a socket", [socket](const fs::path& at) { fs::create_symlink(socket, at); }},
        {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }},
    };
}

std::string identity(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    const char* kind = S_ISREG(info.st_mode)    ? "file"
                       : S_ISDIR(info.st_mode)  ? "folder"
                       : S_ISLNK(info.st_mode)  ? "link"
                       : S_ISFIFO(info.st_mode) ? "FIFO"
                       : S_ISSOCK(info.st_mode) ? "socket"
                                                : "other";
    // A FIFO on device 2049 with inode 17 gives "FIFO 2049:17"; anything with a different kind,
    // device or inode compares unequal.
    return fmt::format("{} {}:{}", kind, static_cast<unsigned long long>(info.st_dev),
                       static_cast<unsigned long long>(info.st_ino));
}

}  // namespace vornell::test
