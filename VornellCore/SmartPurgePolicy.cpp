/*
 * Decides when an automatic memory purge runs, and keeps the state the decision needs.
 * PressureTracker records when the current stretch of elevated pressure began, PowerState asks the
 * platform about the battery, and decide combines these with the purge settings into a Run with a
 * trigger or a Wait with its blockers. Blockers and triggers also have text names for storage, and
 * each name reads back as the same value.
 */
#include "VornellCore/SmartPurgePolicy.hpp"

#include <array>
#include <utility>

#include "Platform/PowerSource.hpp"

namespace vornell {

// ---- PressureTracker ------------------------------------------------------------------------------

void PressureTracker::update(std::optional<int64_t> level, Date now) {
    // For example, levels 2, 4, 4 keep the time of the first 2. A 1, an unknown 0 or an absent
    // level between them starts the count again.
    if (!level || *level < 2) {
        elevatedSince.reset();
    } else if (!elevatedSince) {
        elevatedSince = now;
    }
}

PressureTracker PressureTracker::fromJSON(const json::Json& value) {
    PressureTracker tracker;
    // A missing key reads as absent, so an empty object gives a fresh tracker.
    tracker.elevatedSince =
        json::optionalDate(json::object(value), "elevatedSince", json::DateEncoding::secondsSince2001);
    return tracker;
}

json::Json toJSON(const PressureTracker& tracker) {
    json::Json object = json::Json::object();
    // Without a start the object stays empty, which fromJSON reads back as absent.
    if (tracker.elevatedSince) {
        object["elevatedSince"] = json::writeDate(*tracker.elevatedSince, json::DateEncoding::secondsSince2001);
    }
    return object;
}

// ---- PowerState -----------------------------------------------------------------------------------

PowerState PowerState::current() { return Platform::get<PowerSource>().current(); }

// ---- SmartPurgeDecision ---------------------------------------------------------------------------

std::optional<SmartPurgeDecision::Trigger> SmartPurgeDecision::trigger() const {
    if (const Run* run = std::get_if<Run>(&value_)) return run->trigger;
    return std::nullopt;
}

const std::vector<SmartPurgeDecision::Blocker>& SmartPurgeDecision::blockers() const {
    // A shared empty vector, so a reference can still be returned for a run.
    static const std::vector<Blocker> none;
    if (const Wait* wait = std::get_if<Wait>(&value_)) return wait->blockers;
    return none;
}

std::string_view rawValue(SmartPurgeDecision::Trigger trigger) {
    switch (trigger) {
        case SmartPurgeDecision::Trigger::manual: return "manual";
        case SmartPurgeDecision::Trigger::smart: return "smart";
        case SmartPurgeDecision::Trigger::scheduled: return "scheduled";
    }
    return "manual";
}

template <>
std::optional<SmartPurgeDecision::Trigger> fromRawValue<SmartPurgeDecision::Trigger>(std::string_view text) {
    using Trigger = SmartPurgeDecision::Trigger;
    for (Trigger trigger : {Trigger::manual, Trigger::smart, Trigger::scheduled}) {
        if (rawValue(trigger) == text) return trigger;
    }
    return std::nullopt;
}

std::string_view rawValue(SmartPurgeDecision::Blocker blocker) {
    switch (blocker) {
        case SmartPurgeDecision::Blocker::disabled: return "disabled";
        case SmartPurgeDecision::Blocker::pressureNotElevated: return "pressureNotElevated";
        case SmartPurgeDecision::Blocker::pressureNotSustained: return "pressureNotSustained";
        case SmartPurgeDecision::Blocker::userActive: return "userActive";
        case SmartPurgeDecision::Blocker::tooSoon: return "tooSoon";
        case SmartPurgeDecision::Blocker::lowBattery: return "lowBattery";
    }
    return "disabled";
}

template <>
std::optional<SmartPurgeDecision::Blocker> fromRawValue<SmartPurgeDecision::Blocker>(std::string_view text) {
    using Blocker = SmartPurgeDecision::Blocker;
    // The list must contain every enumerator for its name to read back.
    static constexpr std::array all = {Blocker::disabled,   Blocker::pressureNotElevated, Blocker::pressureNotSustained,
                                       Blocker::userActive, Blocker::tooSoon,             Blocker::lowBattery};
    for (Blocker blocker : all) {
        if (rawValue(blocker) == text) return blocker;
    }
    return std::nullopt;
}

// ---- SmartPurgePolicy -----------------------------------------------------------------------------

SmartPurgeDecision SmartPurgePolicy::decide(const SmartPurgeInput& input) {
    using Blocker = SmartPurgeDecision::Blocker;
    using Trigger = SmartPurgeDecision::Trigger;

    // Only disabled is reported in off or manualOnly mode; no other condition is checked.
    if (input.mode != VornellSettings::Purge::smart) return SmartPurgeDecision::wait({Blocker::disabled});

    std::vector<Blocker> blockers;
    // An unknown idle time counts as an active user.
    if (!input.userIdleSeconds || *input.userIdleSeconds < minUserIdle) blockers.push_back(Blocker::userActive);
    // A last purge dated after now (the clock went back) also counts as too soon.
    if (input.lastPurgeAt && input.now - *input.lastPurgeAt < minInterval) blockers.push_back(Blocker::tooSoon);
    // An unknown charge on battery counts as low. For example, 20 percent blocks a purge and 21
    // does not; on mains power the charge is not checked.
    if (input.power.onBattery && (!input.power.chargePercent || *input.power.chargePercent <= minBatteryPercent)) {
        blockers.push_back(Blocker::lowBattery);
    }

    // A scheduled purge needs no memory pressure.
    if (input.fixedHour && Calendar::hour(input.now) == *input.fixedHour && blockers.empty()) {
        // minInterval spaces the runs within the matching hour. For example, a purge recorded at
        // 10:05 blocks further scheduled runs until 10:35.
        return SmartPurgeDecision::run(Trigger::scheduled);
    }

    // The pressure blocker goes to the front, so it is listed first, and at most one of the two is
    // added. For example, a level of 4 elevated for 60 seconds gives pressureNotSustained, while
    // 120 seconds passes. An unknown start counts as not sustained.
    if (!input.pressureLevel || *input.pressureLevel < 2) {
        blockers.insert(blockers.begin(), Blocker::pressureNotElevated);
    } else if (!input.pressureElevatedSince || input.now - *input.pressureElevatedSince < sustainedPressure) {
        blockers.insert(blockers.begin(), Blocker::pressureNotSustained);
    }

    if (blockers.empty()) return SmartPurgeDecision::run(Trigger::smart);
    return SmartPurgeDecision::wait(std::move(blockers));
}

}  // namespace vornell
