#include "Platform/SessionBackends.hpp"

#include <unistd.h>

#include "Platform/Linux/LinuxSafetySources.hpp"
#include "Platform/Linux/Logind.hpp"
#include "Platform/Linux/X11Desktop.hpp"
#include "Platform/Workspace.hpp"
#include "Platform/WorkspaceEvents.hpp"

namespace vornell {

// Members in the order they are built; each registry entry right after its backend, so the entry is
// withdrawn before its backend goes, and the notifications (whose watches are on the loop) go first.
struct SessionBackends::State {
    // One display for the whole run: it keeps a connection per calling thread, so the loop and the pool
    // never share one.
    std::shared_ptr<X11Desktop> display;
    std::shared_ptr<LogindClient> logind = std::make_shared<LogindClient>(std::string(), ::getuid());
    LinuxWorkspace workspace;
    Platform::Override<Workspace> useWorkspace{workspace};
    LinuxSafetySources safety{logind, display};
    Platform::Override<SafetySources> useSafety{safety};
    LinuxWorkspaceEvents events{{}, LinuxWorkspaceEvents::Sources::session()};
    Platform::Override<WorkspaceEvents> useEvents{events};

    State()
        : display(sessionDisplay()),
          workspace("/proc", "/sys/fs/cgroup", LinuxWorkspace::sessionDataDirs(), ::getuid(), 0,
                    LinuxAppUnits::messagesLocale(), display) {}

    static std::shared_ptr<X11Desktop> sessionDisplay() {
        const std::optional<std::string> name = X11Desktop::sessionDisplay();
        return name ? std::make_shared<X11Desktop>(*name, ::getuid()) : nullptr;
    }
};

SessionBackends::SessionBackends() : state_(std::make_unique<State>()) {}

SessionBackends::~SessionBackends() = default;

}  // namespace vornell
