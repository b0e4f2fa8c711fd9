/*
 * Tests how PurgeSummary::make condenses purge records into figures for a window of days, and how
 * those figures round-trip through JSON. The `purge` helper builds each record from a fixed
 * free-memory baseline, so every expected figure follows from its arguments. One parameterised
 * suite walks the recommendation rules in order. Separate tests cover the time window, the integer
 * average, how the ten-minute sample is chosen, refill clamping, pressure counting, independence
 * from input order and the JSON keys.
 */
#include "VornellCore/PurgeSummary.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornell {
namespace {

using Trigger = SmartPurgeDecision::Trigger;

// A fixed clock, so record times and the window cutoff are exact offsets from it.
const Date now(1'800'000'000.0);
constexpr uint64_t GB = 1'000'000'000;
// Free bytes in every `before` sample; a purge's freed amount is its immediate free bytes minus
// this.
constexpr uint64_t base = 10 * GB;

// A successful purge one hour ago: free memory `base` before, `base + freed` 2 seconds after, and optionally
// `tenMinute` free bytes at `tenMinuteOffset`.
PurgeRecord purge(int64_t freed, std::optional<uint64_t> tenMinute = std::nullopt, double tenMinuteOffset = 600.0,
                  int64_t pressureBefore = 2, int64_t pressureAfter = 2) {
    // Status 0 is the only status that counts; the window test shows that -1, -2 and 1 are
    // dropped.
    PurgeRecord record(UUID::random(), now - 3600.0, Trigger::smart, 0, "");
    record.before = MemorySample(0, base, 0, 0, 0, pressureBefore);
    // Goes through int64_t so that a negative `freed` yields free bytes below `base` rather than
    // wrapping.
    record.after.push_back(MemorySample(2.0, static_cast<uint64_t>(static_cast<int64_t>(base) + freed), 0, 0, 0, 2));
    record.after.push_back(MemorySample(60.0, base, 0, 0, 0, 2));  // the one-minute follow-up never counts
    // Only this sample carries `pressureAfter`, so pressure change is judged at ten minutes and
    // not at the immediate sample.
    if (tenMinute) record.after.push_back(MemorySample(tenMinuteOffset, *tenMinute, 0, 0, 0, pressureAfter));
    return record;
}

std::string json(const PurgeSummary& summary) { return json::write(toJSON(summary)); }

TEST(PurgeSummary, EmptyListGivesNoFiguresAndNoOptionalKeys) {
    const PurgeSummary summary = PurgeSummary::make({}, now, 7);
    // With nothing in the window only the four fixed keys are written; the optional figures and
    // the reason are left out, not written as null.
    EXPECT_EQ(json(summary), R"({"averageFreedBytes":0,"count":0,"days":7,"recommendTurningOff":false})");
    EXPECT_EQ(PurgeSummary::fromJSON(toJSON(summary)), summary);
}

// One row of the rule table: the records, then the expected count, integer average, optional
// refill, recommendation and reason.
struct RecommendationCase {
    const char* name;
    std::vector<PurgeRecord> records;
    int count;
    int64_t average;
    std::optional<double> refill;
    bool recommend;
    std::optional<std::string> reason;
};

class PurgeSummaryRecommendation : public testing::TestWithParam<RecommendationCase> {};

TEST_P(PurgeSummaryRecommendation, FirstMatchingRuleDecides) {
    const RecommendationCase& c = GetParam();
    const PurgeSummary summary = PurgeSummary::make(c.records, now, 7);
    EXPECT_EQ(summary.count, c.count);
    EXPECT_EQ(summary.averageFreedBytes, c.average);
    // ASSERT rather than EXPECT, because the next lines dereference the refill only when both
    // sides agree that it is present.
    ASSERT_EQ(summary.averageRefillAt10Min.has_value(), c.refill.has_value());
    if (c.refill) {
        EXPECT_DOUBLE_EQ(*summary.averageRefillAt10Min, *c.refill);
    }
    EXPECT_EQ(summary.recommendTurningOff, c.recommend);
    EXPECT_EQ(summary.reason, c.reason);
}

const uint64_t freedGB = base + GB;  // free memory right after a purge that freed 1 GB

INSTANTIATE_TEST_SUITE_P(
    Rules, PurgeSummaryRecommendation,
    testing::Values(
        RecommendationCase{"twoThatFreedNothing", {purge(0), purge(0)}, 2, 0, std::nullopt, false, std::nullopt},
        RecommendationCase{"threeThatFreedNothing", {purge(0), purge(0), purge(0)}, 3, 0, std::nullopt, true,
                           "tooLittle"},
        RecommendationCase{"negativeAverage", {purge(-5), purge(-1), purge(-3)}, 3, -3, std::nullopt, true,
                           "tooLittle"},
        RecommendationCase{"justEnough", {purge(268'435'456), purge(268'435'456), purge(268'435'456)}, 3,
                           268'435'456, std::nullopt, false, std::nullopt},
        RecommendationCase{"justTooLittle", {purge(268'435'456), purge(268'435'456), purge(268'435'455)}, 3,
                           268'435'455, std::nullopt, true, "tooLittle"},
        RecommendationCase{"refillExactly0.8", {purge(GB, freedGB - 800'000'000), purge(GB), purge(GB)}, 3,
                           static_cast<int64_t>(GB), 0.8, true, "refillsQuickly"},
        RecommendationCase{"refill0.79", {purge(GB, freedGB - 790'000'000), purge(GB), purge(GB)}, 3,
                           static_cast<int64_t>(GB), 0.79, false, std::nullopt},
        RecommendationCase{"noTenMinuteSamples", {purge(1 << 30), purge(1 << 30), purge(1 << 30)}, 3, 1 << 30,
                           std::nullopt, false, std::nullopt},
        RecommendationCase{"refillsButTooFew", {purge(GB, base), purge(GB, base)}, 2, static_cast<int64_t>(GB), 1.0,
                           false, std::nullopt}),
    [](const testing::TestParamInfo<RecommendationCase>& info) {
        // Test names may hold only letters, digits and underscores, so "refillExactly0.8" is
        // registered as "refillExactly08".
        std::string name = info.param.name;
        std::erase(name, '.');
        return name;
    });

TEST(PurgeSummary, WindowHoldsOnlyRecentSuccessfulPurgesWithAFreedAmount) {
    std::vector<PurgeRecord> records;
    PurgeRecord atCutoff = purge(100);
    // Exactly seven days old falls outside the window; one second newer, below, falls inside.
    atCutoff.at = now - 7 * 86'400.0;
    PurgeRecord justInside = purge(200);
    justInside.at = now - 7 * 86'400.0 + 1.0;
    PurgeRecord failed = purge(400);
    failed.status = -1;
    PurgeRecord refused = purge(400);
    refused.status = -2;
    PurgeRecord commandFailed = purge(400);
    commandFailed.status = 1;
    PurgeRecord noBefore = purge(400);
    noBefore.before.reset();
    PurgeRecord lateImmediate = purge(400);
    // The only after-sample is at 5 s, so the record has no usable immediate sample and is
    // dropped.
    lateImmediate.after = {MemorySample(5.0, base + 400, 0, 0, 0, 2)};

    const PurgeSummary summary =
        PurgeSummary::make({atCutoff, justInside, failed, refused, commandFailed, noBefore, lateImmediate}, now, 7);
    // Only `justInside` remains, so its 200 bytes are the whole average.
    EXPECT_EQ(summary.count, 1);
    EXPECT_EQ(summary.averageFreedBytes, 200);
    EXPECT_EQ(summary.days, 7);
}

TEST(PurgeSummary, AverageFreedTruncatesTowardZero) {
    // (1 + 2) / 2 = 1.5 becomes 1, and (−1 − 2) / 2 = −1.5 becomes −1, not −2.
    EXPECT_EQ(PurgeSummary::make({purge(1), purge(2)}, now, 7).averageFreedBytes, 1);
    EXPECT_EQ(PurgeSummary::make({purge(-1), purge(-2)}, now, 7).averageFreedBytes, -1);
}

TEST(PurgeSummary, TenMinuteSampleIsTheFirstBetween500And900Seconds) {
    struct Case {
        std::vector<double> offsets;  // of samples that each have the free bytes of the purge's immediate sample
        bool used;
    };
    for (const Case& c : {Case{{499.9}, false}, Case{{900.1}, false}, Case{{500.0}, true}, Case{{900.0}, true}}) {
        // With the ten-minute sample at `base`, all of the 1 GB freed refills, so a refill of 1
        // would appear whenever the offset is accepted.
        const PurgeSummary summary = PurgeSummary::make({purge(GB, base, c.offsets[0])}, now, 7);
        EXPECT_EQ(summary.averageRefillAt10Min.has_value(), c.used) << c.offsets[0];
        EXPECT_EQ(summary.pressureImprovedShare.has_value(), c.used) << c.offsets[0];
    }
    // Of two in range, the first in list order counts, even when a later one is nearer 600.
    PurgeRecord record = purge(GB, freedGB, 550.0);
    record.after.push_back(MemorySample(600.0, base, 0, 0, 0, 2));
    // The 550 s sample keeps the freed memory (refill 0), while the 600 s sample would give 1, so
    // 0 shows that the first in the list wins.
    EXPECT_EQ(PurgeSummary::make({record}, now, 7).averageRefillAt10Min, 0.0);
}

TEST(PurgeSummary, RefillIsClampedToZeroAndOne) {
    // The first purge has more free memory at ten minutes than right after: (1 − 2) GB / 1 GB =
    // −1, clamped to 0. The second has (1 − (−1)) GB / 1 GB = 2, clamped to 1.
    EXPECT_EQ(PurgeSummary::make({purge(GB, freedGB + GB)}, now, 7).averageRefillAt10Min, 0.0);
    EXPECT_EQ(PurgeSummary::make({purge(GB, base - GB)}, now, 7).averageRefillAt10Min, 1.0);
    // The refills 0.25 and 1.0 are averaged only over purges that have a ten-minute sample: (0.25
    // + 1) / 2 = 0.625.
    EXPECT_DOUBLE_EQ(*PurgeSummary::make({purge(GB, freedGB - GB / 4), purge(GB, base)}, now, 7).averageRefillAt10Min,
                     0.625);
}

TEST(PurgeSummary, PressureCountsEveryPurgeWithATenMinuteSample) {
    // A purge that freed a negative amount gives no refill, but its pressure still counts.
    const std::vector<PurgeRecord> records = {purge(-100, base, 600.0, 4, 2), purge(GB, base, 600.0, 2, 2),
                                              purge(GB, base, 600.0, 2, 4), purge(GB, base, 600.0, 4, 1),
                                              purge(GB)};
    const PurgeSummary summary = PurgeSummary::make(records, now, 7);
    // Four purges have a ten-minute sample, and pressure fell in two of them (4→2 and 4→1), giving
    // 0.5. The refill averages only the three that freed 1 GB, each with refill 1.
    EXPECT_EQ(summary.pressureImprovedShare, 0.5);
    EXPECT_EQ(summary.averageRefillAt10Min, 1.0);
}

// An unknown level says nothing about whether pressure eased: it is no change, at either end.
TEST(PurgeSummary, AnUnknownPressureLevelIsNoImprovement) {
    const PurgeSummary summary =
        PurgeSummary::make({purge(GB, base, 600.0, 2, 0), purge(GB, base, 600.0, 0, 1), purge(GB, base, 600.0, 4, 2)},
                           now, 7);
    // Only 4→2 counts; a level of 0 before or after is no improvement, giving 1/3.
    EXPECT_DOUBLE_EQ(*summary.pressureImprovedShare, 1.0 / 3.0);
}

TEST(PurgeSummary, InputOrderDoesNotChangeTheFigures) {
    // Mixes refill, pressure, a purge without a ten-minute sample and a negative amount, so every
    // figure depends on more than one record.
    std::vector<PurgeRecord> records = {purge(GB, freedGB - GB / 2), purge(2 * GB, base, 700.0, 4, 1),
                                        purge(300'000'000), purge(-7, base)};
    const PurgeSummary forward = PurgeSummary::make(records, now, 7);
    std::reverse(records.begin(), records.end());
    EXPECT_EQ(PurgeSummary::make(records, now, 7), forward);
    EXPECT_EQ(forward.count, 4);
}

TEST(PurgeSummary, JSONWritesPresentOptionalsAndRequiresTheFourFixedKeys) {
    const PurgeSummary summary = PurgeSummary::make({purge(GB, base), purge(GB), purge(GB)}, now, 7);
    // Three purges of 1 GB clear the "tooLittle" bar; the one ten-minute sample gives refill 1 ≥
    // 0.8 and thus "refillsQuickly". Its pressure stays 2→2, so the improved share is 0. Keys come
    // out sorted.
    EXPECT_EQ(json(summary), R"({"averageFreedBytes":1000000000,"averageRefillAt10Min":1,"count":3,"days":7,)"
                             R"("pressureImprovedShare":0,"reason":"refillsQuickly","recommendTurningOff":true})");
    EXPECT_EQ(PurgeSummary::fromJSON(toJSON(summary)), summary);
    // `recommendTurningOff` is missing here, so decoding must fail even though the other three
    // fixed keys are present.
    EXPECT_THROW(PurgeSummary::fromJSON(json::Json::parse(R"({"days":7,"count":0,"averageFreedBytes":0})")),
                 json::DecodeError);
}

}  // namespace
}  // namespace vornell
