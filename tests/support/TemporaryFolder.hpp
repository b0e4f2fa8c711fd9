#pragma once
#include <filesystem>
#include <string_view>

namespace vornell::test {

// A private folder for one test, removed with everything in it when the object goes away.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `content` to `relative` (folders created as needed) and returns the full path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

}  // namespace vornell::test
