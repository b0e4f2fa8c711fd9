#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the fuzz targets. Each target is one libFuzzer entry point over one parser of outside
// input; it may only fail by a sanitizer report, an escaped exception the parser promises not to throw, or
// a hang.
namespace vornell::fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private folder for readers that take a root folder instead of bytes (the /proc and cgroup readers):
// made once per fuzzing process under $TMPDIR (or /tmp) and removed at exit.
class FixtureFolder {
public:
    static FixtureFolder& shared() {
        static FixtureFolder folder;
        return folder;
    }

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `relative` (folders made as needed), replacing what was there.
    void write(const std::string& relative, std::string_view content) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        size_t written = 0;
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n <= 0) std::abort();
            written += static_cast<size_t>(n);
        }
        ::close(fd);
    }

    ~FixtureFolder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }

private:
    FixtureFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/vornell-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    std::filesystem::path path_;
};

}  // namespace vornell::fuzz
