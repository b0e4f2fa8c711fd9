/*
 * Checks how PressureAlertPolicy::pick chooses which app to name once memory pressure has stayed
 * elevated, and how a PressureAlert is written to and read from JSON. A table of cases gives pick
 * the time elevation began, the current time, the app list, the protected bundle IDs and the
 * accessibility flag. Each result is compared with an alert rebuilt from the chosen entry. The
 * JSON test fixes key order, leaves out an absent blockedBy, checks the round trip and checks that
 * a missing field is rejected.
 */
#include "VornellCore/PressureAlert.hpp"

#include <gtest/gtest.h>

namespace vornell {
namespace {

// Footprint unit; the cases below sit on either side of 1 GiB, which is 1073741824 bytes.
constexpr uint64_t GiB = 1ULL << 30;
// One fixed clock for every case, so each elevation start is written as now minus a number of
// seconds.
const Date now(1'800'000'000);

// Builds an entry whose name and bundle path both come from the bundle ID, so the expected alert
// can be rebuilt from the entry alone; documents start clean.
Report::AppEntry app(int32_t pid, std::string bundleID, uint64_t bytes) {
    Report::AppEntry entry;
    entry.pid = pid;
    entry.bundleID = std::move(bundleID);
    entry.name = entry.bundleID + " name";
    entry.bundlePath = "/opt/" + entry.bundleID;
    entry.footprintBytes = bytes;
    entry.documents.state = DocumentState::clean;
    return entry;
}

TEST(PressureAlertPolicyTest, Edges) {
    // An app that plays and records audio is still named, but its alert carries playingAudio as
    // the blocking reason.
    Report::AppEntry audio = app(4, "org.example.player", 2 * GiB);
    audio.safety.audioOutput = true;
    audio.safety.audioInput = true;
    // pid is the process expected to be named and is empty when no alert is expected; blockedBy is
    // the reason the alert should carry.
    struct Case {
        const char* name;
        std::optional<Date> since;
        std::vector<Report::AppEntry> apps;
        std::set<std::string> protected_;
        bool trusted;
        std::optional<int32_t> pid;
        std::optional<Decision::Reason> blockedBy;
    };
    // Edges traced: elevation must last 600 s (599 gives nothing); a footprint of exactly 1 GiB
    // qualifies and one byte less does not; a skipped bundle, this program or a protected ID
    // passes the pick to the next largest; a tie goes to the earlier entry.
    const Case cases[] = {
        {"not elevated", std::nullopt, {app(1, "a", 2 * GiB)}, {}, true, std::nullopt, std::nullopt},
        {"elevated 599 s", now - 599, {app(1, "a", 2 * GiB)}, {}, true, std::nullopt, std::nullopt},
        {"elevated 600 s", now - 600, {app(1, "a", 2 * GiB)}, {}, true, 1, std::nullopt},
        {"no apps", now - 600, {}, {}, true, std::nullopt, std::nullopt},
        {"largest is Finder", now - 600, {app(1, "com.apple.finder", 5 * GiB), app(2, "b", GiB)}, {}, true, 2,
         std::nullopt},
        {"largest is ourselves", now - 600, {app(1, "com.tarnwick.vornell", 5 * GiB), app(2, "b", GiB)}, {}, true, 2,
         std::nullopt},
        {"largest is protected; next too small", now - 600, {app(1, "a", 5 * GiB), app(2, "b", GiB - 1)}, {"a"},
         true, std::nullopt, std::nullopt},
        {"largest has one byte too few", now - 600, {app(1, "a", GiB - 1)}, {}, true, std::nullopt, std::nullopt},
        {"largest has exactly 1 GiB", now - 600, {app(1, "a", GiB)}, {}, true, 1, std::nullopt},
        {"equal footprints: the earlier", now - 600, {app(1, "a", 2 * GiB), app(2, "b", 2 * GiB)}, {}, true, 1,
         std::nullopt},
        {"no accessibility", now - 600, {app(1, "a", 2 * GiB)}, {}, false, 1, Decision::Reason::noAccessibility},
        {"plays audio", now - 600, {audio}, {}, true, 4, Decision::Reason::playingAudio},
    };
    for (const auto& c : cases) {
        const auto alert = PressureAlertPolicy::pick(c.since, now, c.apps, c.protected_, c.trusted);
        ASSERT_EQ(alert.has_value(), c.pid.has_value()) << c.name;
        if (!alert) continue;
        EXPECT_EQ(alert->pid, *c.pid) << c.name;
        EXPECT_EQ(alert->blockedBy, c.blockedBy) << c.name;
        // The expected pid is present here, because an alert is expected only when a pid is given
        // and the ASSERT above has already matched the two.
        const auto& named = *std::find_if(c.apps.begin(), c.apps.end(), [&](auto& a) { return a.pid == *c.pid; });
        // The whole alert must copy bundle ID, name, pid, path and footprint from that entry.
        EXPECT_EQ(*alert, (PressureAlert{named.bundleID, named.name, named.pid, named.bundlePath, named.footprintBytes,
                                         c.blockedBy}))
            << c.name;
    }
}

TEST(PressureAlertTest, JSONInFieldOrderReasonLeftOutWhenAbsent) {
    PressureAlert alert{"a", "A", 3, "/a", 7, std::nullopt};
    // Keys come out in field order, and blockedBy is left out entirely when it is absent.
    EXPECT_EQ(json::write(toJSON(alert)), R"({"bundleID":"a","name":"A","pid":3,"bundlePath":"/a","footprintBytes":7})");
    alert.blockedBy = Decision::Reason::protected_;
    const std::string text = json::write(toJSON(alert));
    EXPECT_EQ(text, R"({"bundleID":"a","name":"A","pid":3,"bundlePath":"/a","footprintBytes":7,"blockedBy":"protected"})");
    // Decoding the written text gives back an equal alert, blockedBy included.
    EXPECT_EQ(PressureAlert::fromJSON(json::parse(text).value()), alert);
    // Without footprintBytes, decoding throws a DecodeError instead of filling in a default.
    EXPECT_THROW(PressureAlert::fromJSON(json::parse(R"({"bundleID":"a","name":"A","pid":3,"bundlePath":"/a"})").value()),
                 json::DecodeError);
}

}  // namespace
}  // namespace vornell
