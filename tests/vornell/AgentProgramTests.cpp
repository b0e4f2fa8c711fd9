// The built program as the agent: started without a headless option against a private store and a private
// session bus, stopped with a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VornellCore/Agent.hpp"
#include "VornellCore/AppTracker.hpp"
#include "VornellCore/JSON.hpp"
#include "support/BuildFolder.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/SpecialFiles.hpp"
#include "support/TemporaryFolder.hpp"

extern char** environ;

namespace vornell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path program = test::buildFolder() / "vornell";

// A started program, killed on destruction if it is still running.
class Child {
public:
    // Started in `cwd` when one is given, else in this process's working folder.
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, const fs::path& out,
          const fs::path& err, const fs::path& cwd = {}) {
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> argvPointers;
        for (std::string& argument : argv) argvPointers.push_back(argument.data());
        argvPointers.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envPointers;
        for (std::string& variable : env) envPointers.push_back(variable.data());
        envPointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // The exit status once the program ended within `limit`; -1 when it ended otherwise; none when it runs on.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// This process's environment with `overrides` ("NAME=value") in place of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& override_ : overrides) replaced |= override_.starts_with(name + "=");
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Polls the file system for what a separate process does in its own time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(AgentProgramTest, TicksUntilSIGTERMThenSavesAndExitsZeroAndASecondAgentIsRefused) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::PrivateSessionBus bus;
    if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
    test::NotificationService notifications(bus);
    ASSERT_TRUE(notifications.ready());

    test::TemporaryFolder folder;
    const fs::path data = folder / "data";
    const fs::path store = data / "Vornell" / "activity.json";
    const std::vector<std::string> environment =
        environmentWith({"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "XDG_DATA_HOME=" + data.string()});
    const std::vector<std::string> arguments = {"--eval-interval", "1", "--store", store.string()};

    Child agent(arguments, environment, folder / "out", folder / "err");
    ASSERT_TRUE(agent.started());
    // The tracker saves the store as it starts; the first tick, one interval later, writes the watchers' files.
    ASSERT_TRUE(eventually([&] { return fs::exists(store) && fs::exists(store.parent_path() / "runaways.json"); }))
        << contents(folder / "err");
    const fs::file_time_type firstTick = fs::last_write_time(store.parent_path() / "runaways.json");
    EXPECT_TRUE(eventually([&] { return fs::last_write_time(store.parent_path() / "runaways.json") != firstTick; }))
        << "no second tick";

    {
        Child second(arguments, environment, folder / "second-out", folder / "second-err");
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait(10s), 1);
        EXPECT_EQ(contents(folder / "second-err"),
                  "vornell: another vornell agent is already running for " + store.parent_path().string() + "\n");
        EXPECT_EQ(contents(folder / "second-out"), "");
    }

    const std::optional<Date> heartbeatBefore = AppTracker::load(store).value_or(AppActivityState()).lastHeartbeat;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 0);
    EXPECT_EQ(contents(folder / "out"), "") << "the agent printed to standard output";
    EXPECT_EQ(contents(folder / "err"), "");

    // The store is whole and carries the heartbeat written on the way out.
    const std::optional<AppActivityState> after = AppTracker::load(store);
    ASSERT_TRUE(after) << contents(store);
    EXPECT_TRUE(json::parse(contents(store)));
    ASSERT_TRUE(heartbeatBefore) << "the agent stores a heartbeat when it starts";
    ASSERT_TRUE(after->lastHeartbeat);
    EXPECT_GT(*after->lastHeartbeat, *heartbeatBefore);
    // The lock went with the agent.
    std::string problem;
    EXPECT_TRUE(AgentLock::acquire(store, problem)) << problem;
}

TEST(AgentProgramTest, SIGINTStopsItToo) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::TemporaryFolder folder;
    const fs::path store = folder / "data" / "Vornell" / "activity.json";
    // No session bus at all: the agent runs regardless.
    const std::vector<std::string> environment = environmentWith(
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string(), "XDG_DATA_HOME=" + (folder / "data").string()});
    Child agent({"--store", store.string()}, environment, folder / "out", folder / "err");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(store); })) << contents(folder / "err");
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(30s), 0);
    EXPECT_TRUE(AppTracker::load(store));
}

// An agent's environment without a session bus, its data under `folder`.
std::vector<std::string> busless(const test::TemporaryFolder& folder) {
    return environmentWith({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string(),
                            "XDG_DATA_HOME=" + (folder / "data").string()});
}

TEST(AgentProgramTest, SIGHUPStopsItInOrderWithItsLastHeartbeatSaved) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::TemporaryFolder folder;
    const fs::path store = folder / "data" / "Vornell" / "activity.json";
    Child agent({"--store", store.string()}, busless(folder), folder / "out", folder / "err");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(store); })) << contents(folder / "err");
    const std::optional<Date> heartbeatBefore = AppTracker::load(store).value_or(AppActivityState()).lastHeartbeat;
    ASSERT_TRUE(heartbeatBefore);

    agent.signal(SIGHUP);
    EXPECT_EQ(agent.wait(30s), 0) << "killed by the signal, or stopped badly";
    EXPECT_EQ(contents(folder / "err"), "");
    const std::optional<AppActivityState> after = AppTracker::load(store);
    ASSERT_TRUE(after && after->lastHeartbeat) << contents(store);
    EXPECT_GT(*after->lastHeartbeat, *heartbeatBefore);
}

TEST(AgentProgramTest, AFinalSaveThatFailsIsSaidOnStandardErrorAndTheExitIsNotZero) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::TemporaryFolder folder;
    const fs::path store = folder / "data" / "Vornell" / "activity.json";
    Child agent({"--store", store.string()}, busless(folder), folder / "out", folder / "err");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(store); })) << contents(folder / "err");

    // A file where the store's folder was: no save can go there (whatever the permissions, root included).
    fs::remove_all(store.parent_path());
    const fs::path blocker = folder.write("data/Vornell", "not a folder");
    ASSERT_TRUE(fs::is_regular_file(blocker));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 1);
    const std::string error = contents(folder / "err");
    EXPECT_TRUE(error.starts_with("vornell: could not save " + store.string() + " on the way out: ")) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_TRUE(error.ends_with("\n")) << error;
    EXPECT_EQ(contents(blocker), "not a folder");
    EXPECT_EQ(contents(folder / "out"), "");
}

TEST(AgentProgramTest, ALockDeletedWithTheStoreFolderIsTakenAgainAndASecondAgentIsStillRefused) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::TemporaryFolder folder;
    const fs::path store = folder / "data" / "Vornell" / "activity.json";
    const fs::path lockFile = store.parent_path() / "agent.lock";
    const std::vector<std::string> arguments = {"--eval-interval", "0.5", "--store", store.string()};
    Child agent(arguments, busless(folder), folder / "out", folder / "err");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(store); })) << contents(folder / "err");

    fs::remove_all(store.parent_path());
    ASSERT_TRUE(eventually([&] { return fs::exists(lockFile); }, 10s)) << "the lock was not taken again";
    {
        Child second(arguments, busless(folder), folder / "second-out", folder / "second-err");
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait(10s), 1);
        EXPECT_EQ(contents(folder / "second-err"),
                  "vornell: another vornell agent is already running for " + store.parent_path().string() + "\n");
    }

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 0);
    EXPECT_EQ(contents(folder / "err"), "");
    EXPECT_TRUE(AppTracker::load(store));
}

TEST(AgentProgramTest, AnAgentWhoseLockAnotherTookWhileTheFileWasGoneGivesWay) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::TemporaryFolder folder;
    const fs::path store = folder / "data" / "Vornell" / "activity.json";
    Child agent({"--eval-interval", "0.5", "--store", store.string()}, busless(folder), folder / "out", folder / "err");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(store); })) << contents(folder / "err");

    // Between one tick and the next this process takes the lock on a fresh file; should the agent look in
    // between, it takes the lock first and the step is repeated.
    std::optional<AgentLock> taken;
    for (int attempt = 0; attempt < 20 && !taken; ++attempt) {
        fs::remove_all(store.parent_path());
        std::string problem;
        if (std::optional<AgentLock> lock = AgentLock::acquire(store, problem)) taken.emplace(std::move(*lock));
    }
    ASSERT_TRUE(taken);
    // The store is the other agent's now: the one giving way must not write its last heartbeat over it.
    const std::string othersStore = "the other agent's store";
    folder.write(fs::relative(store, folder.path()).string(), othersStore);

    EXPECT_EQ(agent.wait(30s), 1);
    EXPECT_EQ(contents(folder / "err"),
              "vornell: another vornell agent is already running for " + store.parent_path().string() + "\n");
    EXPECT_EQ(contents(store), othersStore);
}

// A FIFO, or a link to a device, where the agent's lock belongs is no lock: the agent says so and exits at once,
// before it touches the store.
TEST(AgentProgramTest, ALockThatIsNotARegularFileEndsTheAgentWithOne) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& at) { ASSERT_TRUE(test::makeFifo(at)); }},
        {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const fs::path store = folder / "data" / "Vornell" / "activity.json";
        const fs::path lockFile = store.parent_path() / AgentLock::fileName;
        fs::create_directories(store.parent_path());
        c.make(lockFile);
        Child agent({"--store", store.string()}, busless(folder), folder / "out", folder / "err");
        ASSERT_TRUE(agent.started());
        EXPECT_EQ(agent.wait(30s), 1);
        EXPECT_EQ(contents(folder / "err"), "vornell: cannot open the agent lock " + lockFile.string() + ": it is " +
                                                c.name + ", not a regular file\n");
        EXPECT_EQ(contents(folder / "out"), "");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store.parent_path())) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{AgentLock::fileName});
    }
}

// What the agent passes over it names on standard error, and starts all the same: an argument that names no
// option, a value option given last ("--diagnostics" without a file asks for no report) or with a value it
// cannot take, an option only the windows read (which renders nothing).
TEST(AgentProgramTest, ArgumentsItSkipsAreNamedOnStandardErrorAndTheAgentStillStarts) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    const std::string windows = " does nothing on Linux: there are no windows\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--eval-interval=5"}, "vornell: skipped argument: --eval-interval=5\n"},
        {{"--eval-intervall", "5"}, "vornell: skipped argument: --eval-intervall\nvornell: skipped argument: 5\n"},
        {{"-store"}, "vornell: skipped argument: -store\n"},
        {{"--diagnostics"}, "vornell: --diagnostics needs a file; no diagnostic report written\n"},
        {{"--census-interval", "abc"},
         "vornell: --census-interval needs a finite number of seconds, not abc; passed over\n"},
        {{"--render-menu", "menu.png"}, "vornell: --render-menu" + windows},
        {{"--sample", "--out", "out.json", "--render-menubar-icons"},
         "vornell: --sample" + windows + "vornell: --out" + windows + "vornell: --render-menubar-icons" + windows},
    };
    for (const Case& c : cases) {
        test::TemporaryFolder folder;
        const fs::path store = folder / "data" / "Vornell" / "activity.json";
        std::vector<std::string> arguments = {"--store", store.string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const fs::path outputs = folder / "outputs";
        fs::create_directories(outputs);
        Child agent(arguments, busless(folder), outputs / "out", outputs / "err", folder.path());
        ASSERT_TRUE(agent.started());
        EXPECT_TRUE(eventually([&] { return fs::exists(store); })) << c.arguments.front();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(30s), 0) << c.arguments.front();
        EXPECT_EQ(contents(outputs / "err"), c.error);
        EXPECT_EQ(contents(outputs / "out"), "");
        // The store's tree and the test's own outputs: no report, no rendering, in the working folder or else.
        std::vector<std::string> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
            entries.push_back(entry.path().filename().string());
        }
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"data", "outputs"})) << c.arguments.front();
    }
}

// A store a newer build wrote is kept, byte for byte, beside the store the agent starts afresh.
TEST(AgentProgramTest, AStoreOfAnotherVersionIsKeptAsideBeforeTheAgentSavesOverIt) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::TemporaryFolder folder;
    const std::string newer =
        R"({"asleep":false,"foregroundByDay":{"2027-01-14":{"com.example.Mail":5400}},"instances":[],"version":2})";
    const fs::path store = folder.write("state/mine.json", newer);
    const fs::path aside = folder / "state/mine.json.damaged";
    Child agent({"--store", store.string()}, busless(folder), folder / "out", folder / "err");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(aside) && AppTracker::load(store).has_value(); }))
        << contents(folder / "err");
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 0);
    EXPECT_EQ(contents(folder / "err"), "");
    EXPECT_EQ(contents(aside), newer);
    EXPECT_TRUE(AppTracker::load(store)) << contents(store);
}

// Started with SIGHUP ignored, as "nohup vornell &" starts it, the agent was asked to outlive its terminal:
// a SIGHUP then stops nothing. SIGTERM still stops it in order.
TEST(AgentProgramTest, StartedWithSIGHUPIgnoredItRunsOnThroughSIGHUP) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    test::TemporaryFolder folder;
    const fs::path store = folder / "data" / "Vornell" / "activity.json";
    const fs::path runaways = store.parent_path() / "runaways.json";
    std::optional<Child> agent;
    {
        // An ignored signal stays ignored across the exec; the disposition is this process's only meanwhile.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
        agent.emplace(std::vector<std::string>{"--eval-interval", "0.2", "--store", store.string()}, busless(folder),
                      folder / "out", folder / "err");
        ::sigaction(SIGHUP, &previous, nullptr);
    }
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(eventually([&] { return fs::exists(runaways); })) << contents(folder / "err");

    agent->signal(SIGHUP);
    // Two ticks after the signal, each rewriting the watchers' file: the agent runs on. An agent that stopped
    // instead ends within moments, and is seen to.
    std::optional<int> ended;
    for (int tick = 0; tick < 2 && !ended; ++tick) {
        const fs::file_time_type last = fs::last_write_time(runaways);
        EXPECT_TRUE(eventually([&] {
            ended = agent->wait(0ms);
            std::error_code error;
            return ended || fs::last_write_time(runaways, error) != last;
        })) << "no tick after the signal";
    }
    ASSERT_FALSE(ended) << "SIGHUP stopped it, exit status " << *ended;

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(30s), 0);
    EXPECT_EQ(contents(folder / "err"), "");
    EXPECT_EQ(contents(folder / "out"), "");
    const std::optional<AppActivityState> after = AppTracker::load(store);
    EXPECT_TRUE(after && after->lastHeartbeat) << contents(store);
}

}  // namespace
}  // namespace vornell
