#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "VornellCore/SwapProbe.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1024 * 1024;

// ---- FootprintJSON ----------------------------------------------------------------------------------

TEST(FootprintJSONTest, ReadsProcessesWithTheirCategories) {
    // Unknown keys ("extra", "summary") are ignored, a category that is no object ("broken": 7) is
    // dropped, and missing dirty or swapped fields read 0. An entry holding only a pid still
    // appears, with name "?", footprint 0 and no categories.
    const auto result = FootprintJSON::parse(R"({
        "processes": [
            {"pid": 42, "name": "Editor", "footprint": 734003200, "extra": [1, 2],
             "categories": {"MALLOC_SMALL": {"dirty": 1000, "swapped": 2000},
                            "IOSurface": {"swapped": 5},
                            "broken": 7,
                            "empty": {}}},
            {"pid": 43}
        ],
        "summary": {"ignored": true}
    })");
    ASSERT_EQ(result.size(), 2u);
    const auto& editor = result.at(42);
    EXPECT_EQ(editor.pid, 42);
    EXPECT_EQ(editor.name, "Editor");
    EXPECT_EQ(editor.footprintBytes, 734003200u);
    EXPECT_EQ(editor.categories,
              (std::map<std::string, MeasuredProcess::Category>{
                  {"MALLOC_SMALL", {1000, 2000}}, {"IOSurface", {0, 5}}, {"empty", {0, 0}}}));
    // swappedBytes sums every category's swapped field: 2000 + 5 + 0 = 2005.
    EXPECT_EQ(editor.swappedBytes(), 2005u);
    EXPECT_EQ(result.at(43), MeasuredProcess(43, "?", 0, {}));
}

TEST(FootprintJSONTest, DamagedDocumentsGiveNothing) {
    // Each document lacks a top-level object with a "processes" array of objects. One bad element,
    // as in [{"pid": 1}, 5], empties the whole result rather than only skipping that element.
    const std::vector<std::string> documents{
        "",
        "not json",
        "[]",
        R"({"processes": {"pid": 1}})",
        R"({"other": []})",
        R"({"processes": [{"pid": 1}, 5]})",
        R"({"processes": [{"pid": 1}, null]})",
        "{\"processes\": [{\"pid\": 1, \"name\": \"\xff\"}]}",  // invalid UTF-8 is a syntax error
    };
    for (const auto& document : documents) EXPECT_TRUE(FootprintJSON::parse(document).empty()) << document;
    // An empty but well-formed array also gives no entries, without being an error case.
    EXPECT_TRUE(FootprintJSON::parse(R"({"processes": []})").empty());
}

TEST(FootprintJSONTest, EntryWithoutAnExactThirtyTwoBitPidIsSkipped) {
    struct Case {
        std::string pid;
        std::optional<int32_t> read;
    };
    // A pid is kept only if it is a JSON number with no fractional part inside the int32 range, so
    // "7.0" reads as 7. 4294967303 is 2^32 + 7 and must not wrap around to 7; strings, null and
    // booleans skip the entry.
    const std::vector<Case> cases{
        {"7", 7},          {"7.0", 7},           {"-3", -3},         {"2147483647", 2147483647},
        {"\"7\"", {}},     {"7.5", {}},          {"2147483648", {}}, {"-2147483649", {}},
        {"4294967303", {}}, {"1e300", {}},       {"null", {}},       {"true", {}},
    };
    for (const auto& c : cases) {
        const auto result = FootprintJSON::parse(R"({"processes": [{"pid": )" + c.pid + R"(, "name": "x"}]})");
        if (c.read) {
            ASSERT_EQ(result.size(), 1u) << c.pid;
            EXPECT_EQ(result.begin()->first, *c.read) << c.pid;
            EXPECT_EQ(result.begin()->second.pid, *c.read) << c.pid;
        } else {
            EXPECT_TRUE(result.empty()) << c.pid;
        }
    }
}

TEST(FootprintJSONTest, ByteCountsThatAreNoWholeUnsignedNumberReadZero) {
    struct Case {
        std::string value;
        uint64_t read;
    };
    // Unlike a bad pid, a bad byte count keeps the entry and reads 0. Whole non-negative numbers
    // up to UINT64_MAX are read; negatives, fractions, 1e30 (beyond 64 bits), strings, null and
    // arrays give 0.
    const std::vector<Case> cases{
        {"1024", 1024},
        {"1024.0", 1024},
        {"18446744073709551615", UINT64_MAX},
        {"-1", 0},
        {"1.5", 0},
        {"1e30", 0},
        {"\"1024\"", 0},
        {"null", 0},
        {"[1]", 0},
    };
    for (const auto& c : cases) {
        // The same value is put into footprint, dirty and swapped, so one case checks all three
        // readers.
        const auto result = FootprintJSON::parse(R"({"processes": [{"pid": 1, "footprint": )" + c.value +
                                                 R"(, "categories": {"a": {"dirty": )" + c.value +
                                                 R"(, "swapped": )" + c.value + "}}}]}");
        ASSERT_EQ(result.size(), 1u) << c.value;
        const auto& process = result.at(1);
        EXPECT_EQ(process.footprintBytes, c.read) << c.value;
        EXPECT_EQ(process.categories.at("a"), (MeasuredProcess::Category{c.read, c.read})) << c.value;
    }
}

TEST(FootprintJSONTest, NameThatIsNoTextReadsQuestionMarkAndLaterEntryWins) {
    // A non-string name falls back to "?", and a repeated pid replaces the earlier entry: pid 5
    // ends up with "second" and footprint 2.
    const auto result = FootprintJSON::parse(R"({"processes": [
        {"pid": 5, "name": "first", "footprint": 1},
        {"pid": 6, "name": 17},
        {"pid": 5, "name": "second", "footprint": 2}
    ]})");
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.at(5).name, "second");
    EXPECT_EQ(result.at(5).footprintBytes, 2u);
    EXPECT_EQ(result.at(6).name, "?");
}

TEST(FootprintJSONTest, ReadsWhatTheSamplerWrites) {
    // The quote in "a\"b" checks the encoder's escaping, and UINT64_MAX checks that the largest
    // byte count survives the round trip.
    const std::vector<MeasuredProcess> processes{
        MeasuredProcess(10, "a\"b", 123, {{"MALLOC heap", {4096, 8192}}, {"stack", {0, 0}}}),
        MeasuredProcess(11, "c", UINT64_MAX, {}),
    };
    const auto result = FootprintJSON::parse(FootprintSampler::encode(processes));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.at(10), processes[0]);
    EXPECT_EQ(result.at(11), processes[1]);
}

// ---- Batches ----------------------------------------------------------------------------------------

TEST(SwapProbeTest, BatchesTakeRoundRobinShares) {
    using Batches = std::vector<std::vector<int32_t>>;
    struct Case {
        std::vector<int32_t> pids;
        int chunks;
        Batches expected;
    };
    // Pid i of the list goes to batch i mod chunks: nine pids in four chunks put 10, 14 and 18 in
    // the first batch. A chunk count of zero or less gives one batch, fewer pids than chunks gives
    // one batch per pid with no empty batches, and no pids give no batches.
    const std::vector<Case> cases{
        {{10, 11, 12, 13, 14}, 4, {{10, 14}, {11}, {12}, {13}}},
        {{10, 11}, 4, {{10}, {11}}},
        {{10, 11, 12}, 0, {{10, 11, 12}}},
        {{10, 11, 12}, -2, {{10, 11, 12}}},
        {{10, 11, 12, 13, 14, 15, 16, 17, 18}, 4, {{10, 14, 18}, {11, 15}, {12, 16}, {13, 17}}},
        {{}, 4, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SwapProbe::batches(c.pids, c.chunks), c.expected) << c.pids.size();
}

TEST(SwapProbeTest, ToolArgumentsFollowTheToolsCommandLine) {
    // Option order is --swapped, "-f bytes", "-j" with the output file, then the pids as decimal
    // text. The tool path is fixed, and a run is given 30 seconds.
    EXPECT_EQ(SwapProbe::toolArguments("/tmp/x/out.json", {5, 1234}),
              (std::vector<std::string>{"--swapped", "-f", "bytes", "-j", "/tmp/x/out.json", "5", "1234"}));
    EXPECT_STREQ(SwapProbe::tool, "/usr/bin/footprint");
    EXPECT_EQ(SwapProbe::timeout, 30.0);
}

// ---- Runs of a stand-in tool ------------------------------------------------------------------------

// Points TMPDIR at a folder of the test's own for its lifetime.
class TemporaryFolderEnvironment {
public:
    // Saves the previous TMPDIR, if any, so the destructor can put it back, and overwrites it for
    // the whole process.
    explicit TemporaryFolderEnvironment(const fs::path& folder) {
        if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    // Restores the saved value, or unsets TMPDIR if none was set, so no later test sees the
    // temporary folder.
    ~TemporaryFolderEnvironment() {
        if (previous_) {
            setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    // Empty when TMPDIR was unset at construction.
    std::optional<std::string> previous_;
};

// A shell script standing in for the footprint tool. It logs one line per run ("run <pids>|<output
// file>|<mode of its folder>") and then runs `body`, which may call `report` to write a document naming
// every pid it was given (footprint pid×1000, "VM_ALLOCATE" swapped pid MiB).
fs::path writeTool(const test::TemporaryFolder& folder, const std::string& body, bool executable = true) {
    // Reads its arguments the way the real tool's command line lays them out. The log line records
    // the output folder's permission bits through stat -c %a, and the log path is spliced into the
    // script text. Under `report`, pid 51 gets footprint 51000 and 51 MiB swapped under
    // VM_ALLOCATE.
    const std::string script = R"SH(#!/bin/sh
out=""
pids=""
while [ $# -gt 0 ]; do
  case "$1" in
    -j) out="$2"; shift 2 ;;
    -f) shift 2 ;;
    --swapped) shift ;;
    *) pids="$pids $1"; shift ;;
  esac
done
echo "run$pids|$out|$(stat -c %a "$(dirname "$out")")" >> ")SH" + (folder / "log").string() + R"SH("
report() {
  doc='{"processes":['
  sep=''
  for p in $pids; do
    doc="$doc$sep{\"pid\":$p,\"name\":\"proc-$p\",\"footprint\":$((p * 1000)),\"categories\":{\"VM_ALLOCATE\":{\"dirty\":1,\"swapped\":$((p * 1048576))}}}"
    sep=','
  done
  printf '%s]}' "$doc" > "$out"
}
)SH" + body + "\n";
    const auto path = folder.write("tool/footprint", script);
    // owner_all gives mode 0700, so only the owning user may run the script. Passing false leaves
    // the mode folder.write gave it, which lets tests check that measure refuses a file it cannot
    // execute.
    if (executable) fs::permissions(path, fs::perms::owner_all);
    return path;
}

// One logged run: the pids passed, the -j output path, and the octal mode of that path's folder as
// text such as "700".
struct Run {
    std::set<int32_t> pids;
    std::string outputFile;
    std::string folderMode;
};

// Splits each log line at its two bars. substr(3) skips the "run" prefix, and the pids are then
// read as blank-separated numbers: "run 11 15|/t/d/f.json|700" gives {11, 15}, "/t/d/f.json" and
// "700". A missing log means no run started.
std::vector<Run> runsLogged(const test::TemporaryFolder& folder) {
    std::vector<Run> runs;
    if (!fs::exists(folder / "log")) return runs;
    std::istringstream lines(test::TemporaryFolder::read(folder / "log"));
    std::string line;
    while (std::getline(lines, line)) {
        Run run;
        const auto bar1 = line.find('|');
        const auto bar2 = line.find('|', bar1 + 1);
        std::istringstream pids(line.substr(3, bar1 - 3));
        int32_t pid;
        while (pids >> pid) run.pids.insert(pid);
        run.outputFile = line.substr(bar1 + 1, bar2 - bar1 - 1);
        run.folderMode = line.substr(bar2 + 1);
        runs.push_back(std::move(run));
    }
    return runs;
}

bool isEmptyFolder(const fs::path& folder) { return fs::is_empty(folder); }

// "vornell-footprint-" + a UUID in its standard upper-case text form + ".json".
bool isOutputFileName(const std::string& name) {
    const std::string prefix = "vornell-footprint-";
    const std::string suffix = ".json";
    // 18 prefix characters + 36 UUID characters + 5 suffix characters = 59.
    if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    const std::string uuid = name.substr(prefix.size(), 36);
    // Dashes must sit at offsets 8, 13, 18 and 23; every other character must be a digit or an
    // upper-case A–F, so a lower-case UUID is rejected.
    for (size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = uuid[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Member order matters. `temporaries` exists before `environment` points TMPDIR at it and is
// removed only after TMPDIR is restored. `profileOverride` makes `profile`, whose tool each test
// sets, the platform profile that SwapProbe reads.
class SwapProbeRunTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    test::TemporaryFolder temporaries;
    TemporaryFolderEnvironment environment{temporaries.path()};
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileOverride{profile};
};

TEST_F(SwapProbeRunTest, FivePidsRunAsFourConcurrentBatchesAndMerge) {
    // Every run waits until four runs have started: all pids come back only when the four ran at once.
    profile.setFootprintTool(writeTool(folder, R"SH(
touch ")SH" + (folder / "started").string() + R"SH(.$$"
i=0
while [ "$(ls ")SH" + folder.path().string() + R"SH(" | grep -c '^started\.')" -lt 4 ] && [ $i -lt 200 ]; do
  sleep 0.05; i=$((i + 1))
done
[ $i -lt 200 ] && report
exit 0)SH"));

    // Five pids in four chunks give the batches {11, 15}, {12}, {13} and {14}.
    const auto result = SwapProbe::measure({11, 12, 13, 14, 15}, 4);

    ASSERT_EQ(result.size(), 5u);
    for (int32_t pid : {11, 12, 13, 14, 15}) {
        ASSERT_TRUE(result.contains(pid)) << pid;
        EXPECT_EQ(result.at(pid).name, "proc-" + std::to_string(pid));
        EXPECT_EQ(result.at(pid).swappedBytes(), static_cast<uint64_t>(pid) * MiB);
    }
    const auto runs = runsLogged(folder);
    ASSERT_EQ(runs.size(), 4u);
    std::set<std::set<int32_t>> batches;
    std::set<std::string> files;
    for (const auto& run : runs) {
        batches.insert(run.pids);
        files.insert(run.outputFile);
        const fs::path file(run.outputFile);
        EXPECT_TRUE(isOutputFileName(file.filename().string())) << run.outputFile;
        // A private folder of its own inside the user's temporary folder.
        EXPECT_EQ(file.parent_path().parent_path(), temporaries.path());
        // The per-run folder is owner-only.
        EXPECT_EQ(run.folderMode, "700");
    }
    EXPECT_EQ(batches, (std::set<std::set<int32_t>>{{11, 15}, {12}, {13}, {14}}));
    // Four distinct paths: no two concurrent runs share an output file.
    EXPECT_EQ(files.size(), 4u);
    // Output files and their per-run folders are all removed after reading.
    EXPECT_TRUE(isEmptyFolder(temporaries.path()));
}

TEST_F(SwapProbeRunTest, ToolThatFailsButWroteItsFileStillCounts) {
    // Exit status 3 is ignored because the output file holds a readable document.
    profile.setFootprintTool(writeTool(folder, "report\nexit 3"));
    const auto result = SwapProbe::measure({21, 22}, 4);
    EXPECT_EQ(result.size(), 2u);
    EXPECT_TRUE(isEmptyFolder(temporaries.path()));
}

TEST_F(SwapProbeRunTest, BatchesThatLeaveNothingUsableContributeNothing) {
    // The batch holding pid 31 writes damage, the one holding 32 writes nothing, 33's batch works.
    profile.setFootprintTool(writeTool(folder, R"(
case "$pids" in
  " 31") printf 'garbage' > "$out" ;;
  " 32") ;;
  *) report ;;
esac)"));
    // Three pids in four chunks give three single-pid batches, so each behaviour hits exactly one
    // run and the other batches must not be affected.
    const auto result = SwapProbe::measure({31, 32, 33}, 4);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result.contains(33));
    EXPECT_EQ(runsLogged(folder).size(), 3u);
    EXPECT_TRUE(isEmptyFolder(temporaries.path()));
}

TEST_F(SwapProbeRunTest, MissingOrNonExecutableToolRunsNothing) {
    // Runs before this test sets any tool.
    EXPECT_TRUE(SwapProbe::measure({1, 2}, 4).empty());

    profile.setFootprintTool(folder / "no-such-tool");
    EXPECT_TRUE(SwapProbe::measure({1, 2}, 4).empty());

    profile.setFootprintTool(writeTool(folder, "report", /*executable=*/false));
    EXPECT_TRUE(SwapProbe::measure({1, 2}, 4).empty());
    // The script would have logged had it been started, so an empty log shows the non-executable
    // file was never run.
    EXPECT_TRUE(runsLogged(folder).empty());

    profile.setFootprintTool(folder.path());  // a folder is no executable file
    EXPECT_TRUE(SwapProbe::measure({1, 2}, 4).empty());
}

TEST_F(SwapProbeRunTest, EmptyPidListRunsNothing) {
    profile.setFootprintTool(writeTool(folder, "report"));
    // An empty list must not start the tool even though a working tool is set.
    EXPECT_TRUE(SwapProbe::measure({}, 4).empty());
    EXPECT_TRUE(runsLogged(folder).empty());
}

TEST_F(SwapProbeRunTest, TimedOutRunLeavesNoFileBehindEvenWhenTheToolKeepsWriting) {
    // The stand-in ignores the polite terminate request and keeps rewriting its file until it is killed.
    const auto pidFile = folder.path() / "writer.pid";
    // trap '' TERM makes the script ignore SIGTERM, and its pid is stored so the test can check
    // afterwards whether it still exists.
    const auto tool = writeTool(folder, R"(
trap '' TERM
echo $$ > ')" + pidFile.string() + R"('
while true; do report; sleep 0.05; done)");
    const auto output = folder / "out";
    fs::create_directory(output);

    const auto started = std::chrono::steady_clock::now();
    // runTool takes its output folder directly, so TMPDIR plays no part here; 0.3 s is the
    // timeout.
    const auto result = SwapProbe::runTool(tool, {41, 42}, 0.3, output);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_TRUE(result.empty());
    // Taking at least the timeout shows the run was ended by the time limit rather than by the
    // tool.
    EXPECT_GE(elapsed, 0.3);
    // Empty even though the writer rewrote its file every 0.05 s up to the moment it was stopped.
    EXPECT_TRUE(isEmptyFolder(output));
    // No survivor is left to write again: the writer is gone, not just quiet. (On a loaded machine the
    // run may end before the stand-in wrote its number; then it never reached its writing loop either.)
    std::ifstream pidStream(pidFile);
    pid_t writer = 0;
    if (pidStream >> writer) {
        // Guards the kill call, since pid 0 would address the test's own process group and -1
        // every process it may signal.
        ASSERT_GT(writer, 1);
        // Signal 0 only checks for existence: -1 with ESRCH means no such process is left.
        EXPECT_EQ(::kill(writer, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(SwapProbeRunTest, SuccessfulRunRemovesItsFile) {
    const auto tool = writeTool(folder, "report");
    const auto output = folder / "out";
    fs::create_directory(output);
    // Five seconds is ample for a script that writes once; pid 51 reads as footprint 51 × 1000.
    const auto result = SwapProbe::runTool(tool, {51}, 5, output);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.at(51).footprintBytes, 51000u);
    EXPECT_TRUE(isEmptyFolder(output));
}

// ---- Arguments and capture --------------------------------------------------------------------------

TEST(SwapProbeArgumentsTest, ComeFromTheProcessSource) {
    test::FakeProcessSource source;
    Platform::Override<ProcessSource> guard(source);
    // arguments returns the process source's argument vector as stored. A process added without
    // arguments and an unknown pid both give an empty vector.
    source.add(test::FakeProcess{.pid = 70,
                                 .path = "/usr/bin/python3",
                                 .arguments = std::vector<std::string>{"python3", "-m", "http.server"}});
    source.add(71, "/usr/bin/quiet");

    EXPECT_EQ(SwapProbe::arguments(70), (std::vector<std::string>{"python3", "-m", "http.server"}));
    EXPECT_TRUE(SwapProbe::arguments(71).empty());
    EXPECT_TRUE(SwapProbe::arguments(72).empty());
}

class SwapCaptureTest : public SwapProbeRunTest {
protected:
    test::FakeProcessSource source;
    Platform::Override<ProcessSource> sourceOverride{source};
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceOverride{workspace};

    void SetUp() override {
        profile.setFootprintTool(writeTool(folder, "report"));
        // Fake processes beside the footprint bound: 102 is one byte short, 105 belongs to uid 0,
        // 106 has no readable footprint, and `source.pid` is the running process itself.
        source.add(100, "/opt/Alpha/alpha", 200 * MiB);
        source.add(101, "/usr/bin/beta", 50 * MiB);        // exactly the bound
        source.add(102, "/usr/bin/gamma", 50 * MiB - 1);   // one byte short
        source.add(source.pid, "/usr/bin/vornell", 900 * MiB);  // this very process
        source.add(test::FakeProcess{.pid = 103,
                                     .path = "/usr/bin/python3",
                                     .arguments = std::vector<std::string>{"python3", "-m", "trainer"},
                                     .footprintBytes = 300 * MiB});
        source.add(104, "/usr/bin/tie-b", 300 * MiB);
        source.add(test::FakeProcess{
            .pid = 105, .uid = 0u, .path = "/usr/sbin/daemon", .footprintBytes = 999 * MiB});  // another user's
        source.add(106, "/usr/bin/unreadable-footprint", std::nullopt);
        // Registers pid 100 as an app with a bundle identifier, name and location, which turns its
        // group into "app:100" named Alpha.
        workspace.add(100, "com.example.Alpha", "Alpha", "/opt/Alpha");
    }

    // Union of the pids across every logged run, whatever the batching.
    std::set<int32_t> measuredPids() {
        std::set<int32_t> pids;
        for (const auto& run : runsLogged(folder)) pids.insert(run.pids.begin(), run.pids.end());
        return pids;
    }
};

TEST_F(SwapCaptureTest, MeasuresTheLargestOwnProcessesAndBuildsTheOverview) {
    MemorySnapshot memory;
    memory.swapTotalBytes = 2048 * MiB;
    memory.swapUsedBytes = 512 * MiB;
    // Arguments are the inclusive footprint bound, the process count limit, and a memory snapshot
    // whose swap totals go straight into the overview.
    const auto overview = SwapProbe::capture(50 * MiB, 70, memory);

    // 102 is below the bound, and this process, another user's daemon and the process without a
    // footprint are left out.
    EXPECT_EQ(measuredPids(), (std::set<int32_t>{100, 101, 103, 104}));
    EXPECT_EQ(runsLogged(folder).size(), 4u);
    EXPECT_EQ(overview.measuredProcessCount, 4);
    EXPECT_EQ(overview.measuredSwappedBytes, (100u + 101u + 103u + 104u) * MiB);
    EXPECT_EQ(overview.swapUsedBytes, 512 * MiB);
    EXPECT_EQ(overview.swapTotalBytes, 2048 * MiB);
    EXPECT_GE(overview.durationSeconds, 0.0);
    // The snapshot gives no swap-in rate, so the overview has none.
    EXPECT_FALSE(overview.swapInBytesPerMinute);

    ASSERT_EQ(overview.groups.size(), 4u);
    // Groups run from most to least swapped: 104, 103, 101, 100. A python3 process started with
    // "-m trainer" joins "cmd:Python" as a script with detail "trainer".
    EXPECT_EQ(overview.groups[0].id, "cmd:tie-b");
    EXPECT_EQ(overview.groups[1].id, "cmd:Python");
    ASSERT_EQ(overview.groups[1].processes.size(), 1u);
    EXPECT_EQ(overview.groups[1].processes[0].role, SwapProcessRole::script);
    EXPECT_EQ(overview.groups[1].processes[0].detail, std::optional<std::string>("trainer"));
    EXPECT_EQ(overview.groups[2].id, "cmd:beta");
    EXPECT_EQ(overview.groups[3].id, "app:100");
    EXPECT_EQ(overview.groups[3].name, "Alpha");
    EXPECT_EQ(overview.groups[3].processes[0].role, SwapProcessRole::main);
    EXPECT_TRUE(isEmptyFolder(temporaries.path()));
}

TEST_F(SwapCaptureTest, EqualFootprintsKeepTheProcessTablesOrder) {
    // 103 and 104 both have 300 MiB; with a limit of one, 103 wins because it was added to the
    // source first. 105 and this process are larger but never candidates.
    SwapProbe::capture(50 * MiB, 1, std::nullopt);
    EXPECT_EQ(measuredPids(), (std::set<int32_t>{103}));
}

TEST_F(SwapCaptureTest, BoundIsInclusiveAndTheCountIsCut) {
    // Only footprints of at least 200 MiB qualify, and 100 at exactly 200 MiB is kept.
    SwapProbe::capture(200 * MiB, 70, std::nullopt);
    EXPECT_EQ(measuredPids(), (std::set<int32_t>{100, 103, 104}));
}

TEST_F(SwapCaptureTest, NothingToMeasureRunsNoToolAndStillGivesAnOverview) {
    // A count limit of zero selects nothing, so the tool never starts, yet an overview is still
    // returned.
    const auto overview = SwapProbe::capture(50 * MiB, 0, std::nullopt);
    EXPECT_TRUE(runsLogged(folder).empty());
    EXPECT_EQ(overview.measuredProcessCount, 0);
    EXPECT_TRUE(overview.groups.empty());
}

TEST_F(SwapCaptureTest, MissingToolGivesAnOverviewWithoutGroups) {
    // Without a tool nothing is measured, but capture still returns an overview.
    profile.setFootprintTool(std::nullopt);
    const auto overview = SwapProbe::capture(50 * MiB, 70, std::nullopt);
    EXPECT_EQ(overview.measuredProcessCount, 0);
    EXPECT_TRUE(overview.groups.empty());
}

}  // namespace
}  // namespace vornell
