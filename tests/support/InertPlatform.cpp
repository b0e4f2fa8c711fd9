#include "support/InertPlatform.hpp"

#include "Platform/Platform.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakeKernel.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/FakeWorkspaceEvents.hpp"

namespace vornell::test {

struct InertPlatform::Substitutes {
    FakeKernel kernel;  // no statistics record, no named values
    FakeProcessSource processes;
    FakeWorkspace workspace;
    FakeWorkspaceEvents events;
    // No footprint tool; the process-status tool is never run by the library on Linux.
    FakePlatformProfile profile;
    Platform::Override<Kernel> kernelOverride{kernel};
    Platform::Override<ProcessSource> processOverride{processes};
    Platform::Override<Workspace> workspaceOverride{workspace};
    Platform::Override<WorkspaceEvents> eventsOverride{events};
    Platform::Override<PlatformProfile> profileOverride{profile};
    // These two install themselves for their lifetime.
    FakeAccessibility accessibility;
    FakeSafetySources safety;
};

InertPlatform::InertPlatform() : substitutes_(std::make_unique<Substitutes>()) {}
InertPlatform::~InertPlatform() = default;

bool InertPlatform::wantsLiveMachine(std::string_view suite, std::string_view test) {
    return suite.find("Live") != std::string_view::npos || test.find("Live") != std::string_view::npos;
}

}  // namespace vornell::test
