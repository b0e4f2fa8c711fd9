#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vornell::test {

// A FIFO at `at`; false when it cannot be made.
bool makeFifo(const std::filesystem::path& at);
// A UNIX socket bound at `at` (and closed again: the name stays); false when it cannot be made. Bound through
// the opened folder, so that the folder's path need not fit a socket address.
bool makeSocket(const std::filesystem::path& at);

// Something other than a regular file, made at a path by `make`.
struct SpecialFile {
    std::string name;
    std::function<void(const std::filesystem::path& at)> make;
};
// What a user may name, or find, where a state file belongs: a folder, a FIFO, a socket, and a link to each
// of them and to a device. The links lead into `targets`, where the folder, FIFO and socket they name are
// made here; the device is /dev/null, which a test only ever links to.
std::vector<SpecialFile> specialFiles(const std::filesystem::path& targets);

// The kind and the file system's identity (device and inode) of what is at `path` itself, a link not followed:
// equal before and after only when the same thing is still there. "missing" when nothing is.
std::string identity(const std::filesystem::path& path);

}  // namespace vornell::test
