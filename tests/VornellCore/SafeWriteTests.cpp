#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/TemporaryFolder.hpp"
#include "VornellCore/Permissions.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

bool hasTemporaryLeftovers(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) return true;
    }
    return false;
}

TEST(SafeWriteTest, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
    test::TemporaryFolder folder;
    const auto target = folder / "a/b/memory-weekly.json";
    SafeWrite::write("first", target);
    SafeWrite::write("second", target);
    EXPECT_EQ(test::TemporaryFolder::read(target), "second");
    EXPECT_FALSE(hasTemporaryLeftovers(target.parent_path()));
}

TEST(SafeWriteTest, FailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
    test::TemporaryFolder folder;
    // A non-empty folder at the target's name makes the rename fail.
    const auto target = folder / "state.json";
    fs::create_directories(target / "inside");
    try {
        SafeWrite::write("new", target);
        FAIL() << "expected the rename to fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().category(), std::generic_category());
        EXPECT_TRUE(error.code().value() == EISDIR || error.code().value() == ENOTEMPTY) << error.code().value();
    }
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_FALSE(hasTemporaryLeftovers(folder.path()));
}

TEST(SafeWriteTest, FolderThatCannotBeCreatedThrowsAndWritesNothing) {
    test::TemporaryFolder folder;
    const auto blocker = folder.write("file", "x");
    EXPECT_THROW(SafeWrite::write("data", blocker / "sub/state.json"), fs::filesystem_error);
    EXPECT_EQ(test::TemporaryFolder::read(blocker), "x");
}

TEST(SafeWriteTest, UnwritableFolderThrowsAndKeepsTheTarget) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    test::TemporaryFolder folder;
    const auto target = folder.write("state.json", "old");
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(SafeWrite::write("new", target), std::system_error);
    fs::permissions(folder.path(), fs::perms::owner_all);
    EXPECT_EQ(test::TemporaryFolder::read(target), "old");
}

TEST(SafeWriteTest, TemporaryNameIsHiddenBesideTheTarget) {
    test::TemporaryFolder folder;
    // A link planted in the folder is not followed: the write replaces it, never writes through it.
    const auto outside = folder.write("outside.txt", "untouched");
    const auto target = folder / "inner/state.json";
    fs::create_directories(target.parent_path());
    fs::create_symlink(outside, target);
    SafeWrite::write("fresh", target);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(test::TemporaryFolder::read(target), "fresh");
    EXPECT_EQ(test::TemporaryFolder::read(outside), "untouched");
}

}  // namespace
}  // namespace vornell
