// The built program, run as a user runs it: arguments in, bytes on its standard output and error, an exit
// status. Only what holds on any Linux machine is asserted about the machine itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VornellCore/JSON.hpp"
#include "support/TemporaryFolder.hpp"

extern char** environ;

namespace vornell {
namespace {

namespace fs = std::filesystem;

const fs::path program = fs::path(VORNELL_BINARY_DIR) / "vornell";

struct Finished {
    int status = -1;  // the exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
    double seconds = 0;
};

// Starts `path` with `arguments` and no input. Returns the child's pid, or -1.
pid_t spawn(const fs::path& path, const std::vector<std::string>& arguments, int out = -1, int err = -1) {
    std::vector<std::string> argv = {path.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Runs the program to its end, collecting both output streams.
Finished runProgram(const std::vector<std::string>& arguments) {
    Finished finished;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes";
        return finished;
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn(program, arguments, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start " << program;
        return finished;
    }

    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    finished.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

json::Json parseObject(const std::string& text) {
    const std::optional<json::Json> document = json::parse(text);
    if (!document || !document->is_object()) {
        ADD_FAILURE() << "not a JSON object: " << text;
        return json::Json::object();
    }
    return *document;
}

class VornellProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::exists(program)) << program << " is not built"; }
    test::TemporaryFolder folder;
};

TEST_F(VornellProgramTest, RunOnceIsWatchOnlyAndPrintsItsFourKeys) {
    const fs::path store = folder / "activity.json";
    const Finished run = runProgram({"--run-once", "--store", store.string()});

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    const json::Json document = parseObject(run.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"accessibilityTrusted", "decisions", "dryRun", "outcomes"}));
    EXPECT_EQ(document.value("dryRun", false), true);
    EXPECT_TRUE(document["decisions"].is_array());
    EXPECT_TRUE(document["outcomes"].is_array());
}

TEST_F(VornellProgramTest, RefusalsAndUsageExitWithTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        bool usage;
    };
    const std::vector<Case> cases = {
        {{"--run-once", "--real", "--store", (folder / "activity.json").string()},
         "--real yalnız --only-pid ile çalışır\n", false},
        // Without a headless option the program is the agent, which refuses an interval it cannot use.
        {{"--eval-interval", "0", "--store", (folder / "activity.json").string()}, "", false},
        {{"--no-such-option", "value", "--eval-interval", "soon", "--store", (folder / "activity.json").string()},
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Finished run = runProgram(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, c.out);
        if (c.usage) {
            EXPECT_TRUE(run.err.starts_with("usage: vornell ")) << run.err;
            EXPECT_TRUE(run.err.ends_with("\n"));
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line";
        } else if (c.out.empty()) {
            EXPECT_EQ(run.err, "vornell: --eval-interval needs a number of seconds above zero, at most 1000000000\n");
        }
    }
    // The refused pass journaled nothing.
    EXPECT_FALSE(fs::exists(folder / "activity-log.jsonl"));
}

TEST_F(VornellProgramTest, CensusFindsManyCopiesOfOneProgramAsOneCluster) {
    // A copy of the sleep program at a path nothing else runs from.
    const fs::path sleeper = folder / "vornell-test-sleeper";
    fs::copy_file("/bin/sleep", sleeper);
    fs::permissions(sleeper, fs::perms::owner_all);

    struct Children {
        std::vector<pid_t> pids;
        ~Children() {
            for (const pid_t pid : pids) kill(pid, SIGKILL);
            for (const pid_t pid : pids) {
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
    } children;
    for (int i = 0; i < 45; ++i) {
        const pid_t pid = spawn(sleeper, {"60"});
        ASSERT_GT(pid, 0);
        children.pids.push_back(pid);
    }

    const Finished run = runProgram({"--census", "--json", "--census-interval", "0"});

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.out.ends_with("}\n"));
    const json::Json document = parseObject(run.out);
    ASSERT_TRUE(document.contains("clusters"));
    std::vector<json::Json> ours;
    for (const json::Json& cluster : document["clusters"]) {
        if (cluster.value("path", "") == sleeper.string()) ours.push_back(cluster);
    }
    ASSERT_EQ(ours.size(), 1u) << run.out;
    EXPECT_EQ(ours[0].value("count", 0), 45);
    std::set<pid_t> members;
    for (const json::Json& member : ours[0]["members"]) members.insert(member.value("pid", 0));
    EXPECT_EQ(members, std::set<pid_t>(children.pids.begin(), children.pids.end()));
    EXPECT_GE(document.value("processCount", 0), 45);
}

TEST_F(VornellProgramTest, SwapPrintsAnOverviewAfterAtLeastFiveSeconds) {
    const Finished run = runProgram({"--swap", "--json", "--compact"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(run.seconds, 5.0);
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    const json::Json document = parseObject(run.out);
    EXPECT_TRUE(document["groups"].is_array());
    EXPECT_TRUE(document["measuredAt"].is_string());
}

}  // namespace
}  // namespace vornell
