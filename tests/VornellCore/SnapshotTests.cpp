/*
 * Tests SnapshotBuilder::capture on a machine whose workspace, process table, kernel, safety
 * sources and accessibility are replaced by fakes through platform overrides. The captures are
 * expected to read the activity store without ever writing it and to treat a missing, damaged or
 * unsupported store as empty. Processes go to apps first by their responsible process, then by the
 * longest bundle path that contains them, and apps are sorted by footprint, largest first, with
 * ties kept in workspace order. Further tests show that limiting a capture to given pids keeps the
 * machine-wide assignment, that each source is read once per capture, how safety, document and
 * memory data fill the entries, and how an app entry is written to and read from JSON.
 */
#include <gtest/gtest.h>

#include <limits>

#include <filesystem>

#include "Platform/Kernel.hpp"
#include "VornellCore/AppActivityState.hpp"
#include "VornellCore/Snapshot.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakeKernel.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using test::FakeAccessibility;
using test::FakeSafetySources;

// The shift is done in int and then widened, so 300 * MB is computed in uint64_t.
constexpr uint64_t MB = 1 << 20;
// A fixed capture time lets every expected date be written as an exact offset from it.
const Date now(1'800'000'000);

// A machine under the test's control: workspace, process table, kernel, safety sources, accessibility and
// a private store folder.
struct Machine {
    // Each guard is declared after the fake it refers to, so the fake is built first and destroyed
    // only after its guard has gone.
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> workspaceGuard{workspace};
    test::FakeProcessSource processes;
    Platform::Override<ProcessSource> processGuard{processes};
    // This kernel's memory sample reports 16 GiB of physical memory, as MemorySampleOrNone checks.
    test::FakeKernel kernel = test::FakeKernel::typicalMachine();
    Platform::Override<Kernel> kernelGuard{kernel};
    FakeSafetySources safety;
    Platform::Override<SafetySources> safetyGuard{safety};
    FakeAccessibility accessibility;
    Platform::Override<Accessibility> accessibilityGuard{accessibility};
    test::TemporaryFolder folder;
    // The store file does not exist until a test writes it, which is the "no store" case.
    std::filesystem::path store = folder / "activity.json";

    // An app whose main process lives inside its bundle.
    void addApp(int32_t pid, const std::string& id, const std::string& path, uint64_t footprint,
                std::optional<Date> launched = std::nullopt) {
        // The name is the text after the last dot of the id; with no dot at all, npos + 1 wraps to
        // 0 and the whole id is used.
        workspace.add(pid, id, id.substr(id.rfind('.') + 1), path, launched);
        // The main process's path lies under the bundle path, so assignment by path puts it in its
        // own app.
        processes.add(pid, path + "/Contents/MacOS/main", footprint);
    }

    void writeStore(const AppActivityState& state) { folder.write("activity.json", state.encoded()); }

    // nullopt captures every app; a set restricts the returned entries to those pids.
    LiveSnapshot capture(std::optional<std::set<int32_t>> only = std::nullopt) {
        return SnapshotBuilder::capture(now, store, only);
    }
};

// Returns nullptr when no entry has the pid, so callers assert or know the app is present before
// dereferencing.
const Report::AppEntry* entry(const LiveSnapshot& snapshot, int32_t pid) {
    for (const auto& app : snapshot.apps) {
        if (app.pid == pid) return &app;
    }
    return nullptr;
}

// A record activated three times, last activated an hour ago and last used ten minutes ago, so an
// app not in front shows 600 s idle.
AppInstanceRecord activatedRecord(int32_t pid, const std::string& id, const std::string& path) {
    AppInstanceRecord record;
    record.bundleID = id;
    record.name = id.substr(id.rfind('.') + 1);
    record.pid = pid;
    record.bundlePath = path;
    record.launchedAt = now - 7200;
    record.observedSince = now - 7000;
    record.lastActivatedAt = now - 3600;
    record.lastUsedAt = now - 600;
    record.activationCount = 3;
    return record;
}

// ---- The activity store -----------------------------------------------------------------------------

TEST(SnapshotStoreTest, DamagedOrForeignStoresReadAsFresh) {
    Machine machine;
    machine.addApp(100, "com.example.editor", "/Applications/Editor.app", 300 * MB, now - 7200);
    machine.addApp(200, "com.example.player", "/Applications/Player.app", 200 * MB);
    machine.workspace.setFrontmost(200);
    // With no store file, this capture is the baseline that every damaged store must reproduce.
    const LiveSnapshot missing = machine.capture();

    ASSERT_EQ(missing.apps.size(), 2u);
    for (const auto& app : missing.apps) {
        EXPECT_EQ(app.observedSince, now) << app.pid;
        EXPECT_EQ(app.activationCount, 0) << app.pid;
        EXPECT_EQ(app.idleSeconds, 0) << app.pid;
        EXPECT_FALSE(app.lastActivatedAt) << app.pid;
        // Without a record only the frontmost app counts as activated.
        EXPECT_EQ(app.neverActivated, app.pid != 200) << app.pid;
        EXPECT_EQ(app.frontmost, app.pid == 200) << app.pid;
    }
    EXPECT_EQ(entry(missing, 100)->launchedAt, now - 7200);

    AppActivityState stored;
    stored.instances = {activatedRecord(100, "com.example.editor", "/Applications/Editor.app")};
    stored.lastHeartbeat = now - 60;
    // A store that is valid in every way except its version number.
    std::string version2 = stored.encoded();
    const auto at = version2.find("\"version\":1");
    ASSERT_NE(at, std::string::npos);
    // The replaced text is 11 characters long, so only the digit changes.
    version2.replace(at, 11, "\"version\":2");

    const std::pair<const char*, std::string> cases[] = {
        {"version 2", version2},
        {"broken JSON", stored.encoded().substr(0, 40)},
        {"empty file", ""},
        {"not an object", "[1,2,3]"},
        {"invalid UTF-8", "\xff\xfe"},
    };
    // Each unreadable store gives the same entries as no store, even though the store's record for
    // pid 100 would otherwise fill its entry.
    for (const auto& [name, bytes] : cases) {
        machine.folder.write("activity.json", bytes);
        const LiveSnapshot snapshot = machine.capture();
        EXPECT_EQ(snapshot.apps, missing.apps) << name;
        EXPECT_EQ(test::TemporaryFolder::read(machine.store), bytes) << name;  // never repaired behind the tracker
    }

    std::filesystem::remove(machine.store);
    // A folder where the store file should be is also read as an empty store.
    std::filesystem::create_directory(machine.store);
    EXPECT_EQ(machine.capture().apps, missing.apps) << "a folder in the store's place";
}

TEST(SnapshotStoreTest, RecordsFillTheEntriesAndTheFileStaysUntouched) {
    Machine machine;
    machine.addApp(100, "com.example.editor", "/Applications/Editor.app", 300 * MB, now - 7200);
    machine.addApp(200, "com.example.player", "/Applications/Player.app", 200 * MB);
    AppActivityState stored;
    stored.instances = {activatedRecord(100, "com.example.editor", "/Applications/Editor.app")};
    stored.frontmostPid = 100;
    stored.frontmostSince = now - 30;
    stored.lastHeartbeat = now - 60;
    machine.writeStore(stored);
    // The content and the modification time are kept to prove afterwards that no capture wrote the
    // store.
    const std::string before = test::TemporaryFolder::read(machine.store);
    const auto modified = std::filesystem::last_write_time(machine.store);

    struct Case {
        const char* name;
        std::optional<int32_t> workspaceFront;
        bool editorInFront;
    };
    // With no frontmost application the stored one stays in front; another one takes over from now.
    const Case cases[] = {{"no frontmost app", std::nullopt, true},
                          {"editor in front", 100, true},
                          {"player in front", 200, false}};
    // The store says the editor has been in front for 30 s; only the workspace's frontmost app
    // changes between cases.
    for (const auto& c : cases) {
        machine.workspace.setFrontmost(c.workspaceFront);
        const LiveSnapshot snapshot = machine.capture();
        const Report::AppEntry* editor = entry(snapshot, 100);
        const Report::AppEntry* player = entry(snapshot, 200);
        ASSERT_TRUE(editor && player) << c.name;

        EXPECT_EQ(editor->launchedAt, now - 7200) << c.name;
        EXPECT_EQ(editor->observedSince, now - 7000) << c.name;
        EXPECT_EQ(editor->lastActivatedAt, now - 3600) << c.name;
        EXPECT_EQ(editor->lastUsedAt, now - 600) << c.name;
        EXPECT_EQ(editor->activationCount, 3) << c.name;
        EXPECT_FALSE(editor->neverActivated) << c.name;  // activated before, in front or not
        EXPECT_EQ(editor->frontmost, c.editorInFront) << c.name;
        // An app in front is idle 0 s; otherwise idle time runs from lastUsedAt, 600 s here.
        EXPECT_EQ(editor->idleSeconds, c.editorInFront ? 0.0 : 600.0) << c.name;

        // The player got its record from the capture's own sync.
        EXPECT_EQ(player->observedSince, now) << c.name;
        EXPECT_EQ(player->frontmost, !c.editorInFront) << c.name;
        // The player counts as activated only in the case where it is in front now.
        EXPECT_EQ(player->neverActivated, c.editorInFront) << c.name;
        EXPECT_EQ(player->idleSeconds, 0.0) << c.name;
    }
    EXPECT_EQ(test::TemporaryFolder::read(machine.store), before);
    EXPECT_EQ(std::filesystem::last_write_time(machine.store), modified);
}

// A store marked asleep makes the capture report the workspace's frontmost app as not in front,
// while neverActivated follows only the stored record.
TEST(SnapshotStoreTest, FrontmostAppWhileAsleep) {
    struct Case {
        const char* name;
        bool activatedBefore;
        std::optional<int32_t> storedFront;  // the app in front when the machine went to sleep
        bool neverActivated;
    };
    const Case cases[] = {{"never activated", false, std::nullopt, true},
                          {"never activated, in front before sleep", false, 100, true},
                          {"activated before", true, std::nullopt, false},
                          {"activated before, in front before sleep", true, 100, false}};
    for (const auto& c : cases) {
        Machine machine;
        machine.addApp(100, "com.example.editor", "/Applications/Editor.app", 300 * MB);
        AppActivityState stored;
        if (c.activatedBefore) {
            AppInstanceRecord record = activatedRecord(100, "com.example.editor", "/Applications/Editor.app");
            // A stored record without a launch time still fills the entry for the running pid.
            record.launchedAt.reset();
            stored.instances = {record};
        }
        // The stored front pid differs per case, and the expected neverActivated must not depend
        // on it.
        stored.asleep = true;
        stored.frontmostPid = c.storedFront;
        stored.lastHeartbeat = now - 60;
        machine.writeStore(stored);
        machine.workspace.setFrontmost(100);

        const LiveSnapshot snapshot = machine.capture();
        ASSERT_EQ(snapshot.apps.size(), 1u) << c.name;
        EXPECT_FALSE(snapshot.apps[0].frontmost) << c.name;
        EXPECT_EQ(snapshot.apps[0].neverActivated, c.neverActivated) << c.name;
    }
}

// ---- Processes and footprints -----------------------------------------------------------------------

TEST(SnapshotProcessTest, AssignmentByResponsibleProcessAndLongestBundlePath) {
    Machine machine;
    machine.addApp(100, "com.example.suite", "/Applications/Suite.app", 100 * MB);
    machine.addApp(200, "com.example.tool", "/Applications/Suite.app/Contents/Tools/Tool.app", 10 * MB);
    machine.addApp(300, "com.example.browser", "/Applications/Browser.app", 50 * MB);
    // Inside the nested bundle: the longer path wins.
    machine.processes.add(210, "/Applications/Suite.app/Contents/Tools/Tool.app/Contents/MacOS/worker", 5 * MB);
    // Inside the outer bundle only.
    machine.processes.add(110, "/Applications/Suite.app/Contents/Frameworks/render", 20 * MB);
    // A shared system service working for the browser: its responsible process decides.
    machine.processes.add(310, "/usr/libexec/webhelper", 70 * MB, 300);
    // Inside the suite's bundle, but the browser is responsible for it.
    machine.processes.add(320, "/Applications/Suite.app/Contents/Frameworks/plugin", 1 * MB, 300);
    // Belongs to nobody.
    machine.processes.add(400, "/usr/bin/daemon", 999 * MB);
    // Unreadable footprint counts 0.
    test::FakeProcess unmeasured;
    unmeasured.pid = 111;
    unmeasured.path = "/Applications/Suite.app/Contents/MacOS/x";
    machine.processes.add(unmeasured);
    // Another user's process in the suite's folder is not in the table.
    test::FakeProcess foreign;
    foreign.pid = 112;
    // uid 0 makes this process another user's, so it is left out of the table and its 500 MB count
    // for nobody.
    foreign.uid = 0;
    foreign.path = "/Applications/Suite.app/Contents/MacOS/y";
    foreign.footprintBytes = 500 * MB;
    machine.processes.add(foreign);

    const LiveSnapshot snapshot = machine.capture();
    ASSERT_EQ(snapshot.apps.size(), 3u);
    const Report::AppEntry* suite = entry(snapshot, 100);
    const Report::AppEntry* tool = entry(snapshot, 200);
    const Report::AppEntry* browser = entry(snapshot, 300);
    // Suite gets 100 + 20 + 0 = 120 MB, tool 10 + 5 = 15 MB and browser 50 + 70 + 1 = 121 MB,
    // which gives the order 300, 100, 200.
    EXPECT_EQ(suite->pids, (std::vector<int32_t>{100, 110, 111}));
    EXPECT_EQ(suite->footprintBytes, 120 * MB);
    EXPECT_EQ(suite->processCount, 3);
    EXPECT_EQ(tool->pids, (std::vector<int32_t>{200, 210}));
    EXPECT_EQ(tool->footprintBytes, 15 * MB);
    EXPECT_EQ(browser->pids, (std::vector<int32_t>{300, 310, 320}));
    EXPECT_EQ(browser->footprintBytes, 121 * MB);
    EXPECT_EQ(browser->processCount, 3);

    // Largest footprint first.
    std::vector<int32_t> order;
    for (const auto& app : snapshot.apps) order.push_back(app.pid);
    EXPECT_EQ(order, (std::vector<int32_t>{300, 100, 200}));
}

TEST(SnapshotProcessTest, TwoInstancesOfOneApp) {
    Machine machine;
    machine.addApp(100, "com.example.editor", "/Applications/Editor.app", 80 * MB, now - 900);
    machine.addApp(200, "com.example.editor", "/Applications/Editor.app", 80 * MB, now - 300);
    machine.processes.add(150, "/Applications/Editor.app/Contents/Helpers/indexer", 30 * MB);
    AppActivityState stored;
    AppInstanceRecord second = activatedRecord(200, "com.example.editor", "/Applications/Editor.app");
    // The record's launch time matches the workspace's launch time for pid 200.
    second.launchedAt = now - 300;
    stored.instances = {second};
    stored.lastHeartbeat = now - 60;
    machine.writeStore(stored);

    const LiveSnapshot snapshot = machine.capture();
    ASSERT_EQ(snapshot.apps.size(), 2u);
    // The shared helper goes to the first instance in the workspace's order.
    EXPECT_EQ(snapshot.apps[0].pid, 100);
    // 80 MB from the main process plus 30 MB from the helper gives 110 MB, which keeps this
    // instance first.
    EXPECT_EQ(snapshot.apps[0].pids, (std::vector<int32_t>{100, 150}));
    EXPECT_EQ(snapshot.apps[0].footprintBytes, 110 * MB);
    // No record and no frontmost app, so the first instance has never been activated; the stored
    // record belongs to pid 200 only.
    EXPECT_TRUE(snapshot.apps[0].neverActivated);
    EXPECT_EQ(snapshot.apps[1].pid, 200);
    EXPECT_EQ(snapshot.apps[1].pids, std::vector<int32_t>{200});
    EXPECT_EQ(snapshot.apps[1].activationCount, 3);
    EXPECT_FALSE(snapshot.apps[1].neverActivated);
}

TEST(SnapshotProcessTest, EqualFootprintsKeepTheWorkspaceOrder) {
    Machine machine;
    // C, A and B tie at 10 MB and must keep this insertion order behind D's 11 MB.
    machine.addApp(300, "com.example.c", "/Applications/C.app", 10 * MB);
    machine.addApp(100, "com.example.a", "/Applications/A.app", 10 * MB);
    machine.addApp(200, "com.example.b", "/Applications/B.app", 10 * MB);
    machine.addApp(400, "com.example.d", "/Applications/D.app", 11 * MB);
    // Not regular apps: left out.
    RunningApplication accessory = test::FakeWorkspace::regularApp(500, "com.example.e", "E", "/Applications/E.app");
    // Only regular apps with a bundle id get entries, so the accessory app and the app without an
    // id are both dropped.
    accessory.activationPolicy = ActivationPolicy::accessory;
    machine.workspace.add(accessory);
    RunningApplication bare = test::FakeWorkspace::regularApp(600, "com.example.f", "F", "/Applications/F.app");
    bare.bundleIdentifier.reset();
    machine.workspace.add(bare);

    std::vector<int32_t> order;
    for (const auto& app : machine.capture().apps) order.push_back(app.pid);
    EXPECT_EQ(order, (std::vector<int32_t>{400, 300, 100, 200}));
}

TEST(SnapshotProcessTest, OnlyPidsKeepsTheAssignmentOfTheWholeMachine) {
    Machine machine;
    machine.addApp(100, "com.example.suite", "/Applications/Suite.app", 100 * MB);
    machine.addApp(300, "com.example.browser", "/Applications/Browser.app", 50 * MB);
    machine.processes.add(110, "/Applications/Suite.app/Contents/Frameworks/render", 20 * MB);
    machine.processes.add(320, "/Applications/Suite.app/Contents/Frameworks/plugin", 1 * MB, 300);
    machine.accessibility.trusted = true;
    // The idle value is given in nanoseconds: 5 000 000 000 reads as 5.0 s.
    machine.safety.idleTime = PlistValue::integer(5'000'000'000);

    const LiveSnapshot all = machine.capture();
    const auto footprintReadsBefore = machine.processes.calls().footprint;
    // Limiting to pid 100 must give exactly the entry from the full capture, with the plugin still
    // assigned to the browser by its responsible process.
    const LiveSnapshot one = machine.capture(std::set<int32_t>{100});
    ASSERT_EQ(one.apps.size(), 1u);
    EXPECT_EQ(one.apps[0], *entry(all, 100));
    EXPECT_EQ(one.apps[0].pids, (std::vector<int32_t>{100, 110}));  // the browser's plugin stays the browser's
    // Only the named app's processes are measured.
    EXPECT_EQ(machine.processes.calls().footprint - footprintReadsBefore, 2);

    struct Case {
        const char* name;
        std::set<int32_t> only;
    };
    // An empty set, a helper's pid and an unknown pid each match no app, yet memory, idle time,
    // trust and now are still filled, and no app element is probed.
    const Case cases[] = {{"empty set", {}}, {"helper process", {110}}, {"no such process", {999}}};
    for (const auto& c : cases) {
        const int probesBefore = machine.accessibility.applicationElementCalls;
        const LiveSnapshot snapshot = machine.capture(c.only);
        EXPECT_TRUE(snapshot.apps.empty()) << c.name;
        ASSERT_TRUE(snapshot.memory) << c.name;
        EXPECT_EQ(snapshot.memory, all.memory) << c.name;
        EXPECT_EQ(snapshot.userIdleSeconds, 5.0) << c.name;
        EXPECT_TRUE(snapshot.accessibilityTrusted) << c.name;
        EXPECT_EQ(snapshot.now, now) << c.name;
        EXPECT_EQ(machine.accessibility.applicationElementCalls, probesBefore) << c.name;  // nobody probed
    }
}

TEST(SnapshotProcessTest, EachSourceIsReadOncePerCapture) {
    Machine machine;
    for (int32_t i = 1; i <= 5; ++i) {
        // Five apps with one helper each give ten processes to the single scan.
        machine.addApp(i * 100, "com.example.app" + std::to_string(i), "/Applications/App" + std::to_string(i) + ".app",
                       static_cast<uint64_t>(i) * MB);
        machine.processes.add(i * 100 + 1, "/Applications/App" + std::to_string(i) + ".app/Contents/MacOS/helper", MB);
    }
    machine.capture();
    EXPECT_EQ(machine.workspace.runningApplicationsCalls(), 1);
    EXPECT_EQ(machine.processes.calls().scan, 1);
    // The scan already returned every footprint, so no separate footprint read was needed.
    EXPECT_EQ(machine.processes.calls().footprint, 0);  // the pass brought every footprint along
    EXPECT_EQ(machine.safety.listReads, 0);               // no audio objects listed: nothing to read
    EXPECT_EQ(machine.safety.assertionReads, 1);
    EXPECT_EQ(machine.safety.idleReads, 1);
    EXPECT_EQ(machine.safety.windowReads, 1);
}

// ---- Safety, documents, memory ----------------------------------------------------------------------

TEST(SnapshotSafetyTest, SafetyAndDocumentsPerApp) {
    Machine machine;
    machine.addApp(100, "com.example.editor", "/Applications/Editor.app", 300 * MB);
    machine.addApp(200, "com.example.player", "/Applications/Player.app", 200 * MB);
    machine.processes.add(210, "/Applications/Player.app/Contents/XPCServices/audio", 10 * MB);
    // The audio object's output belongs to the player's helper process 210, which makes the
    // player's first safety flag true.
    machine.safety.setAudioObjects({{.id = 1, .pid = 210, .output = 1u, .input = 0u}});
    machine.safety.windows = PlistValue::array({test::windowRecord(PlistValue::integer(0), std::nullopt,
                                                                   PlistValue::integer(100), test::boundsRecord(800, 600))});
    machine.safety.idleTime = PlistValue::integer(30'000'000'000);
    machine.accessibility.trusted = true;
    // The editor has one accessibility window, element 1, which reports AXEdited as true, so its
    // documents read edited with one window and one edited.
    machine.accessibility.windows(100, {{1}});
    machine.accessibility.answer({1}, "AXEdited", kAXErrorSuccess, test::axBool(true));
    // The player's AXWindows query fails with no value, which reads as notReported with the reason
    // "noWindows".
    machine.accessibility.answer(FakeAccessibility::app(200), "AXWindows", kAXErrorNoValue);

    const LiveSnapshot snapshot = machine.capture();
    const Report::AppEntry* editor = entry(snapshot, 100);
    const Report::AppEntry* player = entry(snapshot, 200);
    EXPECT_EQ(editor->safety, (AppSafety{false, false, {}, true}));
    EXPECT_EQ(player->safety, (AppSafety{true, false, {}, false}));
    EXPECT_EQ(editor->documents, (DocumentStatus{DocumentState::edited, "axEdited", 1, 1}));
    EXPECT_EQ(player->documents, (DocumentStatus{DocumentState::notReported, "noWindows", 0, 0}));
    EXPECT_EQ(snapshot.userIdleSeconds, 30.0);
    EXPECT_TRUE(snapshot.accessibilityTrusted);
    // Both probed elements, the editor's window and the player's app, were given a 0.5 s messaging
    // timeout.
    ASSERT_EQ(machine.accessibility.timeouts.size(), 2u);
    for (const auto& [element, seconds] : machine.accessibility.timeouts) EXPECT_FLOAT_EQ(seconds, 0.5f);

    // Without accessibility trust every app's documents read as unavailable, while process
    // assignment is unaffected.
    machine.accessibility.trusted = false;
    const LiveSnapshot untrusted = machine.capture();
    EXPECT_FALSE(untrusted.accessibilityTrusted);
    ASSERT_EQ(untrusted.apps.size(), 2u);
    for (const auto& app : untrusted.apps) {
        EXPECT_EQ(app.documents, (DocumentStatus{DocumentState::unavailable, "noAccessibility", 0, 0}));
        EXPECT_FALSE(app.pids.empty()) << app.bundleID;
    }
}

TEST(SnapshotSafetyTest, MemorySampleOrNone) {
    Machine machine;
    machine.addApp(100, "com.example.editor", "/Applications/Editor.app", 300 * MB);
    const LiveSnapshot sampled = machine.capture();
    ASSERT_TRUE(sampled.memory);
    // 16 << 30 bytes is the 16 GiB that the typical fake kernel reports.
    EXPECT_EQ(sampled.memory->physicalBytes, uint64_t{16} << 30);

    // Without a kernel record the snapshot has no memory sample, but the app entries are the same
    // as with one.
    machine.kernel.record.reset();
    const LiveSnapshot unsampled = machine.capture();
    EXPECT_FALSE(unsampled.memory);
    EXPECT_EQ(unsampled.apps, sampled.apps);
}

// ---- JSON -------------------------------------------------------------------------------------------

Report::AppEntry sampleEntry() {
    // lastActivatedAt is left unset so that the JSON reading test covers an absent optional time.
    Report::AppEntry entry;
    entry.bundleID = "com.example.editor";
    entry.name = "Editor";
    entry.pid = 100;
    entry.bundlePath = "/Applications/Editor.app";
    // The largest uint64_t value checks that the footprint is written as an exact integer and not
    // through a double.
    entry.footprintBytes = 18'446'744'073'709'551'615ULL;
    entry.processCount = 2;
    entry.pids = {100, 150};
    entry.launchedAt = Date(1'700'000'000);
    entry.observedSince = Date(1'700'000'100);
    entry.lastUsedAt = Date(1'700'000'200);
    entry.activationCount = 4;
    entry.idleSeconds = 12.5;
    entry.neverActivated = false;
    entry.frontmost = true;
    entry.safety = AppSafety{false, true, {PowerAssertion{"PreventSystemSleep", "x", std::nullopt, 7}}, false};
    entry.documents = DocumentStatus{DocumentState::clean, "allSaved", 2, 0};
    return entry;
}

TEST(AppEntryJSONTest, KeysInFieldOrderAndRoundTrip) {
    const Report::AppEntry value = sampleEntry();
    const json::OrderedJson written = toJSON(value, json::DateEncoding::iso8601);
    std::vector<std::string> keys;
    // The ordered JSON keeps the keys in field order, which this list checks.
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bundleID", "name", "pid", "bundlePath", "footprintBytes", "processCount",
                                              "pids", "launchedAt", "observedSince", "lastUsedAt", "activationCount",
                                              "idleSeconds", "neverActivated", "frontmost", "safety", "documents"}));
    EXPECT_EQ(written["observedSince"], "2023-11-14T22:15:00Z");
    const std::string text = json::write(written);
    EXPECT_NE(text.find("\"footprintBytes\":18446744073709551615"), std::string::npos);
    EXPECT_NE(text.find("\"bundlePath\":\"/Applications/Editor.app\""), std::string::npos);

    // Both date encodings must read back to the same entry.
    for (const auto encoding : {json::DateEncoding::iso8601, json::DateEncoding::secondsSince1970}) {
        const json::Json parsed = *json::parse(json::write(toJSON(value, encoding)));
        EXPECT_EQ(Report::AppEntry::fromJSON(parsed, encoding), value);
    }

    Report::AppEntry infinite = value;
    infinite.idleSeconds = std::numeric_limits<double>::infinity();
    // JSON has no infinity, so writing the entry throws instead of producing invalid text.
    EXPECT_THROW(toJSON(infinite, json::DateEncoding::iso8601), json::EncodeError);
}

TEST(AppEntryJSONTest, ReadingRequiresEveryKeyButTheOptionalTimes) {
    // sorted gives a plain Json object whose keys can be erased and replaced.
    const json::Json full = json::sorted(toJSON(sampleEntry(), json::DateEncoding::iso8601));
    // Removing an optional time must not throw; lastActivatedAt is already absent, so erasing it
    // changes nothing.
    for (const char* optionalKey : {"launchedAt", "lastActivatedAt", "lastUsedAt"}) {
        json::Json without = full;
        without.erase(optionalKey);
        EXPECT_NO_THROW(Report::AppEntry::fromJSON(without, json::DateEncoding::iso8601)) << optionalKey;
    }
    for (const char* key : {"bundleID", "name", "pid", "bundlePath", "footprintBytes", "processCount", "pids",
                            "observedSince", "activationCount", "idleSeconds", "neverActivated", "frontmost", "safety",
                            "documents"}) {
        json::Json without = full;
        without.erase(key);
        EXPECT_THROW(Report::AppEntry::fromJSON(without, json::DateEncoding::iso8601), json::DecodeError) << key;
    }
    // Each value has the wrong type for its key: a fractional pid, a negative footprint, a string
    // among the pids, a number where the ISO 8601 encoding expects a string, and a string for a
    // boolean.
    const std::pair<const char*, json::Json> wrong[] = {
        {"pid", 1.5},
        {"footprintBytes", -1},
        {"pids", json::Json::array({1, "2"})},
        {"observedSince", 1700000000},
        {"frontmost", "true"},
    };
    for (const auto& [key, value] : wrong) {
        json::Json changed = full;
        changed[key] = value;
        EXPECT_THROW(Report::AppEntry::fromJSON(changed, json::DateEncoding::iso8601), json::DecodeError) << key;
    }
}

// ---- This machine -----------------------------------------------------------------------------------

TEST(SnapshotLiveTest, CaptureOnThisMachine) {
    // No overrides here, so the capture reads the real platform sources of the machine running the
    // tests.
    test::TemporaryFolder folder;
    const std::filesystem::path store = folder / "activity.json";
    const LiveSnapshot snapshot = SnapshotBuilder::capture(now, store, std::nullopt);
    ASSERT_TRUE(snapshot.memory);
    EXPECT_GT(snapshot.memory->physicalBytes, 0u);
    EXPECT_EQ(snapshot.now, now);
    EXPECT_FALSE(snapshot.accessibilityTrusted);  // nothing is ever closed here
    // The capture was given a store path that did not exist, and it still does not exist
    // afterwards.
    EXPECT_FALSE(std::filesystem::exists(store));  // read only

    // An empty pid set returns no apps but still samples memory.
    const LiveSnapshot none = SnapshotBuilder::capture(now, store, std::set<int32_t>{});
    EXPECT_TRUE(none.apps.empty());
    EXPECT_TRUE(none.memory);
}

}  // namespace
}  // namespace vornell
