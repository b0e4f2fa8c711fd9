#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Monitor.hpp"
#include "VornellCore/SwapBreakdown.hpp"

namespace vornell {

// Reads one output file of the footprint tool.
struct FootprintJSON {
    // The measured processes by pid. Damage never throws: a document that is not an object with a
    // "processes" array made only of objects gives an empty map; an entry without an exact 32-bit integer
    // "pid" is skipped; a missing or malformed name reads "?"; a byte count that is missing, negative or
    // not an integer reads 0. A later entry replaces an earlier one with the same pid.
    static std::map<int32_t, MeasuredProcess> parse(std::string_view data);
};

// Measures how much of the user's largest processes lies in swap, and of which kind.
struct SwapProbe {
    // The system footprint tool these measurements were designed around. The program actually run comes
    // from the platform profile (`PlatformProfile::footprintTool()`), which takes the same command line.
    static constexpr const char* tool = "/usr/bin/footprint";
    // Seconds one run of the tool may take.
    static constexpr double timeout = 30.0;
    // Parallel runs of the tool in `capture`.
    static constexpr int chunks = 4;
    static constexpr int maxGroups = 8;

    // One swap breakdown of the current user's processes of at least `minFootprint` bytes, the largest
    // `maxProcesses` of them. Blocks for up to about `timeout`; keep it off the main thread. Never throws.
    static SwapOverview capture(uint64_t minFootprint, int maxProcesses, const std::optional<MemorySnapshot>& memory);

    // Runs the footprint tool on `pids` in at most `chunks` parallel batches (round-robin shares) and
    // merges what it reported; the earlier batch wins for a pid reported twice. Never throws.
    static std::map<int32_t, MeasuredProcess> measure(const std::vector<int32_t>& pids, int chunks);

    // The argument list of a process, the program first; empty when it cannot be read.
    static std::vector<std::string> arguments(int32_t of);

    // ---- Internal to the probe (public for its tests) ----

    // Batch b holds the pids at positions b, b + n, b + 2n, ... where n = min(pids, chunks), at least 1.
    static std::vector<std::vector<int32_t>> batches(const std::vector<int32_t>& pids, int chunks);

    // The tool's argument list for one run.
    static std::vector<std::string> toolArguments(const std::filesystem::path& outputFile,
                                                  const std::vector<int32_t>& pids);

    // One run of the tool at `toolPath` on `pids`, writing its file into `folder`. The file is removed
    // once the result is known, whether the run worked, failed or timed out (the child has been reaped by
    // then, so nothing can write it again).
    static std::map<int32_t, MeasuredProcess> runTool(const std::filesystem::path& toolPath,
                                                      const std::vector<int32_t>& pids, double timeout,
                                                      const std::filesystem::path& folder);
};

// The measuring side of the footprint tool: per-process memory categories from /proc/PID/smaps. Lives in
// the library so that the tool stays a thin program and the parsing can be tested on fixture trees.
struct FootprintSampler {
    // The category a mapping belongs to, from its smaps header fields: the permissions ("rw-p") and the
    // path field (empty for anonymous memory). Names are chosen so that `SwapKind::classify` sorts them
    // into the kind they really are; absent for the kernel's own pages ([vdso] and the like).
    static std::optional<std::string> category(std::string_view permissions, std::string_view pathname);

    // One process from the text of its smaps file: dirty (private + shared) and swapped bytes per category;
    // the footprint is the anonymous resident memory plus the swapped memory of private mappings.
    static MeasuredProcess parseSmaps(int32_t pid, std::string name, std::string_view smaps);

    // One process from `procRoot`/PID; absent when its smaps cannot be read.
    static std::optional<MeasuredProcess> sample(const std::filesystem::path& procRoot, int32_t pid);

    // The tool's JSON document: {"processes": [{"pid", "name", "footprint", "categories": {name: {"dirty",
    // "swapped"}}}]}, always valid.
    static std::string encode(const std::vector<MeasuredProcess>& processes);

    // The whole tool: "--swapped", "-f" "bytes", "-j" FILE, then pids, in any order of the options. Writes
    // FILE with every pid it can read (others left out) and returns 0; returns 2 for a command line it
    // does not understand and 1 when FILE cannot be written.
    static int run(const std::vector<std::string>& arguments, const std::filesystem::path& procRoot);
};

}  // namespace vornell
