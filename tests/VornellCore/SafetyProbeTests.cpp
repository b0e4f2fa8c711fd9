/*
 * Tests SafetyProbe, which turns raw platform answers into audio activity, power assertions, idle
 * time and visible windows, and SafetySnapshot, which folds those per-process facts into one
 * AppSafety for a set of processes. Each probe test creates a FakeSafetySources, installs it with
 * a Platform::Override guard for the rest of that scope, sets the fake's answers, and calls
 * SafetyProbe directly or through snapshot(). The fake also counts reads and records requested
 * sizes, so tests can check how often and how much the probe asked for. SafetySnapshot tests fill
 * the snapshot maps by hand without any source, and the JSON tests round-trip AppSafety and
 * AudioActivity through both date encodings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VornellCore/SafetyProbe.hpp"
#include "support/FakeSafetySources.hpp"

namespace vornell {
namespace {

using test::boundsRecord;
using test::FakeSafetySources;
using test::windowRecord;
using AudioObject = FakeSafetySources::AudioObject;

// Builds one assertion record whose keys are all text, the form the probe expects for each record
// in a reply.
PlistValue assertionRecord(std::vector<std::pair<std::string, PlistValue>> entries) {
    return PlistValue::record(entries);
}

// Builds a reply dictionary from each holder key to the array of its records, keeping the given
// pair order so tests can control input order.
PlistValue byProcess(std::vector<std::pair<PlistValue, std::vector<PlistValue>>> entries) {
    PlistValue::Dictionary dictionary;
    for (auto& [pid, records] : entries) dictionary.emplace_back(pid, PlistValue::array(records));
    return PlistValue::dictionary(dictionary);
}

// Shortest valid record: only AssertType is set, so every other field falls back to its default.
PlistValue typed(const char* type) { return assertionRecord({{"AssertType", PlistValue::text(type)}}); }

// ---- Numbers as the platform converts them ----------------------------------------------------------

TEST(PlistNumberTest, Int32ValueWrapsIntegersAndTruncatesReals) {
    // Each case pairs a platform number with the int32 the probe must derive from it.
    struct Case {
        PlistNumber number;
        int32_t expected;
    };
    // Integers wrap modulo 2^32, so 4294967296 + 7 gives 7. Reals truncate toward zero, so 12.9
    // gives 12 and -3.7 gives -3. 2147483648.0 also wraps, to INT32_MIN. NaN, 1e30 and -infinity
    // all give 0.
    const Case cases[] = {
        {{int64_t{501}}, 501},
        {{int64_t{-1}}, -1},
        {{int64_t{4294967296LL + 7}}, 7},
        {{2147483648.0}, std::numeric_limits<int32_t>::min()},
        {{12.9}, 12},
        {{-3.7}, -3},
        {{std::nan("")}, 0},
        {{1e30}, 0},
        {{-std::numeric_limits<double>::infinity()}, 0},
    };
    for (const auto& c : cases) {
        // On failure the double form is streamed, so a bad case can be identified even though the
        // struct holds no name.
        EXPECT_EQ(c.number.int32Value(), c.expected) << c.number.doubleValue();
    }
}

// ---- Audio ------------------------------------------------------------------------------------------

TEST(SafetyProbeAudioTest, BrokenListAnswersGiveNoProcesses) {
    // size and list are the fake's answers to the size query and the list read, and nullopt means
    // that call fails. expectRead says whether the probe should get as far as reading the list.
    struct Case {
        const char* name;
        std::optional<uint32_t> size;
        std::optional<std::vector<uint32_t>> list;
        bool expectRead;
    };
    const std::vector<uint32_t> one{7};
    // A size of 0 or below 4 bytes (one uint32 identifier) stops the probe before any list read.
    // Only a failed read after a usable size costs exactly one read.
    const Case cases[] = {
        {"size call fails", std::nullopt, one, false},
        {"size 0", 0u, one, false},
        {"size below one identifier", 3u, one, false},
        {"list read fails", 4u, std::nullopt, true},
    };
    for (const auto& c : cases) {
        FakeSafetySources fake;
        Platform::Override<SafetySources> fakeGuard{fake};
        fake.setAudioObjects({{.id = 7, .pid = 70, .output = 1u, .input = 0u, .bundleID = "a"}});
        fake.listSize = c.size;
        fake.objectList = c.list;
        // The single object is valid, so an empty result here can only come from the broken list
        // answers.
        EXPECT_TRUE(SafetyProbe::audioProcesses().empty()) << c.name;
        EXPECT_EQ(fake.listReads, c.expectRead ? 1 : 0) << c.name;
    }
}

TEST(SafetyProbeAudioTest, ReadsWholeIdentifiersOfTheReportedSize) {
    FakeSafetySources fake;
    Platform::Override<SafetySources> fakeGuard{fake};
    fake.setAudioObjects({{.id = 7, .pid = 70}, {.id = 8, .pid = 80}});
    // 10 bytes hold two whole 4-byte identifiers. The probe must round down and request 8 bytes
    // rather than 10 or 12.
    fake.listSize = 10;  // two whole identifiers and a stray half
    EXPECT_EQ(SafetyProbe::audioProcesses().size(), 2u);
    EXPECT_EQ(fake.requestedListBytes, 8u);
}

TEST(SafetyProbeAudioTest, ObjectsAreReadInOrderAndUnreadablePidsSkipped) {
    FakeSafetySources fake;
    Platform::Override<SafetySources> fakeGuard{fake};
    // Object 2 has no readable pid and must be dropped. A missing output or input flag reads as
    // false, and an empty bundle ID reads as absent, as the expected list shows.
    fake.setAudioObjects({
        {.id = 1, .pid = 10, .output = 1u, .input = 0u, .bundleID = "com.example.player"},
        {.id = 2, .pid = std::nullopt, .output = 1u, .input = 1u, .bundleID = "com.example.lost"},
        {.id = 3, .pid = 30, .output = std::nullopt, .input = 5u, .bundleID = ""},
        {.id = 4, .pid = 40, .output = 0u, .input = std::nullopt, .bundleID = std::nullopt},
    });
    const std::vector<AudioActivity> expected{
        {10, "com.example.player", true, false},
        {30, std::nullopt, false, true},
        {40, std::nullopt, false, false},
    };
    // Comparison is on the whole vector, so the output order must match the object list order.
    EXPECT_EQ(SafetyProbe::audioProcesses(), expected);
}

TEST(SafetyProbeAudioTest, SnapshotMergesObjectsOfOneProcess) {
    FakeSafetySources fake;
    Platform::Override<SafetySources> fakeGuard{fake};
    // Pid 10 has objects 1 and 3 and pid 20 has objects 2 and 4. The flags are ORed across
    // objects, and the first bundle ID that is present wins. Pid 10 skips the absent one and takes
    // "com.example.later". Pid 20 keeps "com.example.first" over "com.example.second".
    fake.setAudioObjects({
        {.id = 1, .pid = 10, .output = 1u, .input = 0u, .bundleID = std::nullopt},
        {.id = 2, .pid = 20, .output = 0u, .input = 0u, .bundleID = "com.example.first"},
        {.id = 3, .pid = 10, .output = 0u, .input = 1u, .bundleID = "com.example.later"},
        {.id = 4, .pid = 20, .output = 0u, .input = 0u, .bundleID = "com.example.second"},
    });
    const SafetySnapshot snapshot = SafetyProbe::snapshot();
    // The snapshot audio map is keyed by pid, so four objects collapse to two entries.
    ASSERT_EQ(snapshot.audio.size(), 2u);
    EXPECT_EQ(snapshot.audio.at(10), (AudioActivity{10, "com.example.later", true, true}));
    EXPECT_EQ(snapshot.audio.at(20), (AudioActivity{20, "com.example.first", false, false}));
    // app() reads the merged entry, so both flags are set even though no single object of pid 10
    // had both.
    EXPECT_TRUE(snapshot.app({10}).audioOutput);
    EXPECT_TRUE(snapshot.app({10}).audioInput);
}

// ---- Power assertions -------------------------------------------------------------------------------

TEST(SafetyProbeAssertionTest, RecordFieldsFallBackOnMissingKeysAndWrongKinds) {
    // Each case feeds one record to powerAssertions() and gives the PowerAssertion expected back.
    // The defaults are "?" for type, "" for name and absent for the date and holder pid.
    struct Case {
        const char* name;
        PlistValue record;
        PowerAssertion expected;
    };
    // A fixed date, so the parsed AssertStartWhen can be compared exactly.
    const Date since = Date(1'700'000'000);
    // A key that holds the wrong kind, such as a real date or a text pid, is treated the same as a
    // missing key. A real holder pid is accepted and truncated like int32Value does: 5.9 gives 5.
    const Case cases[] = {
        {"all keys",
         assertionRecord({{"AssertType", PlistValue::text("PreventSystemSleep")},
                          {"AssertName", PlistValue::text("Backup")},
                          {"AssertStartWhen", PlistValue::date(since)},
                          {"AssertionOnBehalfOfPID", PlistValue::integer(5)}}),
         {"PreventSystemSleep", "Backup", since, 5}},
        {"empty record", assertionRecord({}), {"?", "", std::nullopt, std::nullopt}},
        {"wrong kinds",
         assertionRecord({{"AssertType", PlistValue::integer(3)},
                          {"AssertName", PlistValue::boolean(true)},
                          {"AssertStartWhen", PlistValue::real(1'700'000'000)},
                          {"AssertionOnBehalfOfPID", PlistValue::text("5")}}),
         {"?", "", std::nullopt, std::nullopt}},
        {"real holder number", assertionRecord({{"AssertionOnBehalfOfPID", PlistValue::real(5.9)}}),
         {"?", "", std::nullopt, 5}},
    };
    for (const auto& c : cases) {
        FakeSafetySources fake;
        Platform::Override<SafetySources> fakeGuard{fake};
        // The record is filed under holder 100. With no usable on-behalf pid, 100 is the only key
        // expected.
        fake.assertions = byProcess({{PlistValue::integer(100), {c.record}}});
        const auto parsed = SafetyProbe::powerAssertions();
        ASSERT_TRUE(parsed.contains(100)) << c.name;
        EXPECT_EQ(parsed.at(100), std::vector<PowerAssertion>{c.expected}) << c.name;
    }
}

TEST(SafetyProbeAssertionTest, OnBehalfOfAnotherPositivePidFilesUnderBoth) {
    struct Case {
        int64_t behalf;
        std::set<int32_t> filedUnder;
    };
    // A behalf of 0, a negative value or the holder's own pid files the record only under holder
    // 100. Any other positive pid (77) files it under both 100 and 77, with one record each.
    const Case cases[] = {{0, {100}}, {-5, {100}}, {100, {100}}, {77, {100, 77}}};
    for (const auto& c : cases) {
        // Calls parseAssertions on an already decoded RawProcessAssertions, skipping the platform
        // reply. textKeyedRecord yields an optional, and this record is known to convert.
        RawProcessAssertions raw{{PlistNumber{int64_t{100}},
                                  {*textKeyedRecord(assertionRecord(
                                      {{"AssertType", PlistValue::text("PreventUserIdleSystemSleep")},
                                       {"AssertionOnBehalfOfPID", PlistValue::integer(c.behalf)}}))}}};
        const auto parsed = SafetyProbe::parseAssertions(raw);
        std::set<int32_t> keys;
        for (const auto& [pid, list] : parsed) {
            keys.insert(pid);
            // Each key must get exactly one copy, so the self-referencing case (100 on behalf of
            // 100) must not be filed twice.
            EXPECT_EQ(list.size(), 1u) << c.behalf;
        }
        EXPECT_EQ(keys, c.filedUnder) << c.behalf;
    }
}

TEST(SafetyProbeAssertionTest, ListsKeepInputOrderAcrossHolders) {
    // Two holders act for process 3: its list follows the order of the input map, then of each list.
    auto record = [](const char* name, int64_t behalf) {
        return *textKeyedRecord(assertionRecord({{"AssertType", PlistValue::text("PreventSystemSleep")},
                                                 {"AssertName", PlistValue::text(name)},
                                                 {"AssertionOnBehalfOfPID", PlistValue::integer(behalf)}}));
    };
    // Holder 20 comes before 10 on purpose. The expected "b", "c", "a" shows that parsing follows
    // the input sequence, not pid order.
    const RawProcessAssertions raw{
        {PlistNumber{int64_t{20}}, {record("b", 3), record("c", 3)}},
        {PlistNumber{int64_t{10}}, {record("a", 3)}},
        {PlistNumber{int64_t{30}}, {}},
    };
    const auto parsed = SafetyProbe::parseAssertions(raw);
    std::vector<std::string> names;
    for (const auto& assertion : parsed.at(3)) names.push_back(assertion.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_FALSE(parsed.contains(30));  // a holder without records gets no entry
}

TEST(SafetyProbeAssertionTest, ReplyOfTheWrongShapeReadsAsNoAssertions) {
    struct Case {
        const char* name;
        std::optional<PlistValue> reply;
    };
    const PlistValue good = typed("PreventSystemSleep");
    // Each malformed reply still contains a valid record. Expecting an empty result shows that one
    // bad part discards the whole reply, not just that entry.
    const Case cases[] = {
        {"no reply", std::nullopt},
        {"not a dictionary", PlistValue::array({good})},
        {"key not a number", byProcess({{PlistValue::integer(1), {good}}, {PlistValue::text("2"), {good}}})},
        {"value not a list",
         PlistValue::dictionary({{PlistValue::integer(1), PlistValue::array({good})}, {PlistValue::integer(2), good}})},
        {"record not a dictionary", byProcess({{PlistValue::integer(1), {good, PlistValue::text("x")}}})},
        {"record with a number key",
         byProcess({{PlistValue::integer(1), {PlistValue::dictionary({{PlistValue::integer(1), PlistValue::text("x")}})}}})},
    };
    for (const auto& c : cases) {
        FakeSafetySources fake;
        Platform::Override<SafetySources> fakeGuard{fake};
        fake.assertions = c.reply;
        EXPECT_TRUE(SafetyProbe::powerAssertions().empty()) << c.name;
    }
    FakeSafetySources fake;
    Platform::Override<SafetySources> fakeGuard{fake};
    // A real key of 4294967297.0 wraps modulo 2^32 to 1, so the record is found under pid 1. Real
    // keys are accepted as numbers.
    fake.assertions = byProcess({{PlistValue::real(4294967297.0), {good}}});
    EXPECT_EQ(SafetyProbe::powerAssertions().at(1).at(0).type, "PreventSystemSleep");
}

// ---- Idle time --------------------------------------------------------------------------------------

TEST(SafetyProbeIdleTest, IdleTimeIsNanosecondsWhenANumber) {
    // property is the fake's idle-time value (nullopt when there is no service or property), and
    // expected is the idle time in seconds.
    struct Case {
        const char* name;
        std::optional<PlistValue> property;
        std::optional<double> expected;
    };
    // Only integer and real values count. They are read as nanoseconds and divided by 1e9, so
    // 2'500'000'000 gives 2.5 and 1.5e9 gives 1.5. Text, data and boolean give no value, and zero
    // stays a real 0.
    const Case cases[] = {
        {"no service or property", std::nullopt, std::nullopt},
        {"text", PlistValue::text("2500000000"), std::nullopt},
        {"data", PlistValue::other(), std::nullopt},
        {"boolean", PlistValue::boolean(true), std::nullopt},
        {"integer", PlistValue::integer(2'500'000'000), 2.5},
        {"real", PlistValue::real(1.5e9), 1.5},
        {"zero", PlistValue::integer(0), 0.0},
    };
    for (const auto& c : cases) {
        FakeSafetySources fake;
        Platform::Override<SafetySources> fakeGuard{fake};
        fake.idleTime = c.property;
        EXPECT_EQ(SafetyProbe::userIdleSeconds(), c.expected) << c.name;
        // snapshot() must report the same idle value as the direct call.
        EXPECT_EQ(SafetyProbe::snapshot().userIdleSeconds, c.expected) << c.name;
    }
}

// ---- Windows ----------------------------------------------------------------------------------------

TEST(SafetyProbeWindowTest, WindowFilter) {
    struct Case {
        const char* name;
        PlistValue window;
        bool counts;
    };
    // The baseline window is layer 0, owner 10 and 41 by 41 with no alpha, and it counts. Each
    // case changes one thing from it.
    const auto layer0 = PlistValue::integer(0);
    const auto owner = PlistValue::integer(10);
    const auto big = boundsRecord(41, 41);
    // A window counts only when all of these hold. Its layer is numerically 0, so real 0.0 counts
    // but 0.5, text or missing do not. Its alpha is missing, not a number, or above 0.01, with
    // 0.01 itself excluded. Its owner is a number. Its bounds are a dictionary of numbers only,
    // with width and height both above 40, so 40 fails and 40.5 passes.
    const Case cases[] = {
        {"no alpha, 41 x 41", windowRecord(layer0, std::nullopt, owner, big), true},
        {"alpha exactly 0.01", windowRecord(layer0, PlistValue::real(0.01), owner, big), false},
        {"alpha 0", windowRecord(layer0, PlistValue::real(0), owner, big), false},
        {"alpha 0.02", windowRecord(layer0, PlistValue::real(0.02), owner, big), true},
        {"alpha integer 1", windowRecord(layer0, PlistValue::integer(1), owner, big), true},
        {"alpha not a number", windowRecord(layer0, PlistValue::text("0"), owner, big), true},
        {"width exactly 40", windowRecord(layer0, std::nullopt, owner, boundsRecord(40, 500)), false},
        {"height exactly 40", windowRecord(layer0, std::nullopt, owner, boundsRecord(500, 40)), false},
        {"width 40.5", windowRecord(layer0, std::nullopt, owner, boundsRecord(40.5, 41)), true},
        {"layer 1", windowRecord(PlistValue::integer(1), std::nullopt, owner, big), false},
        {"layer -1", windowRecord(PlistValue::integer(-1), std::nullopt, owner, big), false},
        {"layer 25", windowRecord(PlistValue::integer(25), std::nullopt, owner, big), false},
        {"layer missing", windowRecord(std::nullopt, std::nullopt, owner, big), false},
        {"layer text", windowRecord(PlistValue::text("0"), std::nullopt, owner, big), false},
        {"layer real 0.0", windowRecord(PlistValue::real(0.0), std::nullopt, owner, big), true},
        {"layer real 0.5", windowRecord(PlistValue::real(0.5), std::nullopt, owner, big), false},
        {"owner missing", windowRecord(layer0, std::nullopt, std::nullopt, big), false},
        {"owner text", windowRecord(layer0, std::nullopt, PlistValue::text("10"), big), false},
        {"bounds missing", windowRecord(layer0, std::nullopt, owner, std::nullopt), false},
        {"bounds not a dictionary", windowRecord(layer0, std::nullopt, owner, PlistValue::array({})), false},
        {"bounds without height", windowRecord(layer0, std::nullopt, owner,
                                               PlistValue::record({{"Width", PlistValue::real(500)}})), false},
        {"bounds with a text member", windowRecord(layer0, std::nullopt, owner,
                                                   PlistValue::record({{"X", PlistValue::text("0")},
                                                                       {"Width", PlistValue::real(500)},
                                                                       {"Height", PlistValue::real(500)}})), false},
        {"integer bounds", windowRecord(layer0, std::nullopt, owner,
                                        PlistValue::record({{"Width", PlistValue::integer(41)},
                                                            {"Height", PlistValue::integer(41)}})), true},
    };
    for (const auto& c : cases) {
        FakeSafetySources fake;
        Platform::Override<SafetySources> fakeGuard{fake};
        // Each case is the only element of the list, so the result is either {10} or empty.
        fake.windows = PlistValue::array({c.window});
        EXPECT_EQ(SafetyProbe::visibleWindowPids(), c.counts ? std::set<int32_t>{10} : std::set<int32_t>{}) << c.name;
    }
}

TEST(SafetyProbeWindowTest, ListOfTheWrongShapeGivesNoWindows) {
    // A window that counts on its own. Each bad list below contains it, so an empty result means
    // the whole list was rejected.
    const PlistValue good = windowRecord(PlistValue::integer(0), std::nullopt, PlistValue::integer(10), boundsRecord(100, 100));
    struct Case {
        const char* name;
        std::optional<PlistValue> list;
    };
    // A missing list, a non-list, or any element that is not a text-keyed dictionary gives no
    // windows at all.
    const Case cases[] = {
        {"no list", std::nullopt},
        {"not a list", good},
        {"an element that is no dictionary", PlistValue::array({good, PlistValue::integer(1)})},
        {"an element with a number key",
         PlistValue::array({good, PlistValue::dictionary({{PlistValue::integer(0), PlistValue::integer(0)}})})},
    };
    for (const auto& c : cases) {
        FakeSafetySources fake;
        Platform::Override<SafetySources> fakeGuard{fake};
        fake.windows = c.list;
        EXPECT_TRUE(SafetyProbe::visibleWindowPids().empty()) << c.name;
    }
}

TEST(SafetyProbeWindowTest, OwnersOfAllCountingWindows) {
    FakeSafetySources fake;
    Platform::Override<SafetySources> fakeGuard{fake};
    // Every window has layer 0 and full alpha, so only the width decides. A width of 30 fails and
    // 41 passes.
    auto window = [](int64_t owner, double width) {
        return windowRecord(PlistValue::integer(0), PlistValue::real(1), PlistValue::integer(owner), boundsRecord(width, 300));
    };
    // Owner 10 appears twice and collapses in the set. Owner 20's window is too narrow.
    fake.windows = PlistValue::array({window(10, 300), window(20, 30), window(10, 800), window(30, 41)});
    EXPECT_EQ(SafetyProbe::visibleWindowPids(), (std::set<int32_t>{10, 30}));
}

// ---- Folding one app --------------------------------------------------------------------------------

TEST(SafetySnapshotTest, AppFoldsOverAllItsProcesses) {
    FakeSafetySources fake;
    Platform::Override<SafetySources> fakeGuard{fake};
    // Pid 1 holds only UserIsActive, which is not one of the blocking types. Pid 2 holds two
    // blocking types and pid 9 holds one.
    fake.assertions = byProcess({
        {PlistValue::integer(1), {typed("UserIsActive")}},
        {PlistValue::integer(2), {typed("PreventUserIdleDisplaySleep"), typed("PreventDiskIdle")}},
        {PlistValue::integer(9), {typed("PreventSystemSleep")}},
    });
    const SafetySnapshot snapshot = SafetyProbe::snapshot();
    // Non-blocking assertions are still stored in the snapshot, and only app() filters them out.
    EXPECT_EQ(snapshot.assertions.at(1).at(0).type, "UserIsActive");  // kept machine-wide

    const AppSafety app = snapshot.app({1, 2});
    std::vector<std::string> types;
    for (const auto& assertion : app.sleepAssertions) types.push_back(assertion.type);
    EXPECT_EQ(types, (std::vector<std::string>{"PreventUserIdleDisplaySleep", "PreventDiskIdle"}));
    EXPECT_TRUE(app.busy());
    // An app whose only assertion does not block has no sleep assertions and, with no audio, is
    // not busy.
    EXPECT_TRUE(snapshot.app({1}).sleepAssertions.empty());
    EXPECT_FALSE(snapshot.app({1}).busy());

    // Concatenated in the order of the app's processes.
    const AppSafety reversed = snapshot.app({9, 2});
    // Pid 9's one assertion comes before pid 2's two, because the lists follow the order of the
    // pids passed in.
    ASSERT_EQ(reversed.sleepAssertions.size(), 3u);
    EXPECT_EQ(reversed.sleepAssertions[0].type, "PreventSystemSleep");
}

TEST(SafetySnapshotTest, EachBlockingTypeCounts) {
    const char* types[] = {"PreventUserIdleSystemSleep", "PreventSystemSleep",      "NoIdleSleepAssertion",
                           "PreventUserIdleDisplaySleep", "NoDisplaySleepAssertion", "PreventDiskIdle"};
    // Pins the set at six, so adding or removing a blocking type must also update the types listed
    // here.
    EXPECT_EQ(SafetyProbe::blockingAssertionTypes.size(), 6u);
    for (const char* type : types) {
        SafetySnapshot snapshot;
        // Writes the snapshot map directly, so no source or fake is needed for folding tests.
        snapshot.assertions[5] = {PowerAssertion{type, "", std::nullopt, std::nullopt}};
        EXPECT_TRUE(snapshot.app({5}).busy()) << type;
    }
    SafetySnapshot snapshot;
    // Matching is exact and case-sensitive, so the default "?" and a lowercase name do not make an
    // app busy.
    snapshot.assertions[5] = {PowerAssertion{"?", "", std::nullopt, std::nullopt},
                              PowerAssertion{"preventsystemsleep", "", std::nullopt, std::nullopt}};
    EXPECT_FALSE(snapshot.app({5}).busy());
}

TEST(SafetySnapshotTest, BusyAndVisibleWindow) {
    SafetySnapshot snapshot;
    // Pid 1 has only output, pid 2 only input, pid 3 neither, and pid 4 has no audio entry but
    // owns a visible window.
    snapshot.audio[1] = {1, std::nullopt, true, false};
    snapshot.audio[2] = {2, std::nullopt, false, true};
    snapshot.audio[3] = {3, std::nullopt, false, false};
    snapshot.visibleWindowPids = {4};
    struct Case {
        std::vector<int32_t> pids;
        AppSafety expected;
        bool busy;
    };
    // AppSafety fields are output, input, sleep assertions and visible window. busy() is true when
    // either audio flag is set or any sleep assertion is present. A visible window never makes an
    // app busy, and an empty pid list gives all false.
    const Case cases[] = {
        {{}, {false, false, {}, false}, false},
        {{1}, {true, false, {}, false}, true},
        {{3, 2}, {false, true, {}, false}, true},
        {{3}, {false, false, {}, false}, false},
        {{4}, {false, false, {}, true}, false},  // a visible window alone is not busy
        {{4, 1, 2}, {true, true, {}, true}, true},
    };
    for (const auto& c : cases) {
        const AppSafety app = snapshot.app(c.pids);
        // The pid count is the only case label streamed on failure, and it tells the cases apart
        // since no two share a count.
        EXPECT_EQ(app, c.expected) << c.pids.size();
        EXPECT_EQ(app.busy(), c.busy) << c.pids.size();
    }
}

// ---- JSON -------------------------------------------------------------------------------------------

TEST(SafetyJSONTest, AppSafetyRoundTripsAndLeavesAbsentKeysOut) {
    // Covers an assertion with every field set and one with the optional date and holder pid
    // absent.
    const AppSafety safety{true, false,
                           {PowerAssertion{"PreventSystemSleep", "Backup", Date(1'700'000'000), 42},
                            PowerAssertion{"PreventDiskIdle", "", std::nullopt, std::nullopt}},
                           true};
    // Writes, re-parses as plain Json, and reads back. Equality checks that both date encodings
    // survive the trip.
    for (const auto encoding : {json::DateEncoding::secondsSince1970, json::DateEncoding::iso8601}) {
        const json::OrderedJson written = toJSON(safety, encoding);
        const json::Json parsed = *json::parse(json::write(written));
        EXPECT_EQ(AppSafety::fromJSON(parsed, encoding), safety);
    }
    const json::OrderedJson written = toJSON(safety, json::DateEncoding::iso8601);
    // Key order is fixed by OrderedJson. Absent optional fields such as heldSince and
    // onBehalfOfPid are left out, not written as null.
    EXPECT_EQ(json::write(written),
              R"({"audioOutput":true,"audioInput":false,"sleepAssertions":[{"type":"PreventSystemSleep",)"
              R"("name":"Backup","heldSince":"2023-11-14T22:13:20Z","onBehalfOfPid":42},)"
              R"({"type":"PreventDiskIdle","name":""}],"visibleWindow":true})");

    const AudioActivity audio{7, std::nullopt, true, true};
    // An absent bundle ID is left out of the AudioActivity object in the same way.
    EXPECT_EQ(json::write(toJSON(audio)), R"({"pid":7,"output":true,"input":true})");
    EXPECT_EQ(AudioActivity::fromJSON(*json::parse(json::write(toJSON(audio)))), audio);
}

TEST(SafetyJSONTest, ReadingRequiresEveryRequiredKey) {
    // Each text breaks one rule: a required key is missing, audioOutput is a number instead of a
    // boolean, an assertion lacks type or name, onBehalfOfPid is not an integer, or the top level
    // is not an object.
    const char* broken[] = {
        R"({"audioInput":false,"sleepAssertions":[],"visibleWindow":false})",
        R"({"audioOutput":false,"audioInput":false,"visibleWindow":false})",
        R"({"audioOutput":false,"audioInput":false,"sleepAssertions":[]})",
        R"({"audioOutput":0,"audioInput":false,"sleepAssertions":[],"visibleWindow":false})",
        R"({"audioOutput":false,"audioInput":false,"sleepAssertions":[{"name":""}],"visibleWindow":false})",
        R"({"audioOutput":false,"audioInput":false,"sleepAssertions":[{"type":"t"}],"visibleWindow":false})",
        R"({"audioOutput":false,"audioInput":false,"sleepAssertions":[{"type":"t","name":"","onBehalfOfPid":1.5}],"visibleWindow":false})",
        R"([])",
    };
    for (const char* text : broken) {
        EXPECT_THROW(AppSafety::fromJSON(*json::parse(text), json::DateEncoding::iso8601), json::DecodeError) << text;
    }
    // AudioActivity also requires input, even though output and pid are present.
    EXPECT_THROW(AudioActivity::fromJSON(*json::parse(R"({"pid":1,"output":true})")), json::DecodeError);
}

TEST(SafetyProbeTest, SourcesThatAnswerNothingGiveTheSafeAnswers) {
    // A default fake answers nothing, so every source read fails.
    FakeSafetySources silent;  // every read fails
    Platform::Override<SafetySources> silentGuard{silent};
    const SafetySnapshot snapshot = SafetyProbe::snapshot();
    EXPECT_TRUE(snapshot.audio.empty());
    EXPECT_TRUE(snapshot.assertions.empty());
    EXPECT_FALSE(snapshot.userIdleSeconds);
    EXPECT_TRUE(snapshot.visibleWindowPids.empty());
    // One snapshot reads each source exactly once, with no retry after a failure.
    EXPECT_EQ(silent.assertionReads, 1);
    EXPECT_EQ(silent.idleReads, 1);
    EXPECT_EQ(silent.windowReads, 1);
}

}  // namespace
}  // namespace vornell
