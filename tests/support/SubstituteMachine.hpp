#pragma once
#include "Platform/Platform.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakeKernel.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"

namespace vornell::test {

// The machine a snapshot reads, made of substitutes: the running apps, the processes, the kernel's counters,
// the safety sources and accessibility, each installed for the object's lifetime. A fixture derives from it
// and adds its own parts: a store folder, further substitutes, virtual time.
//
// There is no loop here, on purpose. Members go in reverse order of declaration, and every member of a
// derived fixture goes before any member of its base: a loop held here would drain only after the fixture's
// own parts (its folder, its further substitutes) were gone, while background work could still reach them.
// So a fixture that runs a loop declares its `VirtualTime` as its own last member: it goes first, and drains
// the loop while every substitute, the fixture's and these, still stands. A fixture derived from such a
// fixture puts further substitutes in a base listed before it, never in members of its own, which would go
// before the loop drains.
struct SubstituteMachine {
    FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceGuard{workspace};
    FakeProcessSource processes;
    Platform::Override<ProcessSource> processGuard{processes};
    FakeKernel kernel = FakeKernel::typicalMachine();
    Platform::Override<Kernel> kernelGuard{kernel};
    FakeSafetySources safety;
    Platform::Override<SafetySources> safetyGuard{safety};
    FakeAccessibility accessibility;
    Platform::Override<Accessibility> accessibilityGuard{accessibility};
};

}  // namespace vornell::test
