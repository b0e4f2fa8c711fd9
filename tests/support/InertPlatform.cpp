#include "support/InertPlatform.hpp"

#include <stdexcept>

#include "Platform/AppLauncher.hpp"
#include "Platform/HelperDaemonService.hpp"
#include "Platform/LoginItemService.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/Platform.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Volumes.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakeKernel.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakePowerSource.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/FakeWorkspaceEvents.hpp"

namespace vornell::test {
namespace {

// Nothing is ever launched.
class InertAppLauncher final : public AppLauncher {
public:
    bool open(const std::filesystem::path&, const std::optional<std::filesystem::path>&) override { return false; }
};

// A service manager that cannot be asked: no unit is ever enabled.
class InertHelperDaemonService final : public HelperDaemonService {
public:
    std::optional<std::map<std::string, std::string>> properties() override { return std::nullopt; }
    void registerDaemon() override { throw std::runtime_error("no service manager under test"); }
    bool openApprovalSettings() override { return false; }
};

// A login item the platform cannot find: nothing is written to the user's autostart folder.
class InertLoginItemService final : public LoginItemService {
public:
    int64_t status() override { return notFound; }
    void registerItem() override { throw std::runtime_error("no login items under test"); }
    void unregisterItem() override { throw std::runtime_error("no login items under test"); }
};

// No session bus: the question is unanswerable at once, the way the real one answers without a bus.
class InertNotificationCenter final : public NotificationCenter {
public:
    void authorizationStatus(std::function<void(int64_t)> completion) override { completion(unanswerable); }
};

// No notification service to post to.
class InertNotifier final : public Notifier {
public:
    std::optional<uint32_t> post(const DesktopNotification&) override { return std::nullopt; }
};

// No user defaults file.
class InertUserDefaults final : public UserDefaults {
public:
    std::optional<std::string> string(const std::string&) override { return std::nullopt; }
};

// No volume can be measured.
class InertVolumes final : public Volumes {
public:
    std::optional<VolumeCapacity> capacity(const std::filesystem::path&) override { return std::nullopt; }
};

}  // namespace

struct InertPlatform::Substitutes {
    FakeKernel kernel;  // no statistics record, no named values
    Platform::Override<Kernel> kernelOverride{kernel};
    FakeProcessSource processes;
    Platform::Override<ProcessSource> processOverride{processes};
    FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceOverride{workspace};
    FakeWorkspaceEvents events;
    Platform::Override<WorkspaceEvents> eventsOverride{events};
    // No footprint tool; the process-status tool is never run by the library on Linux.
    FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileOverride{profile};
    FakeAccessibility accessibility;  // not trusted, no screens, every attribute unsupported
    Platform::Override<Accessibility> accessibilityOverride{accessibility};
    FakeSafetySources safety;  // every read fails
    Platform::Override<SafetySources> safetyOverride{safety};
    FakePowerSource power;  // a machine without a battery
    Platform::Override<PowerSource> powerOverride{power};
    InertVolumes volumes;
    Platform::Override<Volumes> volumesOverride{volumes};
    InertUserDefaults defaults;
    Platform::Override<UserDefaults> defaultsOverride{defaults};
    InertNotificationCenter notificationCenter;
    Platform::Override<NotificationCenter> notificationCenterOverride{notificationCenter};
    InertNotifier notifier;
    Platform::Override<Notifier> notifierOverride{notifier};
    InertLoginItemService loginItem;
    Platform::Override<LoginItemService> loginItemOverride{loginItem};
    InertHelperDaemonService helperDaemon;
    Platform::Override<HelperDaemonService> helperDaemonOverride{helperDaemon};
    InertAppLauncher launcher;
    Platform::Override<AppLauncher> launcherOverride{launcher};
};

InertPlatform::InertPlatform() : substitutes_(std::make_unique<Substitutes>()) {}
InertPlatform::~InertPlatform() = default;

bool InertPlatform::wantsLiveMachine(std::string_view suite, std::string_view test) {
    return suite.find("Live") != std::string_view::npos || test.find("Live") != std::string_view::npos;
}

}  // namespace vornell::test
