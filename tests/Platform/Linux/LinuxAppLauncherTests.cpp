#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/AppLauncher.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

std::filesystem::path script(const test::TemporaryFolder& folder, std::string_view name, const std::string& body) {
    const auto path = folder.write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// A pipe of ours that is not close-on-exec: no launched program may inherit it.
struct LeakyPipe {
    int fds[2]{-1, -1};
    LeakyPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~LeakyPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string target() const {
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fds[0])).string();
    }
};

// Blocks SIGUSR1 in this thread and has the process ignore SIGUSR2 for its lifetime: both survive fork and
// exec, and a launched program must start with neither.
struct InheritableSignalState {
    sigset_t previousMask{};
    struct sigaction previousAction {};
    InheritableSignalState() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &previousMask);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR2, &ignore, &previousAction);
    }
    ~InheritableSignalState() {
        sigaction(SIGUSR2, &previousAction, nullptr);
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
};

// Shell text that sets `blocked` and `ignored` to the shell's own signal masks as it started with them. It
// runs before the shell starts any command, with builtins only: the shell blocks every signal around each
// fork of its own and unblocks them all after it, so a command reading the shell's status (grep, say) sees
// either that passing mask or the cleared one, never the mask the shell was started with.
const std::string readOwnSignalState =
    "while read -r key value; do\n"
    "  case $key in SigBlk:) blocked=$value ;; SigIgn:) ignored=$value ;; esac\n"
    "done < /proc/$$/status\n";

// What a stand-in program reports about itself: its arguments, its session, its blocked and ignored signals
// and the descriptor of ours it might have inherited.
std::string selfReport(const std::filesystem::path& out, int leakedFd) {
    return readOwnSignalState + "exec > '" + out.string() + "'\n" +
           "echo \"$@\"\n"
           "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
           "echo \"$ppid $sid $$\"\n"
           "echo \"$blocked $ignored\"\n"
           "readlink /proc/$$/fd/" + std::to_string(leakedFd) + " || echo none\n";
}

struct LinuxAppLauncherTest : ::testing::Test {
    test::TemporaryFolder folder;
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard{profile};
    LinuxAppLauncher launcher{10};
    LeakyPipe leaky;
    std::filesystem::path entry = folder.write("applications/org.example.Editor.desktop",
                                               "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %U\n");
};

TEST_F(LinuxAppLauncherTest, ADesktopEntryGoesToTheLauncherInASessionOfItsOwn) {
    const auto out = folder / "launcher.out";
    profile.setAppLauncher(script(folder, "gio", selfReport(out, leaky.fds[0]) + "exit 0\n"));
    InheritableSignalState signalState;
    ASSERT_TRUE(launcher.open(entry, std::nullopt));

    std::ifstream report(out);
    std::string arguments, session, masks, inherited;
    std::getline(report, arguments);
    std::getline(report, session);
    std::getline(report, masks);
    std::getline(report, inherited);
    EXPECT_EQ(arguments, "launch " + entry.string());
    int ppid = 0, sid = 0, pid = 0;
    ASSERT_EQ(std::sscanf(session.c_str(), "%d %d %d", &ppid, &sid, &pid), 3);
    EXPECT_EQ(sid, pid);  // leads a session of its own
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_NE(inherited, leaky.target());
    EXPECT_EQ(masks, "0000000000000000 0000000000000000");  // nothing blocked, nothing ignored
}

TEST_F(LinuxAppLauncherTest, TheLauncherDecides) {
    profile.setAppLauncher(script(folder, "gio", "exit 1\n"));
    EXPECT_FALSE(launcher.open(entry, std::nullopt));
    profile.setAppLauncher(std::nullopt);
    EXPECT_FALSE(launcher.open(entry, std::nullopt));
    profile.setAppLauncher(folder / "no-such-launcher");
    EXPECT_FALSE(launcher.open(entry, std::nullopt));
}

TEST_F(LinuxAppLauncherTest, ALauncherThatHangsIsGivenUpOn) {
    profile.setAppLauncher(script(folder, "gio", "exec sleep 1000\n"));
    LinuxAppLauncher impatient{0.2};
    EXPECT_FALSE(impatient.open(entry, std::nullopt));
}

TEST_F(LinuxAppLauncherTest, AnInstallFolderStartsItsExecutableDetached) {
    const auto fifo = folder / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto bundle = folder / "opt" / "Editor";
    const auto program = script(folder, "opt/Editor/bin/editor",
                                readOwnSignalState +
                                "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                                "echo \"$ppid $sid $$ $# $blocked $ignored\" > '" + fifo.string() + "'\n");
    InheritableSignalState signalState;
    ASSERT_TRUE(launcher.open(bundle, program));

    pollfd entry{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10'000), 1);  // waits for the program itself, not for time to pass
    char buffer[128] = {};
    ASSERT_GT(::read(reader, buffer, sizeof buffer - 1), 0);
    ::close(reader);
    int ppid = 0, sid = 0, pid = 0, count = -1;
    char blocked[17] = {}, ignored[17] = {};
    ASSERT_EQ(std::sscanf(buffer, "%d %d %d %d %16s %16s", &ppid, &sid, &pid, &count, blocked, ignored), 6) << buffer;
    EXPECT_NE(ppid, ::getpid());  // never our child
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(blocked, "0000000000000000");
    EXPECT_STREQ(ignored, "0000000000000000");
}

TEST_F(LinuxAppLauncherTest, ExecutablesThatCannotBeStarted) {
    profile.setAppLauncher(script(folder, "gio", "exit 0\n"));
    const auto bundle = folder / "opt" / "Editor";
    const auto inside = script(folder, "opt/Editor/bin/editor", "exit 0\n");
    const auto outside = script(folder, "elsewhere/editor", "exit 0\n");
    const auto garbage = folder.write("opt/Editor/bin/broken", std::string("\x7f" "ELF\x01\x02garbage", 14));
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(folder / "opt" / "Folder.desktop");
    struct Case {
        const char* name;
        std::filesystem::path bundle;
        std::optional<std::filesystem::path> executable;
    };
    const Case cases[] = {
        {"no executable known", bundle, std::nullopt},
        {"executable outside the install folder", bundle, outside},
        {"executable replaced on disk", bundle, inside.string() + " (deleted)"},
        {"not a program", bundle, garbage},
        {"relative bundle", "opt/Editor", inside},
        {"relative desktop entry", "applications/org.example.Editor.desktop", std::nullopt},
        {"a folder named like an entry", folder / "opt" / "Folder.desktop", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_FALSE(launcher.open(c.bundle, c.executable)) << c.name;
}

}  // namespace
}  // namespace vornell
