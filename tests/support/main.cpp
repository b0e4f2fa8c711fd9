#include <gtest/gtest.h>

#include <memory>

#include "VornellCore/Logger.hpp"
#include "support/InertPlatform.hpp"

namespace {

// Puts inert substitutes under every test that does not ask for the real machine by name. They go after
// the test's own fixtures and objects (its loop drained), so background work never sees them vanish.
class InertPlatformListener final : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& info) override {
        if (!vornell::test::InertPlatform::wantsLiveMachine(info.test_suite_name(), info.name())) {
            platform_ = std::make_unique<vornell::test::InertPlatform>();
        }
    }
    void OnTestEnd(const ::testing::TestInfo&) override { platform_.reset(); }

private:
    std::unique_ptr<vornell::test::InertPlatform> platform_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The tests' lines stay in the process (its ring and the tests' sinks), out of the machine's journal.
    vornell::Logger::setJournal(false);
    ::testing::UnitTest::GetInstance()->listeners().Append(new InertPlatformListener);
    return RUN_ALL_TESTS();
}
