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
            {"VornellAppName", std::string(buildinfo::appName)},
            {"CFBundleDisplayName", std::string(buildinfo::appName)},
            {"CFBundleShortVersionString", std::string(buildinfo::version)},
            {"CFBundleVersion", std::string(buildinfo::build)},
            {"NSHumanReadableCopyright", std::string(buildinfo::copyright)},
        };
        if (*buildinfo::feedURL) info["VornellFeedURL"] = std::string(buildinfo::feedURL);
        if (*buildinfo::publicEDKey) info["SUPublicEDKey"] = std::string(buildinfo::publicEDKey);
        return info;
    }

    bool isInstalledApp() override {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return false;
        const std::filesystem::path installedBin = std::filesystem::path(buildinfo::installPrefix) / "bin";
        return self.parent_path() == installedBin;
    }
};

}  // namespace

MainBundle& MainBundle::live() {
    static LinuxMainBundle bundle;
    return bundle;
}

}  // namespace vornell
