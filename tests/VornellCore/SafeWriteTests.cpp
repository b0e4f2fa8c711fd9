#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/SpecialFiles.hpp"
#include "support/TemporaryFolder.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

int temporaryLeftovers(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) ++count;
    }
    return count;
}

bool hasTemporaryLeftovers(const fs::path& folder) { return temporaryLeftovers(folder) > 0; }

// Runs `body` in a child process and gives its exit status; the child never returns into the test.
template <class Body>
int inChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Makes every open of an unnamed file in this process fail as it does on a file system without them. For
// a child process only: it cannot be undone.
bool refuseUnnamedFiles() {
    constexpr uint32_t flag = O_TMPFILE & ~O_DIRECTORY;
    constexpr uint32_t flagsLowWord = offsetof(seccomp_data, args[2]) +
                                      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsLowWord),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0 &&
           ::open(".", O_TMPFILE | O_WRONLY, 0600) < 0 && errno == EOPNOTSUPP;
}

// Stops each call of the system call `number` that the constructing thread, or a thread it starts later,
// makes with every bit of `flags` set in its argument `flagsArgument`, and runs `atStop` with the call on a
// thread of its own before the call goes on as made: what `atStop` does happens between two steps of the
// code under test, exactly where another process would race it. Both threads share one process, so the
// call's descriptors and pointers mean the same to `atStop`. For a child process only: it cannot be undone.
class SyscallStop {
public:
    using Handler = std::function<void(const seccomp_data&)>;

    SyscallStop(uint32_t number, Handler atStop, int flagsArgument = 0, uint32_t flags = 0)
        : shared_(std::make_shared<Shared>()) {
        shared_->atStop = std::move(atStop);
        std::promise<int> listener;
        std::future<int> handedOver = listener.get_future();
        // Started before the filter, which then leaves the stopping thread's own calls alone.
        std::thread([shared = shared_, handedOver = std::move(handedOver)]() mutable {
            shared->answer(handedOver.get());
        }).detach();
        const uint32_t flagsLowWord = static_cast<uint32_t>(offsetof(seccomp_data, args[0]) +
                                                            sizeof(uint64_t) * static_cast<size_t>(flagsArgument)) +
                                      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 4),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsLowWord),
            BPF_STMT(BPF_ALU | BPF_AND | BPF_K, flags),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        int made = -1;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
            made = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                              &program));
        }
        ready_ = made >= 0;
        listener.set_value(made);
    }
    SyscallStop(const SyscallStop&) = delete;
    SyscallStop& operator=(const SyscallStop&) = delete;

    // False when this kernel cannot stop calls so (nothing is stopped then).
    bool ready() const { return ready_; }
    // False when a stopped call could not go on as made, on a kernel too old to let it: it failed with ENOSYS.
    bool continued() const { return !shared_->refused; }

private:
    struct Shared {
        Handler atStop;
        std::atomic<bool> refused = false;

        void answer(int listener) {
            if (listener < 0) return;
            seccomp_notif_sizes sizes{};
            if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
            // The kernel's records may be larger than this program's headers know; words keep them aligned.
            std::vector<uint64_t> call(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)) / 8 + 1);
            std::vector<uint64_t> reply(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)) / 8 + 1);
            for (;;) {
                std::fill(call.begin(), call.end(), 0);
                if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call.data()) != 0) {
                    if (errno == EINTR || errno == ENOENT) continue;
                    return;
                }
                const auto* stopped = reinterpret_cast<const seccomp_notif*>(call.data());
                atStop(stopped->data);
                std::fill(reply.begin(), reply.end(), 0);
                auto* goOn = reinterpret_cast<seccomp_notif_resp*>(reply.data());
                goOn->id = stopped->id;
                goOn->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, goOn) != 0 && errno == EINVAL) {
                    refused = true;
                    goOn->flags = 0;
                    goOn->error = -ENOSYS;
                    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, goOn);
                }
            }
        }
    };

    std::shared_ptr<Shared> shared_;
    bool ready_ = false;
};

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
    test::TemporaryFolder folder;
    const auto target = folder.write("state.json", "old");
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // 0: the write threw a system error; 1: it threw something else; 2: it returned.
    const auto attempt = [&target] {
        try {
            SafeWrite::write("new", target);
            return 2;
        } catch (const std::system_error&) {
            return 0;
        } catch (...) {
            return 1;
        }
    };
    int outcome = 0;
    if (::geteuid() != 0) {
        outcome = attempt();
    } else {
        // Root writes into read-only folders: the attempt runs in a child of ours that became nobody first.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(attempt());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
        ASSERT_NE(outcome, 3) << "could not become nobody";
    }
    fs::permissions(folder.path(), fs::perms::owner_all);
    EXPECT_EQ(outcome, 0);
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

TEST(SafeWriteTest, WriteThatFailsPartWayThrowsAndKeepsTheTarget) {
    // A file size limit fails the write with EFBIG even for root, which no folder permission stops.
    test::TemporaryFolder folder;
    const auto target = folder.write("memory-history.json", "old");
    const int status = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        try {
            SafeWrite::write(std::string(5000, 'n'), target);
            return 11;
        } catch (const std::system_error& error) {
            return error.code() == std::error_code(EFBIG, std::generic_category()) ? 0 : 12;
        }
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::TemporaryFolder::read(target), "old");
    EXPECT_FALSE(hasTemporaryLeftovers(folder.path()));
}

TEST(SafeWriteTest, KilledWritersLeaveNoTornFileAndNoLastingTemporaryFile) {
    test::TemporaryFolder folder;
    const auto target = folder / "activity.json";
    const std::string first(1 << 20, 'a'), second(1 << 20, 'b');
    std::mt19937 random(20261216);
    std::uniform_int_distribution<long> delay(0, 3'000'000);  // nanoseconds into the writing
    for (int round = 0; round < 300; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            for (int i = 0;; ++i) SafeWrite::write(i % 2 ? second : first, target);
        }
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // Real time on purpose: the kill must land at unforeseen points of a real write.
        const timespec pause{0, delay(random)};
        ::nanosleep(&pause, nullptr);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        if (fs::exists(target)) {
            const std::string content = test::TemporaryFolder::read(target);
            ASSERT_TRUE(content == first || content == second) << "torn file after round " << round;
        }
        // A writer killed between naming its temporary file and renaming it leaves one, until the next write.
        ASSERT_LE(temporaryLeftovers(folder.path()), 1) << "round " << round;
    }
    SafeWrite::write("last", target);
    EXPECT_EQ(temporaryLeftovers(folder.path()), 0);
}

// Any name the folder takes can be written, with or without unnamed files: the temporary name cuts a name
// that would not fit.
TEST(SafeWriteTest, TheLongestNamesAFolderTakesAreWritten) {
    test::TemporaryFolder folder;
    const long limit = ::pathconf(folder.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 20);
    std::string wide;  // two-byte letters, so that the cut falls inside one unless it steps back
    while (wide.size() + 2 <= static_cast<size_t>(limit)) wide += "\xC3\xBC";
    const std::vector<std::string> names = {
        std::string(static_cast<size_t>(limit) - 4, 'd') + ".txt",
        std::string(static_cast<size_t>(limit) - 14, 'e'),  // the longest whose temporary name fits uncut
        std::string(static_cast<size_t>(limit) - 13, 'f'),
        wide,
        wide.substr(0, wide.size() - 2) + "x",
    };
    for (const bool unnamed : {true, false}) {
        for (const std::string& name : names) {
            const auto target = folder / name;
            const int status = inChild([&] {
                if (!unnamed && !refuseUnnamedFiles()) return 20;
                try {
                    SafeWrite::write("first", target);
                    SafeWrite::write("second", target);
                    if (SafeWrite::create("third", target)) return 11;
                    return SafeWrite::create("made", folder / ("new-" + name.substr(4))) ? 0 : 12;
                } catch (const std::exception&) {
                    return 13;
                }
            });
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "this kernel cannot refuse unnamed files to a process";
            EXPECT_EQ(WEXITSTATUS(status), 0) << name.size() << (unnamed ? " bytes" : " bytes, no unnamed files");
            EXPECT_EQ(test::TemporaryFolder::read(target), "second");
            EXPECT_EQ(test::TemporaryFolder::read(folder / ("new-" + name.substr(4))), "made");
            EXPECT_FALSE(hasTemporaryLeftovers(folder.path()));
            fs::remove(target);
            fs::remove(folder / ("new-" + name.substr(4)));
        }
    }

    // What a killed writer leaves of such a name goes with the next write, and the temporary name is a
    // valid one: the cut never splits a character.
    const auto target = folder / wide;
    const int status = inChild([&] {
        if (!refuseUnnamedFiles()) return 20;
        const std::string marker = "left by a killed writer";
        // A file size limit stops the writer after it has made its temporary file.
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit size{marker.size(), marker.size()};
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 21;
        SafeWrite::write(marker + "!", target);
        return 22;
    });
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 20)) << status;
    if (WIFEXITED(status)) GTEST_SKIP() << "this kernel cannot refuse unnamed files to a process";
    ASSERT_EQ(temporaryLeftovers(folder.path()), 1);
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        const std::string leftover = entry.path().filename().string();
        EXPECT_LE(leftover.size(), static_cast<size_t>(limit));
        EXPECT_EQ(Text::decodeUTF8Lossy(leftover), leftover) << "a character was cut in two";
    }
    SafeWrite::write("fresh", target);
    EXPECT_EQ(temporaryLeftovers(folder.path()), 0);
    EXPECT_EQ(test::TemporaryFolder::read(target), "fresh");
}

TEST(SafeWriteTest, StaleTemporaryFilesGoButALiveWritersStays) {
    test::TemporaryFolder folder;
    const auto target = folder.write("runaways.json", "[]");
    const auto dead = folder.write(".runaways.json.0A1B2C3D.tmp", std::string(100, 'x'));
    const auto live = folder.write(".runaways.json.FFFFFFFF.tmp", "in progress");
    const auto other = folder.write(".warnings.json.0A1B2C3D.tmp", "another file's");
    const auto lookalike = folder.write(".runaways.json.tmp", "not a temporary name");
    const int holder = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    EXPECT_EQ(SafeWrite::removeStaleTemporaries(target), 100u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live)) << "a writer still holds it";
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(lookalike));

    fs::remove(live);
    folder.write(".runaways.json.0A1B2C3D.tmp", "dead again");
    SafeWrite::write("[1]", target);
    EXPECT_FALSE(fs::exists(dead)) << "writing the file removes its stale siblings";
    EXPECT_EQ(test::TemporaryFolder::read(target), "[1]");
    ::close(holder);
}

// What the sweep removes is only ever the writer's own: a regular file named by the prefix, eight upper-case
// hexadecimal digits and ".tmp". A user's file of a like name, another file's temporary name that shares
// the prefix, and links or pipes of the exact form stay.
TEST(SafeWriteTest, TheSweepRemovesOnlyRegularFilesOfTheWritersOwnName) {
    test::TemporaryFolder folder;
    const auto target = folder.write("r.txt", "old");
    const auto stale = folder.write(".r.txt.9ABCDEF0.tmp", std::string(42, 's'));
    const auto outside = folder.write("outside.txt", "the link's target");
    std::vector<fs::path> kept = {
        folder.write(".r.txt.mine.tmp", "the user's"),
        folder.write(".r.txt.0a1b2c3d.tmp", "lower-case digits are not the writer's"),
        folder.write(".r.txt.0A1B2C3.tmp", "seven digits"),
        folder.write(".r.txt.0A1B2C3D4.tmp", "nine digits"),
        folder.write(".r.txt.0A1B2C3G.tmp", "not a digit"),
        folder.write(".r.txt.0A1B2C3D.tmp.tmp", "more after"),
        folder.write(".r.txt.x.0A1B2C3D.tmp", "the temporary name of r.txt.x"),
        folder.write(".r.txt..0A1B2C3D.tmp", "a dot too many"),
    };
    const auto link = folder / ".r.txt.0A1B2C3D.tmp";
    fs::create_symlink(outside, link);
    const auto dangling = folder / ".r.txt.11111111.tmp";
    fs::create_symlink(folder / "gone", dangling);
    const auto pipe = folder / ".r.txt.22222222.tmp";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto sub = folder / ".r.txt.33333333.tmp";
    fs::create_directory(sub);

    EXPECT_EQ(SafeWrite::removeStaleTemporaries(target), 42u);
    EXPECT_FALSE(fs::exists(stale));
    folder.write(".r.txt.9ABCDEF0.tmp", "stale again");
    SafeWrite::write("new", target);
    EXPECT_FALSE(fs::exists(stale)) << "writing the file removes its stale siblings";
    EXPECT_EQ(test::TemporaryFolder::read(target), "new");

    for (const fs::path& file : kept) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file.filename();
    }
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(sub)));
    EXPECT_EQ(test::TemporaryFolder::read(outside), "the link's target");
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), outside);
}

// The sweep removes what it checked, or nothing: a pipe, or a file no dead writer left, that takes a stale
// temporary file's name between the sweep's check and its open stays where it is.
TEST(SafeWriteTest, WhatTakesAStaleNameAfterTheSweepsCheckStays) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::function<void(const fs::path&)> isThere;
    };
    const std::vector<Case> cases = {
        {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         [](const fs::path& at) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at))) << "the pipe was removed"; }},
        {"file", [](const fs::path& at) { std::ofstream(at) << "the user's"; },
         [](const fs::path& at) { EXPECT_EQ(test::TemporaryFolder::read(at), "the user's") << "the file was removed"; }},
    };
    for (const Case& c : cases) {
        for (const bool writing : {false, true}) {
            SCOPED_TRACE(c.name + (writing ? ", the sweep of a write" : ", the sweep on its own"));
            test::TemporaryFolder folder;
            const auto target = folder.write("r.txt", "old");
            const auto stale = folder.write(".r.txt.0A1B2C3D.tmp", "a dead writer's");
            const auto swapped = folder / "swapped-in";
            c.make(swapped);
            const int status = inChild([&] {
                // The sweep's open is the only one that neither follows a link nor waits for a pipe's writer.
                SyscallStop stop(SYS_openat, [&swapped](const seccomp_data& call) {
                    (void)::renameat(AT_FDCWD, swapped.c_str(), static_cast<int>(call.args[0]),
                                     reinterpret_cast<const char*>(call.args[1]));
                }, 2, O_NOFOLLOW | O_NONBLOCK);
                if (!stop.ready()) return 20;
                uint64_t freed = 0;
                try {
                    if (writing) {
                        SafeWrite::write("new", target);
                    } else {
                        freed = SafeWrite::removeStaleTemporaries(target);
                    }
                } catch (const std::exception&) {
                    return 12;
                }
                if (!stop.continued()) return 20;
                return freed == 0 ? 0 : 13;
            });
            ASSERT_TRUE(WIFEXITED(status)) << status;
            if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "this kernel cannot stop a process's calls for a test";
            EXPECT_EQ(WEXITSTATUS(status), 0) << "13: the sweep counted what it removed";
            EXPECT_FALSE(fs::exists(fs::symlink_status(swapped))) << "the swap did not take place";
            c.isThere(stale);
            EXPECT_EQ(test::TemporaryFolder::read(target), writing ? "new" : "old");
        }
    }
}

// A rename would put the new file in the place of whatever is at the target: anything but a regular file
// there, or at the end of a link there, is refused with nothing written, and what is there stays as it was.
// A link to a regular file, or one that leads nowhere, is replaced by the file, never written through.
TEST(SafeWriteTest, OnlyARegularFileOrALinkIsReplaced) {
    test::TemporaryFolder folder;
    const auto outside = folder.write("outside/regular.txt", "untouched");
    const auto pipe = folder / "outside/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct stat device {};
    ASSERT_EQ(::stat("/dev/null", &device), 0);
    ASSERT_TRUE(S_ISCHR(device.st_mode));

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        int refusal;  // the error, or 0 when the target is replaced
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL},
        {"socket", [](const fs::path& at) { ASSERT_TRUE(test::makeSocket(at)); }, EINVAL},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }, EISDIR},
        {"link-to-fifo", [&](const fs::path& at) { fs::create_symlink(pipe, at); }, EINVAL},
        // Never /dev/null itself: only a link to it, which the writer must leave alone.
        {"link-to-device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }, EINVAL},
        {"link-to-folder", [&](const fs::path& at) { fs::create_symlink(outside.parent_path(), at); }, EISDIR},
        {"link-to-regular", [&](const fs::path& at) { fs::create_symlink(outside, at); }, 0},
        {"dangling-link", [&](const fs::path& at) { fs::create_symlink(folder / "gone", at); }, 0},
        {"regular", [](const fs::path& at) { std::ofstream(at) << "old"; }, 0},
        {"missing", [](const fs::path&) {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = folder / ("targets/" + c.name + "/out.json");
        fs::create_directories(target.parent_path());
        c.make(target);
        const fs::file_status before = fs::symlink_status(target);
        const fs::path linkTarget = fs::is_symlink(before) ? fs::read_symlink(target) : fs::path();
        if (c.refusal != 0) {
            try {
                SafeWrite::write("new", target);
                ADD_FAILURE() << "replaced";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), std::error_code(c.refusal, std::generic_category()));
                const std::string message = error.what();
                EXPECT_NE(message.find(target.string()), std::string::npos) << message;
                EXPECT_NE(message.find("regular file"), std::string::npos) << message;
            }
            EXPECT_EQ(fs::symlink_status(target).type(), before.type());
            if (fs::is_symlink(before) && fs::is_symlink(fs::symlink_status(target))) {
                EXPECT_EQ(fs::read_symlink(target), linkTarget);
            }
        } else {
            SafeWrite::write("new", target);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(test::TemporaryFolder::read(target), "new");
        }
        EXPECT_FALSE(hasTemporaryLeftovers(target.parent_path()));
    }
    EXPECT_EQ(test::TemporaryFolder::read(outside), "untouched");
    EXPECT_TRUE(fs::is_fifo(pipe));
    struct stat after {};
    ASSERT_EQ(::stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, device.st_rdev);
    EXPECT_EQ(after.st_ino, device.st_ino);
}

// A path that can be opened can be written, though the temporary file's path beside it is longer than the
// system's path limit: names are taken relative to the folder, on both routes, the stale-temporary sweep
// too.
TEST(SafeWriteTest, ATargetNearThePathLimitIsWritten) {
    test::TemporaryFolder folder;
    const std::string name = "near-the-limit.json";
    const size_t length = PATH_MAX - 1 - 5;  // the target's full path, openable
    // Nested folders, made step by step relative to their parent, so that no call takes a long path.
    int parent = ::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    fs::path deep = folder.path();
    while (deep.string().size() + 1 + name.size() < length) {
        const size_t room = length - deep.string().size() - 1 - name.size() - 1;
        // Never leave less than a one-byte folder for the last step.
        const size_t step = room <= 200 ? room : std::min<size_t>(200, room - 2);
        const std::string component(step, 'n');
        ASSERT_EQ(::mkdirat(parent, component.c_str(), 0700), 0) << std::strerror(errno);
        const int child = ::openat(parent, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(parent);
        ASSERT_GE(child, 0);
        parent = child;
        deep /= component;
    }
    const fs::path target = deep / name;
    ASSERT_EQ(target.string().size(), length);
    const std::string staleName = "." + name + ".0A1B2C3D.tmp";
    ASSERT_GT(target.string().size() - name.size() + staleName.size(), static_cast<size_t>(PATH_MAX - 1));

    for (const bool unnamed : {true, false}) {
        // A killed writer's leftover, whose full path is too long to name.
        const int stale = ::openat(parent, staleName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(stale, 0);
        ::close(stale);
        const int status = inChild([&] {
            if (!unnamed && !refuseUnnamedFiles()) return 20;
            try {
                SafeWrite::write("first", target);
                SafeWrite::write("second", target);
                if (SafeWrite::create("third", target)) return 11;
                return SafeWrite::create("made", deep / ("new-" + name.substr(4))) ? 0 : 12;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
                return 13;
            }
        });
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 20) {
            ::unlinkat(parent, staleName.c_str(), 0);
            ::close(parent);
            GTEST_SKIP() << "this kernel cannot refuse unnamed files to a process";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << (unnamed ? "unnamed file" : "no unnamed files");
        EXPECT_EQ(test::TemporaryFolder::read(target), "second");
        EXPECT_EQ(test::TemporaryFolder::read(deep / ("new-" + name.substr(4))), "made");
        struct stat gone {};
        EXPECT_NE(::fstatat(parent, staleName.c_str(), &gone, AT_SYMLINK_NOFOLLOW), 0) << "the sweep missed it";
        EXPECT_FALSE(hasTemporaryLeftovers(deep));
        // Everything, a failed attempt's leftovers included, removed where a path may not reach.
        for (const auto& entry : fs::directory_iterator(deep)) {
            ::unlinkat(parent, entry.path().filename().c_str(), 0);
        }
    }
    ::close(parent);
}

TEST(SafeWriteTest, CreateNeverReplaces) {
    test::TemporaryFolder folder;
    const auto target = folder / "sub/activity-log.jsonl";
    EXPECT_TRUE(SafeWrite::create("one\n", target));
    EXPECT_FALSE(SafeWrite::create("two\n", target));
    EXPECT_EQ(test::TemporaryFolder::read(target), "one\n");
    const auto dangling = folder / "dangling";
    fs::create_symlink(folder / "gone", dangling);
    EXPECT_FALSE(SafeWrite::create("three\n", dangling));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(hasTemporaryLeftovers(target.parent_path()));
    EXPECT_FALSE(hasTemporaryLeftovers(folder.path()));
}

// A file that another puts at the temporary name just before the writer's exclusive create is not the
// writer's: the write fails with "exists", and that file stays, as does the target.
TEST(SafeWriteTest, AFileFoundAtTheTemporaryNameIsLeftToWhoeverMadeIt) {
    const std::string theirs = "another writer's";
    for (const bool creating : {false, true}) {
        SCOPED_TRACE(creating ? "create" : "write");
        test::TemporaryFolder folder;
        const auto target = folder / "state.json";
        if (!creating) folder.write("state.json", "old");
        const int status = inChild([&] {
            if (!refuseUnnamedFiles()) return 20;
            SyscallStop stop(SYS_openat, [&theirs](const seccomp_data& call) {
                const int made = ::openat(static_cast<int>(call.args[0]), reinterpret_cast<const char*>(call.args[1]),
                                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (made >= 0) {
                    (void)!::write(made, theirs.data(), theirs.size());
                    ::close(made);
                }
            }, 2, O_CREAT | O_EXCL);
            if (!stop.ready()) return 20;
            try {
                if (creating) {
                    (void)SafeWrite::create("new", target);
                } else {
                    SafeWrite::write("new", target);
                }
                return 11;
            } catch (const std::system_error& error) {
                if (!stop.continued()) return 20;
                return error.code() == std::error_code(EEXIST, std::generic_category()) ? 0 : 12;
            }
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "this kernel cannot stop a process's calls for a test";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "11: written beside it; 12: another error than \"exists\"";
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path() != target) found.push_back(test::TemporaryFolder::read(entry.path()));
        }
        EXPECT_EQ(found, std::vector<std::string>{theirs}) << "the file at the temporary name was removed";
        if (creating) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        } else {
            EXPECT_EQ(test::TemporaryFolder::read(target), "old");
        }
    }
}

// A write is durable only once the folder that holds the new name is synced as well: after the file has its
// name, the folder is synced through a descriptor that can sync it (one opened as a path only cannot).
TEST(SafeWriteTest, TheFolderIsSyncedOnceTheFileHasItsName) {
    test::TemporaryFolder folder;
    struct stat where {};
    ASSERT_EQ(::stat(folder.path().c_str(), &where), 0);
    // What the child tells of the folder's last sync.
    constexpr int synced = 0, neverSynced = 30, syncedTooEarly = 31, syncFailed = 100;
    for (const bool unnamed : {true, false}) {
        for (const bool creating : {false, true}) {
            SCOPED_TRACE(std::string(creating ? "create" : "write") + (unnamed ? "" : ", no unnamed files"));
            const auto target = folder / (creating ? "made.json" : "replaced.json");
            fs::remove(target);
            if (!creating) folder.write(target.filename().string(), "old");
            const int status = inChild([&] {
                if (!unnamed && !refuseUnnamedFiles()) return 20;
                std::atomic<int> folderSync = neverSynced;
                SyscallStop stop(SYS_fsync, [&](const seccomp_data& call) {
                    const int descriptor = static_cast<int>(call.args[0]);
                    struct stat file {};
                    if (::fstat(descriptor, &file) != 0 || file.st_ino != where.st_ino || file.st_dev != where.st_dev) {
                        return;  // the file's own sync
                    }
                    if (::fsync(descriptor) != 0) {
                        folderSync = syncFailed + errno;
                    } else {
                        folderSync = test::TemporaryFolder::read(target) == "new" ? synced : syncedTooEarly;
                    }
                });
                if (!stop.ready()) return 20;
                try {
                    if (creating) {
                        if (!SafeWrite::create("new", target)) return 11;
                    } else {
                        SafeWrite::write("new", target);
                    }
                } catch (const std::exception&) {
                    return 12;
                }
                if (!stop.continued()) return 20;
                return folderSync.load();
            });
            ASSERT_TRUE(WIFEXITED(status)) << status;
            if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "this kernel cannot stop a process's calls for a test";
            const int told = WEXITSTATUS(status);
            EXPECT_EQ(told, synced) << (told == neverSynced      ? "the folder was never synced"
                                        : told == syncedTooEarly ? "the folder was synced before the file had its name"
                                        : told >= syncFailed     ? "the folder's sync failed: " +
                                                                   std::string(std::strerror(told - syncFailed))
                                                                 : "the write failed");
            EXPECT_EQ(test::TemporaryFolder::read(target), "new");
        }
    }
}

}  // namespace
}  // namespace vornell
