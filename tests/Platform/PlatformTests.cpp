#include <gtest/gtest.h>

#include <array>

#include "Platform/Accessibility.hpp"
#include "Platform/Kernel.hpp"
#include "Platform/Platform.hpp"
#include "Platform/ProcessSource.hpp"
#include "Platform/SafetySources.hpp"
#include "Platform/Workspace.hpp"
#include "support/FakeWorkspace.hpp"

namespace vornell {
namespace {

TEST(PlatformTest, AFacilityNoTestSubstitutedAnswersNothingFromTheMachine) {
    EXPECT_EQ(Platform::get<ProcessSource>().pidCount(), 0);
    EXPECT_TRUE(Platform::get<ProcessSource>().scan(ProcessFields{}, std::nullopt).empty());
    EXPECT_FALSE(Platform::get<Kernel>().vmStatistics().has_value());
    std::array<std::byte, 64> buffer{};
    EXPECT_FALSE(Platform::get<Kernel>().sysctlByName("hw.memsize", buffer).has_value());
    EXPECT_TRUE(Platform::get<Workspace>().runningApplications().empty());
    EXPECT_FALSE(Platform::get<SafetySources>().hidIdleTime().has_value());
    EXPECT_FALSE(Platform::get<Accessibility>().isProcessTrusted());
}

TEST(PlatformTest, ATestSubstituteGoesOverTheInertOneAndComesOffAgain) {
    Workspace& before = Platform::get<Workspace>();
    {
        test::FakeWorkspace workspace;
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
