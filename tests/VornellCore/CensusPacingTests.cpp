/*
 * Tests two pieces of census pacing. The first is a process-count check whose `run()` coroutine
 * reads a count and flags a jump against the previous reading. The second is a pacer that decides
 * when to take a census and which clone cluster to announce. The helpers spawn `run()` onto the
 * virtual-time loop and write its result into a shared `RunResult`, so a test can poll the loop or
 * advance virtual time until `done` flips. Pacer tests set the pacer's public fields directly,
 * then call `shouldMeasure`, `alarming` or `record` and check both the returned value and the
 * fields it leaves behind.
 */
#include "VornellCore/CensusPacing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

using Reading = ProcessCountCheck::Reading;

// Runs one `run()` of the checker on the loop and hands back its result once it has landed.
struct RunResult {
    // Set only after `reading` has been assigned, so `done` true with an empty `reading` means the
    // run yielded nothing.
    bool done = false;
    std::optional<Reading> reading;
};

// The result is held through a `shared_ptr`, so it outlives the caller's copy for as long as the
// coroutine runs. The checker is held only by reference.
asio::awaitable<void> runInto(ProcessCountCheck& check, std::shared_ptr<RunResult> result) {
    result->reading = co_await check.run();
    result->done = true;
}

// Only spawns the coroutine. Nothing of the run happens until the loop is polled or virtual time
// is advanced.
std::shared_ptr<RunResult> start(test::VirtualTime& time, ProcessCountCheck& check) {
    auto result = std::make_shared<RunResult>();
    time.loop().spawn(runInto(check, result));
    return result;
}

// Runs what is ready on the loop without waiting for background work (which `runReady` would wait for).
void pollLoop(test::VirtualTime& time) {
    auto& context = time.loop().context();
    // An io_context that has run out of work stays stopped, and without `restart()` a later
    // `poll()` would return at once without running anything.
    context.restart();
    context.poll();
}

std::optional<Reading> runOnce(test::VirtualTime& time, ProcessCountCheck& check) {
    auto result = start(time, check);
    // The test fails here, rather than hanging, if the run has not finished within the limits
    // passed to `advanceUntil`.
    EXPECT_TRUE(time.advanceUntil([&] { return result->done; }, 10, 0.01));
    return result->reading;
}

// A rise of exactly 200 jumps (1000 then 1200), a rise of 199 does not, a fall never does, and a
// large rise does (100 then 5000).
TEST(ProcessCountCheck, JumpsOnlyOnARiseOfTwoHundred) {
    const struct {
        int64_t first, second;
        bool jumped;
    } cases[] = {{1000, 1200, true}, {1000, 1199, false}, {1200, 900, false}, {100, 5000, true}};
    for (const auto& c : cases) {
        test::VirtualTime time;
        // Atomic because the counter may be called on a background thread; the next test blocks it
        // there while the loop keeps polling.
        std::atomic<int64_t> next{c.first};
        ProcessCountCheck check([&] { return next.load(); });
        EXPECT_FALSE(check.lastCount().has_value());

        const auto first = runOnce(time, check);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, Reading(c.first, false));  // the first run never jumps
        EXPECT_EQ(check.lastCount(), std::optional<int64_t>(c.first));

        // The same checker is reused, so this second reading is compared against `c.first`, which
        // the first run stored as `lastCount`.
        next = c.second;
        const auto second = runOnce(time, check);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, Reading(c.second, c.jumped)) << c.first << " then " << c.second;
        EXPECT_EQ(check.lastCount(), std::optional<int64_t>(c.second));
        EXPECT_FALSE(check.isRunning());
    }
}

// The counter blocks on the shared future, so the first run stays in progress. A second run
// started meanwhile finishes at once with no reading and never calls the counter, which leaves
// `calls` at 1.
TEST(ProcessCountCheck, ARunWhileCountingYieldsNothingAndTheFirstStillLands) {
    test::VirtualTime time;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    ProcessCountCheck check([&, released] {
        ++calls;
        released.wait();
        return int64_t{1500};
    });

    auto first = start(time, check);
    // A single poll starts the first run and hands the counting off, after which `isRunning()`
    // reports true.
    pollLoop(time);
    EXPECT_TRUE(check.isRunning());
    auto second = start(time, check);
    pollLoop(time);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->reading, std::nullopt);
    EXPECT_FALSE(first->done);

    // Unblocks the counter, so the first run can deliver its count of 1500 with no jump, since it
    // is the first reading.
    release.set_value();
    ASSERT_TRUE(time.advanceUntil([&] { return first->done; }, 10, 0.01));
    EXPECT_EQ(first->reading, std::optional<Reading>(Reading(1500, false)));
    EXPECT_EQ(check.lastCount(), std::optional<int64_t>(1500));
    EXPECT_FALSE(check.isRunning());
    EXPECT_EQ(calls.load(), 1);
}

// The checker is destroyed inside the block while its counter is still blocked. The spawned run
// must still complete later and deliver the count.
TEST(ProcessCountCheck, ACheckerDestroyedMidCountLeavesNothingDangling) {
    test::VirtualTime time;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<RunResult> result;
    {
        // The counter captures only the shared future by value, so it refers to nothing from the
        // scope being left.
        ProcessCountCheck check([released] {
            released.wait();
            return int64_t{7};
        });
        result = start(time, check);
        pollLoop(time);
        EXPECT_TRUE(check.isRunning());
    }
    release.set_value();
    ASSERT_TRUE(time.advanceUntil([&] { return result->done; }, 10, 0.01));
    EXPECT_EQ(result->reading, std::optional<Reading>(Reading(7, false)));
}

// ---- The clone-alert pacer ------------------------------------------------------------------------------

CloneCluster cluster(std::string id, CloneCluster::Reason reason, int64_t count) {
    CloneCluster c;
    c.id = std::move(id);
    c.reason = reason;
    c.count = count;
    return c;
}

// Fixed base time. The tests add or subtract seconds from it, so `t0 + 86400` is one day later.
const Date t0(1'800'000'000.0);

// Self-spawning and growing clusters are kept whatever their count, while many-copies clusters are
// kept only from 300 copies: a (299) and e (40) are dropped, c (300) is kept, and the input order
// is preserved.
TEST(CloneAlertPacer, AlarmingKeepsChainsGrowthAndThreeHundredCopies) {
    using R = CloneCluster::Reason;
    ProcessCensusReport report;
    report.clusters = {cluster("a", R::manyCopies, 299), cluster("b", R::selfSpawning, 8),
                       cluster("c", R::manyCopies, 300), cluster("d", R::growing, 20), cluster("e", R::manyCopies, 40)};
    std::vector<std::string> ids;
    for (const auto& c : CloneAlertPacer::alarming(report)) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));
}

// When quiet, the pacer measures only at 1500 processes or on a jump, and ignores the backoff
// fields. When alerting, it measures after 180 s since the last census, on a change of 25 either
// way from the last census count, on a jump, or when either last-census field is missing.
TEST(CloneAlertPacer, ShouldMeasureInEachState) {
    const struct {
        const char* name;
        bool active;
        std::optional<int64_t> lastCount;
        std::optional<double> secondsSinceLast;
        int64_t count;
        bool jumped;
        bool expected;
    } cases[] = {
        {"quiet, 1499", false, std::nullopt, std::nullopt, 1499, false, false},
        {"quiet, 1500", false, std::nullopt, std::nullopt, 1500, false, true},
        {"quiet, jump", false, std::nullopt, std::nullopt, 300, true, true},
        {"quiet ignores the backoff", false, 700, 10000, 700, false, false},
        {"alerting, 179 s, same count", true, 900, 179, 900, false, false},
        {"alerting, 180 s", true, 900, 180, 900, false, true},
        {"alerting, 25 more", true, 900, 1, 925, false, true},
        {"alerting, 25 fewer", true, 900, 1, 875, false, true},
        {"alerting, 24 more", true, 900, 1, 924, false, false},
        {"alerting, jump", true, 900, 1, 900, true, true},
        {"alerting without a census", true, std::nullopt, 1, 900, false, true},
        {"alerting without a census time", true, 900, std::nullopt, 900, false, true},
    };
    for (const auto& c : cases) {
        CloneAlertPacer pacer;
        pacer.alertActive = c.active;
        pacer.lastCensusCount = c.lastCount;
        // Left unset when the case gives no time, which covers the "without a census time" row.
        if (c.secondsSinceLast) pacer.lastCensusAt = t0 - *c.secondsSinceLast;
        EXPECT_EQ(pacer.shouldMeasure(c.count, c.jumped, t0), c.expected) << c.name;
    }
}

// `Outcome{x, y}`: the first value is true exactly when `alertActive` flips, and the second is the
// cluster to announce, if any.
TEST(CloneAlertPacer, RaisesOncePerDayClearsAndRaisesAgain) {
    using R = CloneCluster::Reason;
    const CloneCluster a = cluster("a", R::growing, 30);
    const CloneCluster b = cluster("b", R::selfSpawning, 9);
    CloneAlertPacer pacer;

    // The first alarming list turns the alert on and announces `a`. It also stores this census's
    // time and count for `shouldMeasure`.
    auto outcome = pacer.record({a}, 900, t0);
    EXPECT_EQ(outcome, (CloneAlertPacer::Outcome{true, a}));
    EXPECT_TRUE(pacer.alertActive);
    EXPECT_EQ(pacer.lastCensusAt, std::optional<Date>(t0));
    EXPECT_EQ(pacer.lastCensusCount, std::optional<int64_t>(900));

    // Same first cluster a minute later: no state change and no announcement, and `raisedAt` keeps
    // the first announcement's time.
    outcome = pacer.record({a}, 905, t0 + 60);
    EXPECT_EQ(outcome, (CloneAlertPacer::Outcome{false, std::nullopt}));
    EXPECT_EQ(pacer.raisedAt, std::optional<Date>(t0));

    // A day later the same first cluster is announced again.
    outcome = pacer.record({a}, 905, t0 + 86399);
    // 86399 s is one second short of a day, so there is no repeat yet. At exactly 86400 s `a` is
    // announced again.
    EXPECT_EQ(outcome.raise, std::nullopt);
    outcome = pacer.record({a}, 905, t0 + 86400);
    EXPECT_EQ(outcome, (CloneAlertPacer::Outcome{false, a}));

    // A different first cluster is announced at once, the alert staying active.
    outcome = pacer.record({b, a}, 910, t0 + 86500);
    // `raisedID` follows the newly announced first cluster.
    EXPECT_EQ(outcome, (CloneAlertPacer::Outcome{false, b}));
    EXPECT_EQ(pacer.raisedID, std::optional<std::string>("b"));

    // Clearing forgets the announcement, so the same cluster comes up again at once.
    outcome = pacer.record({}, 850, t0 + 86600);
    // An empty list turns the alert off, reported by the true first value, and resets both
    // announcement fields.
    EXPECT_EQ(outcome, (CloneAlertPacer::Outcome{true, std::nullopt}));
    EXPECT_FALSE(pacer.alertActive);
    EXPECT_EQ(pacer.raisedID, std::nullopt);
    EXPECT_EQ(pacer.raisedAt, std::nullopt);
    outcome = pacer.record({}, 850, t0 + 86700);
    EXPECT_EQ(outcome, (CloneAlertPacer::Outcome{false, std::nullopt}));
    // The alert switches back on, so `b` is announced along with the state change.
    outcome = pacer.record({b}, 900, t0 + 86800);
    EXPECT_EQ(outcome, (CloneAlertPacer::Outcome{true, b}));
}

// A `raisedAt` later than `now` still counts as recent, so nothing is announced and `raisedAt` is
// not overwritten.
TEST(CloneAlertPacer, AnAnnouncementFromTheFutureCountsAsRecent) {
    const CloneCluster a = cluster("a", CloneCluster::Reason::growing, 30);
    CloneAlertPacer pacer;
    pacer.alertActive = true;
    pacer.raisedID = "a";
    pacer.raisedAt = t0 + 5000;
    EXPECT_EQ(pacer.record({a}, 900, t0), (CloneAlertPacer::Outcome{false, std::nullopt}));
    EXPECT_EQ(pacer.raisedAt, std::optional<Date>(t0 + 5000));
}

}  // namespace
}  // namespace vornell
