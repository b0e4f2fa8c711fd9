/*
 * Answers the platform's questions on Linux: which tool lists threads, how many threads the system
 * runs, and where helper tools are. threadCount reads loadavg under procRoot_ once and leaves the
 * parsing to parseThreadTotal. footprintTool tries the paths from footprintToolCandidates in order
 * and keeps the first that is a regular executable file. The constructor's executable and procRoot
 * parameters let a caller point the lookups at another program path or another proc tree instead
 * of the running process's own.
 */
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "BuildInfo.hpp"
#include "Platform/PlatformProfile.hpp"

namespace vornell {
namespace {

// Since stat follows links, a link to an executable file passes; missing paths, folders and stat
// failures give false.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

LinuxPlatformProfile::LinuxPlatformProfile(std::optional<std::filesystem::path> executable,
                                           std::filesystem::path installPrefix, std::filesystem::path procRoot)
    : executable_(std::move(executable)), installPrefix_(std::move(installPrefix)), procRoot_(std::move(procRoot)) {}

std::string LinuxPlatformProfile::processStatusTool() { return "/bin/ps"; }

// With -L there is one line per thread of every process, and "pid=" leaves the header row empty.
std::vector<std::string> LinuxPlatformProfile::processStatusArguments() { return {"-e", "-L", "-o", "pid="}; }

std::optional<int64_t> LinuxPlatformProfile::parseThreadTotal(std::string_view loadavg) {
    // Three load averages, then "running/total", then the last pid.
    size_t at = 0;
    // Each pass skips the spaces before a field and then the field itself, so after three passes
    // the position is just past the third load average.
    for (int field = 0; field < 3; ++field) {
        while (at < loadavg.size() && loadavg[at] == ' ') ++at;
        while (at < loadavg.size() && loadavg[at] != ' ') ++at;
    }
    while (at < loadavg.size() && loadavg[at] == ' ') ++at;
    size_t end = at;
    while (end < loadavg.size() && loadavg[end] != ' ' && loadavg[end] != '\n') ++end;
    // For example, "0.52 0.58 0.59 3/812 12345\n" gives the field "3/812" and a total of 812.
    const std::string_view field = loadavg.substr(at, end - at);
    const size_t slash = field.find('/');
    // A slash at the start would leave no running count before it.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const std::string_view total = field.substr(slash + 1);
    int64_t value = 0;
    const auto [stop, error] = std::from_chars(total.data(), total.data() + total.size(), value);
    // Trailing characters, overflow, zero and negative totals all give no answer, so "3/81x"
    // yields nothing.
    if (error != std::errc() || stop != total.data() + total.size() || value <= 0) return std::nullopt;
    return value;
}

std::optional<int64_t> LinuxPlatformProfile::threadCount() {
    const int fd = ::open((procRoot_ / "loadavg").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[256];
    ssize_t n;
    // Only one read is taken as the file's text, retried only when a signal interrupts it.
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // An empty file or a failed read gives no count.
    if (n <= 0) return std::nullopt;
    return parseThreadTotal(std::string_view(buffer, static_cast<size_t>(n)));
}

std::vector<std::filesystem::path> LinuxPlatformProfile::footprintToolCandidates() const {
    std::vector<std::filesystem::path> candidates;
    std::optional<std::filesystem::path> executable = executable_;
    if (!executable) {
        std::error_code error;
        // The link is read, not canonicalized; when it cannot be read, only the install prefix
        // gives a candidate.
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error) executable = std::move(self);
    }
    if (executable && executable->is_absolute()) {
        // A build folder keeps every program side by side; an installed program finds its tools in the
        // package's libexec folder next to its own bin folder, wherever the package was installed.
        candidates.push_back(executable->parent_path() / footprintToolName);
        // For example, /opt/v/bin/vornell gives /opt/v/bin/<tool>, then
        // /opt/v/<libexecDir>/<tool>.
        candidates.push_back(executable->parent_path().parent_path() / buildinfo::libexecDir / footprintToolName);
    }
    // A relative install prefix adds no candidate.
    if (installPrefix_.is_absolute()) candidates.push_back(installPrefix_ / buildinfo::libexecDir / footprintToolName);
    return candidates;
}

std::optional<std::filesystem::path> LinuxPlatformProfile::footprintTool() {
    for (const auto& candidate : footprintToolCandidates()) {
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> LinuxPlatformProfile::audioGraphTool() {
    // A fixed path is checked; PATH is not searched.
    const std::filesystem::path tool = "/usr/bin/pw-dump";
    if (isExecutableFile(tool)) return tool;
    return std::nullopt;
}

std::optional<std::filesystem::path> LinuxPlatformProfile::appLauncher() {
    const std::filesystem::path gio = "/usr/bin/gio";
    if (isExecutableFile(gio)) return gio;
    return std::nullopt;
}

PlatformProfile& PlatformProfile::live() {
    // No executable is given, so each tool lookup reads /proc/self/exe afresh.
    static LinuxPlatformProfile profile(std::nullopt, buildinfo::installPrefix);
    return profile;
}

}  // namespace vornell
