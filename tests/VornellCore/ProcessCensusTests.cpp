/*
 * Exercises the process census in three parts: the values its report derives (level, attention,
 * large wired memory, explained bytes, identifiers, stopability), its strict JSON form, and
 * capture on a fake machine driven by virtual time. The capture tests install fake process,
 * workspace and platform-profile sources through Platform::Override guards and add processes. They
 * then call ProcessCensus::capture with an optional previous history, an optional memory snapshot,
 * thread and wired flags and a thread source. They inspect the report, the history it returns and
 * the calls counted on the fake source. The history from one capture is passed into the next,
 * which computes growth from it.
 */
#include "VornellCore/ProcessCensus.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/FakePlatformProfile.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

extern char** environ;

namespace vornell {
namespace {

// 2^30 bytes.
constexpr uint64_t GiB = 1073741824ULL;
using json::DateEncoding;

// ---- Derived values ------------------------------------------------------------------------------------

TEST(CensusModel, LevelAndAttentionAtTheirBoundaries) {
    using L = ProcessCensusReport::Level;
    // Levels change at 1500 and 3000 processes: below 1500 is normal, 1500 to 2999 is high, and
    // 3000 or more is veryHigh; every level other than normal needs attention.
    const struct {
        int64_t processes;
        L level;
    } cases[] = {{0, L::normal}, {1499, L::normal}, {1500, L::high}, {2999, L::high}, {3000, L::veryHigh}};
    for (const auto& c : cases) {
        ProcessCensusReport report;
        report.processCount = c.processes;
        EXPECT_EQ(report.level(), c.level) << c.processes;
        EXPECT_EQ(report.needsAttention(), c.level != L::normal) << c.processes;
    }
    // A normal count of 700 still needs attention when any cluster exists or wired memory is
    // large: 6 GiB of 16 GiB is large, 6 GiB of 32 GiB is not.
    ProcessCensusReport quiet;
    quiet.processCount = 700;
    quiet.clusters.push_back(CloneCluster{});
    EXPECT_TRUE(quiet.needsAttention());
    quiet.clusters.clear();
    quiet.wired = WiredBreakdown{6 * GiB, 16 * GiB, {}};
    EXPECT_TRUE(quiet.needsAttention());
    quiet.wired = WiredBreakdown{6 * GiB, 32 * GiB, {}};
    EXPECT_FALSE(quiet.needsAttention());
}

// isLarge is expected to need at least 6 GiB wired and at least a fifth of physical memory; a
// physical figure of 0 is treated as 1 byte, and the UINT64_MAX pair must still come out large.
TEST(CensusModel, LargeWiredMemoryTable) {
    const struct {
        uint64_t wired, physical;
        bool large;
    } cases[] = {
        {6 * GiB, 16 * GiB, true},
        {6 * GiB - 1, 16 * GiB, false},
        {6 * GiB, 30 * GiB, true},   // exactly a fifth
        {6 * GiB, 32 * GiB, false},  // a fifth would be 6.4 GiB
        {6 * GiB, 0, true},          // no physical figure counts as 1 byte
        {5 * GiB, 0, false},
        {UINT64_MAX, UINT64_MAX, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((WiredBreakdown{c.wired, c.physical, {}}.isLarge()), c.large) << c.wired << " of " << c.physical;
    }
}

// explainedBytes takes each source's GPU figure when one is present and its bytes otherwise: here
// 0 + 30 + 7 = 37, and the third source's 9, which sits in a later field, is not counted.
TEST(CensusModel, ExplainedBytesPreferTheGPUFigureAndSaturate) {
    WiredBreakdown breakdown{0, 0, {}};
    EXPECT_EQ(breakdown.explainedBytes(), 0u);
    breakdown.sources = {{WiredSource::Kind::ollamaModel, "a", "Ollama", 100, 0, std::nullopt, std::nullopt},
                         {WiredSource::Kind::ollamaModel, "b", "Ollama", 100, 30, std::nullopt, std::nullopt},
                         {WiredSource::Kind::modelRunner, "c", "llama.cpp", 7, std::nullopt, 9, std::nullopt}};
    EXPECT_EQ(breakdown.explainedBytes(), 37u);  // a GPU figure of 0 counts 0, not its bytes
    // 30 + UINT64_MAX would wrap around; the sum is expected to stop at UINT64_MAX instead.
    breakdown.sources[2].bytes = UINT64_MAX;
    EXPECT_EQ(breakdown.explainedBytes(), UINT64_MAX);
}

// id joins the kind's case name and the source name with a colon and keeps any colons inside the
// name unchanged.
TEST(CensusModel, DerivedIdentifiersAndStopability) {
    WiredSource source{WiredSource::Kind::ollamaModel, "llama3:8b", "Ollama", 1, std::nullopt, std::nullopt,
                       std::nullopt};
    EXPECT_EQ(source.id(), "ollamaModel:llama3:8b");
    source.kind = WiredSource::Kind::modelRunner;
    EXPECT_EQ(source.id(), "modelRunner:llama3:8b");

    // canStop needs both at least one member and ownership by the user; selfSpawning follows the
    // reason field.
    CloneCluster cluster;
    cluster.ownedByUser = true;
    EXPECT_FALSE(cluster.canStop());
    cluster.members.push_back(ChainMember{5, std::nullopt});
    EXPECT_TRUE(cluster.canStop());
    cluster.ownedByUser = false;
    EXPECT_FALSE(cluster.canStop());
    EXPECT_FALSE(cluster.selfSpawning());
    cluster.reason = CloneCluster::Reason::selfSpawning;
    EXPECT_TRUE(cluster.selfSpawning());
}

// ---- JSON ----------------------------------------------------------------------------------------------------

ProcessCensusReport sampleReport() {
    // The sample is filled to cover awkward encodings: an id with an embedded NUL, a footprint of
    // UINT64_MAX, one member with a start time and one without, and a wired source with an expiry.
    ProcessCensusReport report;
    report.measuredAt = Date(1'800'000'000.0);
    report.processCount = 1600;
    report.threadCount = 9000;
    CloneCluster cluster;
    // The explicit length of 10 keeps the NUL and the text after it; building from the literal
    // alone would stop at the NUL.
    cluster.id = std::string("/bin/w\0job", 10);
    cluster.label = "w job";
    cluster.path = "/bin/w";
    cluster.count = 41;
    // The largest uint64 value, so the encoder must write the exact integer rather than a rounded
    // double.
    cluster.footprintBytes = 18446744073709551615ULL;
    cluster.chainDepth = 1;
    ChainRoot root;
    root.pid = 10;
    root.parentPid = 1;
    root.parentName = "launchd";
    root.orphaned = true;
    root.rootCount = 41;
    root.subtreeCount = 41;
    root.startedAt = Date(1'799'999'000.0);
    cluster.roots = {root};
    cluster.rootCount = 1;
    cluster.reason = CloneCluster::Reason::manyCopies;
    cluster.members = {ChainMember{10, std::nullopt}, ChainMember{11, 1'799'999'000'123'456ULL}};
    cluster.ownedByUser = true;
    report.clusters = {cluster};
    report.wired = WiredBreakdown{7 * GiB, 16 * GiB,
                                  {{WiredSource::Kind::ollamaModel, "m:1", "Ollama", 5, 4, std::nullopt,
                                    Date(1'800'000'600.0)}}};
    report.durationSeconds = 0.25;
    return report;
}

TEST(CensusJSON, CompactDocumentAsTheCommandLinePrintsIt) {
    // In the expected text, keys are sorted alphabetically at every level, dates are written as
    // text, the NUL is escaped, and unset fields such as inAppBundle and parentOrphaned appear
    // with their default false.
    const std::string expected =
        R"({"clusters":[{"chainDepth":1,"count":41,"footprintBytes":18446744073709551615,"id":"/bin/w\u0000job",)"
        R"("inAppBundle":false,"label":"w job","members":[{"pid":10},{"pid":11,"startTime":1799999000123456}],)"
        R"("ownedByUser":true,"path":"/bin/w","reason":"manyCopies","rootCount":1,"roots":[{"orphaned":true,)"
        R"("parentName":"launchd","parentOrphaned":false,"parentPid":1,"pid":10,"rootCount":41,)"
        R"("startedAt":"2027-01-15T07:43:20Z","subtreeCount":41}]}],"durationSeconds":0.25,)"
        R"("measuredAt":"2027-01-15T08:00:00Z","processCount":1600,"threadCount":9000,"wired":{"physicalBytes":17179869184,)"
        R"("sources":[{"bytes":5,"expiresAt":"2027-01-15T08:10:00Z","gpuBytes":4,"kind":"ollamaModel","name":"m:1",)"
        R"("runtime":"Ollama"}],"wiredBytes":7516192768}})";
    EXPECT_EQ(ProcessCensus::encode(sampleReport(), false), expected);
}

TEST(CensusJSON, FieldOrderRoundTripAndAbsentOptionals) {
    const ProcessCensusReport report = sampleReport();
    // toJSON keeps declaration order, which the key walk below records; the sorting is a separate
    // step, json::sorted, applied before decoding.
    const json::OrderedJson document = toJSON(report, DateEncoding::iso8601);
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"measuredAt", "processCount", "threadCount", "clusters", "wired",
                                              "durationSeconds"}));
    const auto decoded = processCensusReportFromJSON(json::sorted(document), DateEncoding::iso8601);
    EXPECT_EQ(decoded, report);
    // A size of 10 shows that the NUL and the characters after it survived the round trip.
    EXPECT_EQ(decoded.clusters[0].id.size(), 10u);  // the NUL survives
    // Optionals that are empty are left out rather than written as null.
    EXPECT_FALSE(document["clusters"][0].contains("growthPerMinute"));
    EXPECT_FALSE(document["clusters"][0].contains("oldestStart"));
    EXPECT_FALSE(document.contains("processGrowthPerMinute"));

    ProcessCensusReport bare;
    bare.measuredAt = Date(0);
    const auto bareDocument = toJSON(bare, DateEncoding::secondsSince1970);
    // With secondsSince1970 a date of 0 becomes the number 0; threadCount and wired are left out,
    // while clusters is written as an empty array.
    EXPECT_EQ(json::write(bareDocument), R"({"measuredAt":0,"processCount":0,"clusters":[],"durationSeconds":0})");
}

TEST(CensusJSON, StrictDecoding) {
    // Decoding ignores unknown keys but rejects each damage listed below: missing required fields,
    // unknown case names, a fractional count, a negative unsigned value and a date it cannot
    // parse.
    const json::Json good = json::sorted(toJSON(sampleReport(), DateEncoding::iso8601));
    {
        json::Json extra = good;
        extra["level"] = "high";  // a stored level is ignored
        // A key for the derived selfSpawning value is ignored in the same way.
        extra["clusters"][0]["selfSpawning"] = true;
        EXPECT_NO_THROW(processCensusReportFromJSON(extra, DateEncoding::iso8601));
    }
    const std::vector<std::function<void(json::Json&)>> damage = {
        [](json::Json& d) { d.erase("processCount"); },
        [](json::Json& d) { d.erase("durationSeconds"); },
        [](json::Json& d) { d["clusters"][0]["reason"] = "tooMany"; },
        [](json::Json& d) { d["clusters"][0].erase("members"); },
        [](json::Json& d) { d["clusters"][0]["members"][0].erase("pid"); },
        [](json::Json& d) { d["clusters"][0]["roots"][0].erase("parentName"); },
        [](json::Json& d) { d["clusters"][0]["count"] = 4.5; },
        [](json::Json& d) { d["clusters"][0]["footprintBytes"] = -1; },
        [](json::Json& d) { d["wired"]["sources"][0]["kind"] = "gpu"; },
        [](json::Json& d) { d["wired"].erase("physicalBytes"); },
        [](json::Json& d) { d["measuredAt"] = "yesterday"; },
    };
    // Each damage is applied to a fresh copy, so every throw comes from that one change, and the
    // printed index names the case that failed.
    for (size_t i = 0; i < damage.size(); ++i) {
        json::Json broken = good;
        damage[i](broken);
        EXPECT_THROW(processCensusReportFromJSON(broken, DateEncoding::iso8601), json::DecodeError) << i;
    }
}

// Infinity has no JSON number form, so encoding throws instead of writing something that is not
// JSON.
TEST(CensusJSON, NonFiniteFiguresCannotBeEncoded) {
    ProcessCensusReport report;
    report.processGrowthPerMinute = std::numeric_limits<double>::infinity();
    EXPECT_THROW(ProcessCensus::encode(report, true), json::EncodeError);
}

// ---- Capture against a fake machine --------------------------------------------------------------------------

struct CaptureTest : ::testing::Test {
    // Each fake is followed by the Override guard that installs it; members are destroyed in
    // reverse order, so each guard goes before the fake it points to.
    test::FakeProcessSource processes;
    Platform::Override<ProcessSource> processGuard{processes};
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceGuard{workspace};
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard{profile};
    // After the substitutes, so that it goes first: background work ends before they do.
    test::VirtualTime time;

    // The start time is a fixed base plus the pid, so every expected start can be worked out from
    // the pid alone: pid 23 gives base + 23.
    void addProcess(int32_t pid, int32_t ppid, std::string path, std::optional<uint64_t> footprint = 1000) {
        test::FakeProcess process;
        process.pid = pid;
        process.ppid = ppid;
        process.path = std::move(path);
        process.footprintBytes = footprint;
        process.startMicros = 1'700'000'000'000'000ULL + static_cast<uint64_t>(pid);
        processes.add(process);
    }
};

// allProcesses drops zombies and processes it cannot read, and names a process by its command name
// when it has no path.
TEST_F(CaptureTest, AllProcessesSkipsZombiesAndTheGoneAndFallsBackToTheCommandName) {
    addProcess(1, 0, "/sbin/init");
    addProcess(20, 1, "/usr/bin/a");
    addProcess(21, 1, "/usr/bin/zombie");
    processes.update(21, [](test::FakeProcess& p) { p.status = BSDRecord::statusZombie; });
    addProcess(22, 1, "/usr/bin/gone");
    processes.update(22, [](test::FakeProcess& p) { p.readable = false; });
    addProcess(23, 20, "/usr/bin/hidden");
    // Process 23 has no path and runs as uid 0; it is still listed, under its command name and
    // with uid 0.
    processes.update(23, [](test::FakeProcess& p) {
        p.path.reset();
        p.comm = "hidden-kworker";
        p.uid = 0;
    });
    const auto all = ProcessCensus::allProcesses();
    ASSERT_EQ(all.size(), 3u);
    // Processes added without a uid carry the fake source's own uid.
    EXPECT_EQ(all[0], CensusProcess(1, 0, processes.uid, "/sbin/init", 1'700'000'000'000'001ULL));
    EXPECT_EQ(all[1].pid, 20);
    EXPECT_EQ(all[2], CensusProcess(23, 20, 0, "hidden-kworker", 1'700'000'000'000'023ULL));
    // The cheap count lists identifiers without reading them: the zombie and the gone one count too.
    EXPECT_EQ(ProcessCensus::processCount(), 5);
}

// Growth is (current − previous) × 60 / elapsed seconds, given only when at least 5 s have passed:
// 10 processes 5 s after 0 gives 120, 5 s after 12 gives −24, and 60 s after 4 gives 6; a 4 s gap
// or a previous time in the future gives none.
TEST_F(CaptureTest, GrowthNeedsFiveSecondsAndCanBeNegative) {
    for (int32_t pid = 100; pid < 110; ++pid) addProcess(pid, 1, "/usr/bin/x" + std::to_string(pid));
    const Date now = Clock::now();
    const struct {
        double secondsBefore;
        int64_t previousCount;
        std::optional<double> growth;
    } cases[] = {{4, 0, std::nullopt}, {5, 0, 120.0}, {5, 12, -24.0}, {60, 4, 6.0}, {-60, 0, std::nullopt}};
    for (const auto& c : cases) {
        // The previous history holds a time, a count and the per-group counts, empty here.
        const CensusHistory previous(now - c.secondsBefore, c.previousCount, {});
        const auto [report, history] = ProcessCensus::capture(previous, std::nullopt, false, false, nullptr);
        EXPECT_EQ(report.processGrowthPerMinute, c.growth) << c.secondsBefore;
        EXPECT_EQ(report.processCount, 10);
        EXPECT_EQ(history.at, now);
        EXPECT_EQ(history.processCount, 10);
        EXPECT_EQ(report.measuredAt, now);
    }
    // Without any previous history there is no growth figure.
    EXPECT_EQ(ProcessCensus::processGrowth(std::nullopt, now, 10), std::nullopt);
}

TEST_F(CaptureTest, ClustersOwnersAndTheHistoryForTheNextCensus) {
    workspace.add(300, "org.example.Terminal", "Terminal", "/opt/Terminal");
    workspace.add(301, "org.example.Editor", "Editor", "/opt/Editor");
    addProcess(300, 1, "/opt/Terminal/bin/terminal");
    addProcess(400, 1, "/opt/Editor/libexec/helper");  // not an app's own process, but inside one
    for (int32_t i = 0; i < 40; ++i) addProcess(1000 + i, 300, "/usr/bin/worker");
    // The builders have no readable footprint.
    for (int32_t i = 0; i < 45; ++i) addProcess(2000 + i, 400, "/usr/bin/builder", std::nullopt);
    for (int32_t i = 0; i < 5; ++i) addProcess(3000 + i, 1, "/usr/bin/few");
    // Only one worker gets different arguments, yet all 40 are still expected to form a single
    // cluster.
    processes.update(1000, [](test::FakeProcess& p) { p.arguments = std::vector<std::string>{"worker", "--x"}; });

    const auto [report, history] = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
    ASSERT_EQ(report.clusters.size(), 2u);
    // The expected order puts the 45 builders ahead of the 40 workers.
    const CloneCluster& builder = report.clusters[0];
    const CloneCluster& worker = report.clusters[1];
    EXPECT_EQ(builder.path, "/usr/bin/builder");
    EXPECT_EQ(builder.count, 45);
    EXPECT_EQ(builder.footprintBytes, 0u);  // unreadable footprints add nothing
    ASSERT_EQ(builder.roots.size(), 1u);
    EXPECT_EQ(builder.roots[0].ownerApp, std::optional<std::string>("Editor"));
    EXPECT_EQ(worker.count, 40);
    // 40 workers at the default 1000 bytes each.
    EXPECT_EQ(worker.footprintBytes, 40'000u);
    ASSERT_EQ(worker.roots.size(), 1u);
    EXPECT_EQ(worker.roots[0].ownerApp, std::optional<std::string>("Terminal"));
    // parentName is expected to be the file name of the parent's executable.
    EXPECT_EQ(worker.roots[0].parentName, "terminal");
    EXPECT_EQ(worker.members.size(), 40u);
    // Each member carries the start time read during the pass: base + 1000 for the first worker.
    EXPECT_EQ(worker.members[0].startTime, std::optional<uint64_t>(1'700'000'000'000'000ULL + 1000));
    EXPECT_TRUE(worker.ownedByUser);
    // Threads and wired memory were not asked for, so both are absent.
    EXPECT_EQ(report.threadCount, std::nullopt);
    EXPECT_EQ(report.wired, std::nullopt);
    EXPECT_GE(report.durationSeconds, 0.0);
    // Every signature group is remembered, the small "few" path group is not read at all.
    EXPECT_EQ(history.clusterCounts, (std::map<std::string, int64_t>{{std::string("/usr/bin/worker\0", 16), 40},
                                                                      {std::string("/usr/bin/builder\0", 17), 45}}));

    // Ten seconds later five more workers: growth against the history.
    time.wall().advance(10);
    for (int32_t i = 40; i < 45; ++i) addProcess(1000 + i, 300, "/usr/bin/worker");
    // The first capture saw 92 processes (terminal, helper, 40 workers, 45 builders, 5 few) and
    // this one sees 97.
    const auto [next, nextHistory] = ProcessCensus::capture(history, std::nullopt, false, false, nullptr);
    ASSERT_EQ(next.clusters.size(), 2u);
    EXPECT_EQ(next.clusters[0].count, 45);
    ASSERT_TRUE(next.processGrowthPerMinute);
    // Five more processes in 10 s: 5 × 60 / 10 = 30 per minute, and the same figure for the worker
    // group, which went from 40 to 45.
    EXPECT_NEAR(*next.processGrowthPerMinute, 30.0, 1e-6);
    // Both clusters now hold 45, so the worker cluster is found by its path rather than its
    // position.
    const auto& grown = next.clusters[0].path == "/usr/bin/worker" ? next.clusters[0] : next.clusters[1];
    ASSERT_TRUE(grown.growthPerMinute);
    EXPECT_NEAR(*grown.growthPerMinute, 30.0, 1e-6);
    EXPECT_EQ(grown.reason, CloneCluster::Reason::growing);
}

// The capture is expected to take paths and footprints from a single scan, read arguments only for
// members of a group large enough to cluster, and pin every member that may be stopped.
TEST_F(CaptureTest, TheDetectorWorksFromTheCensusPassAndPinsWhatMayBeStopped) {
    for (int32_t i = 0; i < 45; ++i) addProcess(1000 + i, 1, "/usr/bin/worker");
    for (int32_t i = 0; i < 5; ++i) addProcess(3000 + i, 1, "/usr/bin/few");
    const auto [report, history] = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
    ASSERT_EQ(report.clusters.size(), 1u);
    EXPECT_EQ(report.clusters[0].footprintBytes, 45'000u);
    const auto calls = processes.calls();
    EXPECT_EQ(calls.scan, 1);
    EXPECT_EQ(calls.record, 0);
    EXPECT_EQ(calls.footprint, 0);       // footprints came with the pass
    EXPECT_EQ(calls.arguments, 45);      // arguments only for the one large group
    EXPECT_EQ(calls.startMicros, 0);
    // Every member that may be stopped is pinned as listed.
    EXPECT_EQ(calls.pin, 45);
    // Each pinned handle must name the same pid as its member.
    for (const ChainMember& member : report.clusters[0].members) {
        ASSERT_TRUE(member.handle) << member.pid;
        EXPECT_EQ(member.handle.pid(), member.pid);
    }
}

// With 20 more copies than maxPinnedMembers, every copy is still listed as a member, but only
// maxPinnedMembers of them get handles.
TEST_F(CaptureTest, PinsStayWithinTheirBudget) {
    const auto copies = static_cast<int32_t>(ProcessCensus::maxPinnedMembers + 20);
    for (int32_t i = 0; i < copies; ++i) addProcess(1000 + i, 1, "/usr/bin/worker");
    const auto [report, history] = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
    ASSERT_EQ(report.clusters.size(), 1u);
    const auto& members = report.clusters[0].members;
    ASSERT_EQ(members.size(), static_cast<size_t>(copies));
    const auto pinned = std::count_if(members.begin(), members.end(), [](const ChainMember& m) { return bool(m.handle); });
    EXPECT_EQ(static_cast<size_t>(pinned), ProcessCensus::maxPinnedMembers);
}

TEST_F(CaptureTest, ProcessesUnderARunningAppsBundleCountAsInsideIt) {
    workspace.add(700, "com.example.Browser", "Browser", "/opt/browser");
    addProcess(700, 1, "/opt/browser/browser");
    // Renderers of the running app: too few for an app's helpers.
    for (int32_t i = 0; i < 45; ++i) addProcess(1000 + i, 700, "/opt/browser/browser-renderer");
    // Beside the bundle, not inside it: an ordinary group.
    for (int32_t i = 0; i < 45; ++i) addProcess(2000 + i, 1, "/opt/browser-tools/indexer");
    // The indexer path starts with the same text as the browser bundle path but lies outside it,
    // so it is expected to form an ordinary cluster while the 45 renderers form none.
    const auto [report, history] = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
    ASSERT_EQ(report.clusters.size(), 1u);
    EXPECT_EQ(report.clusters[0].path, "/opt/browser-tools/indexer");
    EXPECT_FALSE(report.clusters[0].inAppBundle);

    // From 200 copies on, the app's helpers are a cluster too, one that is not offered for stopping.
    for (int32_t i = 45; i < 200; ++i) addProcess(1000 + i, 700, "/opt/browser/browser-renderer");
    const auto [many, manyHistory] = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
    const auto renderers = std::find_if(many.clusters.begin(), many.clusters.end(),
                                        [](const CloneCluster& c) { return c.path == "/opt/browser/browser-renderer"; });
    ASSERT_NE(renderers, many.clusters.end());
    EXPECT_TRUE(renderers->inAppBundle);
    // A cluster inside an app's bundle is reported but cannot be stopped.
    EXPECT_FALSE(renderers->canStop());
}

// Interactive and login shells (argv[0] starting with a dash), the display server and the session
// message bus are expected to be not owned by the user; shells running a script or a -c command,
// and plain user programs, are stoppable.
TEST_F(CaptureTest, SessionInfrastructureIsNeverOfferedForStopping) {
    const struct {
        std::string path;
        std::vector<std::string> arguments;
        bool stoppable;
    } cases[] = {
        {"/usr/bin/bash", {"bash"}, false},
        {"/usr/bin/bash", {"-bash", "-l"}, false},
        {"/usr/bin/zsh", {"zsh", "-i"}, false},
        {"/usr/bin/bash", {"bash", "/home/u/spawn.sh"}, true},
        {"/usr/bin/dash", {"sh", "-c", "while :; do sh -c x; done"}, true},
        {"/usr/bin/bash", {"bash", "-lc", "loop"}, true},
        {"/usr/lib/xorg/Xorg", {"Xorg", ":0"}, false},
        {"/usr/bin/dbus-daemon", {"dbus-daemon", "--session"}, false},
        {"/home/u/bin/forker", {"forker"}, true},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh fake source, installed over the fixture's one for that case only.
        test::FakeProcessSource machine;
        Platform::Override<ProcessSource> guard{machine};
        for (int32_t i = 0; i < 45; ++i) {
            test::FakeProcess process;
            process.pid = 1000 + i;
            // A chain 45 deep: pid 1000's parent is 1, and every later pid's parent is the pid
            // just before it.
            process.ppid = i == 0 ? 1 : 999 + i;
            process.path = c.path;
            process.arguments = c.arguments;
            machine.add(process);
        }
        const auto [report, history] = ProcessCensus::capture(std::nullopt, std::nullopt, false, false, nullptr);
        ASSERT_EQ(report.clusters.size(), 1u) << c.arguments.back();
        EXPECT_EQ(report.clusters[0].ownedByUser, c.stoppable) << c.arguments.back();
        EXPECT_EQ(report.clusters[0].canStop(), c.stoppable) << c.arguments.back();
    }
}

TEST_F(CaptureTest, TheDefaultThreadCountStartsNoProcess) {
    test::TemporaryFolder folder;
    const auto marker = folder / "ran";
    // The process-status tool is set to a script that would leave a marker file, so the missing
    // marker shows that the default thread source took the profile's count without running the
    // tool.
    profile.setProcessStatus("/bin/sh", {"-c", "touch '" + marker.string() + "'; echo 1"});
    profile.setThreadCount(1234);
    EXPECT_EQ(ProcessCensus::defaultThreads()(), std::optional<int64_t>(1234));
    EXPECT_FALSE(std::filesystem::exists(marker));
    profile.setThreadCount(std::nullopt);
}

TEST_F(CaptureTest, AnAppsOwnProcessIsNamedWithoutAskingForItsResponsibleProcess) {
    workspace.add(300, "org.example.Terminal", "Terminal", "/opt/Terminal");
    workspace.add(300, "org.example.Other", "Other", "/opt/Other");  // the same pid again: the first wins
    const auto owner = ProcessCensus::ownerLookup();
    EXPECT_EQ(owner(CensusProcess(300, 1, 501, "/opt/Terminal/bin/terminal", std::nullopt)),
              std::optional<std::string>("Terminal"));
    EXPECT_EQ(processes.calls().responsiblePid, 0);
    // A pid that belongs to no app and lies in no bundle gets no owner.
    EXPECT_EQ(owner(CensusProcess(301, 1, 501, "/usr/bin/loner", std::nullopt)), std::nullopt);
}

// The thread source is called, and the wired breakdown built, only when the matching flag is true;
// wired also needs a memory snapshot.
TEST_F(CaptureTest, ThreadsAndWiredOnlyWhenAsked) {
    constexpr uint64_t memBytes = 16 * GiB;
    addProcess(50, 1, "/usr/local/bin/llama-server", 2 * GiB);
    MemorySnapshot memory;
    memory.wiredBytes = 7 * GiB;
    memory.physicalBytes = memBytes;

    int calls = 0;
    const ProcessCensus::ThreadSource threads = [&]() -> std::optional<int64_t> {
        ++calls;
        return 4321;
    };
    // With both flags false, the thread source is not called even though one is given.
    auto [light, lightHistory] = ProcessCensus::capture(std::nullopt, memory, false, false, threads);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(light.threadCount, std::nullopt);
    EXPECT_EQ(light.wired, std::nullopt);

    auto [full, fullHistory] = ProcessCensus::capture(std::nullopt, memory, true, true, threads);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(full.threadCount, std::optional<int64_t>(4321));
    ASSERT_TRUE(full.wired);
    EXPECT_EQ(full.wired->wiredBytes, 7 * GiB);
    EXPECT_EQ(full.wired->physicalBytes, memBytes);
    ASSERT_EQ(full.wired->sources.size(), 1u);
    // The single 2 GiB process is expected as a wired source named after its executable's file
    // name.
    EXPECT_EQ(full.wired->sources[0].name, "llama-server");

    // Flags on but no memory snapshot: there is no wired breakdown, and a thread source that
    // returns nothing leaves threadCount absent.
    auto [noMemory, noMemoryHistory] = ProcessCensus::capture(std::nullopt, std::nullopt, true, true,
                                                             [] { return std::optional<int64_t>(); });
    EXPECT_EQ(noMemory.wired, std::nullopt);
    EXPECT_EQ(noMemory.threadCount, std::nullopt);
}

// threadCount runs the given tool with the profile's arguments and a 0.5 s limit, and counts
// output lines; a non-zero exit, empty output, output without a final newline, a missing file or
// running past the limit each give no count.
TEST_F(CaptureTest, ThreadCountFromTheProcessStatusTool) {
    test::TemporaryFolder folder;
    auto script = [&](const std::string& name, const std::string& body) {
        const auto path = folder.write(name, "#!/bin/sh\n" + body + "\n");
        // owner_all makes the written script executable by its owner.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    // threadCount takes its tool path as a parameter, so only the arguments set here are used.
    profile.setProcessStatus("/unused", {"-e", "-L", "-o", "pid="});
    const struct {
        std::string tool;
        std::optional<int64_t> threads;
    } cases[] = {
        // The arguments arrive as the profile gives them; one line per thread.
        {script("ok", R"([ "$*" = "-e -L -o pid=" ] || exit 3; printf '  1\n  1\n 22\n')"), 3},
        {script("fails", "printf '1\\n2\\n'; exit 1"), std::nullopt},
        {script("silent", "exit 0"), std::nullopt},
        {script("no-newline", "printf '1'"), std::nullopt},
        {(folder / "missing").string(), std::nullopt},
        {script("slow", "sleep 5; printf '1\\n'"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessCensus::threadCount(c.tool, 0.5), c.threads) << c.tool;
    }
}

}  // namespace
}  // namespace vornell
