// The built helper program, started the way systemd starts it: the test binds the socket, hands it over as
// descriptor 3 with LISTEN_FDS and LISTEN_PID, and execs the helper. The built helper is only sent the version
// request and bad input, since a purge request would run the real purge command beside it; purges go to a
// copy of the helper placed beside a stand-in command, and what that copy logs goes to a private journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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

// A stand-in for the journal's socket. A helper started with it sees it at the journal's own path, in a
// mount namespace of its own, so what the helper logs reaches the test and never the machine's journal.
class PrivateJournal {
public:
    using Entry = std::map<std::string, std::string>;

    PrivateJournal() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder_ / "socket").string();
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PrivateJournal() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool ready() const { return fd_ >= 0; }
    // The folder that takes the journal's folder's place.
    const fs::path& folder() const { return folder_.path(); }

    // The entries received so far, in the journal's own datagram format of one FIELD=value line each.
    std::vector<Entry> take() const {
        std::vector<Entry> entries;
        char buffer[65536];
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            Entry entry;
            std::istringstream lines(std::string(buffer, static_cast<size_t>(got)));
            for (std::string line; std::getline(lines, line);) {
                const auto equals = line.find('=');
                if (equals != std::string::npos) entry[line.substr(0, equals)] = line.substr(equals + 1);
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // Whether this process may give a child a mount namespace of its own.
    static bool isolationAvailable() {
        const pid_t child = ::fork();
        if (child == 0) {
            const bool isolated =
                ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            ::_exit(isolated ? 0 : 1);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    test::TemporaryFolder folder_;
    int fd_ = -1;
};

// The helper, started by the test playing systemd; killed and reaped at the end.
class ActivatedHelper {
public:
    explicit ActivatedHelper(const fs::path& program = helperProgram, const PrivateJournal* journal = nullptr)
        : socket_(folder_ / "helper.sock") {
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
        // The journal's socket lies in /run/systemd/journal: a fresh file system over /run/systemd (over /run
        // where there is no such folder) lets the child make that folder without touching the machine's.
        const bool systemdRun = ::access("/run/systemd", F_OK) == 0;
        const std::string journalFolder = journal ? journal->folder().string() : "";

        pid_ = ::fork();
        if (pid_ == 0) {
            if (journal) {
                const char* fresh = systemdRun ? "/run/systemd" : "/run";
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("tmpfs", fresh, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
                    (!systemdRun && ::mkdir("/run/systemd", 0755) != 0) || ::mkdir("/run/systemd/journal", 0755) != 0 ||
                    ::mount(journalFolder.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0) {
                    ::_exit(125);
                }
            }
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
// owns that command and its folder. A refusal names the file or folder at fault and what is wrong with it,
// and goes to the journal as well.
TEST(PurgeHelperProgramTest, ItRunsThePurgeCommandBesideItsOwnFileOnlyWhileRootAloneOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the stand-in command as an installed one is owned";
    if (!PrivateJournal::isolationAvailable()) {
        GTEST_SKIP() << "needs a mount namespace to give the helper a private journal";
    }
    using fs::perms;
    struct Case {
        const char* name;
        std::function<void(const fs::path& libexec)> arrange;
        bool throughLink;
        // For a refusal: the file at fault, in the helper's folder ("" for the folder itself), and what is wrong.
        const char* atFault;
        std::string cause;
    };
    const auto chownToNobody = [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path; };
    const std::vector<Case> cases{
        {"installed as it should be", [](const fs::path&) {}, false, nullptr, ""},
        {"started through a link from another folder", [](const fs::path&) {}, true, nullptr, ""},
        {"command writable by its group",
         [](const fs::path& libexec) { fs::permissions(libexec / "vornell-purge", perms::group_write, fs::perm_options::add); },
         false, "vornell-purge", "writable by group or others (mode 0775)"},
        {"command owned by another user", [&](const fs::path& libexec) { chownToNobody(libexec / "vornell-purge"); },
         false, "vornell-purge", "not owned by root (owner uid 65534)"},
        {"folder writable by others",
         [](const fs::path& libexec) { fs::permissions(libexec, perms::others_write, fs::perm_options::add); }, false,
         "", "writable by group or others (mode 0757)"},
        {"folder owned by another user", [&](const fs::path& libexec) { chownToNobody(libexec); }, false, "",
         "not owned by root (owner uid 65534)"},
        {"command is a link",
         [](const fs::path& libexec) {
             fs::rename(libexec / "vornell-purge", libexec / "purge-elsewhere");
             fs::create_symlink(libexec / "purge-elsewhere", libexec / "vornell-purge");
         },
         false, "vornell-purge", "is a symbolic link"},
        {"command is a folder",
         [](const fs::path& libexec) {
             fs::remove(libexec / "vornell-purge");
             fs::create_directory(libexec / "vornell-purge");
         },
         false, "vornell-purge", "not a regular file"},
        {"no command beside it", [](const fs::path& libexec) { fs::remove(libexec / "vornell-purge"); }, false,
         "vornell-purge", "missing"},
    };
    for (const auto& c : cases) {
        test::TemporaryFolder place;
        const fs::path libexec = fs::canonical(place.path()) / "libexec";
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
        PrivateJournal journal;
        ASSERT_TRUE(journal.ready()) << c.name;
        ActivatedHelper helper(program, &journal);
        ASSERT_TRUE(helper.started()) << c.name;
        const auto reply = test::exchange(helper.socket(), purgeRequest);
        ASSERT_TRUE(reply) << c.name;
        // The helper logs before it replies, so the journal holds its line by now.
        const auto logged = journal.take();
        if (!c.atFault) {
            EXPECT_EQ(reply->status, 0) << c.name;
            EXPECT_EQ(reply->output, "purged by the stand-in") << c.name;
            EXPECT_TRUE(logged.empty()) << c.name;
            continue;
        }
        const fs::path faulty = *c.atFault ? libexec / c.atFault : libexec;
        const std::string refusal = std::string(PurgeConstants::startFailedPrefix) + faulty.string() + ": " + c.cause;
        EXPECT_EQ(reply->status, PurgeConstants::startFailedStatus) << c.name;
        EXPECT_EQ(reply->output, refusal) << c.name;
        EXPECT_EQ(logged.size(), 1u) << c.name;
        if (logged.size() != 1) continue;
        for (const auto& [field, value] : PrivateJournal::Entry{{"MESSAGE", refusal},
                                                                {"PRIORITY", "3"},
                                                                {"SYSLOG_IDENTIFIER", "vornell"},
                                                                {"VORNELL_CATEGORY", "purgehelper"}}) {
            EXPECT_EQ(logged[0].count(field) ? logged[0].at(field) : "(none)", value) << c.name << ": " << field;
        }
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
