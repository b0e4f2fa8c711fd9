#pragma once
#include <map>
#include <optional>
#include <string>

#include "Platform/Platform.hpp"

namespace vornell {

// The platform's service management of the helper daemon, in its raw form.
// Safe from any thread; the calls wait for the service manager, so call them off the main loop.
class HelperDaemonService {
public:
    virtual ~HelperDaemonService() = default;
    // The daemon's properties as the service manager reports them (for systemd: `LoadState`,
    // `UnitFileState`, `ActiveState` of the socket unit); absent when it could not be asked.
    virtual std::optional<std::map<std::string, std::string>> properties() = 0;
    // Registers and starts the daemon; throws `std::runtime_error` with the service manager's words.
    virtual void registerDaemon() = 0;
    // Shows the user where the daemon is allowed; false when the platform has no such place.
    virtual bool openApprovalSettings() = 0;
    static HelperDaemonService& live();
};

}  // namespace vornell
