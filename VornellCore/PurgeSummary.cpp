/*
 * Turns the purge log into the weekly verdict on automatic purging, and converts that verdict to
 * and from JSON. `make` walks the records once. It keeps those that are newer than the window's
 * start, succeeded and report freed bytes, and sums what each freed. Records that also have a
 * sample between 500 and 900 seconds after the purge add a refill fraction and a pressure
 * comparison. The averages then pass through a fixed chain of thresholds that sets the
 * recommendation and its reason.
 */
#include "VornellCore/PurgeSummary.hpp"

#include <algorithm>
#include <limits>

namespace vornell {
namespace {

// Returns the first sample, in stored order, that satisfies `matches`, or null when none does; a
// later sample in the same range is ignored.
const MemorySample* firstSample(const std::vector<MemorySample>& samples, auto matches) {
    const auto found = std::find_if(samples.begin(), samples.end(), matches);
    return found == samples.end() ? nullptr : &*found;
}

// The sample the recorder takes right after the purge (the one `freedBytes` uses).
const MemorySample* immediateSample(const PurgeRecord& record) {
    return firstSample(record.after, [](const MemorySample& sample) { return sample.offsetSeconds < 5.0; });
}

// The ten-minute follow-up; the one-minute follow-up falls outside this range.
const MemorySample* tenMinuteSample(const PurgeRecord& record) {
    return firstSample(record.after, [](const MemorySample& sample) {
        return sample.offsetSeconds >= 500.0 && sample.offsetSeconds <= 900.0;
    });
}

// The unsigned subtraction wraps and the conversion to signed wraps back, so a smaller `a` gives a
// negative result: a = 100, b = 150 gives -50.
int64_t signedDifference(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }

}  // namespace

PurgeSummary PurgeSummary::make(const std::vector<PurgeRecord>& records, Date now, int days) {
    PurgeSummary summary;
    summary.days = days;
    // With days = 7 the cutoff is 604,800 seconds before `now`. The strict comparison below
    // excludes a record stamped exactly at the cutoff.
    const Date cutoff = now - static_cast<double>(days) * 86'400.0;

    int64_t freedSum = 0;
    double refillSum = 0;
    int refillCount = 0;
    int pressureEntries = 0;
    int improved = 0;
    for (const PurgeRecord& record : records) {
        // Only records inside the window with status 0 and a known freed amount count toward
        // `count` and the freed average.
        if (!(record.at > cutoff) || record.status != 0) continue;
        const std::optional<int64_t> freed = record.freedBytes();
        if (!freed) continue;
        ++summary.count;
        // Saturates rather than overflowing on absurd amounts read from a file.
        if (__builtin_add_overflow(freedSum, *freed, &freedSum)) {
            freedSum = *freed > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }

        // A record without a ten-minute sample still counts toward the average freed amount but
        // adds nothing to the refill or pressure figures.
        const MemorySample* later = tenMinuteSample(record);
        if (!later) continue;
        const MemorySample& before = *record.before;
        // Only a positive freed amount is used as a divisor. The fraction is the share of the
        // freed bytes taken again. Example: 1,073,741,824 bytes freed, with free memory falling by
        // 536,870,912 bytes between the immediate and ten-minute samples, gives 0.5. Free memory
        // that rose gives a negative fraction, which is clamped to 0.
        if (*freed >= 1) {
            const MemorySample& immediate = *immediateSample(record);
            const double refill = static_cast<double>(signedDifference(immediate.freeBytes, later->freeBytes)) /
                                  static_cast<double>(*freed);
            refillSum += std::clamp(refill, 0.0, 1.0);
            ++refillCount;
        }
        // Counted for every record with a ten-minute sample, including those skipped by the refill
        // step, so the share's denominator can exceed the refill count.
        ++pressureEntries;
        // An unknown level (0) at either end says nothing about the pressure, so it is no improvement.
        if (later->pressureLevel != 0 && before.pressureLevel != 0 && later->pressureLevel < before.pressureLevel) {
            ++improved;
        }
    }

    // Integer division truncates toward zero. Each average keeps its default (0 or absent) when no
    // record fed it.
    if (summary.count > 0) summary.averageFreedBytes = freedSum / summary.count;
    if (refillCount > 0) summary.averageRefillAt10Min = refillSum / refillCount;
    if (pressureEntries > 0) summary.pressureImprovedShare = static_cast<double>(improved) / pressureEntries;

    // The checks run in order and the first that holds wins. When none holds, the summary keeps
    // its defaults: no recommendation and no reason. A negative average freed amount also falls
    // under "tooLittle".
    if (summary.count < minimumCount) {
        summary.recommendTurningOff = false;
    } else if (summary.averageFreedBytes < tooLittleBytes) {
        summary.recommendTurningOff = true;
        summary.reason = "tooLittle";
    } else if (summary.averageRefillAt10Min && *summary.averageRefillAt10Min >= refillsQuickly) {
        summary.recommendTurningOff = true;
        summary.reason = "refillsQuickly";
    }
    return summary;
}

PurgeSummary PurgeSummary::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    PurgeSummary summary;
    summary.days = json::require<int>(object, "days");
    summary.count = json::require<int>(object, "count");
    summary.averageFreedBytes = json::require<int64_t>(object, "averageFreedBytes");
    summary.averageRefillAt10Min = json::optional<double>(object, "averageRefillAt10Min");
    summary.pressureImprovedShare = json::optional<double>(object, "pressureImprovedShare");
    summary.recommendTurningOff = json::require<bool>(object, "recommendTurningOff");
    summary.reason = json::optional<std::string>(object, "reason");
    return summary;
}

json::Json toJSON(const PurgeSummary& summary) {
    json::Json object = json::Json::object();
    object["days"] = summary.days;
    object["count"] = summary.count;
    object["averageFreedBytes"] = summary.averageFreedBytes;
    if (summary.averageRefillAt10Min) object["averageRefillAt10Min"] = json::writeDouble(*summary.averageRefillAt10Min);
    if (summary.pressureImprovedShare) {
        object["pressureImprovedShare"] = json::writeDouble(*summary.pressureImprovedShare);
    }
    object["recommendTurningOff"] = summary.recommendTurningOff;
    json::setOptional(object, "reason", summary.reason);
    return object;
}

}  // namespace vornell
