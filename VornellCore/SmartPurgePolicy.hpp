#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Settings.hpp"

namespace vornell {

// Since when memory pressure has been elevated (warning or worse) without a break. Kept in memory by its
// owner; a restart starts the count again.
struct PressureTracker {
    std::optional<Date> elevatedSince;

    PressureTracker() = default;

    // An absent level or one below warning (2) clears the start; a level of 2 or more keeps it, or starts it
    // at `now`.
    void update(std::optional<int64_t> level, Date now);

    bool operator==(const PressureTracker&) const = default;

    // "elevatedSince" in the platform's default date encoding; a missing key reads as absent.
    static PressureTracker fromJSON(const json::Json& value);
};
json::Json toJSON(const PressureTracker& tracker);

// Whether the machine runs on its internal battery, and that battery's charge.
struct PowerState {
    bool onBattery = false;
    std::optional<int> chargePercent;

    PowerState() = default;
    PowerState(bool onBattery, std::optional<int> chargePercent = std::nullopt)
        : onBattery(onBattery), chargePercent(chargePercent) {}

    // The machine's state now, from the platform's power sources; a machine without an internal battery is
    // not on battery, with no charge. Never fails.
    static PowerState current();

    bool operator==(const PowerState&) const = default;
};

// What the policy decides from. Missing values count against a purge, except an unknown last purge.
struct SmartPurgeInput {
    Date now;
    VornellSettings::Purge mode = VornellSettings::Purge::off;
    std::optional<int> fixedHour;
    std::optional<int64_t> pressureLevel;  // raw: 1 normal, 2 warning, 4 critical, 0 unknown
    std::optional<Date> pressureElevatedSince;
    std::optional<double> userIdleSeconds;
    std::optional<Date> lastPurgeAt;
    PowerState power;
};

// Run a purge now with a trigger, or wait for the listed reasons.
class SmartPurgeDecision {
public:
    enum class Trigger { manual, smart, scheduled };
    enum class Blocker { disabled, pressureNotElevated, pressureNotSustained, userActive, tooSoon, lowBattery };

    static SmartPurgeDecision run(Trigger trigger) { return SmartPurgeDecision(Run{trigger}); }
    static SmartPurgeDecision wait(std::vector<Blocker> blockers) {
        return SmartPurgeDecision(Wait{std::move(blockers)});
    }

    bool isRun() const { return std::holds_alternative<Run>(value_); }
    // The trigger of a run; absent for a wait.
    std::optional<Trigger> trigger() const;
    // The reasons of a wait, in order; empty for a run.
    const std::vector<Blocker>& blockers() const;

    bool operator==(const SmartPurgeDecision&) const = default;

private:
    struct Run {
        Trigger trigger;
        bool operator==(const Run&) const = default;
    };
    struct Wait {
        std::vector<Blocker> blockers;
        bool operator==(const Wait&) const = default;
    };
    explicit SmartPurgeDecision(std::variant<Run, Wait> value) : value_(std::move(value)) {}
    std::variant<Run, Wait> value_;
};

std::string_view rawValue(SmartPurgeDecision::Trigger trigger);
template <>
std::optional<SmartPurgeDecision::Trigger> fromRawValue<SmartPurgeDecision::Trigger>(std::string_view text);
std::string_view rawValue(SmartPurgeDecision::Blocker blocker);
template <>
std::optional<SmartPurgeDecision::Blocker> fromRawValue<SmartPurgeDecision::Blocker>(std::string_view text);

// When an automatic purge runs. Pure: the caller gathers every input.
struct SmartPurgePolicy {
    static constexpr double sustainedPressure = 120.0;  // seconds the pressure must have been elevated
    static constexpr double minUserIdle = 300.0;        // seconds the user must have been idle
    static constexpr double minInterval = 1800.0;       // seconds since the last purge record
    static constexpr int minBatteryPercent = 20;        // on battery, a charge at or below this blocks

    // A scheduled purge runs in the fixed hour of `now` in the user's calendar (the local time zone) when
    // nothing but pressure holds it back; a smart purge needs pressure sustained and nothing else in the way.
    static SmartPurgeDecision decide(const SmartPurgeInput& input);
};

}  // namespace vornell
