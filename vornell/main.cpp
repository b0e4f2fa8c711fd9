// The command-line program: the library's headless commands and run-once, or else the agent in the
// foreground; nothing of the menu-bar shell.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VornellCore/Agent.hpp"
#include "VornellCore/HeadlessCommand.hpp"
#include "VornellCore/LaunchOptions.hpp"
#include "VornellCore/MainLoop.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace {

using vornell::HeadlessCommand;
using vornell::LaunchOptions;

constexpr const char* usage =
    "usage: vornell [--store FILE] [--eval-interval SECONDS] | --run-once [--real --only-pid PID] [--store FILE] "
    "[--settings FILE] [--control FILE] [--terminate-wait SECONDS] [--compact] | --census [--census-interval SECONDS] "
    "[--json [--compact]] | --swap [--json [--compact]] | --report [--compact] | --diagnostics FILE | --help | "
    "--version\n";

// Writes every byte, retrying after interruptions and short writes; false when the output is gone (a closed
// pipe, a full disk).
bool writeAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// A command whose output could not be delivered has not done its job, whatever it returned. What a failing
// command says is a message, not output: it goes to standard error.
int finish(int32_t code, const std::string& bytes) {
    if (code != 0) {
        writeAll(STDERR_FILENO, bytes);
        return code;
    }
    return writeAll(STDOUT_FILENO, bytes) ? 0 : 1;
}

bool contains(const std::vector<std::string>& arguments, const char* option) {
    return std::find(arguments.begin() + 1, arguments.end(), option) != arguments.end();
}

// The value of a "--census-interval" that reads as a number but not a finite one ("inf", "nan", "1e999"):
// waiting that long would never end. The launch options drop such a value; the program refuses it.
std::optional<std::string> endlessCensusInterval(const std::vector<std::string>& arguments) {
    for (size_t at = 1; at + 1 < arguments.size(); ++at) {
        if (arguments[at] != "--census-interval") continue;
        const std::string& value = arguments[at + 1];
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (!value.empty() && end == value.c_str() + value.size() && !std::isfinite(number)) return value;
    }
    return std::nullopt;
}

// A free coroutine taking its inputs by value, so nothing it uses can dangle while it runs; the awaitable is
// made in a statement of its own (see AwaitSafe).
asio::awaitable<void> runOnce(LaunchOptions options, std::optional<std::pair<int32_t, std::string>>* result) {
    asio::awaitable<std::pair<int32_t, std::string>> pass = HeadlessCommand::runOnce(std::move(options));
    *result = co_await std::move(pass);
}

// The options only the application's windows read: parsed, and of no use to a program without windows.
constexpr std::string_view windowOptions[] = {
    "--out", "--render-menu", "--render-settings", "--render-about", "--render-onboarding", "--render-menubar-icons",
    "--menu-page", "--screen-height", "--action-message", "--appearance", "--settings-tab", "--onboarding-step",
    "--sample", "--sample-hero", "--sample-updates", "--open-onboarding", "--ask-fixture-pid", "--thrash-fixture-pid",
};

bool isWindowOption(std::string_view option) {
    return std::find(std::begin(windowOptions), std::end(windowOptions), option) != std::end(windowOptions);
}

// Says on standard error what the arguments ask for that will not happen: options that only the windows
// read, and values passed over, so that a user who meant them sees at once why nothing came of them. The
// agent refuses an interval it cannot use with a message of its own. A "--diagnostics" without its file leaves
// a file given before it in force, and then the report is still written.
void namePassedOver(const std::vector<std::string>& arguments, const LaunchOptions& options, bool agent) {
    std::vector<std::string> named;
    for (const std::string& option : LaunchOptions::optionsGiven(arguments)) {
        if (!isWindowOption(option) || std::find(named.begin(), named.end(), option) != named.end()) continue;
        named.push_back(option);
        std::fprintf(stderr, "vornell: %s does nothing on Linux: there are no windows\n", option.c_str());
    }
    for (const LaunchOptions::PassedOver& passed : LaunchOptions::passedOver(arguments)) {
        if (isWindowOption(passed.option) || (agent && passed.option == "--eval-interval")) continue;
        const std::string given = passed.value ? ", not " + *passed.value : "";
        const char* outcome = passed.option == "--diagnostics" && !options.diagnosticsURL
                                  ? "no diagnostic report written"
                                  : "passed over";
        std::fprintf(stderr, "vornell: %s needs %s%s; %s\n", passed.option.c_str(), passed.needs.c_str(),
                     given.c_str(), outcome);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away early must not kill the program mid-write: the write fails instead.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.empty()) arguments.emplace_back("vornell");

    if (contains(arguments, "--help") || contains(arguments, "-h")) return writeAll(STDOUT_FILENO, usage) ? 0 : 1;
    if (contains(arguments, "--version")) {
        return writeAll(STDOUT_FILENO, "vornell " + vornell::VornellInfo::version() + "\n") ? 0 : 1;
    }
    const LaunchOptions options = LaunchOptions::parse(arguments);
    const bool runsACommand = options.census || options.swap || options.report || options.diagnosticsURL ||
                              options.runOnce;
    // A misspelt option ("--eval-interval=5") would otherwise leave its default in force without a word.
    for (const std::string& skipped : LaunchOptions::skippedArguments(arguments)) {
        std::fprintf(stderr, "vornell: skipped argument: %s\n", skipped.c_str());
    }
    // A store named by a folder, by nothing, or by no value at all would put the files in the wrong place
    // (the folder's parent, the working folder, the default store) without a word; one that names a device,
    // a FIFO or a socket would have the agent save over it or move it aside.
    if (const std::optional<std::string> refused = LaunchOptions::refusal(arguments)) {
        std::fprintf(stderr, "vornell: %s\n", refused->c_str());
        return 2;
    }
    if (options.census && !options.diagnosticsURL) {
        if (const std::optional<std::string> interval = endlessCensusInterval(arguments)) {
            std::fprintf(stderr, "vornell: --census-interval must be a finite number of seconds, not %s\n",
                         interval->c_str());
            return 2;
        }
    }
    namePassedOver(arguments, options, !runsACommand);
    if (!runsACommand) {
        // No headless option: run as the agent until a signal ends it.
        return vornell::Agent::run(arguments, [](const std::string& message) { writeAll(STDERR_FILENO, message); });
    }

    std::string output;
    if (const std::optional<int32_t> code =
            HeadlessCommand::run(arguments, [&output](const std::string& bytes) { output += bytes; })) {
        return finish(*code, output);
    }

    if (options.runOnce) {
        std::optional<std::pair<int32_t, std::string>> result;
        vornell::MainLoop& loop = vornell::MainLoop::current();
        loop.spawn(runOnce(options, &result));
        loop.context().run();
        // Only an escaping exception leaves no result; the loop has logged it.
        if (!result) return 1;
        // A refused pass (2) looked at no app; one that ran says when it could not see any.
        if (result->first != 2) {
            if (const std::optional<std::string> notice = HeadlessCommand::runOnceNotice()) {
                writeAll(STDERR_FILENO, *notice);
            }
        }
        return finish(result->first, result->second);
    }
    return 2;
}
