/*
 * Tests the clone detector, which groups census processes by a signature made of path and first
 * non-flag argument and reports a group as a cluster when it has many copies, grows fast since a
 * previous census, or forms a long self-spawning chain. Recorded answers the detector's three
 * readers (arguments, footprint, owner app) from its maps and logs every pid asked, so tests can
 * check which processes were read. Process tables come from copies and chain, both built around a
 * launcher at pid 100, and expected keys come from key.
 */
#include "VornellCore/CloneDetector.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vornell {
namespace {

// Passed to detect as the current user's uid: processes of this uid become cluster members, those
// of other uids only add to the count.
constexpr uint32_t me = 501;
// Another user's uid, used for processes that count but are never members.
constexpr uint32_t someoneElse = 0;
// Every detection is run at this fixed time, so previous censuses are placed relative to it.
const Date now(1'800'000'000.0);

// Rows default to the current user and no start time.
CensusProcess row(int32_t pid, int32_t ppid, const std::string& path, uint32_t uid = me,
                  std::optional<uint64_t> start = std::nullopt) {
    return CensusProcess(pid, ppid, uid, path, start);
}

// Recorded system data the detector reads through its three functions, with a log of what it asked.
struct Recorded {
    // A pid missing here reads as an empty argument list, which the signature treats as having no
    // argument.
    std::map<int32_t, std::vector<std::string>> arguments;
    std::map<int32_t, uint64_t> footprints;
    std::map<int32_t, std::string> owners;  // by pid of the asked process
    // Each reader appends the pid before the lookup, so repeated or failed reads are all logged.
    std::vector<int32_t> argumentReads;
    std::vector<int32_t> footprintReads;
    std::vector<int32_t> ownerQueries;

    CloneDetector::ArgumentReader args() {
        return [this](int32_t pid) {
            argumentReads.push_back(pid);
            auto found = arguments.find(pid);
            // An unknown pid gives an empty list, so the signature falls back to the program name
            // alone.
            return found == arguments.end() ? std::vector<std::string>{} : found->second;
        };
    }
    CloneDetector::FootprintReader footprint() {
        return [this](int32_t pid) -> std::optional<uint64_t> {
            footprintReads.push_back(pid);
            auto found = footprints.find(pid);
            // No footprint for the pid; the detector adds nothing for it to the cluster total.
            if (found == footprints.end()) return std::nullopt;
            return found->second;
        };
    }
    CloneDetector::OwnerLookup owner() {
        return [this](const CensusProcess& process) -> std::optional<std::string> {
            ownerQueries.push_back(process.pid);
            auto found = owners.find(process.pid);
            if (found == owners.end()) return std::nullopt;
            return found->second;
        };
    }

    // Runs detection with default thresholds; when counts is null, a local map takes the per-key
    // counts the detector writes.
    std::vector<CloneCluster> detect(const std::vector<CensusProcess>& processes,
                                     const std::optional<CensusHistory>& previous = std::nullopt,
                                     std::map<std::string, int64_t>* counts = nullptr) {
        std::map<std::string, int64_t> local;
        return CloneDetector::detect(processes, args(), footprint(), owner(), previous, now, me, CloneThresholds(),
                                     counts ? *counts : local);
    }
};

// `count` independent copies of one program under one launcher (pid 100, itself under process 1).
std::vector<CensusProcess> copies(int count, const std::string& path, int32_t firstPid = 1000,
                                  uint32_t uid = me) {
    // The launcher is listed so parent names resolve; its own path forms a lone group of one.
    std::vector<CensusProcess> result{row(100, 1, "/usr/bin/launcher")};
    for (int i = 0; i < count; ++i) result.push_back(row(firstPid + i, 100, path, uid));
    return result;
}

// A chain of `length` processes each started by the previous one, the first under pid 100.
std::vector<CensusProcess> chain(int length, const std::string& path, int32_t firstPid = 2000) {
    std::vector<CensusProcess> result{row(100, 1, "/usr/bin/launcher")};
    // For chain(3, p, 2000) the parents are 2000→100, 2001→2000, 2002→2001.
    for (int i = 0; i < length; ++i) result.push_back(row(firstPid + i, i == 0 ? 100 : firstPid + i - 1, path));
    return result;
}

// Builds the expected key as path, a NUL, then the argument; key("/bin/sleep") is "/bin/sleep"
// followed by a lone NUL.
std::string key(const std::string& path, const std::string& argument = "") {
    std::string result = path;
    result.push_back('\0');
    return result + argument;
}

// ---- Signatures ---------------------------------------------------------------------------------------

struct SignatureCase {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    std::string argument;  // expected distinguishing argument, empty for none
    std::string label;
};

// Arguments that are empty or begin with '-' are skipped, a path argument is cut to its last
// component, and one longer than 40 characters is cut to 40 plus an ellipsis; the label joins the
// program's base name and the argument with a space.
TEST(CloneDetectorSignature, TakesTheFirstNonFlagArgumentReducedAndCut) {
    const std::string forty(40, 'a');
    const std::string fortyOne(41, 'b');
    // "e" and a combining accent are one character as a reader sees it.
    std::string accented;
    // 41 pairs of base letter and combining accent make 82 code points; the expected cut keeps 40
    // pairs, so the limit counts what a reader sees as characters.
    for (int i = 0; i < 41; ++i) accented += "e\u0301";
    std::string accentedCut;
    for (int i = 0; i < 40; ++i) accentedCut += "e\u0301";
    const std::vector<SignatureCase> cases = {
        {"no arguments", "/usr/bin/node", {}, "", "node"},
        {"program name only", "/usr/bin/node", {"node"}, "", "node"},
        {"flags only", "/usr/bin/node", {"node", "--inspect", "-v"}, "", "node"},
        {"empty argument skipped", "/usr/bin/node", {"node", "", "-x", "server.js"}, "server.js", "node server.js"},
        {"script path reduced", "/usr/bin/python3", {"python3", "-u", "/home/u/jobs/worker.py"}, "worker.py",
         "python3 worker.py"},
        {"trailing slash", "/bin/ls", {"ls", "/tmp/folder/"}, "folder", "ls folder"},
        {"forty characters stay whole", "/bin/x", {"x", forty}, forty, "x " + forty},
        {"forty-one characters are cut", "/bin/x", {"x", fortyOne}, std::string(40, 'b') + "\u2026",
         "x " + std::string(40, 'b') + "\u2026"},
        {"characters, not bytes", "/bin/x", {"x", accented}, accentedCut + "\u2026", "x " + accentedCut + "\u2026"},
        {"bare command name", "kworker", {"kworker", "job"}, "job", "kworker job"},
    };
    for (const auto& c : cases) {
        // Each case checks the key and the label.
        const auto sig = CloneDetector::signature(c.path, c.args);
        EXPECT_EQ(sig.key, key(c.path, c.argument)) << c.name;
        EXPECT_EQ(sig.label, c.label) << c.name;
    }
}

// Only the script's file name enters the key, so the folder does not split a group, but a
// different file name does.
TEST(CloneDetectorSignature, ScriptsOfOneNameInDifferentFoldersShareAKey) {
    EXPECT_EQ(CloneDetector::signature("/usr/bin/python3", {"python3", "/a/run.py"}).key,
              CloneDetector::signature("/usr/bin/python3", {"python3", "/b/c/run.py"}).key);
    EXPECT_NE(CloneDetector::signature("/usr/bin/python3", {"python3", "/a/run.py"}).key,
              CloneDetector::signature("/usr/bin/python3", {"python3", "/a/walk.py"}).key);
}

// ---- Thresholds at their boundaries -------------------------------------------------------------------

struct ThresholdCase {
    const char* name;
    int copies;
    std::string path;
    std::optional<int64_t> previousCount;  // absent: no previous census; -1: key missing from it
    // Negative values place the previous census after now.
    double secondsBefore;
    std::optional<CloneCluster::Reason> reason;
    // Growth per minute expected on the cluster, present even when another reason was chosen.
    std::optional<double> growth;
};

// Traced limits: 40 copies for a plain path, 200 inside an app; growth needs at least 20 copies
// and 30 per minute over at least 5 seconds. 25 from 10 in 30 s is 15 × 2 = 30 per minute,
// growing; 25 from 11 is 28, too slow and too few copies; 19 from 0 is 38 per minute but too few
// copies; a key missing from the history counts from 0 (24 → 48); 45 from 60 in 60 s gives −15 yet
// stays manyCopies; a future history gives no growth.
TEST(CloneDetectorThresholds, EveryLimitHoldsAtItsBoundary) {
    using R = CloneCluster::Reason;
    const std::string tool = "/usr/local/bin/tool";
    const std::string inApp = "/Applications/Big.app/Contents/MacOS/Helper";
    const std::vector<ThresholdCase> cases = {
        {"39 copies", 39, tool, std::nullopt, 0, std::nullopt, std::nullopt},
        {"40 copies", 40, tool, std::nullopt, 0, R::manyCopies, std::nullopt},
        {"150 in an app", 150, inApp, std::nullopt, 0, std::nullopt, std::nullopt},
        {"199 in an app", 199, inApp, std::nullopt, 0, std::nullopt, std::nullopt},
        {"200 in an app", 200, inApp, std::nullopt, 0, R::manyCopies, std::nullopt},
        {"25 from 10 in 30 s", 25, tool, 10, 30, R::growing, 30.0},
        {"25 from 10 in 4 s", 25, tool, 10, 4, std::nullopt, std::nullopt},
        {"25 from 11 in 30 s", 25, tool, 11, 30, std::nullopt, 28.0},
        {"20 at exactly 30 per minute", 20, tool, 5, 30, R::growing, 30.0},
        {"19 growing fast", 19, tool, 0, 30, std::nullopt, 38.0},
        {"key missing counts from 0", 24, tool, -1, 30, R::growing, 48.0},
        {"exactly 5 s is usable", 20, tool, 0, 5, R::growing, 240.0},
        {"shrinking many copies", 45, tool, 60, 60, R::manyCopies, -15.0},
        {"history from the future", 45, tool, 0, -30, R::manyCopies, std::nullopt},
        {"growth without enough copies in an app", 150, inApp, 0, 60, R::growing, 150.0},
    };
    for (const auto& c : cases) {
        Recorded recorded;
        std::optional<CensusHistory> previous;
        if (c.previousCount) {
            // The history always holds an unrelated key, so it is never empty; the tested path's
            // key is added only when the case gives a count of 0 or more.
            std::map<std::string, int64_t> counts{{key("/other"), 3}};
            if (*c.previousCount >= 0) counts[key(c.path)] = *c.previousCount;
            previous = CensusHistory(now - c.secondsBefore, 500, counts);
        }
        const auto clusters = recorded.detect(copies(c.copies, c.path), previous);
        if (!c.reason) {
            EXPECT_TRUE(clusters.empty()) << c.name;
            continue;
        }
        // Every case with a reason expects exactly one cluster covering all the copies.
        ASSERT_EQ(clusters.size(), 1u) << c.name;
        EXPECT_EQ(clusters[0].reason, *c.reason) << c.name;
        EXPECT_EQ(clusters[0].count, c.copies) << c.name;
        // Growth is compared even for manyCopies clusters, where it was computed but not decisive.
        EXPECT_EQ(clusters[0].growthPerMinute, c.growth) << c.name;
    }
}

// A path under a .framework folder counts as inside an app; the 200 copies reach the app limit,
// all 200 are listed as members, yet the cluster is not owned by the user and cannot be stopped.
TEST(CloneDetectorThresholds, AppBundleClusterIsNotOwnedButListsTheUsersCopies) {
    Recorded recorded;
    const auto clusters = recorded.detect(copies(200, "/opt/Tools.framework/Versions/A/worker"));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_TRUE(clusters[0].inAppBundle);
    EXPECT_FALSE(clusters[0].ownedByUser);
    EXPECT_EQ(clusters[0].members.size(), 200u);
    EXPECT_FALSE(clusters[0].canStop());
}

// ---- Chains ---------------------------------------------------------------------------------------------

TEST(CloneDetectorThresholds, APathUnderARunningAppsBundleIsInsideIt) {
    // Bundle folders include one written with a final separator and the root itself.
    const std::vector<std::string> bundles = {"/opt/google/chrome", "/home/u/.local/share/app/", "/"};
    const std::pair<std::string, bool> cases[] = {
        {"/opt/google/chrome/chrome", true},
        {"/opt/google/chrome/nacl/helper", true},
        {"/opt/google/chrome", false},                 // the bundle folder itself holds no program
        {"/opt/google/chrome-beta/chrome", false},     // a sibling that merely shares the name's beginning
        {"/home/u/.local/share/app/bin/run", true},    // a bundle path written with a final separator
        {"/usr/bin/bash", false},                      // a bundle at the root holds nothing
        {"/Applications/Mail.app/Contents/MacOS/Mail", true},
    };
    // A path counts only when it lies strictly below a bundle folder at a separator boundary; the
    // Mail.app path counts with no matching folder in the list.
    for (const auto& [path, inside] : cases) EXPECT_EQ(CloneDetector::inAppBundle(path, bundles), inside) << path;
    EXPECT_FALSE(CloneDetector::inAppBundle("/opt/google/chrome/chrome", {}));
}

// A chain of 7 stays below the self-spawning depth: no arguments are read and the counts map is
// cleared, so stale entries never survive a detection.
TEST(CloneDetectorChains, SevenInAChainAreNotReadEightAreSelfSpawning) {
    {
        Recorded recorded;
        std::map<std::string, int64_t> counts{{"stale", 9}};
        EXPECT_TRUE(recorded.detect(chain(7, "/bin/forker"), std::nullopt, &counts).empty());
        EXPECT_TRUE(recorded.argumentReads.empty());
        EXPECT_TRUE(counts.empty());
    }
    Recorded recorded;
    std::map<std::string, int64_t> counts;
    const auto clusters = recorded.detect(chain(8, "/bin/forker"), std::nullopt, &counts);
    ASSERT_EQ(clusters.size(), 1u);
    const CloneCluster& cluster = clusters[0];
    EXPECT_EQ(cluster.reason, CloneCluster::Reason::selfSpawning);
    EXPECT_TRUE(cluster.selfSpawning());
    EXPECT_EQ(cluster.chainDepth, 8);
    EXPECT_EQ(cluster.count, 8);
    ASSERT_EQ(cluster.roots.size(), 1u);
    // The root's parent is the launcher, which is itself under process 1, hence parentOrphaned
    // while the root is not orphaned.
    EXPECT_EQ(cluster.roots[0].pid, 2000);  // the topmost process of the chain
    EXPECT_EQ(cluster.roots[0].rootCount, 1);
    EXPECT_EQ(cluster.roots[0].subtreeCount, 8);
    EXPECT_EQ(cluster.roots[0].parentPid, 100);
    EXPECT_EQ(cluster.roots[0].parentName, "launcher");
    EXPECT_TRUE(cluster.roots[0].parentOrphaned);
    EXPECT_FALSE(cluster.roots[0].orphaned);
    // Arguments are read for the eight chain members only, never for the lone launcher.
    EXPECT_EQ(recorded.argumentReads.size(), 8u);
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{key("/bin/forker"), 8}}));
}

// Depth is the longest parent chain within the member set: 0 for no members, 1 for independent
// copies.
TEST(CloneDetectorChains, DepthOfIndependentCopiesChainsAndEmptyGroups) {
    auto depthOf = [](const std::vector<CensusProcess>& rows) {
        std::vector<const CensusProcess*> group;
        CloneDetector::MemberSet members;
        for (const auto& r : rows) {
            if (r.path == "/usr/bin/launcher") continue;
            group.push_back(&r);
            members.insert(r.pid);
        }
        return CloneDetector::chainDepth(group, members);
    };
    EXPECT_EQ(depthOf({}), 0);
    EXPECT_EQ(depthOf(copies(40, "/bin/x")), 1);
    EXPECT_EQ(depthOf(chain(8, "/bin/x")), 8);
    EXPECT_EQ(depthOf(chain(30, "/bin/x")), 30);
    // Two chains of 3 and 5 side by side: the longer one counts.
    auto two = chain(3, "/bin/x", 3000);
    auto other = chain(5, "/bin/x", 4000);
    // Starting at begin() + 1 skips the second launcher row so pid 100 appears once.
    two.insert(two.end(), other.begin() + 1, other.end());
    EXPECT_EQ(depthOf(two), 5);
}

// Parent links forming cycles must not make walks loop forever; the depth is only bounded, between
// 3 and one more than the row count.
TEST(CloneDetectorChains, LoopsInParentLinksEndTheWalks) {
    // Three processes that name each other as parents, and one that is its own parent.
    const std::vector<CensusProcess> rows = {row(10, 11, "/bin/x"), row(11, 12, "/bin/x"), row(12, 10, "/bin/x"),
                                             row(13, 13, "/bin/x")};
    std::vector<const CensusProcess*> group;
    CloneDetector::MemberSet members;
    CloneDetector::ProcessTableByPid byPid;
    for (const auto& r : rows) {
        group.push_back(&r);
        members.insert(r.pid);
        byPid.emplace(r.pid, &r);
    }
    const int64_t depth = CloneDetector::chainDepth(group, members);
    EXPECT_GE(depth, 3);
    EXPECT_LE(depth, static_cast<int64_t>(rows.size()) + 1);

    const auto roots = CloneDetector::rootsOf(group, members, byPid, nullptr);
    int64_t total = 0;
    for (const auto& root : roots) total += root.subtreeCount;
    // Even with cycles, the root subtree counts add up to the four processes.
    EXPECT_EQ(total, 4);  // every process lands under exactly one root

    // The whole detection over a large looped group finishes too.
    std::vector<CensusProcess> ring;
    // Pid 5000 + i names 5000 + (i + 1) % 50 as parent, closing a ring of 50 that is reported as
    // self-spawning.
    for (int i = 0; i < 50; ++i) ring.push_back(row(5000 + i, 5000 + (i + 1) % 50, "/bin/ring"));
    Recorded recorded;
    const auto clusters = recorded.detect(ring);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].reason, CloneCluster::Reason::selfSpawning);
    EXPECT_EQ(clusters[0].count, 50);
}

// ---- Launchers ------------------------------------------------------------------------------------------

TEST(CloneDetectorRoots, FortyIndependentCopiesHaveOneLauncher) {
    Recorded recorded;
    recorded.owners[100] = "Terminal";
    std::vector<CensusProcess> rows = copies(40, "/bin/sleep", 1000);
    // Shuffle the pids so the lowest is not the first listed.
    std::swap(rows[1].pid, rows[40].pid);
    const auto clusters = recorded.detect(rows);
    ASSERT_EQ(clusters.size(), 1u);
    const CloneCluster& cluster = clusters[0];
    EXPECT_EQ(cluster.chainDepth, 1);
    // Forty tops sharing one launcher form a single root entry whose rootCount is 40.
    EXPECT_EQ(cluster.rootCount, 1);
    ASSERT_EQ(cluster.roots.size(), 1u);
    EXPECT_EQ(cluster.roots[0].pid, 1000);
    EXPECT_EQ(cluster.roots[0].rootCount, 40);
    EXPECT_EQ(cluster.roots[0].subtreeCount, 40);
    EXPECT_EQ(cluster.roots[0].ownerApp, std::optional<std::string>("Terminal"));
    // The owner app is asked once, for the launcher, not for each copy.
    EXPECT_EQ(recorded.ownerQueries, std::vector<int32_t>{100});
    EXPECT_EQ(cluster.label, "sleep");
    EXPECT_EQ(cluster.id, key("/bin/sleep"));
}

// Twenty copies under process 1 and twenty under an unlisted pid make 40 together and give two
// roots.
TEST(CloneDetectorRoots, ParentsOutsideTheCensusAndUnderProcessOne) {
    Recorded recorded;
    std::vector<CensusProcess> rows;
    for (int i = 0; i < 20; ++i) rows.push_back(row(3000 + i, 1, "/bin/w"));    // under process 1
    for (int i = 0; i < 20; ++i) rows.push_back(row(4000 + i, 777, "/bin/w"));  // parent not listed
    const auto clusters = recorded.detect(rows);
    ASSERT_EQ(clusters.size(), 1u);
    ASSERT_EQ(clusters[0].roots.size(), 2u);
    // The order of the two roots is not checked, so each is picked by its parent pid.
    const auto& underOne = clusters[0].roots[0].parentPid == 1 ? clusters[0].roots[0] : clusters[0].roots[1];
    const auto& unknown = clusters[0].roots[0].parentPid == 1 ? clusters[0].roots[1] : clusters[0].roots[0];
    // A parent of pid 1 is named "launchd" and marks the root orphaned; an unlisted parent is
    // named "?" with neither flag and no owner.
    EXPECT_EQ(underOne.parentName, "launchd");
    EXPECT_TRUE(underOne.orphaned);
    EXPECT_EQ(unknown.parentName, "?");
    EXPECT_FALSE(unknown.orphaned);
    EXPECT_FALSE(unknown.parentOrphaned);
    EXPECT_EQ(unknown.ownerApp, std::nullopt);
    EXPECT_TRUE(recorded.ownerQueries.empty());  // neither parent is in the census
}

// Both chain tops share parent 50, so they merge into one root with rootCount 2 and all ten
// processes; the lower pid 800 is kept although 900 is listed first.
TEST(CloneDetectorRoots, EqualRootCountsPickTheLowerPid) {
    // Two chains of five under one parent: roots 900 and 800.
    std::vector<CensusProcess> rows{row(50, 1, "/usr/bin/launcher")};
    for (int32_t top : {900, 800}) {
        rows.push_back(row(top, 50, "/bin/c"));
        for (int i = 1; i < 5; ++i) rows.push_back(row(top + i, top + i - 1, "/bin/c"));
    }
    std::vector<const CensusProcess*> group;
    CloneDetector::MemberSet members;
    CloneDetector::ProcessTableByPid byPid;
    for (const auto& r : rows) {
        byPid.emplace(r.pid, &r);
        // The parent is in the pid table but not in the group or member set.
        if (r.pid == 50) continue;
        group.push_back(&r);
        members.insert(r.pid);
    }
    const auto roots = CloneDetector::rootsOf(group, members, byPid, nullptr);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].pid, 800);
    EXPECT_EQ(roots[0].rootCount, 2);
    EXPECT_EQ(roots[0].subtreeCount, 10);
}

// Five launchers with 42 copies in all pass the 40 limit; roots are sorted by subtree size and
// only the largest three are kept (12, 10, 8), the first under launcher 201.
TEST(CloneDetectorRoots, FiveLaunchersKeepTheThreeLargest) {
    std::vector<CensusProcess> rows;
    const int sizes[] = {5, 12, 8, 10, 7};
    int32_t pid = 10000;
    for (int launcher = 0; launcher < 5; ++launcher) {
        const int32_t parent = 200 + launcher;
        rows.push_back(row(parent, 1, "/usr/bin/launcher"));
        // The pid keeps rising across launchers, so every copy has its own pid.
        for (int i = 0; i < sizes[launcher]; ++i, ++pid) rows.push_back(row(pid, parent, "/bin/job"));
    }
    Recorded recorded;
    const auto clusters = recorded.detect(rows);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].rootCount, 5);
    ASSERT_EQ(clusters[0].roots.size(), 3u);
    EXPECT_EQ(clusters[0].roots[0].subtreeCount, 12);
    EXPECT_EQ(clusters[0].roots[1].subtreeCount, 10);
    EXPECT_EQ(clusters[0].roots[2].subtreeCount, 8);
    EXPECT_EQ(clusters[0].roots[0].parentPid, 201);
}

// ---- Members, footprints, start times -------------------------------------------------------------------

TEST(CloneDetectorMembers, OtherUsersCountButAreNeverMembers) {
    std::vector<CensusProcess> rows = copies(30, "/bin/svc", 1000, me);
    // Ten copies of another user with start times 10,000,000 to 19,000,000.
    for (int i = 0; i < 10; ++i) rows.push_back(row(2000 + i, 100, "/bin/svc", someoneElse, 1'000'000 * (10 + i)));
    // rows[5] is the copy with pid 1004, which becomes members[4].
    rows[5].startTime = 3'000'000'000'000'000ULL;
    Recorded recorded;
    for (const auto& r : rows) recorded.footprints[r.pid] = 1000;
    recorded.footprints.erase(1003);  // a footprint that cannot be read adds nothing
    const auto clusters = recorded.detect(rows);
    ASSERT_EQ(clusters.size(), 1u);
    const CloneCluster& cluster = clusters[0];
    EXPECT_EQ(cluster.count, 40);
    // Forty footprints of 1000 each minus the unreadable one for 1003 give 39,000.
    EXPECT_EQ(cluster.footprintBytes, 39'000u);
    EXPECT_EQ(cluster.members.size(), 30u);
    for (const auto& member : cluster.members) EXPECT_LT(member.pid, 2000);
    EXPECT_EQ(cluster.members[4].startTime, std::optional<uint64_t>(3'000'000'000'000'000ULL));
    EXPECT_TRUE(cluster.ownedByUser);
    EXPECT_TRUE(cluster.canStop());
    // The oldest start, 10,000,000, reads as Date(10.0), and it comes from another user's process:
    // non-members still count toward the oldest start.
    EXPECT_EQ(cluster.oldestStart, std::optional<Date>(Date(10.0)));
    // Footprints are read for the cluster's processes only, never the launcher's.
    EXPECT_EQ(recorded.footprintReads.size(), 40u);

    // With every copy under another uid the cluster is still reported, but with no members, not
    // owned, and no start time.
    std::vector<CensusProcess> theirs = copies(40, "/bin/svc", 1000, someoneElse);
    const auto foreign = recorded.detect(theirs);
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_TRUE(foreign[0].members.empty());
    EXPECT_FALSE(foreign[0].ownedByUser);
    EXPECT_EQ(foreign[0].oldestStart, std::nullopt);
}

// Sixty copies of one path split by argument into 45 and 15; only the 45 pass the limit, while the
// counts map records both keys.
TEST(CloneDetectorMembers, ArgumentsSplitOnePathIntoGroups) {
    std::vector<CensusProcess> rows = copies(60, "/usr/bin/python3");
    Recorded recorded;
    for (int i = 0; i < 60; ++i) {
        recorded.arguments[1000 + i] = {"python3", "-u", i < 45 ? "/srv/a/worker.py" : "/srv/b/other.py"};
    }
    std::map<std::string, int64_t> counts;
    const auto clusters = recorded.detect(rows, std::nullopt, &counts);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].label, "python3 worker.py");
    EXPECT_EQ(clusters[0].count, 45);
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{key("/usr/bin/python3", "worker.py"), 45},
                                                      {key("/usr/bin/python3", "other.py"), 15}}));
    // Arguments are read for the large path group only, not for the lone launcher.
    EXPECT_EQ(recorded.argumentReads.size(), 60u);
}

// The 10-long chain comes first although smallest; then the 300 copies before the 50.
TEST(CloneDetectorOrder, SelfSpawningFirstThenLargest) {
    std::vector<CensusProcess> rows = copies(300, "/bin/many", 10000);
    const auto loop = chain(10, "/bin/loop", 50000);
    // Skipping the first row of each helper list keeps the launcher at pid 100 listed once.
    rows.insert(rows.end(), loop.begin() + 1, loop.end());
    const auto mid = copies(50, "/bin/mid", 60000);
    rows.insert(rows.end(), mid.begin() + 1, mid.end());
    Recorded recorded;
    const auto clusters = recorded.detect(rows);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].path, "/bin/loop");
    EXPECT_EQ(clusters[1].path, "/bin/many");
    EXPECT_EQ(clusters[2].path, "/bin/mid");
}

// A second row for pid 1000 with parent 1 is ignored: the first row's parent 100 decides the root.
TEST(CloneDetectorOrder, RepeatedPidsKeepTheFirstRow) {
    std::vector<CensusProcess> rows = copies(40, "/bin/dup");
    rows.push_back(row(1000, 1, "/bin/elsewhere"));  // a second row for pid 1000 with another parent
    Recorded recorded;
    const auto clusters = recorded.detect(rows);
    ASSERT_EQ(clusters.size(), 1u);
    ASSERT_EQ(clusters[0].roots.size(), 1u);
    EXPECT_EQ(clusters[0].roots[0].parentPid, 100);
}

}  // namespace
}  // namespace vornell
