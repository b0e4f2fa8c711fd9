/*
 * Tests `BoardAttention::all`, which turns menu content, an optional process census and an
 * optional swap overview into attention items in a fixed order of importance. `pick` must give the
 * first of those items, or nothing when the list is empty. The remaining tests pin the canned
 * sample menu, census, swap and permission values. A scoped time zone makes the sample's day
 * string independent of the machine running the tests.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VornellCore/BoardAttention.hpp"
#include "VornellCore/Permissions.hpp"
#include "support/ScopedTimeZone.hpp"

namespace vornell {
namespace {

constexpr uint64_t GiB = 1ULL << 30;
// A fixed instant, so every sample and derived day string is reproducible.
const Date now(1'800'000'000);

// Baseline with accessibility trusted and nothing else set. It must produce no attention items, so
// each case adds exactly what it tests.
MenuContent calm() {
    MenuContent content;
    content.header.accessibilityTrusted = true;
    return content;
}

// The clusters get ids `cluster0`, `cluster1` and so on, with counts 40, 39 and downward, so the
// first cluster is the largest. `wired` stays absent unless one is given.
ProcessCensusReport census(int64_t processes, int clusters = 0, std::optional<WiredBreakdown> wired = std::nullopt) {
    ProcessCensusReport report;
    report.processCount = processes;
    for (int i = 0; i < clusters; ++i) {
        CloneCluster cluster;
        cluster.id = "cluster" + std::to_string(i);
        cluster.count = 40 - i;
        report.clusters.push_back(cluster);
    }
    report.wired = wired;
    return report;
}

SwapOverview swapRate(double bytesPerMinute) {
    SwapOverview overview;
    overview.swapInBytesPerMinute = bytesPerMinute;
    return overview;
}

// The footprint moves from `from` to `to` bytes; the other fields are fixed so only the pid and
// the growth differ between leaks.
LeakFinding leak(int32_t pid, uint64_t from, uint64_t to) { return {"com.example", "x", pid, "/x", from, to, 4, false}; }

SwapDiskWarning warning() {
    SwapDiskWarning w;
    w.kind = SwapDiskWarning::Kind::diskLow;
    return w;
}

RunawayFinding runaway(int32_t pid) {
    RunawayFinding finding;
    finding.pid = pid;
    return finding;
}

// The "everything at once" case fixes the order: clones, missing accessibility, swap warning,
// wired memory, leak, then high CPU. A swap warning replaces heavy swapping, and a clone cluster
// replaces the many-processes item.
TEST(BoardAttentionTest, ItemsInTheirOrderOfImportance) {
    // 6442450944 bytes is exactly 6 GiB, of 16 GiB physical memory.
    const WiredBreakdown wired6Of16{6442450944ULL, 16 * GiB, {}};
    struct Case {
        const char* name;
        MenuContent content;
        std::optional<ProcessCensusReport> census;
        std::optional<SwapOverview> swap;
        std::vector<BoardAttention> expected;
    };
    MenuContent untrusted = calm();
    untrusted.header.accessibilityTrusted = false;
    MenuContent warned = calm();
    warned.warnings = {warning()};
    MenuContent leaking = calm();
    // Growths are +1 GiB for pid 1, +3 GiB for pids 2 and 3, and a fall for pid 4. The tie at 3
    // GiB must go to pid 2, the earlier one. pid 4's fall must not wrap into a huge unsigned
    // growth.
    leaking.leaks = {leak(1, 0, 1 * GiB), leak(2, 1 * GiB, 4 * GiB), leak(3, 0, 3 * GiB), leak(4, 9 * GiB, 1 * GiB)};
    MenuContent fallen = calm();
    // Neither leak grows (one falls, one is flat), and the expected item is still the first listed
    // leak.
    fallen.leaks = {leak(4, 9 * GiB, 1 * GiB), leak(5, 2 * GiB, 2 * GiB)};
    MenuContent spinning = calm();
    spinning.runaways = {runaway(7), runaway(8)};
    MenuContent everything = untrusted;
    everything.warnings = {warning()};
    everything.leaks = {leak(2, 1 * GiB, 4 * GiB)};
    everything.runaways = {runaway(7)};

    // The thresholds shown here are all inclusive. Swapping is heavy from 209715200 bytes (200
    // MiB) a minute. Wired memory counts from 6 GiB when it is at least a fifth of physical
    // memory: 6 GiB of 32 GiB is under the 6.4 GiB fifth, and one byte under 6 GiB fails even on 8
    // GiB. A zero physical size is treated as one byte, so any wired amount passes the ratio. Many
    // processes starts at 1500.
    const std::vector<Case> cases = {
        {"nothing at all", calm(), std::nullopt, std::nullopt, {}},
        {"clones before the missing permission", untrusted, census(800, 2), std::nullopt,
         {BoardAttention::clones(census(800, 2).clusters[0]), BoardAttention::noAccessibility()}},
        {"a warning hides heavy swapping", warned, std::nullopt, swapRate(300.0 * (1 << 20)),
         {BoardAttention::swapWarning(warning())}},
        {"heavy swapping at exactly 200 MiB a minute", calm(), std::nullopt, swapRate(209715200),
         {BoardAttention::swapHeavy(209715200)}},
        {"just below heavy", calm(), std::nullopt, swapRate(209715199), {}},
        {"no rate measured", calm(), std::nullopt, SwapOverview(), {}},
        {"6 GiB wired of 32 GiB is under a fifth", calm(),
         census(800, 0, WiredBreakdown{6442450944ULL, 32 * GiB, {}}), std::nullopt, {}},
        {"6 GiB wired of 16 GiB", calm(), census(800, 0, wired6Of16), std::nullopt,
         {BoardAttention::wired(wired6Of16)}},
        {"one byte under 6 GiB wired", calm(), census(800, 0, WiredBreakdown{6442450943ULL, 8 * GiB, {}}),
         std::nullopt, {}},
        {"no physical size counts as one byte", calm(), census(800, 0, WiredBreakdown{6442450944ULL, 0, {}}),
         std::nullopt, {BoardAttention::wired(WiredBreakdown{6442450944ULL, 0, {}})}},
        {"1500 processes", calm(), census(1500), std::nullopt, {BoardAttention::manyProcesses(1500)}},
        {"1499 processes", calm(), census(1499), std::nullopt, {}},
        {"many processes with a cluster give clones only", calm(), census(5000, 1), std::nullopt,
         {BoardAttention::clones(census(5000, 1).clusters[0])}},
        {"the fastest growing leak, the earliest of equals", leaking, std::nullopt, std::nullopt,
         {BoardAttention::leak(leak(2, 1 * GiB, 4 * GiB))}},
        {"a fallen footprint is no growth", fallen, std::nullopt, std::nullopt,
         {BoardAttention::leak(leak(4, 9 * GiB, 1 * GiB))}},
        {"only the first runaway", spinning, std::nullopt, std::nullopt, {BoardAttention::highCPU(runaway(7))}},
        {"everything at once", everything, census(2000, 1, wired6Of16), swapRate(1e12),
         {BoardAttention::clones(census(2000, 1).clusters[0]), BoardAttention::noAccessibility(),
          BoardAttention::swapWarning(warning()), BoardAttention::wired(wired6Of16),
          BoardAttention::leak(leak(2, 1 * GiB, 4 * GiB)), BoardAttention::highCPU(runaway(7))}},
    };
    // Each case checks the whole list and that `pick` agrees with its front, or is empty when the
    // list is.
    for (const Case& c : cases) {
        const std::vector<BoardAttention> all = BoardAttention::all(c.content, c.census, c.swap);
        EXPECT_EQ(all, c.expected) << c.name;
        const std::optional<BoardAttention> pick = BoardAttention::pick(c.content, c.census, c.swap);
        if (c.expected.empty()) {
            EXPECT_EQ(pick, std::nullopt) << c.name;
        } else {
            EXPECT_EQ(pick, c.expected.front()) << c.name;
        }
    }
}

// The plain sample must raise nothing. The hero sample must raise only its Safari leak, which
// grows from 1825361100 to 4939212390 bytes.
TEST(BoardAttentionTest, TheSamplesAreCalmAndTheHeroShowsItsLeak) {
    // Pins the local zone so the sample's day string is fixed.
    test::ScopedTimeZone zone("UTC0");
    const MenuContent sample = MenuContent::sample(now);
    EXPECT_TRUE(BoardAttention::all(sample, ProcessCensusReport::sample(now), SwapOverview::sample(now)).empty());
    const MenuContent hero = MenuContent::heroSample(now);
    const std::vector<BoardAttention> heroItems =
        BoardAttention::all(hero, ProcessCensusReport::sample(now), SwapOverview::sample(now));
    ASSERT_EQ(heroItems.size(), 1u);
    EXPECT_EQ(heroItems[0], BoardAttention::leak(LeakFinding{"com.apple.Safari", "Safari", 501,
                                                             "/Applications/Safari.app", 1825361100ULL,
                                                             4939212390ULL, 9.0, true}));
    // The hero's header swap equals the used and total swap of `SwapOverview::sample`.
    EXPECT_EQ(hero.header.swapUsedBytes, 3328599654ULL);
    EXPECT_EQ(hero.header.swapTotalBytes, 4294967296ULL);
    // Zeroing the hero's header swap and dropping its leaks must give back the plain sample
    // exactly.
    MenuContent unchanged = hero;
    unchanged.header.swapUsedBytes = 0;
    unchanged.header.swapTotalBytes = 0;
    unchanged.leaks.clear();
    EXPECT_EQ(unchanged, sample) << "the hero differs only in swap and the leak";
}

TEST(BoardAttentionTest, TheSampleMenuHoldsItsCannedValues) {
    test::ScopedTimeZone zone("UTC0");
    const MenuContent sample = MenuContent::sample(now);
    // The header is compared positionally, so its field order matters to this literal.
    EXPECT_EQ(sample.header, (MenuContent::Header{2, "warning", 20830591385ULL, 25769803776ULL, 0, 0, true, true,
                                                  std::nullopt, "off"}));
    using A = Decision::Action;
    using R = Decision::Reason;
    using T = MenuContent::Tone;
    // One expected entry per sample row, in the order the sample lists them.
    const struct {
        int32_t pid;
        const char* bundleID;
        const char* path;
        uint64_t bytes;
        double idle;
        A action;
        R reason;
        T tone;
        bool canQuit;
        bool alwaysAsk;
        std::optional<MenuContent::AlwaysAskToggle> toggle;
    } rows[] = {
        {501, "com.apple.Safari", "/Applications/Safari.app", 4939212390ULL, 120, A::keep, R::frontmost, T::busy, true,
         false, std::nullopt},
        {502, "com.apple.mail", "/System/Applications/Mail.app", 2040109465ULL, 18000, A::ask, R::idleTimeout,
         T::pending, true, false, std::nullopt},
        {503, "com.apple.Music", "/System/Applications/Music.app", 1288490188ULL, 7200, A::keep, R::playingAudio,
         T::busy, true, false, std::nullopt},
        {504, "com.apple.Photos", "/System/Applications/Photos.app", 985661440ULL, 10800, A::keep, R::recentlyUsed,
         T::neutral, true, false, std::nullopt},
        {505, "com.apple.Preview", "/System/Applications/Preview.app", 639631360ULL, 21600, A::keep,
         R::unsavedDocument, T::busy, true, false, std::nullopt},
        {506, "com.apple.Maps", "/System/Applications/Maps.app", 503316480ULL, 25200, A::ask, R::idleTimeout,
         T::pending, true, true, MenuContent::AlwaysAskToggle::remove},
        {507, "com.apple.finder", "/System/Library/CoreServices/Finder.app", 325058560ULL, 600, A::keep, R::finder,
         T::protected_, false, false, std::nullopt},
        {508, "com.apple.Notes", "/System/Applications/Notes.app", 199229440ULL, 1800, A::keep, R::protected_,
         T::protected_, true, false, std::nullopt},
    };
    ASSERT_EQ(sample.rows.size(), 8u);
    // Each row is checked field by field, so a failure names the exact field that differs.
    for (size_t i = 0; i < 8; ++i) {
        const MenuContent::Row& row = sample.rows[i];
        EXPECT_EQ(row.pid, rows[i].pid);
        EXPECT_EQ(row.bundleID, rows[i].bundleID);
        EXPECT_EQ(row.bundlePath, rows[i].path);
        EXPECT_EQ(row.footprintBytes, rows[i].bytes);
        EXPECT_EQ(row.idleSeconds, rows[i].idle);
        // Only the first row, Safari, is frontmost.
        EXPECT_EQ(row.frontmost, i == 0);
        EXPECT_EQ(row.processCount, 1);
        EXPECT_EQ(row.action, rows[i].action);
        EXPECT_EQ(row.reason, rows[i].reason);
        EXPECT_EQ(row.tone, rows[i].tone);
        EXPECT_EQ(row.canQuit, rows[i].canQuit);
        EXPECT_EQ(row.alwaysAsk, rows[i].alwaysAsk);
        EXPECT_EQ(row.alwaysAskToggle, rows[i].toggle);
    }
    // The upcoming list holds the two rows whose action is `ask`, in row order, numbered 1 and 2.
    EXPECT_EQ(sample.upcoming, (std::vector<MenuContent::Upcoming>{{502, "Mail", 2040109465ULL, 18000, A::ask, 1},
                                                                   {506, "Maps", 503316480ULL, 25200, A::ask, 2}}));
    EXPECT_EQ(sample.today, (DailySummary{"2027-01-15", 0, 0, 2, 2576980377ULL, 0, 0, 0, {"Mail", "Maps"}}));
    EXPECT_EQ(sample.pausedUntil, std::nullopt);
    EXPECT_EQ(sample.lastPurge, std::nullopt);
    EXPECT_EQ(sample.purgeWeekly, std::nullopt);
    EXPECT_TRUE(sample.leaks.empty() && sample.runaways.empty() && sample.warnings.empty());
    ASSERT_EQ(sample.weekly.size(), 5u);
    EXPECT_EQ(sample.weekly[2], (WeeklyAppMemory{"com.apple.mail", "com.apple.mail", "Mail", 1288490188ULL,
                                                 2040109465ULL, 52, 7}));

    {
        test::ScopedTimeZone east("XST-10");  // ten hours east, 20:00 UTC on the 15th is already the 16th
        EXPECT_EQ(MenuContent::sample(now + 12 * 3600).today->day, "2027-01-16");
    }

    const ProcessCensusReport census = ProcessCensusReport::sample(now);
    EXPECT_EQ(census.measuredAt, now);
    EXPECT_EQ(census.processCount, 742);
    EXPECT_EQ(census.threadCount, 3986);
    EXPECT_EQ(census.processGrowthPerMinute, 0.0);
    EXPECT_TRUE(census.clusters.empty());
    // 3435973836 bytes wired of 25769803776 is under both the 6 GiB floor and a fifth of memory,
    // which keeps the sample calm.
    EXPECT_EQ(census.wired, (WiredBreakdown{3435973836ULL, 25769803776ULL, {}}));
    EXPECT_EQ(census.durationSeconds, 1.2);

    const SwapOverview swap = SwapOverview::sample(now);
    EXPECT_EQ(swap.measuredAt, now);
    EXPECT_EQ(swap.swapUsedBytes, 3328599654ULL);
    EXPECT_EQ(swap.swapTotalBytes, 4294967296ULL);
    EXPECT_EQ(swap.compressorRAMBytes, 1503238553ULL);
    EXPECT_EQ(swap.pushedOutBytes, 5583457484ULL);
    EXPECT_EQ(swap.measuredSwappedBytes, 3006477107ULL);
    EXPECT_EQ(swap.measuredProcessCount, 312);
    EXPECT_TRUE(swap.groups.empty());
    // 2097152 bytes (2 MiB) a minute is far below the 200 MiB heavy-swapping threshold, so the
    // sample raises no swap item.
    EXPECT_EQ(swap.swapInBytesPerMinute, 2097152.0);
    EXPECT_EQ(swap.durationSeconds, 2.4);

    // The sample snapshot's four permission states are compared in declaration order.
    EXPECT_EQ(PermissionSnapshot::sample,
              (PermissionSnapshot{PermissionState::granted, PermissionState::notRequested,
                                  PermissionState::needsApproval, PermissionState::off}));
}

}  // namespace
}  // namespace vornell
