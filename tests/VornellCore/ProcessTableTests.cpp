/*
 * Checks how ProcessTable, ProcessMemory, ArgumentRecord and AppMemory read processes and running
 * apps. The tests replace the platform with a fake process source and a fake workspace, and most
 * tests build a Fakes value to do so. Data moves through four stages: listing pids, reading each
 * process, one scan of a user's processes, and then the app layer. The app layer lists the running
 * apps, gives each process to one app, and sums the footprints per app. Call counters on the fake
 * process source show which reads came from the single scan and which needed calls of their own.
 */
#include "VornellCore/ProcessTable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/ProcessSource.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeWorkspace.hpp"

using namespace std::string_literals;
using testing::ElementsAre;
using testing::IsEmpty;

namespace vornell {
namespace {

// The two guards are declared after the fakes they refer to, so they are built after them and
// destroyed before them. For as long as a Fakes value lives, the ProcessTable and AppMemory calls
// in these tests read from its fakes.
struct Fakes {
    test::FakeProcessSource processes;
    test::FakeWorkspace workspace;
    Platform::Override<ProcessSource> processGuard{processes};
    Platform::Override<Workspace> workspaceGuard{workspace};
};

// Every AppRef gets the name "App" and the default bundle identifier unless a test passes its own
// identifier.
AppRef app(int32_t pid, std::string bundlePath, std::string bundleID = "com.example.app") {
    return AppRef{.pid = pid, .bundleID = std::move(bundleID), .name = "App", .bundlePath = std::move(bundlePath)};
}

// The fixed ppid 1 and uid 501 are the values that
// UserProcessesCarryNoResponsibleProcessWithoutTheLookup expects for a process added to the fake
// with its defaults.
ProcEntry proc(int32_t pid, std::string path, std::optional<int32_t> responsible = std::nullopt) {
    return ProcEntry{.pid = pid, .ppid = 1, .uid = 501, .path = std::move(path), .responsiblePid = responsible};
}

// MARK: - Listing

TEST(ProcessTableTests, AllPidsKeepsTheKernelOrderAndDropsZeroAndNegativeIdentifiers) {
    // The fake lists 30, 10 and 20 in that order, and the result keeps that order instead of
    // sorting. Of the extra listed pids, 0 and -4 are dropped and 7 is kept, even though the fake
    // has no process for 7.
    Fakes fakes;
    fakes.processes.add(30, "/bin/a").add(10, "/bin/b").add(20, "/bin/c");
    fakes.processes.extraListedPids = {0, -4, 7};
    EXPECT_THAT(ProcessTable::allPids(), ElementsAre(30, 10, 20, 7));
    // Exactly one count call and one list call show that allPids asks the kernel once per stage.
    const auto calls = fakes.processes.calls();
    EXPECT_EQ(calls.pidCount, 1);
    EXPECT_EQ(calls.listPids, 1);
}

// Each case forces one of the two calls to return zero or a negative number and leaves the other
// call unset. Any one of these failures empties the whole list.
TEST(ProcessTableTests, AllPidsIsEmptyWhenEitherListingCallFails) {
    struct Case {
        std::optional<int32_t> count;
        std::optional<int32_t> listed;
    };
    for (const Case c : {Case{0, std::nullopt}, Case{-1, std::nullopt}, Case{std::nullopt, 0}, Case{std::nullopt, -3}}) {
        Fakes fakes;
        fakes.processes.add(10, "/bin/a");
        fakes.processes.pidCountResult = c.count;
        fakes.processes.listPidsResult = c.listed;
        EXPECT_THAT(ProcessTable::allPids(), IsEmpty());
    }
}

// The count of 1 is stale because 50 pids are listed, yet all 50 come back. This shows that the
// buffer is sized with room beyond the count.
TEST(ProcessTableTests, AllPidsLeavesRoomForProcessesStartedBetweenTheCalls) {
    Fakes fakes;
    for (int32_t pid = 100; pid < 150; ++pid) fakes.processes.add(pid, "/bin/p");
    fakes.processes.pidCountResult = 1;  // the count was taken before 49 more processes started
    EXPECT_EQ(ProcessTable::allPids().size(), 50u);
}

// 100000 claimed entries would run past the buffer. Only the real pid 10 comes back, which means
// the claimed count is capped to the buffer and the zero entries that fill the rest are dropped as
// zero pids.
TEST(ProcessTableTests, AllPidsNeverReadsPastWhatTheBufferHolds) {
    Fakes fakes;
    fakes.processes.add(10, "/bin/a");
    fakes.processes.pidCountResult = 1;
    fakes.processes.listPidsResult = 100000;  // a kernel claiming more than fits: the zero-filled rest is dropped
    EXPECT_THAT(ProcessTable::allPids(), ElementsAre(10));
}

// MARK: - Per-process reads

TEST(ProcessTableTests, PathIsAbsentWhenUnreadableOrEmptyAndDecodedLossily) {
    // Valid UTF-8 comes back unchanged. The invalid byte 0xFF becomes the replacement character
    // U+FFFD (EF BF BD). An empty path, a process without a path and an unknown pid all give
    // nullopt.
    Fakes fakes;
    fakes.processes.add(10, "/opt/caf\xC3\xA9/bin");
    fakes.processes.add(11, "/opt/bad\xFF/bin");
    fakes.processes.add(12, "");
    fakes.processes.add(test::FakeProcess{.pid = 13});  // no path
    EXPECT_EQ(ProcessTable::path(10), "/opt/caf\xC3\xA9/bin");
    EXPECT_EQ(ProcessTable::path(11), "/opt/bad\xEF\xBF\xBD/bin");
    EXPECT_EQ(ProcessTable::path(12), std::nullopt);
    EXPECT_EQ(ProcessTable::path(13), std::nullopt);
    EXPECT_EQ(ProcessTable::path(14), std::nullopt);
}

// A known process gives its ppid and uid. An unreadable process and an unknown pid both give
// nullopt.
TEST(ProcessTableTests, BsdInfoGivesParentAndEffectiveOwner) {
    Fakes fakes;
    fakes.processes.add(test::FakeProcess{.pid = 10, .ppid = 7, .uid = 0, .path = "/bin/a"});
    fakes.processes.add(test::FakeProcess{.pid = 11, .path = "/bin/b", .readable = false});
    EXPECT_EQ(ProcessTable::bsdInfo(10), (BSDInfo{.ppid = 7, .uid = 0}));
    EXPECT_EQ(ProcessTable::bsdInfo(11), std::nullopt);
    EXPECT_EQ(ProcessTable::bsdInfo(12), std::nullopt);
}

// The fourth argument of add is the responsible pid. Values 0 and -1 read as absent, and a process
// may be responsible for itself, as pid 13 is. Once the lookup is unavailable, even pid 10 with 44
// reads as absent.
TEST(ProcessTableTests, ResponsiblePidBelowOneOrWithoutTheLookupIsAbsent) {
    Fakes fakes;
    fakes.processes.add(10, "/bin/a", std::nullopt, 44);
    fakes.processes.add(11, "/bin/b", std::nullopt, 0);
    fakes.processes.add(12, "/bin/c", std::nullopt, -1);
    fakes.processes.add(13, "/bin/d", std::nullopt, 13);
    EXPECT_TRUE(ProcessTable::hasResponsibilityAPI());
    EXPECT_EQ(ProcessTable::responsiblePid(10), 44);
    EXPECT_EQ(ProcessTable::responsiblePid(11), std::nullopt);
    EXPECT_EQ(ProcessTable::responsiblePid(12), std::nullopt);
    EXPECT_EQ(ProcessTable::responsiblePid(13), 13);

    fakes.processes.responsibilityAvailable = false;
    EXPECT_FALSE(ProcessTable::hasResponsibilityAPI());
    EXPECT_EQ(ProcessTable::responsiblePid(10), std::nullopt);
}

// 5'000'000'000 does not fit in 32 bits, so this checks that the footprint is carried as a full
// 64-bit value.
TEST(ProcessTableTests, FootprintIsThePhysicalFootprintOrAbsent) {
    Fakes fakes;
    fakes.processes.add(10, "/bin/a", 5'000'000'000ULL);
    fakes.processes.add(11, "/bin/b");
    EXPECT_EQ(ProcessMemory::footprint(10), 5'000'000'000ULL);
    EXPECT_EQ(ProcessMemory::footprint(11), std::nullopt);
    EXPECT_EQ(ProcessMemory::footprint(12), std::nullopt);
}

// MARK: - The user's table

TEST(ProcessTableTests, UserProcessesKeepsTheUsersReadableProcessesInListingOrder) {
    // Of the seven processes for uid 501, pids 40, 41, 44 and 45 are kept. Pid 5 is dropped
    // because root owns it, 42 because it has no path, and 43 because it cannot be read. Pid 44's
    // responsible pid of 0 becomes nullopt, and the bad byte in pid 45's path is replaced.
    Fakes fakes;
    fakes.processes.uid = 501;
    fakes.processes.add(test::FakeProcess{.pid = 40, .ppid = 1, .path = "/Apps/A.app/Contents/MacOS/A", .responsiblePid = 40});
    fakes.processes.add(test::FakeProcess{.pid = 5, .ppid = 1, .uid = 0, .path = "/sbin/launchd"});   // root's
    fakes.processes.add(test::FakeProcess{.pid = 41, .ppid = 40, .path = "/bin/helper", .responsiblePid = 40});
    fakes.processes.add(test::FakeProcess{.pid = 42, .ppid = 40});                                     // no path
    fakes.processes.add(test::FakeProcess{.pid = 43, .path = "/bin/gone", .readable = false});         // vanished
    fakes.processes.add(test::FakeProcess{.pid = 44, .ppid = 41, .path = "/bin/x", .responsiblePid = 0});
    fakes.processes.add(test::FakeProcess{.pid = 45, .ppid = 41, .path = "/bin/\xFF"});

    const auto entries = ProcessTable::userProcesses(501);
    EXPECT_THAT(entries, ElementsAre(ProcEntry{40, 1, 501, "/Apps/A.app/Contents/MacOS/A", 40},
                                     ProcEntry{41, 40, 501, "/bin/helper", 40},
                                     ProcEntry{44, 41, 501, "/bin/x", std::nullopt},
                                     ProcEntry{45, 41, 501, "/bin/\xEF\xBF\xBD", std::nullopt}));
    // One pass, no per-process calls beside it.
    const auto calls = fakes.processes.calls();
    // The whole table comes from one scan. No bsd record, path, responsible pid or footprint call
    // is made for any single process.
    EXPECT_EQ(calls.scan, 1);
    EXPECT_EQ(calls.bsdRecord + calls.path + calls.responsiblePid + calls.footprint, 0);

    // The same fake answers for other users: root owns only pid 5, and uid 777 owns nothing.
    EXPECT_THAT(ProcessTable::userProcesses(0), ElementsAre(ProcEntry{5, 1, 0, "/sbin/launchd", std::nullopt}));
    EXPECT_THAT(ProcessTable::userProcesses(777), IsEmpty());
}

// Pid 10 has responsible pid 44 in the fake, but the entry still carries none because the lookup
// is unavailable.
TEST(ProcessTableTests, UserProcessesCarryNoResponsibleProcessWithoutTheLookup) {
    Fakes fakes;
    fakes.processes.add(10, "/bin/a", std::nullopt, 44);
    fakes.processes.responsibilityAvailable = false;
    EXPECT_THAT(ProcessTable::userProcesses(fakes.processes.uid), ElementsAre(proc(10, "/bin/a")));
}

// Pid 12 belongs to root, so the scan for the default user holds samples only for 10 and 11. Its
// entries must equal those of userProcesses, so both paths build the same table.
TEST(ProcessTableTests, ScanCarriesFiguresFromTheSamePassAndReadsOthersOnTheirOwn) {
    Fakes fakes;
    fakes.processes.add(test::FakeProcess{
        .pid = 10, .path = "/bin/a", .arguments = std::vector<std::string>{"a", "-v"}, .footprintBytes = 100, .cpuNanos = 7});
    fakes.processes.add(test::FakeProcess{.pid = 11, .path = "/bin/b"});
    fakes.processes.add(test::FakeProcess{.pid = 12, .uid = 0, .path = "/bin/root", .footprintBytes = 9000});

    // Asking for footprint, CPU time and arguments makes the pass fill those fields in each
    // sample.
    const auto scan = ProcessTable::scanUserProcesses(fakes.processes.uid, {.footprint = true, .cpuTime = true, .arguments = true});
    ASSERT_EQ(scan.samples().size(), 2u);
    EXPECT_EQ(scan.entries(), ProcessTable::userProcesses(fakes.processes.uid));
    const auto* first = scan.sample(10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->footprintBytes, 100u);
    EXPECT_EQ(first->cpuNanos, 7u);
    EXPECT_THAT(first->arguments, ElementsAre("a", "-v"));
    EXPECT_EQ(first->startMicros, 1'700'000'000'000'000ULL);

    // The footprint call count is taken after the scan, so it measures only the reads made through
    // the scan afterwards.
    const int footprintCalls = fakes.processes.calls().footprint;
    EXPECT_EQ(scan.footprint(10), 100u);
    // Pid 11 was scanned without a footprint, and the scan reports it as absent instead of reading
    // it again.
    EXPECT_EQ(scan.footprint(11), std::nullopt);
    EXPECT_EQ(fakes.processes.calls().footprint, footprintCalls);  // both answered from the pass
    EXPECT_EQ(scan.footprintFunction()(12), 9000u);                // another user's process: read on its own
    EXPECT_EQ(fakes.processes.calls().footprint, footprintCalls + 1);

    // The function keeps the pass's data when the scan itself is gone.
    const auto detached = ProcessTable::scanUserProcesses(fakes.processes.uid, {.footprint = true}).footprintFunction();
    EXPECT_EQ(detached(10), 100u);
}

// MARK: - Argument record

std::string argumentRecord(int32_t count, std::string_view rest) {
    std::string record(4, '\0');
    std::memcpy(record.data(), &count, 4);
    record += rest;
    return record;
}

// The record is laid out as count, executable path, zero padding, then the arguments, with
// environment text possibly after them. Parsing takes at most count texts and stops at the end of
// the data. A count of zero or below gives an empty list, as does a record too short to hold the
// count. Text cut off by the end of the data is kept, as "tw" is, and invalid UTF-8 is replaced.
TEST(ArgumentRecordTests, ParsesTheRecordsOfTheKernel) {
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"count 2 of a, empty, b", argumentRecord(2, "/bin/x\0a\0\0b\0"s), {"a", ""}},
        {"padding after the path", argumentRecord(2, "/bin/x\0\0\0\0prog\0-v\0HOME=/h\0"s), {"prog", "-v"}},
        {"path without a zero byte", argumentRecord(1, "/bin/x"s), {}},
        {"nothing but padding after the path", argumentRecord(1, "/bin/x\0\0\0"s), {}},
        {"count 0", argumentRecord(0, "/bin/x\0a\0"s), {}},
        {"negative count", argumentRecord(-2, "/bin/x\0a\0"s), {}},
        {"four bytes only", argumentRecord(3, ""), {}},
        {"shorter than the count", std::string("\x02\x00", 2), {}},
        {"empty", "", {}},
        {"data end inside the last argument", argumentRecord(3, "/bin/x\0one\0tw"s), {"one", "tw"}},
        {"count larger than the texts", argumentRecord(9, "/bin/x\0one\0two\0"s), {"one", "two"}},
        {"invalid UTF-8 replaced", argumentRecord(1, "/bin/x\0caf\xE9\0"s), {"caf\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ArgumentRecord::parse(c.record), c.expected) << c.name;
    }
}

// MARK: - Running apps

TEST(AppMemoryTests, RunningAppsKeepsRegularRunningAppsWithIdentifierAndLocation) {
    // Of the eight apps, only 10, 11 and 16 survive. Accessory (12), terminated (13), no
    // identifier (14), no bundle URL (15) and prohibited (17) are all dropped.
    Fakes fakes;
    fakes.workspace.add(10, "com.example.notes", "Notes", "/Applications/Notes.app");
    fakes.workspace.add(11, "com.example.unnamed", std::nullopt, "/Applications/Un.Named.app/");
    // regularApp builds an app record that the test can change before adding it. The plain add
    // overload takes the fields directly.
    auto accessory = test::FakeWorkspace::regularApp(12, "com.example.agent", "Agent", "/Applications/Agent.app");
    accessory.activationPolicy = ActivationPolicy::accessory;
    fakes.workspace.add(accessory);
    auto ended = test::FakeWorkspace::regularApp(13, "com.example.ended", "Ended", "/Applications/Ended.app");
    ended.terminated = true;
    fakes.workspace.add(ended);
    auto noID = test::FakeWorkspace::regularApp(14, "", "NoID", "/Applications/NoID.app");
    noID.bundleIdentifier.reset();
    fakes.workspace.add(noID);
    auto noURL = test::FakeWorkspace::regularApp(15, "com.example.nourl", "NoURL", "");
    noURL.bundleURL.reset();
    fakes.workspace.add(noURL);
    fakes.workspace.add(16, "com.example.dots", "Dots", "/Applications/./Tools/../Dots.app");
    auto prohibited = test::FakeWorkspace::regularApp(17, "com.example.daemon", "Daemon", "/usr/libexec/daemon");
    prohibited.activationPolicy = ActivationPolicy::prohibited;
    fakes.workspace.add(prohibited);

    // App 11 has no name, so it is named after its bundle file with only the last extension
    // removed ("Un.Named"). Its trailing slash is dropped. App 16's "./" and "Tools/.." are
    // resolved away.
    EXPECT_THAT(AppMemory::runningApps(),
                ElementsAre(AppRef{10, "com.example.notes", "Notes", "/Applications/Notes.app"},
                            AppRef{11, "com.example.unnamed", "Un.Named", "/Applications/Un.Named.app"},
                            AppRef{16, "com.example.dots", "Dots", "/Applications/Dots.app"}));
}

// Duplicate slashes collapse and dots resolve. "/" stays as it is, and a path that is not a bundle
// passes through unchanged.
TEST(AppMemoryTests, StandardizedPathResolvesDotsAndDropsTheTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/Foo.app/", "/Applications/Foo.app"},
        {"/Applications//Foo.app", "/Applications/Foo.app"},
        {"/a/./b/../Foo.app", "/a/Foo.app"},
        {"/", "/"},
        {"/usr/share/applications/org.gnome.Calculator.desktop", "/usr/share/applications/org.gnome.Calculator.desktop"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(AppMemory::standardizedPath(input), expected) << input;
}

// Equal refs must hash alike so that AppRef can serve as a key in hashed containers. A differing
// bundle path alone makes two refs unequal.
TEST(AppMemoryTests, EqualAppRefsHashAlike) {
    const AppRef a{1, "id", "Name", "/A.app"};
    EXPECT_EQ(std::hash<AppRef>{}(a), std::hash<AppRef>{}(AppRef{1, "id", "Name", "/A.app"}));
    EXPECT_NE(a, (AppRef{1, "id", "Name", "/B.app"}));
}

// MARK: - Assignment

TEST(AppMemoryTests, NestedBundleGoesToTheInnerAppWhenItRunsAndToTheOuterOtherwise) {
    // The helper lies under both bundles. While Inner runs, the deeper bundle path claims it;
    // without Inner, the helper falls back to Outer. Each list also holds the app's own pid.
    const auto outer = app(100, "/Applications/Outer.app", "com.example.outer");
    const auto inner = app(200, "/Applications/Outer.app/Contents/Applications/Inner.app", "com.example.inner");
    const auto helper = proc(300, "/Applications/Outer.app/Contents/Applications/Inner.app/Contents/MacOS/Helper");

    const auto both = AppMemory::assign({outer, inner}, {helper});
    EXPECT_THAT(both.at(100), ElementsAre(100));
    EXPECT_THAT(both.at(200), ElementsAre(200, 300));

    const auto outerOnly = AppMemory::assign({outer}, {helper});
    EXPECT_THAT(outerOnly.at(100), ElementsAre(100, 300));
}

// Process 300 lies under B's bundle, but its responsible pid 100 is app A, so it goes to A.
TEST(AppMemoryTests, ResponsibleProcessWinsOverTheBundlePath) {
    const auto a = app(100, "/Applications/A.app");
    const auto b = app(200, "/Applications/B.app");
    const auto result = AppMemory::assign({a, b}, {proc(300, "/Applications/B.app/Contents/MacOS/Helper", 100)});
    EXPECT_THAT(result.at(100), ElementsAre(100, 300));
    EXPECT_THAT(result.at(200), ElementsAre(200));
}

// Process 300 is responsible for itself and 301 names pid 999, which is not an app. Both therefore
// fall back to their path and go to B. Process 302 matches no bundle and appears in no list.
TEST(AppMemoryTests, SelfResponsibleOrNonAppResponsibleProcessesArePlacedByPath) {
    const auto a = app(100, "/Applications/A.app");
    const auto b = app(200, "/Applications/B.app");
    const auto result = AppMemory::assign({a, b}, {proc(300, "/Applications/B.app/Contents/MacOS/Self", 300),
                                                  proc(301, "/Applications/B.app/Contents/MacOS/Other", 999),
                                                  proc(302, "/usr/bin/loner", 999)});
    EXPECT_THAT(result.at(100), ElementsAre(100));
    EXPECT_THAT(result.at(200), ElementsAre(200, 300, 301));
}

// A bundle claims a path only when the path starts with the bundle path plus "/". So
// "/Applications/Foo.app2/..." does not match "/Applications/Foo.app", and only 301 joins.
TEST(AppMemoryTests, TheAddedSlashKeepsABundleFromClaimingASiblingWithALongerName) {
    const auto foo = app(100, "/Applications/Foo.app");
    const auto result = AppMemory::assign({foo}, {proc(300, "/Applications/Foo.app2/Contents/MacOS/X"),
                                                  proc(301, "/Applications/Foo.app/Contents/MacOS/Y")});
    EXPECT_THAT(result.at(100), ElementsAre(100, 301));
}

// Both instances share one bundle path. Processes 400 and 500 are the apps themselves, and each
// stays with its own pid. Shell (600) is placed by path and goes to the first listed app, 500. zsh
// (601) goes to 400 through its responsible pid.
TEST(AppMemoryTests, TwoInstancesOfOneAppEachOwnThemselvesAndTheFirstTakesThePaths) {
    const auto first = app(500, "/Applications/Term.app");
    const auto second = app(400, "/Applications/Term.app");
    const auto result = AppMemory::assign({first, second}, {proc(400, "/Applications/Term.app/Contents/MacOS/Term"),
                                                           proc(600, "/Applications/Term.app/Contents/MacOS/Shell"),
                                                           proc(500, "/Applications/Term.app/Contents/MacOS/Term"),
                                                           proc(601, "/bin/zsh", 400)});
    EXPECT_THAT(result.at(500), ElementsAre(500, 600));
    EXPECT_THAT(result.at(400), ElementsAre(400, 601));
}

// With no apps the map is empty, so the process is dropped. With no processes, each app's list
// holds only its own pid.
TEST(AppMemoryTests, AssignHandlesEmptyInputsAndDuplicateIdentifiers) {
    EXPECT_THAT(AppMemory::assign({}, {proc(1, "/Applications/A.app/x")}), IsEmpty());

    const auto noProcesses = AppMemory::assign({app(100, "/A.app"), app(200, "/B.app")}, {});
    EXPECT_EQ(noProcesses, (std::map<int32_t, std::vector<int32_t>>{{100, {100}}, {200, {200}}}));

    // Two apps with one identifier: the first one's bundle claims by path, the map holds one list.
    const auto duplicate =
        AppMemory::assign({app(100, "/A.app"), app(100, "/B.app")}, {proc(300, "/B.app/x"), proc(301, "/A.app/y")});
    // Both apps share pid 100, so both bundles claim for the same key, and the own pid appears
    // only once in the merged list.
    EXPECT_EQ(duplicate, (std::map<int32_t, std::vector<int32_t>>{{100, {100, 300, 301}}}));
}

// The processes arrive as 90, 7, 60, but the app's list comes out sorted, with its own pid 50 in
// place.
TEST(AppMemoryTests, ListsAreAscendingWhateverTheProcessOrder) {
    const auto result = AppMemory::assign({app(50, "/A.app")}, {proc(90, "/A.app/x"), proc(7, "/A.app/y"),
                                                               proc(60, "/A.app/z")});
    EXPECT_THAT(result.at(50), ElementsAre(7, 50, 60, 90));
}

// MARK: - Measurement

TEST(AppMemoryTests, MeasureSumsFootprintsAndSortsLargestFirstKeepingTiesInOrder) {
    // Sums: a is 100 (10) + 101 (5) + 102 (unreadable, counted as 0) = 15, b = 15, c = 40. The
    // order is c first, then a before b, because ties keep the order of the apps.
    const auto a = app(100, "/A.app", "a");
    const auto b = app(200, "/B.app", "b");
    const auto c = app(300, "/C.app", "c");
    const std::map<int32_t, uint64_t> footprints{{100, 10}, {101, 5}, {200, 15}, {300, 40}};
    const FootprintFunction footprint = [&](int32_t pid) -> std::optional<uint64_t> {
        const auto found = footprints.find(pid);
        return found == footprints.end() ? std::nullopt : std::optional(found->second);
    };
    // std::nullopt as the third argument applies no filter, so every app is measured.
    const auto groups = AppMemory::measure({a, b, c}, {proc(101, "/A.app/x"), proc(102, "/A.app/unreadable")},
                                           std::nullopt, footprint);
    EXPECT_THAT(groups, ElementsAre(AppMemoryGroup{c, {300}, 40}, AppMemoryGroup{a, {100, 101, 102}, 15},
                                    AppMemoryGroup{b, {200}, 15}));
}

// Every footprint is 1, so each group's total equals its number of pids.
TEST(AppMemoryTests, MeasureFiltersByOnly) {
    const auto a = app(100, "/A.app", "a");
    const auto b = app(200, "/B.app", "b");
    const FootprintFunction one = [](int32_t) { return std::optional<uint64_t>(1); };
    const std::vector<ProcEntry> processes{proc(201, "/B.app/x"), proc(202, "/A.app/y", 200)};

    // An empty set selects nothing. 201 is a process but not an app pid, so it also selects
    // nothing.
    EXPECT_THAT(AppMemory::measure({a, b}, processes, std::set<int32_t>{}, one), IsEmpty());
    EXPECT_THAT(AppMemory::measure({a, b}, processes, std::set<int32_t>{201}, one), IsEmpty());
    // The assignment still sees every app: 202 belongs to b through its responsible process.
    EXPECT_THAT(AppMemory::measure({a, b}, processes, std::set<int32_t>{100}, one), ElementsAre(AppMemoryGroup{a, {100}, 1}));
    // b gets 201 by path and 202 through its responsible pid 200, even though 202 lies under A's
    // bundle. The total is 3.
    EXPECT_THAT(AppMemory::measure({a, b}, processes, std::set<int32_t>{200}, one),
                ElementsAre(AppMemoryGroup{b, {200, 201, 202}, 3}));
}

// With no footprint readable, both groups stay at 0 in the apps' input order instead of being
// dropped.
TEST(AppMemoryTests, MeasureKeepsGroupsWhoseFootprintsCannotBeRead) {
    const auto a = app(100, "/A.app", "a");
    const auto b = app(200, "/B.app", "b");
    const FootprintFunction none = [](int32_t) { return std::optional<uint64_t>(); };
    EXPECT_THAT(AppMemory::measure({a, b}, {proc(101, "/A.app/x")}, std::nullopt, none),
                ElementsAre(AppMemoryGroup{a, {100, 101}, 0}, AppMemoryGroup{b, {200}, 0}));
}

// The same apps measured from the scan's entries with its footprint function, and from
// userProcesses with ProcessMemory::footprint, must give equal groups.
TEST(AppMemoryTests, MeasureWithTheScanMatchesPerProcessReads) {
    Fakes fakes;
    fakes.workspace.add(100, "com.example.a", "A", "/Apps/A.app");
    fakes.processes.add(100, "/Apps/A.app/A", 1000);
    fakes.processes.add(101, "/Apps/A.app/Helper", 234);
    fakes.processes.add(102, "/usr/bin/tool", 50, 100);
    fakes.processes.add(103, "/usr/bin/other", 77);
    const auto apps = AppMemory::runningApps();
    const auto scan = ProcessTable::scanUserProcesses(fakes.processes.uid, {.footprint = true});
    const auto viaScan = AppMemory::measure(apps, scan.entries(), std::nullopt, scan.footprintFunction());
    const auto viaCalls = AppMemory::measure(apps, ProcessTable::userProcesses(fakes.processes.uid), std::nullopt,
                                             ProcessMemory::footprint);
    EXPECT_EQ(viaScan, viaCalls);
    ASSERT_EQ(viaScan.size(), 1u);
    // 1000 + 234 + 50 = 1284. Pid 102 joins through its responsible pid 100, and 103 matches no
    // app and is left out.
    EXPECT_EQ(viaScan[0].footprintBytes, 1284u);
    EXPECT_THAT(viaScan[0].pids, ElementsAre(100, 101, 102));
}

}  // namespace
}  // namespace vornell
