// The built program, run as a user runs it: arguments in, bytes on its standard output and error, an exit
// status. Only what holds on any Linux machine is asserted about the machine itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Workspace.hpp"
#include "VornellCore/DiagnosticRedactor.hpp"
#include "VornellCore/HeadlessCommand.hpp"
#include "VornellCore/JSON.hpp"
#include "support/BuildFolder.hpp"
#include "support/SpecialFiles.hpp"
#include "support/TemporaryFolder.hpp"

extern char** environ;

namespace vornell {
namespace {

namespace fs = std::filesystem;

const fs::path program = test::buildFolder() / "vornell";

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

// What a run-once pass adds on standard error on this machine: the notice when this user's apps cannot be
// seen where the program looks for them, else nothing.
std::string runOnceNotice() {
    LinuxWorkspace machine("/proc", "/sys/fs/cgroup", {}, getuid());
    Platform::Override<Workspace> guard(machine);
    return HeadlessCommand::runOnceNotice().value_or("");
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
    EXPECT_EQ(run.err, runOnceNotice()) << "only the notice, and only where no app can be seen";
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    const json::Json document = parseObject(run.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"accessibilityTrusted", "decisions", "dryRun", "outcomes"}));
    EXPECT_EQ(document.value("dryRun", false), true);
    EXPECT_TRUE(document["decisions"].is_array());
    EXPECT_TRUE(document["outcomes"].is_array());
}

TEST_F(VornellProgramTest, RefusalsExitWithTwo) {
    const std::string interval = "vornell: --eval-interval needs a number of seconds above zero, at most 1000000000\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--run-once", "--real", "--store", (folder / "activity.json").string()},
         "--real yalnız --only-pid ile çalışır\n"},
        {{"--census", "--census-interval", "inf"},
         "vornell: --census-interval must be a finite number of seconds, not inf\n"},
        {{"--census", "--census-interval", "nan", "--json"},
         "vornell: --census-interval must be a finite number of seconds, not nan\n"},
        // Without a headless option the program is the agent, which refuses an interval it cannot use.
        {{"--eval-interval", "0", "--store", (folder / "activity.json").string()}, interval},
        {{"--eval-interval", "1e300", "--store", (folder / "activity.json").string()}, interval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Finished run = runProgram(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "") << "a refusal is a message, not output";
        EXPECT_EQ(run.err, c.err);
    }
    // The refused passes journaled nothing and the refused agent touched no store.
    EXPECT_FALSE(fs::exists(folder / "activity-log.jsonl"));
    EXPECT_FALSE(fs::exists(folder / "activity.json"));
}

TEST_F(VornellProgramTest, HelpAndVersionPrintOnStandardOutput) {
    for (const char* help : {"--help", "-h"}) {
        const Finished run = runProgram({"--census", help});
        EXPECT_EQ(run.status, 0) << help;
        EXPECT_TRUE(run.out.starts_with("usage: vornell ")) << help << ": " << run.out;
        EXPECT_EQ(run.err, "") << help;
    }
    // Every option the program reads is in the usage, as a word of its own.
    std::set<std::string> words;
    std::string word;
    for (const char c : runProgram({"--help"}).out) {
        if (c == ' ' || c == '[' || c == ']' || c == '|' || c == '\n') {
            if (!word.empty()) words.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
    for (const char* option : {"--store", "--eval-interval", "--run-once", "--real", "--only-pid", "--settings",
                               "--control", "--terminate-wait", "--compact", "--census", "--census-interval", "--json",
                               "--swap", "--report", "--diagnostics", "--help", "--version"}) {
        EXPECT_TRUE(words.contains(option)) << option << " is not listed";
    }
    const Finished version = runProgram({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("vornell ") && version.out.size() > 9) << version.out;
    EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
    EXPECT_EQ(version.err, "");
}

TEST_F(VornellProgramTest, SkippedArgumentsAreNamedOnStandardError) {
    const fs::path store = folder / "activity.json";
    const Finished run = runProgram({"--run-once", "--stroe", store.string(), "--store", store.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "vornell: skipped argument: --stroe\nvornell: skipped argument: " + store.string() + "\n" +
                           runOnceNotice());
    EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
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
    EXPECT_EQ(ours[0].value("reason", ""), "manyCopies");
    std::set<pid_t> members;
    for (const json::Json& member : ours[0]["members"]) members.insert(member.value("pid", 0));
    EXPECT_EQ(members, std::set<pid_t>(children.pids.begin(), children.pids.end()));
    EXPECT_GE(document.value("processCount", 0), 45);
}

// Environment variables for the programs a test starts, put back as they were when the test ends.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            previous_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : previous_) set(name.c_str(), value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    std::map<std::string, std::optional<std::string>> previous_;
};

TEST_F(VornellProgramTest, ReportPrintsOneJSONObjectWithStatusesUnavailableOutsideTheInstalledProgram) {
    const fs::path home = folder / "home";
    fs::create_directories(home);
    const ScopedEnvironment environment{{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt}};
    const fs::path store = home / ".local/share/Vornell/activity.json";

    const Finished pretty = runProgram({"--report", "--store", store.string()});
    EXPECT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_EQ(pretty.err, "");
    ASSERT_TRUE(pretty.out.ends_with("}\n")) << pretty.out;
    const json::Json document = parseObject(pretty.out);
    EXPECT_EQ(document.value("schema", 0), 1);
    const std::string generated = document.value("generatedAt", "");
    EXPECT_TRUE(Date::fromISO8601(generated).has_value() && generated.size() == 20 && generated.back() == 'Z')
        << generated;
    for (const char* status : {"notifications", "loginItem", "purgeHelper"}) {
        EXPECT_EQ(document["session"].value(status, ""), "unavailable") << status;
    }
    EXPECT_EQ(document["activityDaily"].size(), 7u);
    EXPECT_FALSE(fs::exists(store.parent_path())) << "the report writes nothing";

    const Finished compact = runProgram({"--report", "--compact", "--json", "--store", store.string()});
    EXPECT_EQ(compact.status, 0) << compact.err;
    ASSERT_TRUE(compact.out.ends_with("}\n")) << compact.out;
    EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1) << "one line";
    EXPECT_EQ(parseObject(compact.out)["host"], document["host"]);
}

TEST_F(VornellProgramTest, DiagnosticsFileNamesNeitherUserNorComputerNorHome) {
    const fs::path home = folder / "home-Zq8vorneltest";
    const ScopedEnvironment environment{{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt}};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    ASSERT_EQ(getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
    ASSERT_NE(found, nullptr);
    const std::string user = entry.pw_name;
    char hostName[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(hostName, sizeof hostName - 1), 0);
    const std::string host = hostName;

    // The settings carry all three into the file, so the redaction has something to do.
    const fs::path store = home / ".local/share/Vornell/activity.json";
    json::Json settings = json::Json::parse(
        R"({"protectedBundleIDs":[],"idleHours":4,"perAppIdleHours":{},"scope":"neverUsed","trigger":"onTimeout",)"
        R"("mode":"ask","purge":"off","dryRun":true})");
    settings["alwaysAskBundleIDs"] = {home.string() + "/Apps/Editor.app", "by " + user + " on " + host};
    folder.write("home-Zq8vorneltest/.local/share/Vornell/settings.json", settings.dump());

    const fs::path target = folder / "out/report.txt";
    const Finished run = runProgram({"--diagnostics", target.string(), "--store", store.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, target.string() + "\n");
    ASSERT_TRUE(fs::exists(target));
    const std::string text = test::TemporaryFolder::read(target);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_NE(text.find(" diagnostic report\n"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("\"~/Apps/Editor.app\""), std::string::npos) << "the settings made it in, redacted";
    // Names of one or two characters are left alone: replacing them would garble the text around them.
    const bool hostRedacted = DiagnosticRedactor::characterCount(host) > 2;
    EXPECT_NE(text.find("\"by <user> on " + (hostRedacted ? std::string("<computer>") : host) + "\""),
              std::string::npos);
    EXPECT_EQ(text.find("Zq8vorneltest"), std::string::npos);
    EXPECT_EQ(text.find(home.string()), std::string::npos);
    EXPECT_EQ(text.find(user), std::string::npos) << user;
    if (hostRedacted) {
        EXPECT_EQ(text.find(host), std::string::npos) << host;
    }

    // A folder in the target's place cannot be replaced.
    fs::create_directories(folder / "blocked");
    const Finished blocked = runProgram({"--diagnostics", (folder / "blocked").string(), "--store", store.string()});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_TRUE(blocked.err.starts_with("diagnostics error: ")) << blocked.err;

    // Any name the folder takes will do, however long.
    const long nameLimit = ::pathconf(folder.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameLimit, 4);
    const fs::path longTarget = folder / (std::string(static_cast<size_t>(nameLimit) - 4, 'r') + ".txt");
    const Finished longName = runProgram({"--diagnostics", longTarget.string(), "--store", store.string()});
    EXPECT_EQ(longName.status, 0) << longName.err;
    EXPECT_EQ(longName.out, longTarget.string() + "\n");
    EXPECT_TRUE(test::TemporaryFolder::read(longTarget).ends_with("\n"));
}

// The report goes only where a regular file is or will be: a pipe at the target is not replaced, nor
// written into, and the run fails saying so.
TEST_F(VornellProgramTest, DiagnosticsRefuseATargetThatIsNotARegularFile) {
    const fs::path pipe = folder / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Held open at both ends without blocking, so that a program that wrote into it would not hang.
    const int held = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const Finished run =
        runProgram({"--diagnostics", pipe.string(), "--store", (folder / "store/activity.json").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("diagnostics error: " + pipe.string() + " is not a regular file"))
        << run.err;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    char byte;
    EXPECT_EQ(read(held, &byte, 1), -1) << "something was written into the pipe";
    EXPECT_EQ(errno, EAGAIN);
    close(held);
}

// The program finds its store from the home as the environment writes it, and so do the paths it reports;
// the user database may name another home (an app confined to a folder of its own runs with that folder as
// its home). Both are hidden.
TEST_F(VornellProgramTest, DiagnosticsHideTheHomeAsWrittenAndTheUserDatabaseHome) {
    const std::string written = folder.path().string() + "//./home-Wq7vorneltest/";
    const ScopedEnvironment environment{{"HOME", written}, {"XDG_DATA_HOME", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt}};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    ASSERT_EQ(getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
    ASSERT_NE(found, nullptr);
    const std::string account = entry.pw_dir ? entry.pw_dir : "";
    // A home of "/" hides nothing.
    const bool accountHidden = !account.empty() && fs::path(account).lexically_normal() != "/";

    json::Json settings = json::Json::parse(
        R"({"protectedBundleIDs":[],"idleHours":4,"perAppIdleHours":{},"scope":"neverUsed","trigger":"onTimeout",)"
        R"("mode":"ask","purge":"off","dryRun":true})");
    settings["alwaysAskBundleIDs"] = {written + "Apps/Editor.app", account + "/Apps/Other.app"};
    folder.write("home-Wq7vorneltest/.local/share/Vornell/settings.json", settings.dump());

    const fs::path target = folder / "out/report.txt";
    const Finished run = runProgram({"--diagnostics", target.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::exists(target));
    const std::string text = test::TemporaryFolder::read(target);
    EXPECT_NE(text.find("\"~/Apps/Editor.app\""), std::string::npos) << "the settings were found, and redacted";
    EXPECT_EQ(text.find("Wq7vorneltest"), std::string::npos);
    if (accountHidden) {
        EXPECT_NE(text.find("\"~/Apps/Other.app\""), std::string::npos) << account;
        EXPECT_EQ(text.find(account + "/Apps/Other.app"), std::string::npos) << account;
    }
}

// The program started in `cwd` with HOME and XDG_DATA_HOME there too and no session bus, so that every
// place it could put a file without being told is under `cwd`; its output goes to files in `outputs`.
// Killed after `limit` (an agent that was not refused runs on): then the status is -1.
Finished runInFolder(const fs::path& cwd, const fs::path& outputs, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit) {
    Finished finished;
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers;
    for (std::string& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        const std::string name = text.substr(0, text.find('='));
        if (name != "HOME" && name != "XDG_DATA_HOME" && name != "DBUS_SESSION_BUS_ADDRESS") environment.push_back(text);
    }
    environment.insert(environment.end(), {"HOME=" + cwd.string(), "XDG_DATA_HOME=" + (cwd / "data").string(),
                                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (cwd / "no-bus").string()});
    std::vector<char*> environmentPointers;
    for (std::string& variable : environment) environmentPointers.push_back(variable.data());
    environmentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (outputs / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (outputs / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int failed =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return finished;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    finished.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished.out = test::TemporaryFolder::read(outputs / "out");
    finished.err = test::TemporaryFolder::read(outputs / "err");
    return finished;
}

// Every entry under `root`, the root itself included, with its kind and the time it was last written (a
// link's own, never that of what it leads to).
std::map<std::string, std::string> tree(const fs::path& root) {
    const auto describe = [](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return std::string("gone");
        return std::to_string(static_cast<int>(fs::symlink_status(path).type())) + " " +
               std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    };
    std::map<std::string, std::string> entries{{root.string(), describe(root)}};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        entries[entry.path().string()] = describe(entry.path());
    }
    return entries;
}

// A store text that names a folder, nothing, or no value at all is refused before the program does anything,
// as the agent or as a command; so is a device, a FIFO or a socket, directly or through a link, where the
// program would save over it or write beside it (the agent, run-once). "--store /" itself is left to the
// launch options' tests, and a link stands for a device: here everything lies in a folder of the test's own,
// so that no regression can write outside it.
TEST_F(VornellProgramTest, AStoreThatNamesNoRegularFileIsRefusedBeforeAnythingIsWritten) {
    const fs::path box = folder / "box";
    fs::create_directories(box);
    fs::create_directories(folder / "data");
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(test::makeSocket(folder / "socket"));
    const std::string socket = (folder / "socket").string();
    fs::create_symlink("/dev/null", folder / "null");
    const std::string null = (folder / "null").string();
    fs::create_symlink(fifo, folder / "to-fifo");
    const std::string toFifo = (folder / "to-fifo").string();
    test::TemporaryFolder outputs;
    const std::string needs = " needs the path of a file";
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--eval-interval", "1", "--store", box.string() + "/"},
         "vornell: --store" + needs + ", not the folder " + box.string() + "/\n"},
        {{"--eval-interval", "1", "--store", box.string()}, "vornell: --store" + needs + ", not the folder " + box.string() + "\n"},
        {{"--eval-interval", "1", "--store", "."}, "vornell: --store" + needs + ", not the folder .\n"},
        {{"--eval-interval", "1", "--store", ""}, "vornell: --store" + needs + ", not an empty text\n"},
        {{"--eval-interval", "1", "--store"}, "vornell: --store" + needs + "\n"},
        {{"--run-once", "--store", ""}, "vornell: --store" + needs + ", not an empty text\n"},
        {{"--eval-interval", "1", "--store", null}, "vornell: --store" + needs + "; " + null + " is a link to a device\n"},
        {{"--store", fifo}, "vornell: --store" + needs + "; " + fifo + " is a FIFO\n"},
        {{"--store", toFifo}, "vornell: --store" + needs + "; " + toFifo + " is a link to a FIFO\n"},
        {{"--store", socket}, "vornell: --store" + needs + "; " + socket + " is a socket\n"},
        {{"--run-once", "--store", null}, "vornell: --store" + needs + "; " + null + " is a link to a device\n"},
        {{"--run-once", "--store", fifo}, "vornell: --store" + needs + "; " + fifo + " is a FIFO\n"},
        {{"--run-once", "--real", "--only-pid", "999999", "--store", socket},
         "vornell: --store" + needs + "; " + socket + " is a socket\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto before = tree(folder.path());
        const Finished run = runInFolder(folder.path(), outputs.path(), c.arguments, std::chrono::seconds(10));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(tree(folder.path()), before) << "the refused program wrote into its folder";
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_EQ(fs::read_symlink(null), "/dev/null");
}

// The commands that only read the store read a device or a FIFO there as no store: nothing to refuse.
TEST_F(VornellProgramTest, TheReportReadsAFIFOGivenAsTheStoreAsNoStore) {
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Finished run = runProgram({"--report", "--compact", "--store", fifo.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(parseObject(run.out)["activity"], json::Json::array());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
        << "nothing but the FIFO";
}

// What the parsing rules pass over, the program does too, and says so on standard error: the settings and
// control files are read as they can be (an unreadable settings file is run-once's exit 2, and the report's
// defaults); a value option given last, or a value its option cannot take, leaves its field as it was; an
// option only the windows read does nothing. Nothing else changes: no refusal, the same output and exit.
TEST_F(VornellProgramTest, WhatTheParsingRulesPassOverIsNamedOnStandardErrorAndChangesNothingElse) {
    const fs::path box = folder / "box";
    fs::create_directories(box);
    fs::create_directories(folder / "data");
    const std::string store = (folder / "store" / "activity.json").string();
    const std::string cwd = folder.path().string();
    const std::string notice = runOnceNotice();
    const std::string windows = " does nothing on Linux: there are no windows\n";
    test::TemporaryFolder outputs;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err;
        bool json;  // a JSON object on standard output; else `out` there
        std::string out = "";
    };
    const std::vector<Case> cases = {
        {{"--run-once", "--store", store, "--settings", box.string()}, 2,
         "ayar dosyası okunamadı: " + box.string() + "\n", false},
        {{"--run-once", "--store", store, "--settings", box.string() + "/"}, 2,
         "ayar dosyası okunamadı: " + box.string() + "\n", false},
        {{"--run-once", "--store", store, "--settings", ""}, 2, "ayar dosyası okunamadı: " + cwd + "\n", false},
        {{"--run-once", "--store", store, "--settings"}, 0, "vornell: --settings needs a file; passed over\n" + notice,
         true},
        {{"--report", "--compact", "--store", store, "--settings", box.string()}, 0, "", true},
        {{"--report", "--compact", "--store", store, "--settings", ""}, 0, "", true},
        {{"--run-once", "--store", store, "--control", box.string() + "/"}, 0, notice, true},
        {{"--run-once", "--store", store, "--control", ""}, 0, notice, true},
        {{"--run-once", "--store", store, "--control"}, 0, "vornell: --control needs a file; passed over\n" + notice,
         true},
        // Without its file "--diagnostics" is not asked for: the report runs as it would alone.
        {{"--report", "--compact", "--store", store, "--diagnostics"}, 0,
         "vornell: --diagnostics needs a file; no diagnostic report written\n", true},
        // The file given first stands, and the report is written to it.
        {{"--diagnostics", "a.txt", "--store", store, "--diagnostics"}, 0,
         "vornell: --diagnostics needs a file; passed over\n", false, (folder / "a.txt").string() + "\n"},
        {{"--run-once", "--store", store, "--only-pid", "abc"}, 0,
         "vornell: --only-pid needs a process id, not abc; passed over\n" + notice, true},
        {{"--run-once", "--store", store, "--terminate-wait", "soon", "--only-pid"}, 0,
         "vornell: --terminate-wait needs a finite number of seconds, not soon; passed over\n"
         "vornell: --only-pid needs a process id; passed over\n" + notice,
         true},
        {{"--census", "--json", "--census-interval", "0", "--census-interval", "abc"}, 0,
         "vornell: --census-interval needs a finite number of seconds, not abc; passed over\n", true},
        {{"--report", "--compact", "--store", store, "--eval-interval", "often"}, 0,
         "vornell: --eval-interval needs a finite number of seconds, not often; passed over\n", true},
        {{"--report", "--compact", "--store", store, "--out", "r.json"}, 0, "vornell: --out" + windows, true},
        {{"--run-once", "--store", store, "--sample", "--render-menu", "menu.png", "--appearance", "dark", "--sample",
          "--screen-height", "tall", "--onboarding-step"},
         0,
         "vornell: --sample" + windows + "vornell: --render-menu" + windows + "vornell: --appearance" + windows +
             "vornell: --screen-height" + windows + "vornell: --onboarding-step" + windows + notice,
         true},
        {{"--report", "--compact", "--store", store, "--render-settings", "s.png", "--render-about", "a.png",
          "--render-onboarding", "o.png", "--render-menubar-icons", "i.png", "--menu-page", "2", "--action-message",
          "hi", "--settings-tab", "purge", "--sample-hero", "--sample-updates", "--open-onboarding",
          "--ask-fixture-pid", "1", "--thrash-fixture-pid", "1"},
         0,
         "vornell: --render-settings" + windows + "vornell: --render-about" + windows + "vornell: --render-onboarding" +
             windows + "vornell: --render-menubar-icons" + windows + "vornell: --menu-page" + windows +
             "vornell: --action-message" + windows + "vornell: --settings-tab" + windows + "vornell: --sample-hero" +
             windows + "vornell: --sample-updates" + windows + "vornell: --open-onboarding" + windows +
             "vornell: --ask-fixture-pid" + windows + "vornell: --thrash-fixture-pid" + windows,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Finished run = runInFolder(folder.path(), outputs.path(), c.arguments, std::chrono::seconds(60));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        if (c.json) {
            EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
            EXPECT_TRUE(parseObject(run.out).is_object());
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        // No file is rendered, in the working folder or anywhere in it.
        for (const char* image : {"r.json", "menu.png", "s.png", "a.png", "o.png", "i.png"}) {
            EXPECT_FALSE(fs::exists(folder / image)) << image;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(folder / "a.txt")) << "the diagnostic report";
    EXPECT_EQ(fs::directory_iterator(box), fs::directory_iterator()) << "something was written into the folder";
}

}  // namespace
}  // namespace vornell
