#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

#include "Platform/Platform.hpp"

namespace vornell {

// The two capacity values of the volume that holds a path, as the platform hands them over; either may be
// missing.
struct VolumeCapacity {
    std::optional<int64_t> availableForImportantUsage;
    std::optional<int64_t> total;

    bool operator==(const VolumeCapacity&) const = default;
};

// Asks the file system about volumes.
// Safe from any thread.
class Volumes {
public:
    virtual ~Volumes() = default;
    // The capacity of the volume that holds `path`; absent when the file system cannot be asked.
    virtual std::optional<VolumeCapacity> capacity(const std::filesystem::path& path) = 0;
    static Volumes& live();
};

// The Linux backend: statvfs, with the blocks an unprivileged user may still fill as the available capacity.
class LinuxVolumes final : public Volumes {
public:
    std::optional<VolumeCapacity> capacity(const std::filesystem::path& path) override;

    // Available = available blocks × fragment size, total = blocks × fragment size; a product beyond the
    // signed 64-bit range stops at its largest value instead of wrapping.
    static VolumeCapacity fromBlocks(uint64_t availableBlocks, uint64_t totalBlocks, uint64_t fragmentSize);
};

}  // namespace vornell
