/*
 * Exercises LinuxProcessSource against fake /proc and cgroup trees that Fixture writes into a
 * temporary folder, and against the live kernel where real zombies or signals are involved. Each
 * FixtureProcess becomes stat, status, an exe link, cmdline and cgroup files laid out as the
 * kernel writes them. unit() adds a cgroup.procs member list, and source() builds a reader over
 * both trees. The tests cover listing and counting, the record parsed from stat and status, the
 * derived figures, and responsible processes found through app units. They also check how many
 * files one scan opens, and signals guarded by an identity check or a pin.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "Platform/ProcessSource.hpp"
#include "VornellCore/ProcessCensus.hpp"
#include "support/TemporaryFolder.hpp"

// Declared for posix_spawn in Sleeper, which hands the test's own environment to the child.
extern char** environ;

using namespace std::string_literals;
using testing::ElementsAre;
using testing::IsEmpty;

namespace vornell {
namespace {

constexpr long ticks = 100;
// Written as the btime line of proc/stat. A start time is this value in microseconds plus the
// start ticks converted, for example 1'700'000'000 × 1'000'000 + 12345 × 10'000.
constexpr uint64_t bootSeconds = 1'700'000'000;

// One process of a fixture /proc tree; a part left absent is not written.
struct FixtureProcess {
    // Used as the folder name under proc, as the first field of stat, and in the Tgid and Pid
    // lines of status.
    int32_t pid = 0;
    std::string comm = "proc";
    char state = 'S';
    int32_t ppid = 1;
    // Written as is as the ninth field of stat; the kernel-thread cases pass their own values.
    uint64_t flags = 0x00400100;
    uint64_t utime = 0;
    uint64_t stime = 0;
    uint64_t startTicks = 0;
    // Both owners default to the test's own user, so the process survives a scan filtered by
    // ::getuid() and its arguments are readable.
    uint32_t ruid = ::getuid();
    uint32_t euid = ::getuid();
    // Kilobyte figures written as the RssAnon and VmSwap lines; nullopt leaves the line out, as
    // for a process with no address space.
    std::optional<uint64_t> rssAnonKB = 100;
    std::optional<uint64_t> swapKB = 0;
    std::optional<std::string> exe{};
    std::optional<std::string> cmdline{};
    std::optional<std::string> cgroup{};
    // Turning either off models a process that ended or was damaged between the listing and the
    // read.
    bool writeStat = true;
    bool writeStatus = true;
    // Written as a VmLck line only when set, so the locked size is absent by default.
    std::optional<uint64_t> lockedKB{};
    // Written as a plain file instead of a link: the link then refuses to be read, as a non-dumpable
    // process's does.
    bool exeUnreadable = false;
};

// A fixture /proc and cgroup tree in a private folder.
class Fixture {
public:
    std::filesystem::path proc() const { return folder / "proc"; }
    std::filesystem::path cgroup() const { return folder / "cgroup"; }

    // With false the btime line is left out, which makes every start time absent; the cpu, intr,
    // ctxt and processes lines are filler the reader has to skip.
    void boot(bool withBootTime = true) const {
        folder.write("proc/stat", withBootTime ? "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime " + std::to_string(bootSeconds) +
                                                     "\nprocesses 7\n"
                                               : "cpu  1 2 3 4\nctxt 6\n");
    }

    // Creates the pid folder even when every file is switched off, so the process is still listed.
    void add(const FixtureProcess& p) const {
        const std::string base = "proc/" + std::to_string(p.pid) + "/";
        std::filesystem::create_directories(proc() / std::to_string(p.pid));
        if (p.writeStat) {
            // Fields follow the proc(5) order: state third, ppid fourth, flags ninth, utime and
            // stime fourteenth and fifteenth, start ticks twenty-second. The name sits in
            // parentheses and may itself hold blanks and parentheses.
            folder.write(base + "stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                                            std::to_string(p.ppid) + " 10 10 0 -1 " + std::to_string(p.flags) +
                                            " 500 0 3 0 " + std::to_string(p.utime) + " " + std::to_string(p.stime) +
                                            " 0 0 20 0 4 0 " + std::to_string(p.startTicks) +
                                            " 123456 789 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 2 0 0 0 0 0\n");
        }
        if (p.writeStatus) {
            // The name is cut to 15 characters as in the kernel's status file, so a longer name
            // survives only in stat. The Uid line holds the real owner, then the effective owner
            // three times.
            std::string status = "Name:\t" + p.comm.substr(0, 15) + "\nUmask:\t0022\nState:\t" + p.state +
                                 " (sleeping)\nTgid:\t" + std::to_string(p.pid) + "\nPid:\t" + std::to_string(p.pid) +
                                 "\nPPid:\t" + std::to_string(p.ppid) + "\nUid:\t" + std::to_string(p.ruid) + "\t" +
                                 std::to_string(p.euid) + "\t" + std::to_string(p.euid) + "\t" +
                                 std::to_string(p.euid) + "\nGid:\t100\t100\t100\t100\n";
            if (p.lockedKB) status += "VmLck:\t    " + std::to_string(*p.lockedKB) + " kB\n";
            // A fixed resident size of 9999 kB, read back as residentBytes of 9999 × 1024 in the
            // memory test.
            status += "VmRSS:\t   9999 kB\n";
            if (p.rssAnonKB) status += "RssAnon:\t    " + std::to_string(*p.rssAnonKB) + " kB\n";
            status += "RssFile:\t    5000 kB\n";
            if (p.swapKB) status += "VmSwap:\t       " + std::to_string(*p.swapKB) + " kB\n";
            status += "Threads:\t4\n";
            folder.write(base + "status", status);
        }
        // The link target need not exist: a path read returns the link's own text, which keeps
        // suffixes such as " (deleted)".
        if (p.exe) std::filesystem::create_symlink(*p.exe, proc() / std::to_string(p.pid) / "exe");
        if (p.exeUnreadable) folder.write(base + "exe", "");
        if (p.cmdline) folder.write(base + "cmdline", *p.cmdline);
        if (p.cgroup) folder.write(base + "cgroup", *p.cgroup);
    }

    // A cgroup.controllers file at the cgroup root marks a unified hierarchy; the responsibility
    // tests delete it to turn responsible processes off.
    void unifiedCgroups() const { folder.write("cgroup/cgroup.controllers", "cpu io memory pids\n"); }

    // Writes the unit's members one pid per line in the given order, which need not be start order
    // or parent first.
    void unit(const std::string& relative, const std::vector<int32_t>& pids) const {
        std::string text;
        for (const int32_t pid : pids) text += std::to_string(pid) + "\n";
        folder.write("cgroup/" + relative + "/cgroup.procs", text);
    }

    // Each call builds a new reader, so anything it keeps, such as the boot time, starts fresh.
    LinuxProcessSource source() const { return LinuxProcessSource(proc(), cgroup(), ticks); }

    test::TemporaryFolder folder;
};

const std::string appSlice = "user.slice/user-1000.slice/user@1000.service/app.slice";

// Formats a cgroup v2 line, hierarchy 0 with no controllers, for a process's cgroup file.
std::string inCgroup(const std::string& path) { return "0::/" + path + "\n"; }

// MARK: - Listing

TEST(LinuxProcessSourceTests, ListsNumericEntriesInDirectoryOrderAndCountsFromLoadavg) {
    // Only all-digit names count as processes, so self, 0x10 and sys are skipped; the listing
    // order is not promised, hence the sort.
    Fixture fixture;
    fixture.boot();
    for (const int32_t pid : {1, 42, 7}) fixture.add({.pid = pid});
    fixture.folder.write("proc/self/stat", "x");
    fixture.folder.write("proc/0x10/stat", "x");
    fixture.folder.write("proc/sys/kernel/x", "x");
    auto source = fixture.source();

    std::vector<int32_t> buffer(16, 0);
    const int32_t written = source.listPids(buffer);
    ASSERT_EQ(written, 3);
    std::vector<int32_t> listed(buffer.begin(), buffer.begin() + written);
    std::sort(listed.begin(), listed.end());
    EXPECT_THAT(listed, ElementsAre(1, 7, 42));

    // Without loadavg the entries are counted; with it the kernel's thread total bounds the count.
    EXPECT_EQ(source.pidCount(), 3);
    // pidCount reads loadavg on each call: writing the file after the source was built changes the
    // answer from 3 to 812.
    fixture.folder.write("proc/loadavg", "0.52 0.58 0.59 2/812 12345\n");
    EXPECT_EQ(source.pidCount(), 812);

    // A buffer that is too small gets what fits.
    std::vector<int32_t> small(2, 0);
    // Two of the three pids fit; the return value is how many were written, not how many exist.
    EXPECT_EQ(source.listPids(small), 2);
}

TEST(LinuxProcessSourceTests, ListingAMissingRootFails) {
    // A missing root gives zero or a negative value from both listing calls rather than throwing,
    // and a scan returns nothing.
    LinuxProcessSource source("/nonexistent/proc/root", "/nonexistent/cgroup", ticks);
    std::vector<int32_t> buffer(4, 0);
    EXPECT_LE(source.listPids(buffer), 0);
    EXPECT_LE(source.pidCount(), 0);
    EXPECT_THAT(source.scan({.path = true}, std::nullopt), IsEmpty());
}

// MARK: - The BSD record

TEST(LinuxProcessSourceTests, ReadsTheRecordAfterTheLastParenthesisOfTheName) {
    // The name holds a closing parenthesis and text that looks like fields, so only a parse from
    // the last ')' finds state S and ppid 77. uid is the effective owner 1001 and ruid the real
    // one 1000. The start is bootSeconds × 1'000'000 + 12345 × 10'000 µs.
    Fixture fixture;
    fixture.boot();
    fixture.add({.pid = 300, .comm = "evil) (S 1 2 x", .ppid = 77, .startTicks = 12345, .ruid = 1000, .euid = 1001});
    auto source = fixture.source();
    const auto record = source.bsdRecord(300);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, 300);
    EXPECT_EQ(record->ppid, 77);
    EXPECT_EQ(record->uid, 1001u);
    EXPECT_EQ(record->ruid, 1000u);
    EXPECT_EQ(record->comm, "evil) (S 1 2 x");
    EXPECT_EQ(record->status, BSDRecord::statusSleeping);
    EXPECT_EQ(record->startMicros, bootSeconds * 1'000'000 + 123'450'000);
    // The single start-time read must agree with the record's.
    EXPECT_EQ(source.startMicros(300), record->startMicros);
}

TEST(LinuxProcessSourceTests, MapsRunStatesToTheBsdNumbering) {
    const std::pair<char, uint32_t> cases[] = {
        {'R', BSDRecord::statusRunning}, {'S', BSDRecord::statusSleeping}, {'D', BSDRecord::statusSleeping},
        {'I', BSDRecord::statusSleeping}, {'T', BSDRecord::statusStopped}, {'t', BSDRecord::statusStopped},
        {'Z', BSDRecord::statusZombie},   {'X', BSDRecord::statusZombie},
    };
    Fixture fixture;
    fixture.boot();
    int32_t pid = 100;
    for (const auto& [state, expected] : cases) {
        // Each state gets its own pid and a fresh source, so earlier cases cannot affect the read.
        fixture.add({.pid = ++pid, .state = state});
        auto source = fixture.source();
        const auto record = source.bsdRecord(pid);
        ASSERT_TRUE(record) << state;
        EXPECT_EQ(record->status, expected) << state;
        // zombie() must be true exactly for the zombie status.
        EXPECT_EQ(record->zombie(), expected == BSDRecord::statusZombie) << state;
    }
}

TEST(LinuxProcessSourceTests, KernelThreadsVanishedAndDamagedProcessesHaveNoRecord) {
    Fixture fixture;
    fixture.boot();
    // A kernel thread: parent 0, its own flags and no memory lines.
    fixture.add({.pid = 2, .comm = "kthreadd", .ppid = 0, .flags = 0x00208040, .euid = 0, .rssAnonKB = std::nullopt,
                 .swapKB = std::nullopt});
    fixture.add({.pid = 10, .writeStat = false, .writeStatus = false});  // listed, files gone
    // 11 lacks status and 12 lacks stat. Below, 13's stat is cut off inside the name, and 14's
    // stat names pid 99 although it sits in folder 14. 15 has no folder at all.
    fixture.add({.pid = 11, .writeStatus = false});
    fixture.add({.pid = 12, .writeStat = false});
    fixture.folder.write("proc/13/stat", "13 (broken");
    fixture.folder.write("proc/13/status", "Uid:\t1\t1\t1\t1\n");
    fixture.folder.write("proc/14/stat", "99 (other) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1 1\n");
    fixture.folder.write("proc/14/status", "Uid:\t1\t1\t1\t1\n");
    // A thread of process 14, reachable under its own id.
    fixture.add({.pid = 16});
    // Tgid 14 differs from Pid 16, which marks 16 as a thread of 14 rather than a process, even
    // though its stat is whole.
    fixture.folder.write("proc/16/status", "Name:\tworker\nTgid:\t14\nPid:\t16\nUid:\t1\t1\t1\t1\nRssAnon:\t4 kB\n");
    auto source = fixture.source();
    // Each of these lacks both the short record and the full record, including 15, which was never
    // created.
    for (const int32_t pid : {2, 10, 11, 12, 13, 14, 15, 16}) {
        EXPECT_EQ(source.bsdRecord(pid), std::nullopt) << pid;
        EXPECT_EQ(source.record(pid, {.path = true, .footprint = true}), std::nullopt) << pid;
    }
    // The single-figure reads refuse the kernel thread and the vanished process as well.
    EXPECT_EQ(source.cpuNanos(2), std::nullopt);
    EXPECT_EQ(source.startMicros(2), std::nullopt);
    EXPECT_EQ(source.path(2), std::nullopt);
    EXPECT_EQ(source.path(10), std::nullopt);
    EXPECT_EQ(source.arguments(10), std::nullopt);
    EXPECT_EQ(source.footprint(10), std::nullopt);
}

TEST(LinuxProcessSourceTests, WithoutTheBootTimeTheStartTimeIsAbsent) {
    Fixture fixture;
    // Without btime the ticks cannot be turned into wall time, so the start is absent instead of
    // being counted from zero.
    fixture.boot(false);
    fixture.add({.pid = 50, .startTicks = 10});
    auto source = fixture.source();
    const auto record = source.bsdRecord(50);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->startMicros, std::nullopt);
    EXPECT_EQ(source.startMicros(50), std::nullopt);
}

// MARK: - Figures

TEST(LinuxProcessSourceTests, FootprintIsAnonymousResidentPlusSwappedMemory) {
    struct Case {
        std::optional<uint64_t> rssAnon, swap, expected;
    };
    // Footprint is (RssAnon + VmSwap) kB × 1024: 100 kB alone is 102400 bytes, and 100 + 28 kB is
    // 131072. A missing swap line counts as zero, but a missing RssAnon makes the footprint absent
    // whatever the swap.
    const Case cases[] = {
        {100, 0, 102400},
        {100, 28, 131072},
        {100, std::nullopt, 102400},          // a kernel without swap accounting
        {std::nullopt, 5, std::nullopt},      // no address space (a zombie, a kernel thread)
        {0, 0, 0},
    };
    Fixture fixture;
    fixture.boot();
    int32_t pid = 200;
    for (const auto& c : cases) {
        fixture.add({.pid = ++pid, .rssAnonKB = c.rssAnon, .swapKB = c.swap});
        // A fresh source per case, so every case reads its own files.
        auto source = fixture.source();
        EXPECT_EQ(source.footprint(pid), c.expected) << pid;
        const auto record = source.record(pid, {.footprint = true});
        ASSERT_TRUE(record);
        EXPECT_EQ(record->footprintBytes, c.expected) << pid;
    }
}

TEST(LinuxProcessSourceTests, CpuTimeIsUserPlusSystemTicksInNanoseconds) {
    Fixture fixture;
    fixture.boot();
    fixture.add({.pid = 60, .utime = 250, .stime = 17});
    auto source = fixture.source();
    // (250 + 17) ticks at 100 per second is 2.67 s, or 2'670'000'000 ns; at 1000 per second the
    // same ticks are 267 ms.
    EXPECT_EQ(source.cpuNanos(60), 2'670'000'000ULL);
    EXPECT_EQ(source.record(60, {.cpuTime = true})->cpuNanos, 2'670'000'000ULL);
    EXPECT_EQ(source.record(60, {})->cpuNanos, std::nullopt);  // only what was asked for

    LinuxProcessSource fast(fixture.proc(), fixture.cgroup(), 1000);
    EXPECT_EQ(fast.cpuNanos(60), 267'000'000ULL);
}

TEST(LinuxProcessSourceTests, PathKeepsTheDeletedSuffixAndReplacesInvalidUtf8) {
    Fixture fixture;
    fixture.boot();
    // The " (deleted)" suffix the kernel adds for a removed program stays in the path.
    fixture.add({.pid = 70, .exe = "/usr/lib/app/app (deleted)"});
    fixture.add({.pid = 71, .exe = "/opt/caf\xE9/bin"});
    fixture.add({.pid = 72, .exe = "/opt/My App/run"});
    auto source = fixture.source();
    EXPECT_EQ(source.path(70), "/usr/lib/app/app (deleted)");
    // The lone byte 0xE9 is not valid UTF-8 and comes back as U+FFFD, encoded EF BF BD, while the
    // rest of the path is kept.
    EXPECT_EQ(source.path(71), "/opt/caf\xEF\xBF\xBD/bin");
    // Blanks inside a path are kept as they are.
    EXPECT_EQ(source.path(72), "/opt/My App/run");
}

TEST(LinuxProcessSourceTests, ArgumentsSplitOnZeroBytesAndStayPrivateForOtherUsers) {
    struct Case {
        const char* name;
        std::string cmdline;
        std::vector<std::string> expected;
    };
    // Zero bytes separate arguments: an inner empty argument is kept, and text after the last zero
    // still counts. Text with no zero byte is one argument. A first piece that holds blanks and is
    // followed only by zero bytes is a rewritten title, split on blanks with empty pieces dropped.
    // Without a blank, as in prog\0\0, the one empty argument is kept.
    const Case cases[] = {
        {"plain", "/bin/prog\0-v\0file\0"s, {"/bin/prog", "-v", "file"}},
        {"empty argument kept", "prog\0\0last\0"s, {"prog", "", "last"}},
        {"no final zero byte", "prog\0tail"s, {"prog", "tail"}},
        {"rewritten title", "chrome --type=renderer --lang=en"s, {"chrome --type=renderer --lang=en"}},
        {"rewritten title over zeros", "sshd: alice [priv]\0\0\0\0\0\0\0\0"s, {"sshd:", "alice", "[priv]"}},
        {"rewritten title, double blanks", "postgres:  checkpointer \0\0"s, {"postgres:", "checkpointer"}},
        {"one empty argument after the program", "prog\0\0"s, {"prog", ""}},
        {"a blank in the program, then an empty argument", "/opt/My App/run\0\0"s, {"/opt/My", "App/run"}},
        {"empty (a zombie)", ""s, {}},
        {"invalid UTF-8", "prog\0\xFF\0"s, {"prog", "\xEF\xBF\xBD"}},
    };
    Fixture fixture;
    fixture.boot();
    int32_t pid = 400;
    for (const auto& c : cases) {
        fixture.add({.pid = ++pid, .cmdline = c.cmdline});
        auto source = fixture.source();
        EXPECT_EQ(source.arguments(pid), c.expected) << c.name;
        EXPECT_EQ(source.record(pid, {.arguments = true})->arguments, c.expected) << c.name;
    }

    // Another user's arguments come back as an empty list rather than nullopt, so the process
    // still yields a record with nothing read from its command line.
    fixture.add({.pid = 499, .ruid = ::getuid() + 1, .euid = ::getuid() + 1, .cmdline = "mysql\0--password=hunter2\0"s});
    auto source = fixture.source();
    EXPECT_EQ(source.arguments(499), std::vector<std::string>{});
    EXPECT_EQ(source.record(499, {.arguments = true})->arguments, std::vector<std::string>{});
}

TEST(LinuxProcessSourceTests, TheEffectiveOwnerDecidesWhoseArgumentsAreRead) {
    const uint32_t me = ::getuid();
    struct Case {
        uint32_t ruid, euid;
        std::vector<std::string> expected;
    };
    // Only the effective owner matters: a process we started that now runs as another user is
    // withheld, and one another user started that runs as us is readable.
    const Case cases[] = {
        {me, me, {"tool", "--token=abc"}},
        {me, me + 1, {}},      // started by us, now running as another user (set-user-id)
        {me + 1, me, {"tool", "--token=abc"}},
        {me + 1, me + 1, {}},
    };
    Fixture fixture;
    fixture.boot();
    int32_t pid = 600;
    for (const auto& c : cases) {
        fixture.add({.pid = ++pid, .ruid = c.ruid, .euid = c.euid, .cmdline = "tool\0--token=abc\0"s});
        auto source = fixture.source();
        EXPECT_EQ(source.arguments(pid), c.expected) << c.ruid << " " << c.euid;
        EXPECT_EQ(source.record(pid, {.arguments = true})->arguments, c.expected) << c.ruid << " " << c.euid;
        const auto seen = source.bsdRecord(pid);
        ASSERT_TRUE(seen);
        // The overload that takes a listed record must give the same answers as the read by pid.
        EXPECT_EQ(source.arguments(*seen), c.expected) << c.ruid << " " << c.euid;
    }
}

TEST(LinuxProcessSourceTests, ArgumentsOfAListedProcessAreWithheldOnceAnotherUserHoldsItsId) {
    // Only root can give a fixture file another owner.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a file's owner";
    // After the record is taken, the process's files are rewritten with another owner, so the read
    // through the old record checks ownership when it runs and withholds the new owner's
    // arguments.
    Fixture fixture;
    fixture.boot();
    fixture.add({.pid = 650, .cmdline = "tool\0--token=abc\0"s});
    auto source = fixture.source();
    const auto seen = source.bsdRecord(650);
    ASSERT_TRUE(seen);
    // The identifier now belongs to another user's process.
    ASSERT_EQ(::chown((fixture.proc() / "650/cmdline").c_str(), 4242, 4242), 0);
    fixture.add({.pid = 650, .ruid = 4242, .euid = 4242, .cmdline = "other\0--password=x\0"s});
    ASSERT_EQ(::chown((fixture.proc() / "650/cmdline").c_str(), 4242, 4242), 0);
    EXPECT_EQ(source.arguments(*seen), std::vector<std::string>{});
}

TEST(LinuxProcessSourceTests, AProcessThatHidesItsExecutableLinkIsNamedByItsAbsoluteProgramArgument) {
    const uint32_t me = ::getuid();
    Fixture fixture;
    fixture.boot();
    // 80 refuses its link but has an absolute first argument, which names it. 81's argument is
    // relative, 82 belongs to another user whose arguments stay private, and 83 is a zombie. 84's
    // readable link outranks what its arguments claim.
    fixture.add({.pid = 80, .cmdline = "/usr/bin/ssh-agent\0-D\0"s, .exeUnreadable = true});
    fixture.add({.pid = 81, .cmdline = "ssh-agent\0-D\0"s, .exeUnreadable = true});  // not absolute
    fixture.add({.pid = 82, .ruid = me + 1, .euid = me + 1, .cmdline = "/usr/bin/secret\0"s, .exeUnreadable = true});
    fixture.add({.pid = 83, .state = 'Z', .cmdline = "/usr/bin/gone\0"s});  // a zombie has no executable at all
    fixture.add({.pid = 84, .exe = "/usr/bin/real", .cmdline = "/usr/bin/claimed\0"s});
    auto source = fixture.source();
    const std::pair<int32_t, std::optional<std::string>> cases[] = {
        {80, "/usr/bin/ssh-agent"}, {81, std::nullopt}, {82, std::nullopt}, {83, std::nullopt}, {84, "/usr/bin/real"},
    };
    // The scan and the single record read must give the same path for every case.
    const auto records = source.scan({.path = true}, std::nullopt);
    for (const auto& [pid, expected] : cases) {
        EXPECT_EQ(source.record(pid, {.path = true})->path, expected) << pid;
        const auto found = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.bsd.pid == pid; });
        ASSERT_NE(found, records.end()) << pid;
        EXPECT_EQ(found->path, expected) << pid;
    }
    // Signalling asks for the executable link itself.
    EXPECT_EQ(source.path(80), std::nullopt);
}

// MARK: - Responsible processes

class ResponsibleFixture : public testing::Test {
protected:
    // Builds the tree shared by the responsibility tests: a terminal scope, a service whose first
    // process is gone, processes outside any app unit or with only a v1 line, a non-app scope, and
    // two units whose members started in the same tick. 1100 is the parent outside the units for
    // most leaders.
    void SetUp() override {
        fixture.boot();
        fixture.unifiedCgroups();
        // A terminal started in an app scope with a shell and an editor inside it. cgroup.procs lists the
        // children first: the leader is the member whose parent lies outside, not the first one listed.
        const std::string terminal = appSlice + "/app-gnome-org.gnome.Terminal-4242.scope";
        fixture.unit(terminal, {1205, 1200, 1210});
        fixture.add({.pid = 1100, .comm = "systemd", .exe = "/usr/lib/systemd/systemd",
                     .cgroup = inCgroup("user.slice/user-1000.slice/user@1000.service/init.scope")});
        fixture.add({.pid = 1200, .ppid = 1100, .startTicks = 500, .exe = "/usr/libexec/gnome-terminal-server",
                     .cgroup = inCgroup(terminal)});
        fixture.add({.pid = 1205, .ppid = 1200, .startTicks = 600, .exe = "/usr/bin/bash", .cgroup = inCgroup(terminal)});
        fixture.add({.pid = 1210, .ppid = 1205, .startTicks = 700, .exe = "/usr/bin/vim", .cgroup = inCgroup(terminal)});

        // A service instance whose id holds an escaped dash; its first process is gone and left two orphans.
        const std::string service = appSlice + "/app-my\\x2dapp@a1b2c3.service";
        fixture.unit(service, {1320, 1310});
        fixture.add({.pid = 1310, .ppid = 1100, .startTicks = 900, .exe = "/opt/my-app/worker", .cgroup = inCgroup(service)});
        // 1320 started at tick 800 and 1310 at 900, and both parents lie outside, so the earlier
        // start, 1320, leads.
        fixture.add({.pid = 1320, .ppid = 1100, .startTicks = 800, .exe = "/opt/my-app/main", .cgroup = inCgroup(service)});

        // Outside any app unit, and a v1-only cgroup file.
        fixture.add({.pid = 1400, .ppid = 1100, .exe = "/usr/bin/pipewire",
                     .cgroup = inCgroup("user.slice/user-1000.slice/user@1000.service/session.slice/pipewire.service")});
        // Only a v1 line (hierarchy 4, memory controller) and no unified path, so 1500 has no
        // responsible process.
        fixture.add({.pid = 1500, .ppid = 1100, .exe = "/usr/bin/old", .cgroup = "4:memory:/user.slice\n"s});
        // A scope that is not an app scope (a terminal tab's own scope).
        const std::string tab = appSlice + "/app-org.gnome.Terminal.slice/vte-spawn-0d3f.scope";
        fixture.unit(tab, {1600});
        fixture.add({.pid = 1600, .ppid = 1200, .exe = "/usr/bin/zsh", .cgroup = inCgroup(tab)});
        // A launcher script and the program it forked within the same clock tick, the child under a wrapped,
        // lower pid: the parent still leads.
        const std::string quick = appSlice + "/app-org.example.Quick-1.scope";
        fixture.unit(quick, {1650, 1700});
        fixture.add({.pid = 1700, .ppid = 1100, .startTicks = 950, .exe = "/usr/bin/sh", .cgroup = inCgroup(quick)});
        fixture.add({.pid = 1650, .ppid = 1700, .startTicks = 950, .exe = "/opt/quick/quick", .cgroup = inCgroup(quick)});
        // Two orphans of one unit, started in the same clock tick: the lower pid leads.
        const std::string twins = appSlice + "/app-org.example.Twins-2.scope";
        fixture.unit(twins, {1820, 1810});
        fixture.add({.pid = 1820, .ppid = 1100, .startTicks = 990, .exe = "/opt/twins/a", .cgroup = inCgroup(twins)});
        fixture.add({.pid = 1810, .ppid = 1100, .startTicks = 990, .exe = "/opt/twins/b", .cgroup = inCgroup(twins)});
    }

    Fixture fixture;
};

TEST_F(ResponsibleFixture, AppUnitLeaderIsResponsibleForEveryMember) {
    auto source = fixture.source();
    // The cgroup.controllers file written in SetUp makes the responsibility API available.
    EXPECT_TRUE(source.hasResponsibilityAPI());
    const std::pair<int32_t, std::optional<int32_t>> cases[] = {
        {1200, 1200}, {1205, 1200}, {1210, 1200},           // the terminal scope
        {1310, 1320}, {1320, 1320},                         // the oldest orphan leads the service
        {1100, std::nullopt}, {1400, std::nullopt},         // no app unit
        {1500, std::nullopt},                               // no cgroup v2 line
        {1600, std::nullopt},                               // not an app unit
        {1650, 1700}, {1700, 1700},                         // same start: the member whose parent is outside
        {1810, 1810}, {1820, 1810},                         // same start, both parents outside: the lower pid
        {9999, std::nullopt},                               // no such process
    };
    // Unknown pid 9999 gives nullopt like any process outside an app unit.
    for (const auto& [pid, expected] : cases) EXPECT_EQ(source.responsiblePid(pid), expected) << pid;

    // unitLeader takes the unit path relative to the cgroup root or as an absolute path under it;
    // a unit with no cgroup.procs gives nullopt.
    EXPECT_EQ(source.unitLeader(appSlice + "/app-gnome-org.gnome.Terminal-4242.scope"), 1200);
    EXPECT_EQ(source.unitLeader(fixture.cgroup() / appSlice / "app-my\\x2dapp@a1b2c3.service"), 1320);
    EXPECT_EQ(source.unitLeader(appSlice + "/app-missing-1.scope"), std::nullopt);
}

TEST_F(ResponsibleFixture, ScanFillsResponsibleProcessesLikeTheSingleReads) {
    auto source = fixture.source();
    const auto records = source.scan({.path = true, .responsible = true}, ::getuid());
    // All 13 fixture processes belong to the test's user, so the uid filter keeps every one; each
    // scanned record must match the single reads.
    ASSERT_EQ(records.size(), 13u);
    for (const auto& record : records) {
        EXPECT_EQ(record.responsiblePid, source.responsiblePid(record.bsd.pid)) << record.bsd.pid;
        EXPECT_EQ(record.path, source.path(record.bsd.pid)) << record.bsd.pid;
    }
}

TEST_F(ResponsibleFixture, WithoutAUnifiedHierarchyThereAreNoResponsibleProcesses) {
    // Deleting the marker after SetUp turns responsibility off for a reader built afterwards,
    // while the scan still finds all 13 processes.
    std::filesystem::remove(fixture.cgroup() / "cgroup.controllers");
    auto source = fixture.source();
    EXPECT_FALSE(source.hasResponsibilityAPI());
    EXPECT_EQ(source.responsiblePid(1205), std::nullopt);
    const auto records = source.scan({.responsible = true}, std::nullopt);
    ASSERT_EQ(records.size(), 13u);
    for (const auto& record : records) EXPECT_EQ(record.responsiblePid, std::nullopt) << record.bsd.pid;
}

// MARK: - One pass

TEST(LinuxProcessSourceTests, ScanKeepsOrderLeavesOutOtherUsersAndNonProcesses) {
    // Scanned with the test's uid, the kernel thread, another user's process 21 and the vanished
    // 23 drop out; the zombie 22 stays, but without a path or footprint.
    Fixture fixture;
    fixture.boot();
    const uint32_t me = ::getuid();
    fixture.add({.pid = 2, .comm = "kthreadd", .ppid = 0, .flags = 0x00208040, .ruid = 0, .euid = 0});
    fixture.add({.pid = 20, .comm = "my app) (x", .exe = "/opt/a/a", .cmdline = "a\0"s});
    fixture.add({.pid = 21, .ruid = me + 1, .euid = me + 1, .exe = "/usr/bin/other", .cmdline = "other\0secret\0"s});
    fixture.add({.pid = 22, .state = 'Z', .rssAnonKB = std::nullopt, .swapKB = std::nullopt});
    fixture.add({.pid = 23, .writeStat = false, .writeStatus = false});
    auto source = fixture.source();

    const ProcessFields all{.path = true, .arguments = true, .footprint = true, .cpuTime = true, .responsible = true};
    auto mine = source.scan(all, me);
    ASSERT_EQ(mine.size(), 2u);
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.bsd.pid < b.bsd.pid; });
    EXPECT_EQ(mine[0].bsd.comm, "my app) (x");
    EXPECT_EQ(mine[0].path, "/opt/a/a");
    EXPECT_EQ(mine[0].arguments, std::vector<std::string>{"a"});
    // 100 kB of RssAnon and no swap give 102400 bytes; utime and stime of 0 give 0 ns.
    EXPECT_EQ(mine[0].footprintBytes, 102400u);
    EXPECT_EQ(mine[0].cpuNanos, 0u);
    EXPECT_TRUE(mine[1].bsd.zombie());
    EXPECT_EQ(mine[1].path, std::nullopt);
    EXPECT_EQ(mine[1].footprintBytes, std::nullopt);

    // Without a uid filter another user's process appears, with its owner but with empty
    // arguments; the kernel thread and the vanished process are still left out.
    auto everyone = source.scan(all, std::nullopt);
    std::vector<int32_t> pids;
    for (const auto& record : everyone) pids.push_back(record.bsd.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_THAT(pids, ElementsAre(20, 21, 22));
    const auto other = std::find_if(everyone.begin(), everyone.end(), [](const auto& r) { return r.bsd.pid == 21; });
    EXPECT_EQ(other->arguments, std::vector<std::string>{});
    EXPECT_EQ(other->bsd.uid, me + 1);
}

TEST(LinuxProcessSourceTests, APassOpensEachFileOncePerProcess) {
    Fixture fixture;
    fixture.boot();
    fixture.unifiedCgroups();
    const uint32_t me = ::getuid();
    // Only 30 and 31 are in this app scope; 32 to 35 sit in other.scope, which is not an app unit,
    // so one unit is resolved in the pass.
    const std::string scope = appSlice + "/app-gnome-org.example.Editor-77.scope";
    fixture.unit(scope, {30, 31});
    constexpr int mine = 6;
    for (int32_t pid = 30; pid < 30 + mine; ++pid) {
        fixture.add({.pid = pid, .ppid = pid == 30 ? 1 : 30, .exe = "/opt/e/e", .cmdline = "e\0"s,
                     .cgroup = inCgroup(pid < 32 ? scope : appSlice + "/other.scope")});
    }
    constexpr int others = 4;
    for (int32_t pid = 50; pid < 50 + others; ++pid) fixture.add({.pid = pid, .ruid = me + 1, .euid = me + 1});
    auto source = fixture.source();

    const ProcessFields all{.path = true, .arguments = true, .footprint = true, .cpuTime = true, .responsible = true};
    const uint64_t before = source.filesOpened();
    const auto first = source.scan(all, me);
    const uint64_t firstPass = source.filesOpened() - before;
    ASSERT_EQ(first.size(), static_cast<size_t>(mine));
    // status, stat, cmdline and cgroup of each own process; the status of each other user's process; the one
    // unit's cgroup.procs; the boot time, once for the life of the reader.
    EXPECT_EQ(firstPass, static_cast<uint64_t>(mine * 4 + others + 1 + 1));
    const uint64_t again = source.filesOpened();
    source.scan(all, me);
    // A second pass on the same reader reuses the boot time, so it opens 29 files.
    EXPECT_EQ(source.filesOpened() - again, firstPass - 1);
}

TEST(LinuxProcessSourceTests, KernelThreadsAreRecognisedFromTheFirstFileRead) {
    Fixture fixture;
    fixture.boot();
    // A kernel thread on a kernel that marks them, and one on an older kernel: no memory lines, not a zombie.
    fixture.folder.write("proc/2/status", "Name:\tkthreadd\nState:\tS (sleeping)\nTgid:\t2\nPid:\t2\nPPid:\t0\n"
                                          "Uid:\t0\t0\t0\t0\nThreads:\t1\nKthread:\t1\n");
    fixture.folder.write("proc/2/stat", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 3 0 0 "
                                        "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 0 0 0 0 0 0\n");
    fixture.folder.write("proc/3/status", "Name:\tkworker/0:0\nState:\tI (idle)\nTgid:\t3\nPid:\t3\nPPid:\t2\n"
                                          "Uid:\t0\t0\t0\t0\nThreads:\t1\n");
    fixture.folder.write("proc/3/stat", "3 (kworker/0:0) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 3 0 0 "
                                        "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 0 0 0 0 0 0\n");
    fixture.add({.pid = 40, .exe = "/usr/bin/a"});
    fixture.add({.pid = 41, .state = 'Z', .rssAnonKB = std::nullopt, .swapKB = std::nullopt});
    auto source = fixture.source();
    const uint64_t before = source.filesOpened();
    const auto records = source.scan({.path = true, .footprint = true, .cpuTime = true}, std::nullopt);
    std::vector<int32_t> pids;
    for (const auto& record : records) pids.push_back(record.bsd.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_THAT(pids, ElementsAre(40, 41));
    // One file for each kernel thread, status and stat for each process, the boot time once.
    EXPECT_EQ(source.filesOpened() - before, 2u * 1 + 2u * 2 + 1);
}

TEST(LinuxProcessSourceTests, WithoutTheStartTimeAPassReadsNoStat) {
    Fixture fixture;
    fixture.boot();
    fixture.add({.pid = 44, .comm = "tool", .state = 'T', .ppid = 7, .startTicks = 50, .cmdline = "tool\0-v\0"s});
    auto source = fixture.source();
    const uint64_t before = source.filesOpened();
    // Without the start time the pass takes ppid, name and state from status and skips stat.
    const auto records = source.scan({.arguments = true, .footprint = true, .startTime = false}, std::nullopt);
    EXPECT_EQ(source.filesOpened() - before, 2u);  // the status and the arguments
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bsd.ppid, 7);
    EXPECT_EQ(records[0].bsd.comm, "tool");
    EXPECT_EQ(records[0].bsd.status, BSDRecord::statusStopped);
    EXPECT_EQ(records[0].bsd.startMicros, std::nullopt);
    EXPECT_EQ(records[0].arguments, (std::vector<std::string>{"tool", "-v"}));
    EXPECT_EQ(records[0].footprintBytes, 102400u);
    // With the start time the same record, plus the start, from one more file.
    const auto full = source.record(44, {.arguments = true, .footprint = true});
    ASSERT_TRUE(full);
    // record reads the start time by default; clearing it shows that the rest equals the scan's
    // record exactly.
    auto withoutStart = *full;
    withoutStart.bsd.startMicros.reset();
    EXPECT_EQ(withoutStart, records[0]);
    // 50 ticks at 100 per second put the start 500'000 µs after boot.
    EXPECT_EQ(full->bsd.startMicros, bootSeconds * 1'000'000 + 500'000);
}

TEST(LinuxProcessSourceTests, TheCheapCountKeepsWhatAPassKeepsZombiesIncluded) {
    const uint32_t other = ::getuid() + 1;
    // The count keeps what a scan keeps. A readable exe link settles a case without opening a
    // file; a refused or absent link costs one status read; a missing root gives -1.
    const struct {
        const char* what;
        FixtureProcess process;
        int64_t counted;
        uint64_t filesOpened;  // a readable executable link costs none
    } cases[] = {
        {"a process", {.pid = 40, .exe = "/usr/bin/a"}, 1, 0},
        {"another user's process", {.pid = 41, .ruid = other, .euid = other, .exe = "/usr/bin/b"}, 1, 0},
        {"a process that refuses its link", {.pid = 42, .exeUnreadable = true}, 1, 1},
        {"a zombie", {.pid = 43, .state = 'Z'}, 1, 1},
        {"kthreadd", {.pid = 2, .comm = "kthreadd", .ppid = 0, .flags = 0x00208040, .euid = 0}, 0, 1},
        {"a kernel thread", {.pid = 3, .comm = "kworker", .ppid = 2, .flags = 0x04208060, .euid = 0}, 0, 1},
        // A reader that is not root is refused a kernel thread's link instead of told that there is none.
        {"a kernel thread whose link is refused",
         {.pid = 4, .comm = "ksoftirqd/0", .ppid = 2, .flags = 0x04208040, .euid = 0, .exeUnreadable = true}, 0, 1},
        {"a process that ended after the listing", {.pid = 44, .writeStat = false, .writeStatus = false}, 0, 0},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        fixture.boot();
        fixture.add(c.process);
        auto source = fixture.source();
        const uint64_t before = source.filesOpened();
        EXPECT_EQ(source.processCount(), c.counted) << c.what;
        EXPECT_EQ(source.filesOpened() - before, c.filesOpened) << c.what;
        // A scan asking for no fields must return as many records as were counted.
        EXPECT_EQ(source.scan({}, std::nullopt).size(), static_cast<size_t>(c.counted)) << c.what;
    }
    Fixture fixture;
    // Unlike listPids, which only promises a value of at most zero, the count reports a missing
    // root as exactly -1.
    EXPECT_EQ(LinuxProcessSource(fixture.folder / "missing", fixture.cgroup(), ticks).processCount(), -1);
}

// Children that end at once and are left unreaped: zombies of this test until it ends.
class Zombies {
public:
    // Each child exits at once; waitid with WNOWAIT blocks until it has exited but leaves it
    // unreaped, so it stays a zombie. A failed fork stops the loop early, which the test catches
    // by checking the count. Both waits retry on EINTR.
    explicit Zombies(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(0);
            if (pid < 0) return;
            pids_.push_back(pid);
            // Returns once the child has ended, without reaping it.
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
        }
    }
    // Reaps every child, so none outlives the test as a zombie.
    ~Zombies() {
        for (const pid_t pid : pids_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Copying is deleted so that exactly one destructor reaps the children.
    Zombies(const Zombies&) = delete;
    Zombies& operator=(const Zombies&) = delete;
    const std::vector<pid_t>& pids() const { return pids_; }

private:
    std::vector<pid_t> pids_;
};

TEST(LinuxProcessSourceTests, RealZombiesAreCountedButNotListed) {
    const Zombies zombies(3);
    ASSERT_EQ(zombies.pids().size(), 3u);
    // A private /proc of the kernel's own entries for these zombies and this process, so that no process
    // starting or ending elsewhere on the machine can change what is counted.
    Fixture fixture;
    fixture.boot();
    // The linked folders are the kernel's real entries for the three zombies and this process, so
    // the count must be 4.
    std::vector<pid_t> linked = zombies.pids();
    linked.push_back(::getpid());
    for (const pid_t pid : linked) {
        std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid), fixture.proc() / std::to_string(pid));
    }
    auto source = fixture.source();
    EXPECT_EQ(source.processCount(), 4);

    // With the guard in place ProcessCensus reads through the fixture source: it lists only this
    // process, leaving out the zombies, yet counts all 4.
    Platform::Override<ProcessSource> guard{source};
    std::vector<int32_t> listed;
    for (const auto& process : ProcessCensus::allProcesses()) listed.push_back(process.pid);
    EXPECT_THAT(listed, ElementsAre(::getpid()));
    EXPECT_EQ(ProcessCensus::processCount(), 4);
}

TEST(LinuxProcessSourceTests, ResidentAndLockedSizesComeFromTheStatus) {
    Fixture fixture;
    fixture.boot();
    fixture.add({.pid = 90, .lockedKB = 2048});
    fixture.add({.pid = 91});
    auto source = fixture.source();
    const auto locked = source.record(90, {.memory = true});
    ASSERT_TRUE(locked);
    // VmLck 2048 kB is 2'097'152 bytes and VmRSS 9999 kB is 10'238'976 bytes; without a VmLck line
    // the locked size is absent.
    EXPECT_EQ(locked->lockedBytes, 2048u * 1024);
    EXPECT_EQ(locked->residentBytes, 9999u * 1024);
    EXPECT_EQ(source.record(91, {.memory = true})->lockedBytes, std::nullopt);
    EXPECT_EQ(source.record(90, {})->residentBytes, std::nullopt);  // only what was asked for
}

// MARK: - Signalling

// A child that sleeps until it is signalled; reaped by the destructor when still running.
class Sleeper {
public:
    // Spawns /bin/sleep 30; a failed spawn is reported as a test failure rather than an exception.
    Sleeper() {
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    }
    // Kills and reaps only a child that wait() has not already reaped, so a child a test ended
    // itself is not waited on twice.
    ~Sleeper() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    int32_t pid() const { return pid_; }
    // The signal that ended the child, or 0.
    int wait() {
        int status = 0;
        // Retries on EINTR; WTERMSIG gives the signal only when the child died from one, otherwise
        // wait() returns 0.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

// Gives up after 500 tries 2 ms apart, about one second, and then builds the identity from
// whatever path is read, or an empty one. The uid is the effective one, which the signal check
// compares.
ProcessIdentity identityOf(LinuxProcessSource& source, int32_t pid) {
    // The exec may not have happened yet right after the spawn: wait until the path is the sleeper's.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto path = source.path(pid);
        if (path && path->find("sleep") != std::string::npos) break;
        ::usleep(2000);
    }
    return ProcessIdentity{.path = source.path(pid).value_or(""), .startMicros = source.startMicros(pid),
                           .uid = ::geteuid()};
}

TEST(LinuxProcessSourceSignalTests, NeverSignalsTheFirstProcessesOrItself) {
    LinuxProcessSource source;
    // Signal 0 delivers nothing, yet negative ids, 0, 1 and the test's own pid are refused
    // whatever identity is given.
    for (const int32_t pid : {-5, 0, 1, static_cast<int32_t>(::getpid())}) {
        EXPECT_EQ(source.signal(pid, 0, {.path = "/sbin/init"}), SignalResult::refused) << pid;
    }
}

TEST(LinuxProcessSourceSignalTests, SignalsAChildThatStillMatches) {
    LinuxProcessSource source;
    Sleeper child;
    const auto identity = identityOf(source, child.pid());
    ASSERT_TRUE(identity.startMicros);
    // A live child that matches path, start and owner gets the signal; once reaped, the same call
    // reports gone.
    EXPECT_EQ(source.signal(child.pid(), SIGTERM, identity), SignalResult::sent);
    EXPECT_EQ(child.wait(), SIGTERM);
    EXPECT_EQ(source.signal(child.pid(), SIGTERM, identity), SignalResult::gone);
}

TEST(LinuxProcessSourceSignalTests, RefusesWhenTheIdentityNoLongerMatches) {
    LinuxProcessSource source;
    Sleeper child;
    const auto identity = identityOf(source, child.pid());
    ASSERT_TRUE(identity.startMicros);
    auto otherStart = identity;
    // A start 10'000 µs (10 ms) later names another process; each wrong field alone gives
    // mismatch.
    otherStart.startMicros = *identity.startMicros + 10'000;
    auto otherPath = identity;
    otherPath.path = "/usr/bin/something-else";
    auto otherOwner = identity;
    otherOwner.uid = ::geteuid() + 1;
    for (const auto& wrong : {otherStart, otherPath, otherOwner}) {
        EXPECT_EQ(source.signal(child.pid(), SIGTERM, wrong), SignalResult::mismatch);
    }
    // Still alive and untouched: a null signal to it succeeds.
    EXPECT_EQ(::kill(child.pid(), 0), 0);
}

TEST(LinuxProcessSourceSignalTests, AProcessWhoseStartTimeCannotBeReadFailsTheCheck) {
    LinuxProcessSource live;
    Sleeper child;
    const auto identity = identityOf(live, child.pid());
    // The same child seen through a /proc tree without a boot time.
    Fixture fixture;
    fixture.boot(false);
    // The fixture tree holds the child's real pid and path but no btime, so its start cannot be
    // read and the check fails, even though the identity carries no start.
    fixture.add({.pid = child.pid(), .exe = identity.path});
    auto source = fixture.source();
    EXPECT_EQ(source.signal(child.pid(), SIGTERM, {.path = identity.path}), SignalResult::mismatch);
    EXPECT_EQ(::kill(child.pid(), 0), 0);
}

TEST(LinuxProcessSourceSignalTests, AZombieIsGone) {
    LinuxProcessSource source;
    Sleeper child;
    const auto identity = identityOf(source, child.pid());
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // Not reaped yet: only the zombie is left.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto record = source.bsdRecord(child.pid());
        if (record && record->zombie()) break;
        ::usleep(2000);
    }
    // A zombie counts as gone, not as sent.
    EXPECT_EQ(source.signal(child.pid(), SIGTERM, identity), SignalResult::gone);
}

TEST(LinuxProcessSourceSignalTests, APinReachesOnlyTheProcessItWasOpenedOn) {
    LinuxProcessSource source;
    Sleeper child;
    const auto identity = identityOf(source, child.pid());
    ASSERT_TRUE(identity.startMicros);
    // A pin asked with a start 10 ms off refuses, as it does for pid 1 and for the test process
    // itself.
    EXPECT_FALSE(source.pin(child.pid(), *identity.startMicros + 10'000));  // another start: another process
    EXPECT_FALSE(source.pin(1, std::nullopt));
    EXPECT_FALSE(source.pin(::getpid(), std::nullopt));
    const ProcessHandle handle = source.pin(child.pid(), identity.startMicros);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle.pid(), child.pid());

    // A checked signal through the pin still needs the identity; an unchecked one needs only the pin, so a
    // replaced program file (the path no longer matches) cannot keep a frozen process from its signals.
    auto replaced = identity;
    replaced.path = identity.path + " (deleted)";
    EXPECT_EQ(source.signal(handle, SIGSTOP, replaced), SignalResult::mismatch);
    // With the matching identity the checked signal passes through the pin.
    EXPECT_EQ(source.signal(handle, SIGSTOP, identity), SignalResult::sent);
    EXPECT_EQ(source.signal(handle, SIGCONT, std::nullopt), SignalResult::sent);
    EXPECT_EQ(source.signal(handle, SIGTERM, std::nullopt), SignalResult::sent);
    EXPECT_EQ(child.wait(), SIGTERM);
    // Reaped: its identifier is free for another process, which the pin never reaches.
    EXPECT_EQ(source.signal(handle, SIGTERM, std::nullopt), SignalResult::gone);
    // A default handle pins nothing and reports failed rather than gone.
    EXPECT_EQ(source.signal(ProcessHandle(), SIGTERM, std::nullopt), SignalResult::failed);
}

TEST(LinuxProcessSourceSignalTests, CompletingAListedRecordPinsItAndReadsItsStartTime) {
    LinuxProcessSource source;
    Sleeper child;
    const auto identity = identityOf(source, child.pid());
    // With startTime false the start is left unread; complete fills it in, and with true it also
    // pins the process through the record's handle.
    auto listed = source.record(child.pid(), {.startTime = false});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->bsd.startMicros, std::nullopt);
    auto unpinned = *listed;
    ASSERT_TRUE(source.complete(unpinned, false));
    EXPECT_EQ(unpinned.bsd.startMicros, identity.startMicros);
    EXPECT_FALSE(unpinned.handle);
    ASSERT_TRUE(source.complete(*listed, true));
    EXPECT_EQ(listed->bsd.startMicros, identity.startMicros);
    ASSERT_TRUE(listed->handle);
    // The pin taken by complete is enough for an unchecked signal.
    EXPECT_EQ(source.signal(listed->handle, SIGTERM, std::nullopt), SignalResult::sent);
    EXPECT_EQ(child.wait(), SIGTERM);
    // Once the child is reaped, complete fails because the process can no longer be read or
    // pinned.
    EXPECT_FALSE(source.complete(*listed, true));  // gone
}

// MARK: - The real machine

TEST(LinuxProcessSourceTests, SeesThisProcessOnTheRealMachine) {
    // The live reader must find this process among those owned by its effective uid, with the path
    // the kernel's self link gives, a nonzero footprint and a start time.
    auto& source = ProcessSource::live();
    const int32_t self = ::getpid();
    const auto records = source.scan({.path = true, .footprint = true, .cpuTime = true}, ::geteuid());
    const auto found = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.bsd.pid == self; });
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->bsd.uid, ::geteuid());
    EXPECT_EQ(found->path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_GT(found->footprintBytes.value_or(0), 0u);
    EXPECT_TRUE(found->bsd.startMicros);
    EXPECT_EQ(source.currentPid(), self);
    // currentUid is compared with the real uid, while the scan filter above uses the effective
    // one.
    EXPECT_EQ(source.currentUid(), ::getuid());
}

}  // namespace
}  // namespace vornell
