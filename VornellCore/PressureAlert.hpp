#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/RuleEngine.hpp"
#include "VornellCore/Snapshot.hpp"

namespace vornell {

// The app to name when memory pressure has stayed elevated, and why it cannot simply be quit now.
struct PressureAlert {
    std::string bundleID;
    std::string name;
    int32_t pid = 0;
    std::string bundlePath;
    uint64_t footprintBytes = 0;
    std::optional<Decision::Reason> blockedBy;

    bool operator==(const PressureAlert&) const = default;

    // Strict: every key but "blockedBy" required, a known reason text; throws json::DecodeError.
    static PressureAlert fromJSON(const json::Json& object);
};

// Keys in field order, "blockedBy" left out when absent.
json::OrderedJson toJSON(const PressureAlert& alert);

namespace PressureAlertPolicy {
inline constexpr double sustained = 600;
inline constexpr uint64_t minBytes = 1073741824ULL;
inline constexpr std::string_view throttleKey = "memory-pressure";

// The alert due now, if any: pressure elevated for at least `sustained` seconds and a qualifying app of at
// least `minBytes`. Pure.
std::optional<PressureAlert> pick(std::optional<Date> elevatedSince, Date now,
                                  const std::vector<Report::AppEntry>& apps, const std::set<std::string>& protected_,
                                  bool trusted);
}  // namespace PressureAlertPolicy

}  // namespace vornell
