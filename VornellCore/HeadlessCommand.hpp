#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "VornellCore/Executor.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/LaunchOptions.hpp"
#include "VornellCore/RuleEngine.hpp"

namespace vornell {

// The library's command-line face: the headless commands (diagnostics, census, swap, report) and one
// decide-and-execute pass for "--run-once". Stateless; every output goes back to the caller as bytes.
struct HeadlessCommand {
    // Receives the whole output of one command, at most once per call.
    using Writer = std::function<void(const std::string& bytes)>;

    // The document run-once prints. Encoded with `ReportBuilder::encoder`, whose sorted keys put the members
    // in the order "accessibilityTrusted", "decisions", "dryRun", "outcomes".
    struct RunOnceResult {
        bool dryRun = true;  // the watch-only flag the pass ran with
        bool accessibilityTrusted = false;
        std::vector<Decision> decisions;         // in the engine's order
        std::vector<ExecutionOutcome> outcomes;  // in decision order

        bool operator==(const RunOnceResult&) const = default;

        // Strict: all four keys are required; throws json::DecodeError.
        static RunOnceResult fromJSON(const json::Json& object, json::DateEncoding dates);
    };

    // The swap command's footprint floor, process count and pacing (from its first memory sample).
    static constexpr uint64_t swapMinFootprint = 52428800;  // 50 MiB
    static constexpr int swapMaxProcesses = 70;
    static constexpr double swapPacing = 5.0;
    // Run-once's wait for an app to quit unless "--terminate-wait" says otherwise, and its journal limit.
    static constexpr double defaultTerminateWait = 10.0;
    static constexpr int64_t journalMaxBytes = 2'000'000;

    // Parses `arguments` (the program's own path first) and performs the first headless command present, in
    // the order diagnostics, census, swap, report; its output goes to `write`. Returns 0 on success, 1 on
    // failure, and nothing (writing nothing) when no headless command is present. Blocks the calling thread
    // for as long as the command takes ("--census" waits the census interval, "--swap" at least 5 seconds).
    static std::optional<int32_t> run(const std::vector<std::string>& arguments, const Writer& write);

    // One pass of the rules over the running apps (only those named by "--only-pid" when any are), carried
    // out by the executor (watch-only unless "--real" comes with at least one "--only-pid") and journaled.
    // Returns the exit code (0; 1 when the result cannot be encoded; 2 for an unreadable "--settings" file or
    // "--real" without "--only-pid", in which case nothing is decided, executed or journaled) and the bytes to
    // print. Runs on the main loop and writes no output itself.
    //
    // Process identifiers from "--only-pid" that are not above 1, or that are this process's own, are
    // dropped before anything looks at them: no snapshot, re-check or termination ever concerns them. The
    // filter stays in force even when nothing is left of it, so such a list never widens the pass to all apps.
    static asio::awaitable<std::pair<int32_t, std::string>> runOnce(LaunchOptions options);

    // The line for standard error after a run-once pass whose workspace cannot see the user's apps at all,
    // so that its empty decisions do not read as "nothing to close"; nothing where the apps can be seen.
    static std::optional<std::string> runOnceNotice();
};

// Keys in field order; `dates` for the outcomes' times. Throws json::EncodeError for a non-finite number.
json::OrderedJson toJSON(const HeadlessCommand::RunOnceResult& result, json::DateEncoding dates);

}  // namespace vornell
