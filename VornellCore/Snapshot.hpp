#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/DocumentProbe.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/Report.hpp"
#include "VornellCore/SafetyProbe.hpp"

namespace vornell {

// One running app as the system sees it: identity, processes and footprint, activity times, safety and
// documents. Only the live snapshot fills it; the rule engine, the watchers and the state report read it.
struct Report::AppEntry {
    std::string bundleID;
    std::string name;
    int32_t pid = 0;
    std::string bundlePath;
    uint64_t footprintBytes = 0;
    int64_t processCount = 0;
    std::vector<int32_t> pids;  // ascending, the app's own included
    std::optional<Date> launchedAt;
    Date observedSince;
    std::optional<Date> lastActivatedAt;
    std::optional<Date> lastUsedAt;
    int64_t activationCount = 0;
    double idleSeconds = 0;
    bool neverActivated = false;
    bool frontmost = false;
    AppSafety safety;
    DocumentStatus documents;

    bool operator==(const AppEntry&) const = default;

    // Strict: every key but the three optional times is required; throws json::DecodeError.
    static AppEntry fromJSON(const json::Json& object, json::DateEncoding dates);
};

// Keys in field order, the optional times left out when absent; dates in the containing document's form.
// Throws json::EncodeError for a time or number that is not finite.
json::OrderedJson toJSON(const Report::AppEntry& entry, json::DateEncoding dates);

// One live picture of the machine, held in memory only.
struct LiveSnapshot {
    Date now;
    std::vector<Report::AppEntry> apps;  // largest footprint first
    std::optional<MemorySnapshot> memory;
    std::optional<double> userIdleSeconds;
    bool accessibilityTrusted = false;
};

struct ControlState;
struct EngineInput;
struct VornellSettings;

struct SnapshotBuilder {
    // The longest wait for one app's answer about its documents.
    static constexpr float documentProbeTimeout = 0.5f;

    // Every running regular app (or, with `onlyPids`, only those whose process identifier it holds) with
    // its processes, footprint, activity, safety and documents, plus the memory sample, the user's idle
    // time and the accessibility trust. Reads the activity store at `storeURL` but never writes it: the
    // tracker owns that file. Never throws.
    static LiveSnapshot capture(Date now, const std::filesystem::path& storeURL,
                                const std::optional<std::set<int32_t>>& onlyPids);

    // The rule engine's input from a snapshot; defined beside the engine input.
    static EngineInput engineInput(const LiveSnapshot& snapshot, const VornellSettings& settings,
                                   const ControlState& control);
};

}  // namespace vornell
