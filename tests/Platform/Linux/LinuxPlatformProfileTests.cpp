/*
 * Checks how LinuxPlatformProfile finds the system's thread total. parseThreadTotal takes the
 * number after the slash in the fourth blank-separated field of loadavg text. threadCount reads
 * that text from the proc folder given as the third constructor argument, or from the real kernel
 * for a profile built with only two.
 */
#include <gtest/gtest.h>

#include "Platform/PlatformProfile.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

TEST(LinuxPlatformProfileTests, TheThreadTotalIsTheFourthFieldAfterItsSlash) {
    // Worked case: in "0.52 0.58 0.59 3/1234 56789" the fourth field is 3/1234, which gives 1234.
    // A zero, a sign, trailing letters, a missing slash, a missing running count, fewer than four
    // fields, empty text and a value past int64_t all give nullopt.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"0.52 0.58 0.59 3/1234 56789\n", 1234},
        {"12.00 8.50 4.25 17/98765 4242", 98765},
        {"0.00 0.00 0.00 1/1 1\n", 1},
        {"0.52 0.58 0.59 3/0 56789\n", std::nullopt},        // nothing scheduled cannot be
        {"0.52 0.58 0.59 3/-4 56789\n", std::nullopt},
        {"0.52 0.58 0.59 3/12x4 56789\n", std::nullopt},
        {"0.52 0.58 0.59 31234 56789\n", std::nullopt},       // no slash
        {"0.52 0.58 0.59 /1234 56789\n", std::nullopt},       // no running count before it
        {"0.52 0.58\n", std::nullopt},
        {"", std::nullopt},
        {"0.52 0.58 0.59 3/99999999999999999999 1\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Streaming the text names the failing case in the test output.
        EXPECT_EQ(LinuxPlatformProfile::parseThreadTotal(text), expected) << text;
    }
}

TEST(LinuxPlatformProfileTests, TheThreadCountIsReadFromTheKernelWithoutAChildProcess) {
    test::TemporaryFolder folder;
    folder.write("proc/loadavg", "0.10 0.20 0.30 2/4321 777\n");
    // The folder holds proc/loadavg, so folder/proc points the profile at it; a nonexistent first
    // path does not stop the read.
    LinuxPlatformProfile profile(std::filesystem::path("/nonexistent/vornell"), "/usr", folder / "proc");
    EXPECT_EQ(profile.threadCount(), 4321);
    // A proc folder without loadavg yields nullopt rather than zero or an error.
    LinuxPlatformProfile unreadable(std::filesystem::path("/nonexistent/vornell"), "/usr", folder / "missing");
    EXPECT_EQ(unreadable.threadCount(), std::nullopt);
    // The real kernel's figure is there and counts at least this process.
    LinuxPlatformProfile live(std::nullopt, "/usr");
    EXPECT_GE(live.threadCount().value_or(0), 1);
}

}  // namespace
}  // namespace vornell
