#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/PurgeLog.hpp"

namespace vornell {

// Whether automatic purging is worth it, from the successful purges of the last `days` days: how much
// they freed, how much of that the ten-minute sample found taken again, and how often pressure had eased.
class PurgeSummary {
public:
    static constexpr int minimumCount = 3;                  // fewer purges give no recommendation
    static constexpr int64_t tooLittleBytes = 268'435'456;  // an average below it: "tooLittle"
    static constexpr double refillsQuickly = 0.8;           // an average refill at or above it: "refillsQuickly"

    int days = 0;
    int count = 0;
    int64_t averageFreedBytes = 0;
    std::optional<double> averageRefillAt10Min;
    std::optional<double> pressureImprovedShare;
    bool recommendTurningOff = false;
    std::optional<std::string> reason;

    // Pure: no file, clock or platform. `records` may come in any order.
    static PurgeSummary make(const std::vector<PurgeRecord>& records, Date now, int days);

    bool operator==(const PurgeSummary&) const = default;

    // Requires "days", "count", "averageFreedBytes" and "recommendTurningOff"; throws json::DecodeError.
    static PurgeSummary fromJSON(const json::Json& value);

private:
    PurgeSummary() = default;
};
// Keys sorted; absent optionals left out.
json::Json toJSON(const PurgeSummary& summary);

}  // namespace vornell
