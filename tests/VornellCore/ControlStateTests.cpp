/*
 * Tests ControlState, which holds per-app skip and snooze deadlines plus an optional global pause,
 * saves them as compact JSON with sorted keys and times in seconds since 1970, loads any damaged
 * file as an empty state, and prunes deadlines no later than a given time. Later tests check
 * EngineInput::make, which copies a LiveSnapshot's apps, memory pressure level, user idle time and
 * accessibility flag together with the settings and control deadlines into the engine's input.
 * TemporaryFolder supplies the paths and the file reads and writes.
 */
#include "VornellCore/ControlState.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VornellCore/AppTracker.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/Snapshot.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using testing::IsEmpty;

// Base time of 1,800,000,000 seconds since 1970; the sample times are offsets from it.
const Date T = Date::fromSecondsSince1970(1'800'000'000);

ControlState sample() {
    ControlState control;
    // Keys are given out of order to check that saving sorts them; T + 0.25 checks that fractions
    // are kept.
    control.skipUntil = {{"com.example.b", T + 10}, {"com.example.a", T + 0.25}};
    // This snooze has already run out at T; EngineInput still copies it.
    control.snoozedUntil = {{"com.example.c", T - 5}};
    control.pausedUntil = T + 3600.5;
    return control;
}

// ---- The file -------------------------------------------------------------------------------------

TEST(ControlState, EmptyStateHasNoControls) {
    const ControlState control;
    EXPECT_THAT(control.skipUntil, IsEmpty());
    EXPECT_THAT(control.snoozedUntil, IsEmpty());
    EXPECT_EQ(control.pausedUntil, std::nullopt);
}

TEST(ControlState, SavesCompactSortedSecondsSince1970) {
    test::TemporaryFolder folder;
    // The nested folders do not exist yet; save creates them.
    const auto path = folder / "nested/folder/control.json";
    sample().save(path);
    // Whole seconds are written without a fraction (1800000010) and fractions as they are
    // (1800000000.25), with no whitespace.
    EXPECT_EQ(test::TemporaryFolder::read(path),
              R"({"pausedUntil":1800003600.5,"skipUntil":{"com.example.a":1800000000.25,"com.example.b":1800000010},)"
              R"("snoozedUntil":{"com.example.c":1799999995}})");
    // Loading the saved file gives back the same state.
    EXPECT_EQ(ControlState::load(path), sample());
}

TEST(ControlState, WithoutPauseTheKeyIsLeftOut) {
    test::TemporaryFolder folder;
    const auto path = folder / "control.json";
    ControlState control = sample();
    control.pausedUntil.reset();
    control.save(path);
    // An absent pause leaves the key out entirely.
    EXPECT_EQ(test::TemporaryFolder::read(path).find("pausedUntil"), std::string::npos);
    EXPECT_EQ(ControlState::load(path), control);

    ControlState().save(path);
    // Empty maps are still written as empty objects.
    EXPECT_EQ(test::TemporaryFolder::read(path), R"({"skipUntil":{},"snoozedUntil":{}})");
    EXPECT_EQ(ControlState::load(path), ControlState());
}

// A null pause reads as none, unknown keys are ignored, and whitespace and key order do not
// matter; the braces list skips, snoozes, then the pause.
TEST(ControlState, LoadsWhatTheFileHolds) {
    test::TemporaryFolder folder;
    const struct {
        const char* name;
        const char* content;
        ControlState expected;
    } cases[] = {
        {"no pause", R"({"skipUntil":{"a":1800000000},"snoozedUntil":{"b":1800000001.5}})",
         ControlState{{{"a", T}}, {{"b", T + 1.5}}, std::nullopt}},
        {"null pause", R"({"skipUntil":{},"snoozedUntil":{},"pausedUntil":null})", ControlState()},
        {"pause only", R"({"pausedUntil":1800000000,"skipUntil":{},"snoozedUntil":{}})",
         ControlState{{}, {}, T}},
        {"unknown keys", R"({"skipUntil":{},"snoozedUntil":{},"future":[1,2]})", ControlState()},
        {"pretty layout", "{\n  \"snoozedUntil\" : {\n    \"b\" : 1800000000\n  },\n  \"skipUntil\" : {}\n}",
         ControlState{{}, {{"b", T}}, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlState::load(folder.write("control.json", c.content)), c.expected) << c.name;
    }
}

// Any damaged part rejects the whole file, not just that part: a missing map, a list for a map, a
// time as text or null all give the empty state, and load never rewrites the file.
TEST(ControlState, DamagedFilesReadAsEmpty) {
    test::TemporaryFolder folder;
    const std::pair<const char*, const char*> cases[] = {
        {"empty", ""},
        {"not JSON", "{\"skipUntil\":"},
        {"array", "[]"},
        {"no snoozes", R"({"skipUntil":{"a":1800000000},"pausedUntil":1800000000})"},
        {"no skips", R"({"snoozedUntil":{"a":1800000000},"pausedUntil":1800000000})"},
        {"skips as a list", R"({"skipUntil":[],"snoozedUntil":{}})"},
        {"time as text", R"({"skipUntil":{"a":"1800000000"},"snoozedUntil":{},"pausedUntil":1800000000})"},
        {"time as ISO text", R"({"skipUntil":{},"snoozedUntil":{},"pausedUntil":"2027-01-15T08:00:00Z"})"},
        {"null time", R"({"skipUntil":{"a":null},"snoozedUntil":{}})"},
    };
    int index = 0;
    for (const auto& [name, content] : cases) {
        const auto path = folder.write("c" + std::to_string(index++) + ".json", content);
        EXPECT_EQ(ControlState::load(path), ControlState()) << name;
        EXPECT_EQ(test::TemporaryFolder::read(path), content) << name << ": a damaged file is left as it is";
    }
    EXPECT_EQ(ControlState::load(folder / "missing.json"), ControlState());
    // A folder in place of the file also loads as empty.
    EXPECT_EQ(ControlState::load(folder.path()), ControlState());
}

// A regular file where a folder is needed makes save throw filesystem_error, and the file in the
// way keeps its content.
TEST(ControlState, SaveThrowsWhenTheFolderCannotBeMadeAndWritesNothing) {
    test::TemporaryFolder folder;
    folder.write("blocker", "x");
    EXPECT_THROW(sample().save(folder / "blocker/control.json"), std::filesystem::filesystem_error);
    EXPECT_EQ(test::TemporaryFolder::read(folder / "blocker"), "x");
}

// Infinity cannot be written as JSON; save throws EncodeError and the earlier file content stays.
TEST(ControlState, UnencodableTimeThrowsAndLeavesTheFileAlone) {
    test::TemporaryFolder folder;
    const auto path = folder.write("control.json", R"({"skipUntil":{},"snoozedUntil":{}})");
    ControlState control;
    control.pausedUntil = Date(std::numeric_limits<double>::infinity());
    EXPECT_THROW(control.save(path), json::EncodeError);
    EXPECT_EQ(test::TemporaryFolder::read(path), R"({"skipUntil":{},"snoozedUntil":{}})");
}

TEST(ControlState, DefaultURLIsBesideTheDefaultStore) {
    EXPECT_EQ(ControlState::defaultURL(), AppTracker::defaultStoreURL().parent_path() / "control.json");
}

// Deadlines at or before the given time are dropped, so one exactly at T goes too; the "keep"
// entry at T + 60 survives every case.
TEST(ControlState, PruneKeepsOnlyLaterEntries) {
    const struct {
        const char* name;
        Date time;
        bool kept;
    } cases[] = {
        {"a second before", T - 1, false},
        {"exactly now", T, false},
        {"a millisecond later", T + 0.001, true},
        {"a second later", T + 1, true},
        {"a day later", T + 86400, true},
    };
    for (const auto& c : cases) {
        ControlState control;
        control.skipUntil = {{"skip", c.time}, {"keep", T + 60}};
        control.snoozedUntil = {{"snooze", c.time}};
        control.pausedUntil = c.time;
        control.prune(T);
        EXPECT_EQ(control.skipUntil.contains("skip"), c.kept) << c.name;
        EXPECT_EQ(control.snoozedUntil.contains("snooze"), c.kept) << c.name;
        EXPECT_EQ(control.pausedUntil.has_value(), c.kept) << c.name;
        EXPECT_EQ(control.skipUntil.at("keep"), T + 60) << c.name;
        if (c.kept) {
            EXPECT_EQ(control.pausedUntil, c.time);
        }
    }
}

// Pruning changes the state in memory only; the saved file still holds the sample.
TEST(ControlState, PruneWritesNothing) {
    test::TemporaryFolder folder;
    const auto path = folder / "control.json";
    sample().save(path);
    ControlState control = ControlState::load(path);
    control.prune(T + 100000);
    EXPECT_EQ(control, ControlState());
    EXPECT_EQ(ControlState::load(path), sample());
}

// ---- The engine input -----------------------------------------------------------------------------

Report::AppEntry entry(std::string bundleID, int32_t pid, uint64_t footprint) {
    Report::AppEntry app;
    app.bundleID = std::move(bundleID);
    app.name = app.bundleID + " name";
    app.pid = pid;
    app.bundlePath = "/Applications/" + app.bundleID + ".app";
    app.footprintBytes = footprint;
    app.processCount = 2;
    app.pids = {pid, pid + 1};
    app.observedSince = T - 100;
    app.idleSeconds = 1234.5;
    return app;
}

// Apps keep their snapshot order, and the control deadlines are copied as they are, without
// pruning.
TEST(EngineInput, CopiesTheSnapshotTheSettingsAndTheControls) {
    LiveSnapshot snapshot;
    snapshot.now = T;
    Report::AppEntry big = entry("com.example.big", 300, 3'000'000'000ULL);
    big.neverActivated = true;
    big.safety.audioOutput = true;
    big.safety.visibleWindow = true;
    big.documents = DocumentStatus{DocumentState::clean, "allSaved", 2, 0};
    Report::AppEntry small = entry("com.example.small", 200, 1000);
    small.frontmost = true;
    small.idleSeconds = 0;
    small.safety.sleepAssertions.push_back(PowerAssertion{"PreventUserIdleSystemSleep", "video", T - 5, 17});
    small.documents = DocumentStatus{DocumentState::edited, "axEdited", 3, 1};
    snapshot.apps = {big, small};
    snapshot.memory = MemorySnapshot();
    snapshot.memory->pressureLevel = 4;
    snapshot.userIdleSeconds = 42.0;
    snapshot.accessibilityTrusted = true;

    VornellSettings settings;
    settings.mode = VornellSettings::Mode::quiet;
    settings.idleHours = 1.0;
    ControlState control = sample();  // one snooze has already run out: it stays

    const EngineInput input = EngineInput::make(snapshot, settings, control);
    EXPECT_EQ(input.now, T);
    ASSERT_EQ(input.apps.size(), 2u);
    // Expected fields in order: bundle ID, name, pid, footprint, idle seconds, never activated,
    // frontmost, safety, documents.
    const EngineApp expectedBig{"com.example.big", "com.example.big name", 300, 3'000'000'000ULL, 1234.5, true,
                                false, big.safety, big.documents};
    const EngineApp expectedSmall{"com.example.small", "com.example.small name", 200, 1000, 0, false,
                                  true, small.safety, small.documents};
    EXPECT_EQ(input.apps[0], expectedBig);
    EXPECT_EQ(input.apps[1], expectedSmall);
    EXPECT_EQ(input.settings, settings);
    EXPECT_EQ(input.pressureLevel, 4);
    EXPECT_EQ(input.userIdleSeconds, 42.0);
    EXPECT_TRUE(input.accessibilityTrusted);
    EXPECT_EQ(input.pausedUntil, control.pausedUntil);
    EXPECT_EQ(input.skipUntil, control.skipUntil);
    EXPECT_EQ(input.snoozedUntil, control.snoozedUntil);
    EXPECT_TRUE(input.snoozedUntil.contains("com.example.c")) << "expired entries are not pruned here";
}

// The pressure level is copied raw, including 0 and 3; it is absent only when there is no memory
// sample.
TEST(EngineInput, PressureLevelComesFromTheMemorySample) {
    const struct {
        const char* name;
        std::optional<int64_t> sampleLevel;  // absent: no memory sample at all
        std::optional<int64_t> expected;
    } cases[] = {
        {"no sample", std::nullopt, std::nullopt},
        {"unreadable level", 0, 0},
        {"normal", 1, 1},
        {"warning", 2, 2},
        {"critical", 4, 4},
        {"odd raw value", 3, 3},
    };
    for (const auto& c : cases) {
        LiveSnapshot snapshot;
        snapshot.now = T;
        if (c.sampleLevel) {
            snapshot.memory = MemorySnapshot();
            snapshot.memory->pressureLevel = *c.sampleLevel;
        }
        EXPECT_EQ(EngineInput::make(snapshot, VornellSettings(), ControlState()).pressureLevel, c.expected) << c.name;
    }
}

// An empty snapshot gives an input equal to the default one with only now set.
TEST(EngineInput, EmptySnapshotGivesNoAppsAndTheOtherValues) {
    LiveSnapshot snapshot;
    snapshot.now = T;
    snapshot.userIdleSeconds = std::nullopt;
    snapshot.accessibilityTrusted = false;
    const EngineInput input = EngineInput::make(snapshot, VornellSettings(), ControlState());
    EngineInput expected;
    expected.now = T;
    EXPECT_EQ(input, expected);
    EXPECT_THAT(input.apps, IsEmpty());
    EXPECT_EQ(input.pressureLevel, std::nullopt);
    EXPECT_EQ(input.userIdleSeconds, std::nullopt);
    EXPECT_FALSE(input.accessibilityTrusted);
}

}  // namespace
}  // namespace vornell
