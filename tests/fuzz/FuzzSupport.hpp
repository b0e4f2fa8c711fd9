#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Logger.hpp"

// Helpers shared by the fuzz targets. Each target is one libFuzzer entry point over one parser of outside
// input; it may only fail by a sanitizer report, an escaped exception the parser promises not to throw, or
// a hang.
namespace vornell::fuzz {

// A target logs for every damaged input it is fed: those lines stay in the process, out of the journal.
inline const bool journalOff = (Logger::setJournal(false), true);

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Ends the run with a report when a promise of the code under test is broken; libFuzzer keeps the input.
inline void require(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

// A list of names as the targets that hide names take it from their input: one line split at ",", at
// most eight names.
inline std::vector<std::string> names(std::string_view line) {
    std::vector<std::string> names;
    while (names.size() < 8) {
        const size_t comma = line.find(',');
        names.emplace_back(line.substr(0, comma));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return names;
}

// A private folder for readers that take a root folder or a file instead of bytes (the /proc and cgroup
// readers, the state files): made once per fuzzing process under $TMPDIR (else /dev/shm or /tmp) and
// removed at exit.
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

    // The whole content of `relative`; absent when it cannot be read.
    std::optional<std::string> read(const std::string& relative) const {
        const int fd = ::open((path_ / relative).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::string content;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        if (n < 0) return std::nullopt;
        return content;
    }

    // Removes `relative` and whatever lies beneath it.
    void remove(const std::string& relative) const {
        std::error_code error;
        std::filesystem::remove_all(path_ / relative, error);
    }

    ~FixtureFolder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }

private:
    FixtureFolder() {
        // Without a $TMPDIR, memory-backed /dev/shm where there is one: the state files' writers sync every
        // file they write, which on a disk would bound a target to a few dozen inputs a second.
        const char* base = std::getenv("TMPDIR");
        if (!base || *base != '/') base = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/vornell-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    std::filesystem::path path_;
};

}  // namespace vornell::fuzz
