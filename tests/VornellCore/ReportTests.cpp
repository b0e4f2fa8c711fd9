/*
 * Tests ReportBuilder::make, which builds a Report from a substitute machine, settings and the
 * state files kept beside a store path, and the report's JSON encoding and decoding. A Machine
 * fixture supplies a fixed time zone, a non-installed bundle, a temporary folder and two running
 * apps, and `writePresent` fills every state file. `watch` uses Linux inotify to count the opens
 * and changes in the store folder while a report is built, which shows that each file is read once
 * and nothing is written. Further tests show that a damaged file empties only its own part of the
 * report, and check key order, time form, required keys and non-finite numbers in the JSON.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Platform/Kernel.hpp"
#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/ControlState.hpp"
#include "VornellCore/DocumentProbe.hpp"
#include "VornellCore/Report.hpp"
#include "support/FakeMainBundle.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/SubstituteMachine.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// Binary units, so `16 * GB` is the 17179869184 bytes expected in the host JSON below.
constexpr uint64_t MB = 1 << 20;
constexpr uint64_t GB = 1ULL << 30;
const Date now(1'800'000'000);  // 2027-01-15T08:00:00Z

// The seven files that ReportBuilder reads from the store's folder; the read-once test expects
// exactly one open of each.
const std::vector<std::string> stateFiles = {"control.json",        "activity-log.jsonl", "purge-log.json",
                                             "memory-history.json", "runaways.json",      "warnings.json",
                                             "memory-weekly.json"};

// A machine under the test's control with two running apps, outside the installed application.
struct Machine : test::SubstituteMachine {
    // Pins day boundaries and ISO times to UTC whatever the host's zone.
    test::ScopedTimeZone zone{"UTC0"};
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    test::TemporaryFolder folder;
    // The store path's parent folder is where every state file lives; `activity.json` itself is
    // never written by these tests.
    fs::path store = folder / "store/activity.json";

    Machine() {
        // A non-installed bundle makes the report skip the notification, login-item and
        // purge-helper queries and report them as "unavailable".
        bundle.installed = false;
        fs::create_directories(store.parent_path());
        addApp(100, "com.example.editor", 300 * MB);
        addApp(200, "com.example.player", 200 * MB);
    }

    void addApp(int32_t pid, const std::string& id, uint64_t footprint) {
        // The display name is the part after the last dot, e.g. "editor" from
        // "com.example.editor".
        const std::string name = id.substr(id.rfind('.') + 1);
        const std::string path = "/Applications/" + name + ".app";
        workspace.add(pid, id, name, path);
        processes.add(pid, path + "/Contents/MacOS/" + name, footprint);
    }

    fs::path file(const std::string& name) const { return store.parent_path() / name; }

    // Passing no control makes the builder read control.json itself; a given ControlState replaces
    // that file.
    Report make(const std::optional<ControlState>& control = std::nullopt) const {
        return ReportBuilder::make(now, VornellSettings(), store, control);
    }
};

// ---- Fixture files --------------------------------------------------------------------------------------

ExecutionOutcome outcome(int minutesAgo) {
    ExecutionOutcome entry;
    entry.at = now - 60.0 * minutesAgo;
    entry.bundleID = "com.example.editor";
    entry.name = "Editor";
    // Distinct pids per minute keep each journal line apart.
    entry.pid = 100 + minutesAgo;
    entry.kind = ExecutionOutcome::Kind::wouldClose;
    entry.reason = Decision::Reason::idleTimeout;
    entry.footprintBytes = 100 * MB;
    return entry;
}

PurgeRecord purge(const char* id, double hoursAgo) {
    // Status 0 with 1 GB free before and 2 GB one second after: a successful purge that freed 1
    // GB, so it counts in the weekly summary.
    PurgeRecord record(*UUID::fromString(id), now - hoursAgo * 3600, SmartPurgeDecision::Trigger::manual, 0, "");
    record.before = MemorySample(0, 1 * GB, 0, 0, 0, 1);
    record.after = {MemorySample(1, 2 * GB, 0, 0, 0, 1)};
    return record;
}

// Eight purges in file order; two share one time.
std::vector<PurgeRecord> purges() {
    // The ids end in the hours-ago value, which the newest-five check reads back; 2A and 2B share
    // two hours ago and come in that order.
    return {purge("00000000-0000-0000-0000-000000000008", 8), purge("00000000-0000-0000-0000-000000000001", 1),
            purge("00000000-0000-0000-0000-000000000003", 3), purge("00000000-0000-0000-0000-00000000002A", 2),
            purge("00000000-0000-0000-0000-00000000002B", 2), purge("00000000-0000-0000-0000-000000000005", 5),
            purge("00000000-0000-0000-0000-000000000006", 6), purge("00000000-0000-0000-0000-000000000007", 7)};
}

FootprintHistory::Series leakingSeries(int32_t pid, const std::string& bundleID) {
    FootprintHistory::Series series;
    series.bundleID = bundleID;
    series.name = bundleID.substr(bundleID.rfind('.') + 1);
    series.pid = pid;
    series.bundlePath = "/Applications/" + series.name + ".app";
    series.firstSeen = now - 8 * 3600;
    // Footprint rises from 1 GB to 4 GB over the last seven hours; these are the `fromBytes` and
    // `toBytes` expected for the editor's leak.
    series.samples = {{now - 7 * 3600, 1 * GB}, {now - 6 * 3600, 1 * GB}, {now - 3600, 3 * GB}, {now, 4 * GB}};
    return series;
}

Report::AppEntry entry(const std::string& id, uint64_t footprint) {
    Report::AppEntry app;
    app.bundleID = id;
    app.name = id.substr(id.rfind('.') + 1);
    // Derives a pid from the footprint in MB; it only needs to differ between entries.
    app.pid = static_cast<int32_t>(footprint / MB);
    app.footprintBytes = footprint;
    app.observedSince = now - 7200;
    return app;
}

RunawayFinding runaway(int32_t pid, const std::string& name) {
    RunawayFinding finding;
    finding.pid = pid;
    finding.name = name;
    finding.path = "/usr/bin/" + name;
    finding.averagePercent = 98.5;
    finding.minutes = 12;
    return finding;
}

SwapDiskWarning swapWarning() {
    SwapDiskWarning warning;
    warning.kind = SwapDiskWarning::Kind::swapHigh;
    warning.swapUsedBytes = 6 * GB;
    warning.physicalBytes = 16 * GB;
    warning.minutes = 30;
    return warning;
}

// Every state file, readable and full.
void writePresent(const Machine& machine) {
    ControlState control;
    // A pause still running at `now`, so every decision comes out "paused".
    control.pausedUntil = now + 3600;
    control.save(machine.file("control.json"));

    std::string journal;
    for (int minutes = 24; minutes >= 0; --minutes) {
        journal += ActivityLog::encodeLine(outcome(minutes)) + "\n";
        // A malformed line after the 12-minute entry leaves 25 readable lines out of 26.
        if (minutes == 12) journal += "{not a line}\n";
    }
    machine.folder.write("store/activity-log.jsonl", journal);
    machine.folder.write("store/purge-log.json", PurgeLog::encode(purges()));

    FootprintHistory history;
    history.series = {leakingSeries(100, "com.example.editor"), leakingSeries(200, "com.example.other"),
                      leakingSeries(300, "com.example.gone")};
    machine.folder.write("store/memory-history.json", LeakStore::encode(history));

    RunawayStore::save({runaway(900, "spinner"), runaway(901, "looper")}, machine.file("runaways.json"));
    SwapDiskStore::save({swapWarning()}, machine.file("warnings.json"));

    MemoryRollup rollup;
    std::vector<Report::AppEntry> apps;
    // Six apps of 1 to 6 GB, recorded twice an hour apart; the report keeps the five largest, so
    // app1 is dropped.
    for (uint64_t size = 1; size <= 6; ++size) apps.push_back(entry("com.example.app" + std::to_string(size), size * GB));
    rollup.record(apps, now - 3600, 0);
    rollup.record(apps, now, 0);
    MemoryRollupStore::save(rollup, machine.file("memory-weekly.json"), now);
}

// Opens and changes of the files in `folder` while `action` runs.
struct FolderActivity {
    std::map<std::string, int> opens;
    int changes = 0;
};

FolderActivity watch(const fs::path& folder, const std::function<void()>& action) {
    FolderActivity activity;
    // Non-blocking, so the drain loop below ends once the queued events are read instead of
    // waiting for more.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE), 0);
    // Events from `action` queue up while it runs and are read only afterwards; a full 64 KiB
    // buffer is read again on the next pass.
    action();
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        // A non-blocking read with nothing queued returns −1, which ends the loop.
        if (length <= 0) break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events about the watched folder itself have `len` 0 and are counted under the empty
            // name.
            const std::string name = event->len > 0 ? event->name : "";
            if (event->mask & IN_OPEN) ++activity.opens[name];
            if (event->mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE)) ++activity.changes;
            // Each record is the fixed header plus `len` bytes of padded name, so this steps to
            // the next event in the buffer.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(fd);
    return activity;
}

std::vector<std::string> reasonsOf(const Report& report) {
    std::vector<std::string> reasons;
    for (const Decision& decision : report.decisions) reasons.emplace_back(rawValue(decision.reason));
    return reasons;
}

// ---- Building --------------------------------------------------------------------------------------------

TEST(ReportBuilderTest, WithoutStateFilesEveryListIsEmptyAndTheWeekHasSevenZeroDays) {
    Machine machine;
    Report report;
    // Building runs inside `watch` so that any file the builder creates or modifies would show up
    // in `changes`.
    const FolderActivity activity = watch(machine.store.parent_path(), [&] { report = machine.make(); });
    EXPECT_EQ(activity.changes, 0) << "the report writes nothing";

    EXPECT_EQ(report.schema, 1);
    EXPECT_EQ(report.generatedAt, now);
    ASSERT_EQ(report.apps.size(), 2u);
    // Apps are ordered by footprint: the editor's 300 MB comes before the player's 200 MB.
    EXPECT_EQ(report.apps[0].pid, 100) << "largest first";
    ASSERT_EQ(report.decisions.size(), 2u);
    EXPECT_EQ(report.decisions[0].pid, 100) << "in the order of the apps";
    EXPECT_TRUE(report.activity.empty());
    EXPECT_TRUE(report.purges.empty());
    EXPECT_TRUE(report.leaks.empty());
    EXPECT_TRUE(report.runaways.empty());
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_TRUE(report.memoryWeekly.empty());
    // Seven day keys counted back from the day of `now`, newest first, each with every count at
    // zero.
    const std::vector<std::string> days = {"2027-01-15", "2027-01-14", "2027-01-13", "2027-01-12",
                                           "2027-01-11", "2027-01-10", "2027-01-09"};
    ASSERT_EQ(report.activityDaily.size(), days.size());
    for (size_t i = 0; i < days.size(); ++i) {
        DailySummary zero;
        zero.day = days[i];
        EXPECT_EQ(report.activityDaily[i], zero);
    }
    const json::Json weekly = toJSON(report.purgeWeekly);
    // An empty purge log gives the same four-key summary as PurgeSummary::make on an empty list.
    EXPECT_EQ(weekly, json::Json::parse(R"({"days":7,"count":0,"averageFreedBytes":0,"recommendTurningOff":false})"));

    // Outside the installed application the three statuses are not asked for.
    EXPECT_EQ(report.session.notifications, "unavailable");
    EXPECT_EQ(report.session.loginItem, "unavailable");
    EXPECT_EQ(report.session.purgeHelper, "unavailable");
    // Default settings give purge mode "off" and dry run.
    EXPECT_EQ(report.vornell.purgeMode, "off");
    EXPECT_TRUE(report.vornell.dryRun);
}

TEST(ReportBuilderTest, FullStateFilesGiveTheirWindowsAndAreEachReadOnce) {
    Machine machine;
    writePresent(machine);
    Report report;
    const FolderActivity activity = watch(machine.store.parent_path(), [&] { report = machine.make(); });
    // `count` guards `at`, so a file that was never opened reads as 0 rather than throwing.
    for (const std::string& name : stateFiles) EXPECT_EQ(activity.opens.count(name) ? activity.opens.at(name) : 0, 1) << name;
    EXPECT_EQ(activity.changes, 0);

    // The pause of the control file holds every app.
    EXPECT_EQ(reasonsOf(report), (std::vector<std::string>{"paused", "paused"}));

    // The 20 newest of the 25 readable journal lines; the day counts all of them.
    ASSERT_EQ(report.activity.size(), 20u);
    // Newest first and one minute apart, so entry i is i minutes old; the five oldest readable
    // lines are cut.
    for (size_t i = 0; i < report.activity.size(); ++i) EXPECT_EQ(report.activity[i].at, now - 60.0 * i) << i;
    // The day's count covers all 25 readable lines, not only the 20 listed.
    EXPECT_EQ(report.activityDaily.front().wouldClose, 25);

    // The five newest purges, equal times in file order; the week counts all eight.
    std::vector<std::string> ids;
    // Characters 34 and 35 of the 36-character UUID string are the two ids' tails.
    for (const PurgeRecord& record : report.purges) ids.push_back(record.id.uuidString().substr(34));
    // Newest first: 1 h, then the two 2 h purges in file order, then 3 h and 5 h; the 6 h, 7 h and
    // 8 h ones are cut.
    EXPECT_EQ(ids, (std::vector<std::string>{"01", "2A", "2B", "03", "05"}));
    EXPECT_EQ(report.purgeWeekly.count, 8);

    // Only the leak of an app that runs now under the same bundle identifier.
    ASSERT_EQ(report.leaks.size(), 1u);
    EXPECT_EQ(report.leaks[0].pid, 100);
    EXPECT_EQ(report.leaks[0].bundleID, "com.example.editor");
    EXPECT_EQ(report.leaks[0].fromBytes, 1 * GB);
    EXPECT_EQ(report.leaks[0].toBytes, 4 * GB);

    EXPECT_EQ(report.runaways, (std::vector<RunawayFinding>{runaway(900, "spinner"), runaway(901, "looper")}));
    EXPECT_EQ(report.warnings, std::vector<SwapDiskWarning>{swapWarning()});
    // Five entries, largest first: app6 down to app2.
    ASSERT_EQ(report.memoryWeekly.size(), 5u);
    EXPECT_EQ(report.memoryWeekly[0].bundleID, "com.example.app6");
    EXPECT_EQ(report.memoryWeekly[4].bundleID, "com.example.app2");
}

TEST(ReportBuilderTest, AControlArgumentLeavesTheControlFileUnread) {
    Machine machine;
    writePresent(machine);
    Report report;
    const FolderActivity activity =
        watch(machine.store.parent_path(), [&] { report = machine.make(ControlState()); });
    // With a control given, control.json is not even opened, and the default ControlState pauses
    // nothing.
    EXPECT_EQ(activity.opens.count("control.json"), 0u);
    for (const std::string& reason : reasonsOf(report)) EXPECT_NE(reason, "paused");
}

TEST(ReportBuilderTest, ADamagedFileEmptiesOnlyItsOwnPart) {
    Machine machine;
    writePresent(machine);
    const Report full = machine.make();
    // An empty control file counts as damaged, giving the unpaused decisions that the control case
    // expects.
    machine.folder.write("store/control.json", "");
    const Report unpaused = machine.make();
    const std::vector<std::string> unpausedReasons = reasonsOf(unpaused);
    // Guards the table: if pausing did not change the reasons, the control case would prove
    // nothing.
    ASSERT_NE(unpausedReasons, reasonsOf(full));

    struct Case {
        std::string file;
        std::function<void(Report&)> expectedChange;  // what the damage does to the full report
    };
    const Case cases[] = {
        {"control.json", [&](Report& r) { r.decisions = unpaused.decisions; }},
        {"activity-log.jsonl",
         [&](Report& r) {
             r.activity.clear();
             r.activityDaily = unpaused.activityDaily;
             // Day keys stay and every count drops to zero, as with no journal at all.
             for (DailySummary& day : r.activityDaily) day = DailySummary{day.day, 0, 0, 0, 0, 0, 0, 0, {}};
         }},
        {"purge-log.json",
         [](Report& r) {
             r.purges.clear();
             // A damaged purge log gives the same summary as an empty one.
             r.purgeWeekly = PurgeSummary::make({}, now, 7);
         }},
        {"memory-history.json", [](Report& r) { r.leaks.clear(); }},
        {"runaways.json", [](Report& r) { r.runaways.clear(); }},
        {"warnings.json", [](Report& r) { r.warnings.clear(); }},
        {"memory-weekly.json", [](Report& r) { r.memoryWeekly.clear(); }},
    };
    // Three kinds of damage: truncated JSON, valid JSON of the wrong shape, and bytes that are not
    // UTF-8.
    const std::pair<const char*, std::string> damages[] = {
        {"truncated", "{\"a\":[1,2"}, {"wrong shape", "{\"x\":1}"}, {"invalid UTF-8", "\xff\xfe\xfd"}};
    for (const Case& c : cases) {
        for (const auto& [how, bytes] : damages) {
            SCOPED_TRACE(c.file + ", " + how);
            // A fresh machine per pair, so each report sees exactly one damaged file.
            Machine fresh;
            writePresent(fresh);
            fresh.folder.write("store/" + c.file, bytes);
            const Report damaged = fresh.make();
            Report expected = full;
            c.expectedChange(expected);
            EXPECT_EQ(damaged, expected);
            // The builder leaves the damaged bytes as they are on disk.
            EXPECT_EQ(test::TemporaryFolder::read(fresh.file(c.file)), bytes) << "never repaired";
        }
    }
}

TEST(ReportBuilderTest, TheNoticeAndTheSettingsShowInTheSession) {
    for (const bool trusted : {false, true}) {
        Machine machine;
        // Without accessibility trust the report carries a notice that no app will be closed; with
        // trust it has none.
        machine.accessibility.trusted = trusted;
        VornellSettings settings;
        settings.purge = VornellSettings::Purge::manualOnly;
        const Report report = ReportBuilder::make(now, settings, machine.store, std::nullopt);
        EXPECT_EQ(report.session.accessibilityTrusted, trusted);
        if (trusted) {
            EXPECT_EQ(report.session.notice, std::nullopt);
        } else {
            EXPECT_EQ(report.session.notice,
                      "Erişilebilirlik izni yok: kaydedilmemiş belge kontrolü kapalı, bu yüzden hiçbir "
                      "uygulamayı kapatmıyorum.");
        }
        EXPECT_EQ(report.vornell.purgeMode, "manualOnly");
        const json::Json session = toJSON(report, json::DateEncoding::iso8601)["session"];
        // The "notice" key is written only when a notice is set, not as null.
        EXPECT_EQ(session.contains("notice"), !trusted);
    }
}

// ---- The JSON form ---------------------------------------------------------------------------------------

Report fixedReport() {
    Report report;
    report.generatedAt = now;
    // Fields in the order version, pid, dryRun, purgeMode, as the JSON check below shows.
    report.vornell = {"1.2", 42, true, "manualOnly"};
    // Model, OS version, physical memory and CPU count.
    report.host = {"Board X/2", "6.1.0", 16 * GB, 8};
    report.session.accessibilityTrusted = false;
    report.session.notice = "yok";
    report.session.notifications = "unavailable";
    report.session.loginItem = "unavailable";
    report.session.purgeHelper = "unavailable";
    Report::AppEntry app = entry("com.example.editor", 300 * MB);
    app.bundlePath = "/Applications/Editor.app";
    app.lastUsedAt = now - 600;
    report.apps = {app};
    report.purges = {purge("00000000-0000-0000-0000-000000000001", 1)};
    report.activityDaily = {DailySummary{"2027-01-15", 0, 0, 0, 0, 0, 0, 0, {}}};
    report.memory = MemorySnapshot();
    return report;
}

// Reads keys through OrderedJson, which keeps them in document order, so the checks see the order
// the encoder wrote.
std::vector<std::string> keysOf(const json::OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST(ReportJSONTest, FixedReportHasSortedKeysIsoTimesAndPlainSlashes) {
    const Report report = fixedReport();
    const std::string compact = ReportBuilder::encode(report, false);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    // Slashes in paths are written without a backslash escape.
    EXPECT_NE(compact.find("\"/Applications/Editor.app\""), std::string::npos) << compact;

    const json::OrderedJson document = json::OrderedJson::parse(compact);
    EXPECT_EQ(keysOf(document),
              (std::vector<std::string>{"activity", "activityDaily", "apps", "decisions", "generatedAt", "host",
                                        "leaks", "memory", "memoryWeekly", "purgeWeekly", "purges", "runaways", "schema",
                                        "session", "vornell", "warnings"}));
    EXPECT_EQ(keysOf(document["session"]), (std::vector<std::string>{"accessibilityTrusted", "loginItem", "notice",
                                                                      "notifications", "purgeHelper"}));
    EXPECT_EQ(document["generatedAt"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(document["schema"], 1);
    EXPECT_EQ(json::Json(document["vornell"]),
              json::Json::parse(R"({"dryRun":true,"pid":42,"purgeMode":"manualOnly","version":"1.2"})"));
    EXPECT_EQ(json::Json(document["host"]), json::Json::parse(R"({"cpuCount":8,"model":"Board X/2",
        "osVersion":"6.1.0","physicalMemoryBytes":17179869184})"));
    // Purge times use ISO-8601 in the report, like the other times.
    EXPECT_EQ(document["purges"][0]["at"], "2027-01-15T07:00:00Z") << "the report's time form, not the log's";
    EXPECT_EQ(document["apps"][0]["lastUsedAt"], "2027-01-15T07:50:00Z");
    // An unset optional time is left out rather than written as null.
    EXPECT_FALSE(document["apps"][0].contains("launchedAt"));
    // Checks only the first object of each array of objects, whose keys must come out sorted.
    for (const auto& item : document.items()) {
        if (item.value().is_array() && !item.value().empty() && item.value()[0].is_object()) {
            std::vector<std::string> keys = keysOf(item.value()[0]);
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << item.key();
        }
    }

    const std::string pretty = ReportBuilder::encode(report, true);
    // Pretty output indents top-level keys by two spaces; parsing it gives the same value as the
    // compact form.
    EXPECT_NE(pretty.find("\n  \"activity\""), std::string::npos);
    EXPECT_EQ(json::Json::parse(pretty), json::Json::parse(compact));
}

TEST(ReportJSONTest, ReadingBackLosesOnlyFractionsOfSeconds) {
    Report report = fixedReport();
    EXPECT_EQ(Report::fromJSON(json::Json::parse(ReportBuilder::encode(report, true)), ReportBuilder::decoder()),
              report);

    report.generatedAt = now + 0.75;
    Report read = Report::fromJSON(json::Json::parse(ReportBuilder::encode(report, false)), ReportBuilder::decoder());
    // Times are written in whole seconds, so 0.75 s is dropped on reading back.
    EXPECT_EQ(read.generatedAt, now);
    read.generatedAt = report.generatedAt;
    // After putting the fraction back, nothing else differs, so the fraction is the only loss.
    EXPECT_EQ(read, report);
}

TEST(ReportJSONTest, DecodingRequiresEveryKeyButTheOptionalOnes) {
    const json::Json full = json::Json::parse(ReportBuilder::encode(fixedReport(), false));
    for (const auto& item : full.items()) {
        json::Json without = full;
        // Removing each top-level key in turn: only "memory" is optional and decodes to nullopt,
        // and every other key is required.
        without.erase(item.key());
        if (item.key() == "memory") {
            EXPECT_EQ(Report::fromJSON(without, ReportBuilder::decoder()).memory, std::nullopt);
        } else {
            EXPECT_THROW(Report::fromJSON(without, ReportBuilder::decoder()), json::DecodeError) << item.key();
        }
    }
    json::Json withoutNotice = full;
    withoutNotice["session"].erase("notice");
    EXPECT_EQ(Report::fromJSON(withoutNotice, ReportBuilder::decoder()).session.notice, std::nullopt);
    json::Json secondsTime = full;
    // A plain number of seconds is rejected, because the decoder expects an ISO string here.
    secondsTime["generatedAt"] = 1800000000;
    EXPECT_THROW(Report::fromJSON(secondsTime, ReportBuilder::decoder()), json::DecodeError);
}

TEST(ReportJSONTest, ANonFiniteNumberFailsTheEncoding) {
    Report report = fixedReport();
    // Both NaN and infinity, in compact and in pretty mode, fail the encoding instead of writing
    // invalid JSON.
    report.apps[0].idleSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(ReportBuilder::encode(report, false), json::EncodeError);
    report = fixedReport();
    report.session.userIdleSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(ReportBuilder::encode(report, true), json::EncodeError);
}

TEST(ReportBuilderTest, OsVersionTakesThreeNumbersOfTheKernelRelease) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"}, {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
        {"6.8", "6.8.0"},           {"6.10-rc1", "6.10.0"},
        {"", "0.0.0"},              {"linux", "0.0.0"},
    };
    // Takes up to three leading numeric parts and pads missing ones with 0; "6.10-rc1" gives
    // 6.10.0, and a release with no leading number gives 0.0.0.
    for (const auto& [release, expected] : cases) EXPECT_EQ(ReportBuilder::osVersion(release), expected) << release;
}

TEST(ReportBuilderTest, APidListedForTwoLiveAppsIsTheFirstsForItsLeak) {
    Machine machine;
    // Listed after the editor under the editor's pid: the two share its footprint, and the editor stays first.
    machine.workspace.add(100, "com.example.twin", "twin", "/Applications/twin.app");
    const auto reportWithLeakOf = [&](const std::string& bundleID) {
        FootprintHistory history;
        history.series = {leakingSeries(100, bundleID)};
        machine.folder.write("store/memory-history.json", LeakStore::encode(history));
        return machine.make();
    };

    const Report report = reportWithLeakOf("com.example.editor");
    std::vector<std::string> withThePid;
    for (const Report::AppEntry& app : report.apps) {
        // Both apps show pid 100, in listing order, editor first.
        if (app.pid == 100) withThePid.push_back(app.bundleID);
    }
    ASSERT_EQ(withThePid, (std::vector<std::string>{"com.example.editor", "com.example.twin"}));
    ASSERT_EQ(report.leaks.size(), 1u);
    EXPECT_EQ(report.leaks[0].bundleID, "com.example.editor");
    EXPECT_EQ(report.leaks[0].pid, 100);

    // A leak recorded under the twin's bundle with pid 100 is dropped, because the leak is matched
    // against the first app listed for that pid.
    EXPECT_TRUE(reportWithLeakOf("com.example.twin").leaks.empty()) << "the pid is the editor's";
}

}  // namespace
}  // namespace vornell
