/*
 * Supplies the program's bundle information on Linux from build-time constants and decides whether
 * the running program is an installed copy by resolving /proc/self/exe. installPrefixOf accepts a
 * program whose real location ends in bin/vornell and whose grandparent folder holds the libexec
 * folder, and returns that grandparent as the prefix. isInstalledProgram instead compares a
 * program's resolved path with the resolved bin folder of a given prefix. live hands out one
 * shared instance.
 */
#include <unistd.h>

#include <system_error>

#include "BuildInfo.hpp"
#include "Platform/MainBundle.hpp"

namespace vornell {
namespace {

class LinuxMainBundle final : public MainBundle {
public:
    std::optional<InfoDictionary> infoDictionary() override {
        InfoDictionary info{
            {"CFBundleIdentifier", std::string(buildinfo::bundleIdentifier)},
            {"VornellAppName", std::string(buildinfo::appName)},
            {"CFBundleDisplayName", std::string(buildinfo::appName)},
            {"CFBundleShortVersionString", std::string(buildinfo::version)},
            {"CFBundleVersion", std::string(buildinfo::build)},
            {"NSHumanReadableCopyright", std::string(buildinfo::copyright)},
        };
        // The feed URL and the public key are added only when their build constants are non-empty,
        // so a build without them has no such keys at all.
        if (*buildinfo::feedURL) info["VornellFeedURL"] = std::string(buildinfo::feedURL);
        if (*buildinfo::publicEDKey) info["SUPublicEDKey"] = std::string(buildinfo::publicEDKey);
        return info;
    }

    bool isInstalledApp() override {
        // The kernel's link names the program's real file, whatever link it was started through.
        return installPrefixOf("/proc/self/exe").has_value();
    }
};

}  // namespace

bool MainBundle::isInstalledProgram(const std::filesystem::path& program, const std::filesystem::path& installPrefix) {
    std::error_code error;
    const auto real = std::filesystem::canonical(program, error);
    if (error) return false;
    // Only the folder is resolved: the program itself must be a real file there, not a link to elsewhere.
    const auto folder = std::filesystem::weakly_canonical(installPrefix / "bin", error);
    if (error) return false;
    // The comparison is of whole resolved paths, so a program reached through a link resolves to
    // where that link points and passes only if that place is this prefix's bin/vornell.
    return real == folder / "vornell";
}

std::optional<std::filesystem::path> MainBundle::installPrefixOf(const std::filesystem::path& program) {
    std::error_code error;
    const auto real = std::filesystem::canonical(program, error);
    // For example, /usr/bin/vornell gives /usr, which is kept only if /usr holds the libexec
    // folder.
    if (error || real.filename() != "vornell" || real.parent_path().filename() != "bin") return std::nullopt;
    auto prefix = real.parent_path().parent_path();
    if (!std::filesystem::is_directory(prefix / buildinfo::libexecDir, error)) return std::nullopt;
    return prefix;
}

MainBundle& MainBundle::live() {
    static LinuxMainBundle bundle;
    return bundle;
}

}  // namespace vornell
