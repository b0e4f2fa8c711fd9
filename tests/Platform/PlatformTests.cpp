/*
 * Checks the Platform facility registry. A facility fetched with Platform::get while no test has
 * substituted one answers empty, false, zero or nullopt and acts on nothing, and its registration
 * calls throw std::runtime_error. A Platform::Override held for a block puts a test double in
 * place and restores the earlier instance when the block ends. The PlatformLiveTest case instead
 * expects a real answer from the running machine.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>

#include "Platform/Accessibility.hpp"
#include "Platform/AppLauncher.hpp"
#include "Platform/HelperDaemonService.hpp"
#include "Platform/Kernel.hpp"
#include "Platform/LoginItemService.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/Platform.hpp"
#include "Platform/PowerSource.hpp"
#include "Platform/ProcessSource.hpp"
#include "Platform/SafetySources.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Volumes.hpp"
#include "Platform/Workspace.hpp"
#include "support/FakeWorkspace.hpp"

namespace vornell {
namespace {

TEST(PlatformTest, AFacilityNoTestSubstitutedAnswersNothingFromTheMachine) {
    EXPECT_EQ(Platform::get<ProcessSource>().pidCount(), 0);
    EXPECT_TRUE(Platform::get<ProcessSource>().scan(ProcessFields{}, std::nullopt).empty());
    EXPECT_FALSE(Platform::get<Kernel>().vmStatistics().has_value());
    std::array<std::byte, 64> buffer{};
    // The 64-byte buffer only gives sysctlByName somewhere to write, and the expectation is that
    // no value comes back.
    EXPECT_FALSE(Platform::get<Kernel>().sysctlByName("hw.memsize", buffer).has_value());
    EXPECT_TRUE(Platform::get<Workspace>().runningApplications().empty());
    EXPECT_FALSE(Platform::get<SafetySources>().hidIdleTime().has_value());
    EXPECT_FALSE(Platform::get<Accessibility>().isProcessTrusted());
    EXPECT_EQ(Platform::get<PowerSource>().current(), PowerState(false));
    EXPECT_EQ(Platform::get<Volumes>().capacity("/"), std::nullopt);
    EXPECT_EQ(Platform::get<UserDefaults>().string("VornellFeedURL"), std::nullopt);
}

TEST(PlatformTest, AFacilityNoTestSubstitutedActsOnNothing) {
    EXPECT_FALSE(Platform::get<AppLauncher>().open("/usr/share/applications/org.gnome.Nautilus.desktop", std::nullopt));
    EXPECT_EQ(Platform::get<Notifier>().post({"title", "body", false}), std::nullopt);
    EXPECT_EQ(Platform::get<HelperDaemonService>().properties(), std::nullopt);
    // Calls that would change the system throw, rather than quietly returning a neutral value.
    EXPECT_THROW(Platform::get<HelperDaemonService>().registerDaemon(), std::runtime_error);
    EXPECT_FALSE(Platform::get<HelperDaemonService>().openApprovalSettings());
    EXPECT_EQ(Platform::get<LoginItemService>().status(), LoginItemService::notFound);
    EXPECT_THROW(Platform::get<LoginItemService>().registerItem(), std::runtime_error);
    EXPECT_THROW(Platform::get<LoginItemService>().unregisterItem(), std::runtime_error);
    std::optional<int64_t> status;
    // The answer comes through the callback. status starts empty, so the check also fails if the
    // callback is never called.
    Platform::get<NotificationCenter>().authorizationStatus([&status](int64_t answer) { status = answer; });
    EXPECT_EQ(status, NotificationCenter::unanswerable);
}

TEST(PlatformTest, ATestSubstituteGoesOverTheInertOneAndComesOffAgain) {
    // Kept so the test can show that the override restores this exact instance, not just some
    // other inert one.
    Workspace& before = Platform::get<Workspace>();
    {
        test::FakeWorkspace workspace;
        // The override lasts only until the block closes. workspace is declared first, so it is
        // destroyed last and outlives the override that points at it.
        Platform::Override<Workspace> use(workspace);
        EXPECT_EQ(&Platform::get<Workspace>(), &workspace);
    }
    EXPECT_EQ(&Platform::get<Workspace>(), &before);
}

TEST(PlatformLiveTest, ATestNamedLiveReachesTheMachine) {
    // Every Linux machine has at least this process.
    EXPECT_GE(Platform::get<ProcessSource>().pidCount(), 1);
}

}  // namespace
}  // namespace vornell
