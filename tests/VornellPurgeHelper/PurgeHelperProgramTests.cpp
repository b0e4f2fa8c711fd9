// The built helper program, started the way systemd starts it: the test binds the socket, hands it over as
// descriptor 3 with LISTEN_FDS and LISTEN_PID, and execs the helper. The built helper is only sent the version
// request and bad input, since a purge request would run the real purge command beside it; purges go to a
// copy of the helper placed beside a stand-in command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Shared/Purge/PurgeShared.hpp"
#include "support/BuildFolder.hpp"
#include "support/PurgeHelperHarness.hpp"
#include "support/TemporaryFolder.hpp"

extern char** environ;

namespace vornell {
namespace {

namespace fs = std::filesystem;

const fs::path helperProgram = test::buildFolder() / "VornellPurgeHelper";
const std::string versionRequest = PurgeWire::encodeRequest(PurgeWire::Opcode::version);
const std::string purgeRequest = PurgeWire::encodeRequest(PurgeWire::Opcode::purge);

// This process's environment without any socket-activation variables, plus `extra`.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LISTEN_", 7) != 0) out.emplace_back(*entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The helper, started by the test playing systemd; killed and reaped at the end.
class ActivatedHelper {
public:
    explicit ActivatedHelper(const fs::path& program = helperProgram) : socket_(folder_ / "helper.sock") {
        const int fd = PurgeListenerDelegate::listenAt(socket_);
        if (fd < 0) return;
        // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
        std::vector<std::string> environment = environmentWith({"LISTEN_FDS=1"});
        std::string listenPid = "LISTEN_PID=" + std::string(20, '\0');
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(listenPid.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};

        pid_ = ::fork();
        if (pid_ == 0) {
            if (fd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (::dup2(fd, 3) != 3) {
                ::_exit(126);
            }
            char digits[20];
            int n = 0;
            for (pid_t self = ::getpid(); self > 0; self /= 10) digits[n++] = static_cast<char>('0' + self % 10);
            char* out = listenPid.data() + std::strlen("LISTEN_PID=");
            while (n > 0) *out++ = digits[--n];
            *out = '\0';
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(fd);
    }
    ~ActivatedHelper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const fs::path& socket() const { return socket_; }
    const test::TemporaryFolder& folder() const { return folder_; }
    // True while the helper has not exited.
    bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // A number from /proc/PID/status ("Threads", "VmRSS" in KiB).
    long status(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
        }
        return -1;
    }
    size_t openDescriptors() const {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
            ++count;
        }
        return count;
    }

private:
    test::TemporaryFolder folder_;
    fs::path socket_;
    pid_t pid_ = -1;
};

struct Exit {
    int status = -1;
    std::string err;
};

// Runs the helper with `environment` and no socket, collecting its standard error.
Exit runByHand(std::vector<std::string> environment) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = helperProgram.string();
    char* argv[] = {path.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    Exit exit;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) exit.err.append(buffer, got);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit;
}

TEST(PurgeHelperProgramTest, StartedBySocketActivationItAnswersTheVersion) {
    ActivatedHelper helper;
    ASSERT_TRUE(helper.started());
    const auto reply = test::exchange(helper.socket(), versionRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->output, "1");
    EXPECT_TRUE(helper.alive());
}

TEST(PurgeHelperProgramTest, StartedByHandWithoutASocketItExplainsAndExits) {
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {}, {"LISTEN_FDS=1", "LISTEN_PID=1"}, {"LISTEN_FDS=0", "LISTEN_PID=1"}}) {
        const Exit exit = runByHand(environmentWith(extra));
        EXPECT_EQ(exit.status, 1);
        EXPECT_NE(exit.err.find("no listening socket was handed over by systemd"), std::string::npos) << exit.err;
    }
}

// A copy of the helper in a folder of the test's, beside a stand-in purge command, as an installation under
// any prefix lays them out: the helper runs the command beside its own real file, and only while root alone
// owns that command and its folder.
TEST(PurgeHelperProgramTest, ItRunsThePurgeCommandBesideItsOwnFileOnlyWhileRootAloneOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the stand-in command as an installed one is owned";
    using fs::perms;
    const std::string refused = std::string(PurgeConstants::startFailedPrefix);
    struct Case {
        const char* name;
        std::function<void(const fs::path& libexec)> arrange;
        bool throughLink;
        int32_t status;
        std::string output;
    };
    const std::vector<Case> cases{
        {"installed as it should be", [](const fs::path&) {}, false, 0, "purged by the stand-in"},
        {"started through a link from another folder", [](const fs::path&) {}, true, 0, "purged by the stand-in"},
        {"command writable by its group",
         [](const fs::path& libexec) { fs::permissions(libexec / "vornell-purge", perms::group_write, fs::perm_options::add); },
         false, -1, refused + "Permission denied"},
        {"command owned by another user",
         [](const fs::path& libexec) { ASSERT_EQ(::chown((libexec / "vornell-purge").c_str(), 65534, 65534), 0); },
         false, -1, refused + "Permission denied"},
        {"folder writable by others",
         [](const fs::path& libexec) { fs::permissions(libexec, perms::others_write, fs::perm_options::add); },
         false, -1, refused + "Permission denied"},
        {"command is a link",
         [](const fs::path& libexec) {
             fs::rename(libexec / "vornell-purge", libexec / "purge-elsewhere");
             fs::create_symlink(libexec / "purge-elsewhere", libexec / "vornell-purge");
         },
         false, -1, refused + "Too many levels of symbolic links"},
        {"no command beside it", [](const fs::path& libexec) { fs::remove(libexec / "vornell-purge"); }, false, -1,
         refused + "No such file or directory"},
    };
    for (const auto& c : cases) {
        test::TemporaryFolder place;
        const fs::path libexec = place / "libexec";
        fs::create_directory(libexec);
        fs::permissions(libexec, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                     perms::others_exec);
        fs::copy_file(helperProgram, libexec / "VornellPurgeHelper");
        const auto command = place.write("libexec/vornell-purge", "#!/bin/sh\necho purged by the stand-in\n");
        fs::permissions(command, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                     perms::others_exec);
        c.arrange(libexec);
        fs::path program = libexec / "VornellPurgeHelper";
        if (c.throughLink) {
            fs::create_directory(place / "bin");
            fs::create_symlink(program, place / "bin" / "VornellPurgeHelper");
            program = place / "bin" / "VornellPurgeHelper";
        }
        ActivatedHelper helper(program);
        ASSERT_TRUE(helper.started()) << c.name;
        const auto reply = test::exchange(helper.socket(), purgeRequest);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(reply->output, c.output) << c.name;
    }
}

TEST(PurgeHelperProgramTest, APeerOutsideTheAllowedUsersIsClosedWithoutAReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
    ActivatedHelper helper;
    ASSERT_TRUE(helper.started());
    // Let nobody reach the socket, so only the helper's own check can turn it away.
    fs::permissions(helper.folder().path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(helper.socket(), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));

    const std::string path = helper.socket().string();
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t nogroup = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = test::connectTo(path);
        if (fd < 0) ::_exit(11);
        (void)::send(fd, versionRequest.data(), versionRequest.size(), MSG_NOSIGNAL);
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0) ::_exit(12);
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        ::_exit(got > 0 ? 13 : 0);  // 13: it was answered
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no drop, 11 no connect, 12 left open, 13 answered";
    // Root is still served.
    const auto reply = test::exchange(helper.socket(), versionRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->output, "1");
}

TEST(PurgeHelperProgramTest, AThousandRudeConnectionsLeaveItAnsweringWithBoundedThreadsAndMemory) {
    ActivatedHelper helper;
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(test::exchange(helper.socket(), versionRequest));
    const long rssBefore = helper.status("VmRSS");
    ASSERT_GT(rssBefore, 0);

    std::vector<int> idle;
    long maxThreads = 0;
    int answered = 0;
    const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 1000; ++i) {
        const int fd = test::connectTo(helper.socket());
        ASSERT_GE(fd, 0) << i;
        switch (i % 4) {
        case 0:  // connects and says nothing
            if (idle.size() < 300) {
                idle.push_back(fd);
                continue;
            }
            break;
        case 1:  // garbage
            (void)::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
            break;
        case 2:  // half a request, then gone
            (void)::send(fd, versionRequest.data(), 6, MSG_NOSIGNAL);
            break;
        case 3:  // a proper request
            (void)::send(fd, versionRequest.data(), versionRequest.size(), MSG_NOSIGNAL);
            if (auto reply = test::readReply(fd); reply && reply->output == "1") ++answered;
            break;
        }
        ::close(fd);
        if (i % 50 == 0) maxThreads = std::max(maxThreads, helper.status("Threads"));
    }
    // Every proper request was answered while the others lingered.
    EXPECT_EQ(answered, 250);
    const auto reply = test::exchange(helper.socket(), versionRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->output, "1");
    EXPECT_TRUE(helper.alive());
    // One thread waits on every connection, a fixed few run purges.
    maxThreads = std::max(maxThreads, helper.status("Threads"));
    EXPECT_LE(maxThreads, 1 + static_cast<long>(PurgeListenerDelegate::Limits{}.workers));
    // Waiting peers are bounded: the helper holds no more than its limit of them.
    EXPECT_LE(helper.openDescriptors(), PurgeListenerDelegate::Limits{}.pendingConnections + 16);
    const long rssGrowth = helper.status("VmRSS") - rssBefore;
    EXPECT_LT(rssGrowth, 8 * 1024) << "KiB";
    RecordProperty("maxThreads", static_cast<int>(maxThreads));
    RecordProperty("rssGrowthKiB", static_cast<int>(rssGrowth));
    for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace vornell
