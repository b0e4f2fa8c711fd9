#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "VornellCore/MainLoop.hpp"

namespace vornell {

// Runs a system tool as a child process and waits for it with a time-out. Blocks the calling thread, so it
// belongs on a background thread.
//
// The child runs without a shell, with this process's environment and working folder, standard input and
// standard error on the null device, standard output on a pipe (or the null device), no other inherited
// descriptor, an empty signal mask and every signal at its default disposition. It leads a process group
// of its own, so that on a time-out the signals reach whatever it started too. Whatever happens, the child
// is reaped before `run` returns: none is ever left behind as a zombie, and one that has to be given up
// on (time-out, output that never ends) is killed together with its group.
struct Subprocess {
    struct Result {
        // The termination status as the kernel reports it for the child (waitid's si_status): the exit code
        // for a child that exited (0...255), the number of the signal that ended one that was killed (SIGKILL
        // gives 9). Callers look only at whether it is 0.
        int32_t status = 0;
        // Standard output, in the order written; empty when it was not captured.
        std::string output;

        bool operator==(const Result&) const = default;
    };

    // How long the child gets to end after the terminate signal of a time-out.
    static constexpr double termGrace = 1;
    // The least time the output gets to reach its end after the child has ended.
    static constexpr double outputGrace = 1;

    // Absent when the child could not be started, did not end within `timeout` seconds (it was sent SIGTERM,
    // then SIGKILL after `termGrace`), or its output did not end in time. A non-zero exit is a result, not a
    // failure. Never throws.
    static std::optional<Result> run(const std::string& path, const std::vector<std::string>& arguments,
                                     double timeout, bool captureOutput);
};

// Lets the shell run one slow measurement at a time off the main thread. A main-thread object: `run` is
// awaited on the main loop, and the gate must outlive the coroutines that await it.
class MeasureGate {
public:
    // Advisory only: the measurement runs on the main loop's shared background pool, which has one level.
    enum class Priority { background, utility, userInitiated };

    bool isRunning() const { return isRunning_; }

    // Runs `operation` on a background thread and returns its value; absent at once, without running the
    // operation, while an earlier run is still in flight. `operation` takes nothing and must not touch
    // main-thread objects. An exception it throws reaches the awaiting coroutine; the gate opens again.
    // An operation whose captures have destructors is passed as a named variable (see AwaitSafe).
    template <class F, class Operation = std::remove_cvref_t<F>, class R = std::invoke_result_t<Operation&>>
    asio::awaitable<std::optional<R>> run(std::optional<Priority> priority, F&& operation) {
        static_assert(AwaitSafe<F>, "pass an operation with owning captures as a named variable (see AwaitSafe)");
        static_assert(!std::is_void_v<R>, "the operation returns the measurement");
        (void)priority;
        // Not a coroutine itself: the operation is copied into the coroutine's frame here, at the call.
        return gated<Operation, R>(this, Operation(std::forward<F>(operation)));
    }

private:
    template <class Operation, class R>
    static asio::awaitable<std::optional<R>> gated(MeasureGate* gate, Operation work) {
        if (gate->isRunning_) co_return std::nullopt;
        // Test and set happen without a suspension between them; the guard reopens the gate on every exit.
        Running running(*gate);
        // The operation stays in this frame; the pool gets its address (see AwaitSafe).
        Operation* target = &work;
        R value = co_await inBackground([target] { return (*target)(); });
        co_return std::optional<R>(std::move(value));
    }

    struct Running {
        explicit Running(MeasureGate& gate) : gate_(gate) { gate_.isRunning_ = true; }
        ~Running() { gate_.isRunning_ = false; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        MeasureGate& gate_;
    };

    bool isRunning_ = false;
};

// Blocks the calling thread for a number of seconds on the monotonic clock. For background threads only:
// on the main thread it freezes the loop. Zero, a negative number or NaN returns at once.
struct BlockingSleep {
    static void wait(double seconds);
};

}  // namespace vornell
