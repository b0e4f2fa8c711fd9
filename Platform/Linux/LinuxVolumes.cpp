/*
 * Reports a file system's available and total bytes from statvfs, counted in fragment-size units.
 */
#include <sys/statvfs.h>

#include <limits>

#include "Platform/Volumes.hpp"

namespace vornell {
namespace {

int64_t product(uint64_t blocks, uint64_t size) {
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Saturates instead of overflowing: 2^62 blocks of 4 bytes exceed INT64_MAX, so the maximum is
    // returned. A zero size gives 0.
    if (size != 0 && blocks > limit / size) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(blocks * size);
}

}  // namespace

VolumeCapacity LinuxVolumes::fromBlocks(uint64_t availableBlocks, uint64_t totalBlocks, uint64_t fragmentSize) {
    return VolumeCapacity{product(availableBlocks, fragmentSize), product(totalBlocks, fragmentSize)};
}

std::optional<VolumeCapacity> LinuxVolumes::capacity(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, not every free block.
    return fromBlocks(info.f_bavail, info.f_blocks, info.f_frsize);
}

Volumes& Volumes::live() {
    static LinuxVolumes volumes;
    return volumes;
}

}  // namespace vornell
