#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "VornellCore/JSON.hpp"
#include "VornellCore/ProcessCensus.hpp"

namespace vornell {

// Ends a clone cluster: re-checks that each member is still the very process the census saw and belongs to
// the user, freezes the members and every copy they spawn with the stop signal, sends them all the terminate
// signal followed by the continue signal, and waits a bounded time for them to exit. It never sends the kill
// signal, and it signals only through the process source: the stop signal after checking each process's
// identity on a handle that pins it, the terminate and continue signals through that same handle, which can
// reach nothing else (so a program file replaced meanwhile cannot leave a process frozen).
struct ChainStop {
    struct Result {
        int64_t signalled = 0;     // processes that received the stop signal
        int64_t stopped = 0;       // of those, gone by the end
        int64_t stillRunning = 0;  // of those, alive when the wait ended
        int64_t skipped = 0;       // members that failed the acceptance test

        bool operator==(const Result&) const = default;
    };

    // Sweeps for copies spawned by frozen processes at most this many times.
    static constexpr int maxSweeps = 5;
    // The pause between two looks at the processes that should be exiting.
    static constexpr double pollInterval = 0.2;

    // Stops the members of the cluster whose executable is `path`, waiting up to `timeout` seconds (on the
    // monotonic clock) for them to exit. Runs on the main loop and suspends only in its waits. Once any
    // process has been frozen, every frozen process is sent the continue signal again whatever happens.
    static asio::awaitable<Result> stop(std::string path, std::vector<ChainMember> members, double timeout);

    // Programs that hold the user's session together: display servers, compositors, shells, session and
    // service managers, audio servers and the message bus. Processes of these executables are never
    // accepted, whatever cluster they appear in. Matched by executable file name; a name ending in "*"
    // matches every name it begins.
    static const std::vector<std::string_view>& sessionInfrastructure();
    static bool isSessionInfrastructure(std::string_view path);
    // The same, with the process's arguments: a shell belongs to the session only while it runs no script or
    // command (an interactive shell); a shell running a script is an ordinary program, so a script that
    // keeps launching itself can be stopped.
    static bool isSessionInfrastructure(std::string_view path, const std::vector<std::string>& arguments);
    // Whether `arguments` (the program first) make a shell run a script file or a command text.
    static bool runsScript(const std::vector<std::string>& arguments);
};

json::OrderedJson toJSON(const ChainStop::Result& result);
// Strict: every key must be there with an integer.
ChainStop::Result chainStopResultFromJSON(const json::Json& value);

}  // namespace vornell
