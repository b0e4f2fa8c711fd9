// The command-line program: the library's headless commands and run-once, or else the agent in the
// foreground; nothing of the menu-bar shell.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VornellCore/Agent.hpp"
#include "VornellCore/HeadlessCommand.hpp"
#include "VornellCore/LaunchOptions.hpp"
#include "VornellCore/MainLoop.hpp"

namespace {

using vornell::HeadlessCommand;
using vornell::LaunchOptions;

constexpr const char* usage =
    "usage: vornell [--store FILE] [--eval-interval SECONDS] | --run-once [--real --only-pid PID] [--store FILE] [--settings FILE] [--control FILE] "
    "[--compact] | --census [--census-interval SECONDS] [--json [--compact]] | --swap [--json [--compact]] | "
    "--report [--compact] | --diagnostics FILE\n";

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

// A command whose output could not be delivered has not done its job, whatever it returned.
int finish(int32_t code, const std::string& bytes) {
    const bool delivered = writeAll(STDOUT_FILENO, bytes);
    return delivered || code != 0 ? code : 1;
}

// A free coroutine taking its inputs by value, so nothing it uses can dangle while it runs.
asio::awaitable<void> runOnce(LaunchOptions options, std::optional<std::pair<int32_t, std::string>>* result) {
    asio::awaitable<std::pair<int32_t, std::string>> pass = HeadlessCommand::runOnce(std::move(options));
    *result = co_await std::move(pass);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away early must not kill the program mid-write: the write fails instead.
    ::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments(argv, argv + argc);

    std::string output;
    if (const std::optional<int32_t> code =
            HeadlessCommand::run(arguments, [&output](const std::string& bytes) { output += bytes; })) {
        return finish(*code, output);
    }

    const LaunchOptions options = LaunchOptions::parse(arguments);
    if (options.runOnce) {
        std::optional<std::pair<int32_t, std::string>> result;
        vornell::MainLoop& loop = vornell::MainLoop::current();
        loop.spawn(runOnce(options, &result));
        loop.context().run();
        // Only an escaping exception leaves no result; the loop has logged it.
        if (!result) return 1;
        return finish(result->first, result->second);
    }

    // No headless option: run as the agent until a signal ends it.
    return vornell::Agent::run(arguments, [](const std::string& message) { writeAll(STDERR_FILENO, message); });
}
