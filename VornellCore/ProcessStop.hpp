#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "VornellCore/JSON.hpp"

namespace vornell {

// Sends the terminate signal to one process the user chose, and only while it still is the very process
// that was named: same executable, same owner, same start time. No stronger signal is ever sent.
struct ProcessStop {
    enum class Result { stopped, stillRunning, gone, mismatch, failed };

    // The pause between two looks at a process that should be exiting.
    static constexpr double pollInterval = 0.2;

    // Listed and not a zombie.
    static bool isAlive(int32_t pid);
    // Microseconds since 1970; absent when the process's record cannot be read.
    static std::optional<uint64_t> startTime(int32_t of);
    // Whether a process of this executable may be offered for stopping at all: never a program that holds
    // the user's session together.
    static bool mayStop(std::string_view path);

    // Pins the process, checks it is still the one named (a start time must be given and match), sends the
    // terminate signal through the pin and waits up to `timeout` seconds, on the monotonic clock, for that
    // process to end. Pids ≤ 1 and this very process are refused before any call to the kernel. Runs on
    // the main loop and suspends only in its pauses; cancelled during the wait, it ends at once and answers
    // `stillRunning` unless the process has ended by then.
    static asio::awaitable<Result> terminate(int32_t pid, std::string path, std::optional<uint64_t> startTime,
                                             double timeout);
};

std::string_view rawValue(ProcessStop::Result result);
template <>
std::optional<ProcessStop::Result> fromRawValue<ProcessStop::Result>(std::string_view text);

json::Json toJSON(ProcessStop::Result result);
// Throws json::DecodeError for anything but one of the five texts.
ProcessStop::Result processStopResultFromJSON(const json::Json& value);

}  // namespace vornell
