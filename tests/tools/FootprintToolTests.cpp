/*
 * Tests the memory-footprint sampler from the inside out. They check how one mapping's permissions
 * and pathname pick a category, how smaps text becomes dirty and swapped bytes per category plus
 * one footprint, and how a folder laid out like /proc is sampled pid by pid. The command-line
 * entry point then runs in-process against that fake folder: 0 means success, 1 an unwritable
 * output and 2 a refused command line. Finally the built tool measures a forked child that holds
 * known memory, and the platform profile is checked for where it finds that tool and for its
 * per-thread process listing.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/PlatformProfile.hpp"
#include "VornellCore/Subprocess.hpp"
#include "VornellCore/SwapProbe.hpp"
#include "support/BuildFolder.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
// smaps reports sizes in kB meaning 1024 bytes, so every figure in the fixture below is scaled by
// KiB.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

using Categories = std::map<std::string, MeasuredProcess::Category>;

// ---- Categories and smaps ---------------------------------------------------------------------------

TEST(FootprintSamplerTest, MappingsFallIntoCategoriesThatClassifyHonestly) {
    // `category` is nullopt for a mapping that belongs to no category. `kind` is what that
    // category classifies to, and it is only checked when a category exists.
    struct Case {
        std::string permissions;
        std::string pathname;
        std::optional<std::string> category;
        SwapKind kind;
    };
    // The same empty pathname lands in different categories by the share flag of its permissions
    // ('p' or 's'), so both fields decide. The three kernel-provided pages at the end fall into no
    // category at all.
    const std::vector<Case> cases{
        // Unnamed private memory is the C library's: large blocks and other threads' arenas.
        {"rw-p", "", "MALLOC (anonymous)", SwapKind::heap},
        {"rw-s", "", "shared memory", SwapKind::other},
        {"rw-p", "[heap]", "MALLOC heap", SwapKind::heap},
        {"rw-p", "[anon: glibc: malloc arena]", "MALLOC arena", SwapKind::heap},
        {"rw-p", "[anon:v8 heap]", "anonymous memory", SwapKind::other},
        {"rw-p", "[stack]", "stack", SwapKind::other},
        {"rw-p", "[stack:1234]", "stack", SwapKind::other},
        {"rw-s", "[anon_shmem:pool]", "shared memory", SwapKind::other},
        {"rw-s", "/dev/dri/renderD128", "GPU device memory", SwapKind::gpu},
        {"rw-s", "/dev/nvidia0", "GPU device memory", SwapKind::gpu},
        {"rw-s", "/dev/nvidiactl", "GPU device memory", SwapKind::gpu},
        {"rw-s", "/dev/kfd", "GPU device memory", SwapKind::gpu},
        {"rw-s", "/dmabuf:", "GPU device memory", SwapKind::gpu},
        {"rw-s", "anon_inode:dmabuf", "GPU device memory", SwapKind::gpu},
        {"rw-s", "/dev/shm/pulse-shm-1 (deleted)", "shared memory", SwapKind::other},
        {"rw-s", "/memfd:wayland-cursor (deleted)", "shared memory", SwapKind::other},
        {"rw-s", "/SYSV00000000 (deleted)", "shared memory", SwapKind::other},
        {"rw-s", "/dev/zero (deleted)", "shared memory", SwapKind::other},
        {"rw-p", "anon_inode:[io_uring]", "kernel objects", SwapKind::other},
        {"r--p", "/usr/lib/x86_64-linux-gnu/libc.so.6", "mapped files", SwapKind::other},
        {"r--p", "/opt/javascript-runtime/lib.so", "mapped files", SwapKind::other},
        {"r-xp", "[vdso]", std::nullopt, SwapKind::other},
        {"r--p", "[vvar]", std::nullopt, SwapKind::other},
        {"--xp", "[vsyscall]", std::nullopt, SwapKind::other},
    };
    for (const auto& c : cases) {
        const auto category = FootprintSampler::category(c.permissions, c.pathname);
        EXPECT_EQ(category, c.category) << c.pathname;
        // For the nullopt cases there is no category to classify, so their `kind` goes unchecked.
        if (category) {
            EXPECT_EQ(SwapKind::classify(*category), c.kind) << c.pathname;
        }
    }
}

// Built to reach edge cases. A header has a trailing space and no pathname. One entry repeats Swap
// with an unparsable value after a valid one. A pathname contains spaces. The last header has no
// pathname, and the text ends without a newline. Most entries carry only a few fields.
constexpr const char* smapsFixture =
    "55d4c0a00000-55d4c0a21000 rw-p 00000000 00:00 0                          [heap]\n"
    "Size:                132 kB\n"
    "KernelPageSize:        4 kB\n"
    "Rss:                  12 kB\n"
    "Shared_Dirty:          0 kB\n"
    "Private_Dirty:         8 kB\n"
    "Anonymous:            12 kB\n"
    "Swap:                  4 kB\n"
    "SwapPss:               4 kB\n"
    "THPeligible:    0\n"
    "VmFlags: rd wr mr mw me ac sd\n"
    "7f0000000000-7f0000100000 rw-p 00000000 00:00 0 \n"
    "Private_Dirty:       100 kB\n"
    "Anonymous:           100 kB\n"
    "Swap:                200 kB\n"
    "7f0000100000-7f0000200000 rw-s 00000000 00:05 1234                       /dev/shm/pulse-shm-1 (deleted)\n"
    "Shared_Dirty:         40 kB\n"
    "Private_Dirty:        10 kB\n"
    "Anonymous:             0 kB\n"
    "Swap:                 30 kB\n"
    "7f0000200000-7f0000300000 rw-s 100000000 00:05 5                         /dev/dri/renderD128\n"
    "Shared_Dirty:         64 kB\n"
    "Swap:                  0 kB\n"
    "7f0000300000-7f0000400000 r--p 00000000 08:01 999                        /usr/lib/libfoo.so.1\n"
    "Private_Dirty:         4 kB\n"
    "Anonymous:             4 kB\n"
    "Swap:                  8 kB\n"
    "Swap:                  x kB\n"
    "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n"
    "Private_Dirty:        16 kB\n"
    "Anonymous:            16 kB\n"
    "Swap:                  0 kB\n"
    "7ffc00100000-7ffc00102000 r-xp 00000000 00:00 0                          [vdso]\n"
    "Private_Dirty:         8 kB\n"
    "Anonymous:             8 kB\n"
    "Swap:                  8 kB\n"
    "7f0000500000-7f0000600000 rw-p 00000000 00:00 0                          [anon: glibc: malloc arena]\n"
    "Private_Dirty:        20 kB\n"
    "Anonymous:            20 kB\n"
    "Swap:                 10 kB\n"
    "7f0000600000-7f0000700000 rw-p 00000000 00:2a 77                         /my dir/with spaces.bin\n"
    "Private_Dirty:         1 kB\n"
    "Anonymous:             1 kB\n"
    "7f0000700000-7f0000800000 rw-p 00000000 00:00 0\n"
    "Private_Dirty:         2 kB\n"
    "Anonymous:             2 kB";

// The first figure of each pair is Shared_Dirty plus Private_Dirty and the second is Swap. So
// "shared memory" is 40+10 = 50 KiB and 30 KiB. "MALLOC (anonymous)" gathers both unnamed private
// entries: 100+2 dirty and 200+0 swapped. "mapped files" joins libfoo and the path with spaces
// (4+1), and keeps libfoo's valid 8 kB of swap, not the unparsable line. SwapPss is not added on
// top.
const Categories fixtureCategories{
    {"MALLOC heap", {8 * KiB, 4 * KiB}},
    {"MALLOC (anonymous)", {102 * KiB, 200 * KiB}},
    {"shared memory", {50 * KiB, 30 * KiB}},
    {"GPU device memory", {64 * KiB, 0}},
    {"mapped files", {5 * KiB, 8 * KiB}},
    {"stack", {16 * KiB, 0}},
    {"MALLOC arena", {20 * KiB, 10 * KiB}},
};
// Anonymous resident memory (12+100+4+16+20+1+2) plus swap of private mappings (4+200+8+10); the swapped
// shared memory and the kernel's [vdso] page are not the process's own.
constexpr uint64_t fixtureFootprint = (155 + 222) * KiB;

TEST(FootprintSamplerTest, ParsesSmapsIntoCategoriesAndFootprint) {
    const auto process = FootprintSampler::parseSmaps(123, "proc", smapsFixture);
    EXPECT_EQ(process.pid, 123);
    EXPECT_EQ(process.name, "proc");
    EXPECT_EQ(process.categories, fixtureCategories);
    EXPECT_EQ(process.footprintBytes, fixtureFootprint);
    // Text with no mappings yields no categories at all, rather than categories set to zero.
    EXPECT_EQ(FootprintSampler::parseSmaps(1, "empty", "").categories, Categories{});
}

// Each pid folder tests one combination: smaps and comm both present (123), empty smaps with no
// comm (124), comm with no smaps (125), and no folder at all (126).
TEST(FootprintSamplerTest, SamplesAProcessFolder) {
    test::TemporaryFolder proc;
    proc.write("123/smaps", smapsFixture);
    proc.write("123/comm", "my-proc\n");
    proc.write("124/smaps", "");
    proc.write("125/comm", "no-smaps\n");

    const auto sampled = FootprintSampler::sample(proc.path(), 123);
    ASSERT_TRUE(sampled);
    // The name drops comm's trailing newline: "my-proc\n" becomes "my-proc".
    EXPECT_EQ(*sampled, MeasuredProcess(123, "my-proc", fixtureFootprint, fixtureCategories));
    // An empty smaps still counts as a sampled process. A missing comm only gives the name "?".
    EXPECT_EQ(FootprintSampler::sample(proc.path(), 124), MeasuredProcess(124, "?", 0, {}));
    // Without smaps there is nothing to measure, so a comm file alone does not make the pid
    // sampled.
    EXPECT_EQ(FootprintSampler::sample(proc.path(), 125), std::nullopt);
    EXPECT_EQ(FootprintSampler::sample(proc.path(), 126), std::nullopt);
}

// ---- The command line -------------------------------------------------------------------------------

class FootprintCommandTest : public ::testing::Test {
protected:
    // The output goes to its own folder so nothing is written into the fake /proc tree. `out` must
    // be declared before `file`, whose initializer reads it.
    test::TemporaryFolder proc;
    test::TemporaryFolder out;
    // Only the full path is set here. Each test starts with no file at that path, which lets the
    // refusal test check that nothing was created.
    fs::path file = out / "result.json";

    // Only pid 123 can be read. Every other pid the tests pass lacks a folder.
    void SetUp() override {
        proc.write("123/smaps", smapsFixture);
        proc.write("123/comm", "my-proc\n");
    }

    // Parses the output back into a map keyed by pid, so a duplicate entry would collapse
    // unnoticed. The raw array length is checked separately where that matters.
    std::map<int32_t, MeasuredProcess> written() const { return FootprintJSON::parse(test::TemporaryFolder::read(file)); }
};

TEST_F(FootprintCommandTest, WritesEveryReadablePidOnceAndLeavesTheRestOut) {
    // Besides the readable pid, the list holds a pid with no folder, a non-numeric word, zero, a
    // number past the int32 range, and 123 again. None of them makes the run fail.
    EXPECT_EQ(FootprintSampler::run({"--swapped", "-f", "bytes", "-j", file.string(), "123", "456", "abc", "0",
                                     "99999999999", "123"},
                                    proc.path()),
              0);
    const auto text = test::TemporaryFolder::read(file);
    const auto document = json::parse(text);
    ASSERT_TRUE(document);
    // The array length is checked directly because `written()` would fold a second 123 into one
    // map entry.
    ASSERT_EQ((*document)["processes"].size(), 1u);
    EXPECT_EQ(written().at(123), MeasuredProcess(123, "my-proc", fixtureFootprint, fixtureCategories));
}

TEST_F(FootprintCommandTest, WritesAValidDocumentWithoutAnyReadablePid) {
    EXPECT_EQ(FootprintSampler::run({"--swapped", "-f", "bytes", "-j", file.string(), "456"}, proc.path()), 0);
    const auto document = json::parse(test::TemporaryFolder::read(file));
    ASSERT_TRUE(document);
    EXPECT_EQ(*document, json::Json::parse(R"({"processes": []})"));
    // With no pids at all the run still succeeds and rewrites the file, replacing the previous
    // document with an empty list.
    EXPECT_EQ(FootprintSampler::run({"-j", file.string()}, proc.path()), 0);
    EXPECT_TRUE(written().empty());
}

TEST_F(FootprintCommandTest, RefusesCommandLinesItDoesNotUnderstand) {
    // Refused in order: no -j, an unknown format, -f without a value, -j without a value, an empty
    // output path, and an unknown option. The first line shows that -j is required even when
    // everything else is valid.
    const std::vector<std::vector<std::string>> commands{
        {"--swapped", "-f", "bytes", "123"},
        {"--swapped", "-f", "kilobytes", "-j", file.string(), "123"},
        {"--swapped", "-f"},
        {"-j"},
        {"-j", ""},
        {"--swapped", "--verbose", "-j", file.string(), "123"},
    };
    for (const auto& command : commands) {
        // The command's length tells the cases apart on failure, since their sizes 4, 6, 3, 1, 2
        // and 5 are all distinct.
        EXPECT_EQ(FootprintSampler::run(command, proc.path()), 2) << command.size();
        // Checked after every command, so no refusal may leave a file behind, not even an empty
        // one.
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(FootprintCommandTest, UnwritableOutputFails) {
    // The parent folder does not exist and is not created. An output failure exits with 1,
    // distinct from the 2 of a refused command line.
    EXPECT_EQ(FootprintSampler::run({"-j", (out / "missing/result.json").string(), "123"}, proc.path()), 1);
}

// ---- The built tool on a real process ---------------------------------------------------------------

const std::string toolPath = (test::buildFolder() / "vornell-footprint").string();

// A child process that maps and touches `bytes` of private memory and waits until it is released.
class TouchingChild {
public:
    // The child reports through `ready` once its memory is touched, then blocks on `hold` until
    // the parent closes its end. Both pipes close on exec.
    explicit TouchingChild(size_t bytes) {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = fork();
        // The child leaves only through _exit, so the test program's exit handlers and buffered
        // output never run a second time in the forked copy.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) _exit(1);
            // Writing every byte makes each page resident and dirty, so the memory shows up in RAM
            // or, once evicted, in swap.
            std::memset(memory, 0x5a, bytes);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) _exit(1);
            // read returns 0 at end of file, which happens once the parent closes the write end of
            // `hold`. Only an interrupted read is retried.
            while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c = 0;
        // ready_ is true only if a child exists and sent its byte. A failed fork or an early _exit
        // gives false.
        ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    // Closing `hold` first lets the child's read see end of file and exit. Waiting before that
    // would block both processes.
    ~TouchingChild() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    TouchingChild(const TouchingChild&) = delete;
    TouchingChild& operator=(const TouchingChild&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ready_ = false;
};

// RssAnon + VmSwap of a process, in bytes.
uint64_t anonymousAndSwap(pid_t pid) {
    // Values in status are in kB. For example "RssAnon:   51236 kB" parses as 51236 because stoull
    // skips leading whitespace and stops at the unit, which gives 51236 * KiB bytes.
    std::istringstream status(test::TemporaryFolder::read("/proc/" + std::to_string(pid) + "/status"));
    uint64_t total = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("RssAnon:") || line.starts_with("VmSwap:")) {
            total += std::stoull(line.substr(line.find(':') + 1)) * KiB;
        }
    }
    return total;
}

TEST(FootprintToolTest, MeasuresAChildThatTouchedFiftyMebibytes) {
    TouchingChild child(50 * MiB);
    ASSERT_TRUE(child.ready());
    test::TemporaryFolder out;
    const auto file = out / "child.json";

    const auto result = Subprocess::run(toolPath, {"--swapped", "-f", "bytes", "-j", file.string(),
                                                   std::to_string(child.pid())},
                                        30, false);
    // Read after the tool has finished but while the child still holds its memory, so both figures
    // describe the same touched pages.
    const uint64_t expected = anonymousAndSwap(child.pid());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);

    const auto measured = FootprintJSON::parse(test::TemporaryFolder::read(file));
    ASSERT_EQ(measured.size(), 1u);
    const auto& process = measured.at(child.pid());
    // The child touched 50 MiB, so the kernel's own figure must reach at least that much. This
    // checks the setup before the tool's figure is compared with it.
    EXPECT_GE(expected, 50 * MiB);
    // The tool must agree with the kernel's RssAnon plus VmSwap within 10% of the kernel's figure.
    EXPECT_NEAR(static_cast<double>(process.footprintBytes), static_cast<double>(expected), 0.1 * expected);
    auto comm = test::TemporaryFolder::read("/proc/" + std::to_string(child.pid()) + "/comm");
    // comm ends in a newline, which the tool's name does not contain.
    comm.pop_back();
    EXPECT_EQ(process.name, comm);
    // The touched mapping is the allocator's anonymous memory, dirty in RAM or swapped out.
    const auto& anonymous = process.categories.at("MALLOC (anonymous)");
    // The touched mapping is private, anonymous and unnamed, which the category table places under
    // "MALLOC (anonymous)".
    EXPECT_GE(anonymous.dirty + anonymous.swapped, 50 * MiB);
}

TEST(FootprintToolTest, WritesValidJSONWhenNoPidCanBeRead) {
    test::TemporaryFolder out;
    const auto file = out / "none.json";
    // No process has pid 0, and pid 4194305 lies above the kernel's largest possible pid.
    const auto result = Subprocess::run(toolPath, {"--swapped", "-f", "bytes", "-j", file.string(), "0", "4194305"},
                                        30, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    const auto document = json::parse(test::TemporaryFolder::read(file));
    ASSERT_TRUE(document);
    EXPECT_EQ(*document, json::Json::parse(R"({"processes": []})"));
}

TEST(FootprintToolTest, DashWritesToStandardOutput) {
    test::TemporaryFolder out;
    const auto result = Subprocess::run(toolPath, {"--swapped", "-f", "bytes", "-j", "-", "0"}, 30, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    const auto document = json::parse(result->output);
    // The document is read from the captured standard output, not from any file.
    ASSERT_TRUE(document) << result->output;
    EXPECT_EQ(*document, json::Json::parse(R"({"processes": []})"));
    // Checked in the working directory, where a tool that took "-" as a file name would have
    // created it.
    EXPECT_FALSE(fs::exists(fs::current_path() / "-")) << "no file named -";
}

// ---- Where the tool is found ------------------------------------------------------------------------

class FootprintToolLookupTest : public ::testing::Test {
protected:
    // Laid out like a build: the program at root/build/vornell and the configured prefix at
    // root/prefix. The tool files are created by `install` in each test.
    test::TemporaryFolder root;
    fs::path executable = root / "build/vornell";
    fs::path prefix = root / "prefix";

    // fs::permissions replaces the mode by default, so an installed file ends up with mode 0700.
    // With `executableFile` false the file keeps the mode it was created with.
    fs::path install(const fs::path& path, bool executableFile = true) {
        root.write(fs::relative(path, root.path()).string(), "#!/bin/sh\n");
        if (executableFile) fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

// The lookup order is traced step by step: nothing exists, then only the libexec copy under the
// prefix, then a copy beside the program, which wins even though the libexec copy is still there.
TEST_F(FootprintToolLookupTest, FoundBesideTheProgramFirstThenInLibexec) {
    LinuxPlatformProfile profile(executable, prefix);
    EXPECT_EQ(profile.footprintTool(), std::nullopt);

    const auto installed = install(prefix / "libexec/vornell/vornell-footprint");
    EXPECT_EQ(profile.footprintTool(), std::optional<fs::path>(installed));

    const auto beside = install(root / "build/vornell-footprint");
    EXPECT_EQ(profile.footprintTool(), std::optional<fs::path>(beside));
}

TEST_F(FootprintToolLookupTest, AnInstalledProgramFindsTheToolRelativeToItselfUnderAnyPrefix) {
    // Installed with another prefix than the configured one: the configured place is empty.
    const fs::path elsewhere = root / "opt/vornell";
    // From elsewhere/bin/vornell the relative candidate is
    // elsewhere/libexec/vornell/vornell-footprint. It wins over the copy under the configured
    // prefix.
    LinuxPlatformProfile profile(elsewhere / "bin/vornell", prefix);
    const auto relative = install(elsewhere / "libexec/vornell/vornell-footprint");
    install(prefix / "libexec/vornell/vornell-footprint");
    EXPECT_EQ(profile.footprintTool(), std::optional<fs::path>(relative));
}

TEST_F(FootprintToolLookupTest, NonExecutableFilesAndFoldersAreNoTool) {
    LinuxPlatformProfile profile(executable, prefix);
    // Both candidate places are occupied, by a file with no execute permission and by a folder,
    // and neither is accepted.
    install(root / "build/vornell-footprint", /*executableFile=*/false);
    fs::create_directories(prefix / "libexec/vornell/vornell-footprint");
    EXPECT_EQ(profile.footprintTool(), std::nullopt);
}

TEST_F(FootprintToolLookupTest, NeverLooksAtThePath) {
    const auto onPath = install(root / "bin/vornell-footprint");
    const char* previous = std::getenv("PATH");
    const std::string saved = previous ? previous : "";
    // PATH holds only a folder that contains a valid tool. It is restored right after the lookup
    // so the rest of the test program sees the old value.
    setenv("PATH", (root / "bin").c_str(), 1);
    LinuxPlatformProfile profile(executable, prefix);
    const auto found = profile.footprintTool();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(found, std::nullopt);

    // With a relative program path and prefix there is no candidate at all, rather than one
    // resolved against the working directory.
    LinuxPlatformProfile relative(fs::path("build/vornell"), fs::path("prefix"));
    EXPECT_TRUE(relative.footprintToolCandidates().empty());
}

TEST(PlatformProfileTest, ProcessStatusToolListsOneLinePerThread) {
    // With no program path given, the process-status tool is found through the prefix-independent
    // settings the profile holds.
    LinuxPlatformProfile profile(std::nullopt, "/usr/local");
    // This process, with two threads of the test's own besides whatever it already runs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> waiting;
    // The two threads block on a shared future, so they are still alive when the task folder is
    // counted and the tool runs.
    for (int i = 0; i < 2; ++i) waiting.emplace_back([released] { released.wait(); });
    // One entry per thread of this process in /proc/self/task.
    const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    const auto listed = Subprocess::run(profile.processStatusTool(), profile.processStatusArguments(), 10, true);
    // The threads are released and joined before any ASSERT can return. A joinable std::thread
    // destroyed on that early return would end the program.
    release.set_value();
    for (auto& thread : waiting) thread.join();

    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 0);
    std::istringstream lines(listed->output);
    long ours = 0;
    for (std::string line; std::getline(lines, line);) {
        // strtol skips leading spaces and gives 0 for a line that starts with no number, such as a
        // header, so only lines led by this pid are counted.
        if (std::strtol(line.c_str(), nullptr, 10) == ::getpid()) ++ours;
    }
    // At least the main thread plus the two started here. The count must then match the tool's
    // listing line for line.
    EXPECT_GE(threads, 3);
    EXPECT_EQ(ours, threads);
}

}  // namespace
}  // namespace vornell
