#include <stdexcept>
#include <string>

#include "Platform/HelperDaemonService.hpp"
#include "Shared/Purge/PurgeShared.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "VornellCore/Subprocess.hpp"

namespace vornell {
namespace {

// systemctl from its fixed place, never through PATH.
constexpr const char* systemctl = "/usr/bin/systemctl";
constexpr double showTimeout = 5;
constexpr double enableTimeout = 60;

// The helper's registration is its systemd socket unit.
class LinuxHelperDaemonService final : public HelperDaemonService {
public:
    std::optional<std::map<std::string, std::string>> properties() override {
        const auto result = Subprocess::run(
            systemctl,
            {"show", std::string(PurgeConstants::socketUnit), "--property=LoadState,UnitFileState,ActiveState"},
            showTimeout, true);
        if (!result || result->status != 0) return std::nullopt;
        return PurgeDaemon::parseShowOutput(result->output);
    }

    void registerDaemon() override {
        const auto result =
            Subprocess::run(systemctl, {"enable", "--now", std::string(PurgeConstants::socketUnit)}, enableTimeout, false);
        if (!result) throw std::runtime_error("systemctl enable --now could not be run");
        if (result->status != 0) {
            throw std::runtime_error("systemctl enable --now failed with status " + std::to_string(result->status));
        }
    }

    // Allowing the daemon is the administrator's `systemctl enable`; there is no settings page to open.
    bool openApprovalSettings() override { return false; }
};

}  // namespace

HelperDaemonService& HelperDaemonService::live() {
    static LinuxHelperDaemonService service;
    return service;
}

}  // namespace vornell
