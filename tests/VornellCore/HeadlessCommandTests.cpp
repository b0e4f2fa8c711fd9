/*
 * Runs the headless command line from end to end against a substitute Machine that lives in
 * virtual time. The tests cover which command wins, the text and JSON forms of the census and swap
 * output, the report and diagnostics commands, the timing of the census and swap commands, and
 * run-once with its settings, control file, --real and --only-pid rules. They also check the JSON
 * round trip of the run-once result and that stores written by newer builds are left untouched.
 * `run` calls HeadlessCommand::run synchronously and collects every write. `runOnce` starts
 * HeadlessCommand::runOnce on the virtual loop and moves time forward until it finishes. Output is
 * parsed as JSON and decoded with ReportBuilder::decoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Kernel.hpp"
#include "Platform/PlatformProfile.hpp"
#include "Platform/ProcessSource.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/CensusReport.hpp"
#include "VornellCore/ControlState.hpp"
#include "VornellCore/HeadlessCommand.hpp"
#include "VornellCore/Report.hpp"
#include "VornellCore/Settings.hpp"
#include "VornellCore/SwapReport.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/SubstituteMachine.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// MB has type uint64_t, so products such as 400 * MB are computed in 64 bits.
constexpr uint64_t MB = 1 << 20;
// Each Machine's virtual clock starts here. Outcome times, measuredAt and refusal deadlines are
// therefore checked as `start` plus a fixed offset.
const Date start(1'800'000'000);

// A machine under the test's control, in virtual time: apps, processes, kernel, safety sources,
// accessibility, the thread-count tool and a private store folder. The workspace's listing hook
// (`workspace.onList`) stands for the time the swap measurement takes: it lists the running apps last.
struct Machine : test::SubstituteMachine {
    // The running apps, by the name the tests give them; the same substitute as `workspace`.
    test::FakeWorkspace& apps = workspace;
    test::FakePlatformProfile profile;
    Platform::Override<PlatformProfile> profileGuard{profile};
    test::TemporaryFolder folder;
    // Settings ("settings.json"), the default control file and the journal all sit in this store's
    // folder.
    fs::path store = folder / "store/activity.json";
    // The thread-count tool adds one line to this file on each run, which lets tests count how
    // many passes counted threads.
    fs::path threadToolRuns = folder / "thread-tool-runs";
    // Last, so that it goes first: background work ends before the substitutes do.
    test::VirtualTime time{start};

    Machine() {
        // With accessibility trusted, run-once reports accessibilityTrusted as true.
        accessibility.trusted = true;
        // The thread-count tool notes each run and reports three threads.
        profile.setProcessStatus("/bin/sh",
                                 {"-c", "echo run >> '" + threadToolRuns.string() + "'; printf '1\\n2\\n3\\n'"});
    }

    // A regular app without windows whose main process lives in its bundle.
    void addApp(int32_t pid, const std::string& bundleID, uint64_t footprint = 300 * MB) {
        // The display name is the last dot-separated part of the bundle ID: "com.example.editor"
        // gives "editor", "/Applications/editor.app" and ".../Contents/MacOS/editor".
        const std::string name = bundleID.substr(bundleID.rfind('.') + 1);
        const std::string bundle = "/Applications/" + name + ".app";
        apps.add(pid, bundleID, name, bundle);
        processes.add(pid, bundle + "/Contents/MacOS/" + name, footprint);
        // An empty window list makes the app windowless, so idleness alone decides its fate.
        accessibility.windows(pid, {});
    }

    // Settings that close every idle app at once, without asking.
    static VornellSettings closingSettings(bool dryRun) {
        // Quiet mode with idleHours at 0 makes every app idle as soon as it is seen. Only dryRun
        // then separates would-close from a real close.
        VornellSettings settings;
        settings.mode = VornellSettings::Mode::quiet;
        settings.idleHours = 0;
        settings.dryRun = dryRun;
        return settings;
    }

    // Returns 0 when the tool never ran, because the file does not exist yet.
    int threadToolRunCount() const {
        if (!fs::exists(threadToolRuns)) return 0;
        const std::string runs = test::TemporaryFolder::read(threadToolRuns);
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }

    fs::path journal() const { return ActivityLog::url(store); }
    fs::path defaultControl() const { return store.parent_path() / "control.json"; }
};

// `code` stays nullopt when no command handled the arguments. `writes` counts output callbacks, so
// tests can require the whole output to arrive in one write.
struct CommandRun {
    std::optional<int32_t> code;
    std::string output;
    int writes = 0;
};

CommandRun run(std::vector<std::string> arguments) {
    // The command line expects argv[0] first, so the program path is put in front.
    arguments.insert(arguments.begin(), "/usr/bin/vornell");
    CommandRun result;
    result.code = HeadlessCommand::run(arguments, [&result](const std::string& bytes) {
        ++result.writes;
        result.output += bytes;
    });
    return result;
}

// Awaits the run-once coroutine and stores its exit code and output through `out`. The caller
// keeps `out` alive and polls it until it is set.
asio::awaitable<void> collect(LaunchOptions options, std::optional<std::pair<int32_t, std::string>>* out) {
    asio::awaitable<std::pair<int32_t, std::string>> pass = HeadlessCommand::runOnce(std::move(options));
    *out = co_await std::move(pass);
}

// CommandRun-once with "--store" set to the machine's store, on the machine's virtual main loop.
std::pair<int32_t, std::string> runOnce(Machine& machine, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/vornell", "--run-once", "--store", machine.store.string()});
    std::optional<std::pair<int32_t, std::string>> result;
    machine.time.loop().spawn(collect(LaunchOptions::parse(arguments), &result));
    // Moves virtual time forward, with 60 as the bound, until the pass finishes. If it does not
    // finish, the failure is recorded and {-1, ""} is returned, so the assertions that follow fail
    // instead of crashing.
    EXPECT_TRUE(machine.time.advanceUntil([&result] { return result.has_value(); }, 60));
    return result.value_or(std::pair<int32_t, std::string>{-1, ""});
}

HeadlessCommand::RunOnceResult decode(const std::string& output) {
    const std::optional<json::Json> document = json::parse(output);
    if (!document) {
        ADD_FAILURE() << "not JSON: " << output;
        return {};
    }
    // Output that is not JSON adds a failure and returns an empty result, so the test can go on
    // and report more.
    return HeadlessCommand::RunOnceResult::fromJSON(*document, ReportBuilder::decoder());
}

std::vector<int32_t> pidsOf(const std::vector<Decision>& decisions) {
    std::vector<int32_t> pids;
    for (const Decision& decision : decisions) pids.push_back(decision.pid);
    return pids;
}

// ---- Dispatch -------------------------------------------------------------------------------------------

TEST(HeadlessRunTest, RunsOnlyTheFirstCommandPresent) {
    // Only the first command in the order diagnostics, census, swap, report runs, wherever it sits
    // among the arguments. --run-once and --sample alone are not handled by run at all: the code
    // stays nullopt and nothing is written.
    enum class Command { none, diagnostics, census, swap, report };
    struct Case {
        std::vector<std::string> arguments;
        Command expected;
    };
    const std::vector<Case> cases = {
        {{}, Command::none},
        {{"--run-once", "--json"}, Command::none},
        {{"--sample", "--store", "/tmp/x/activity.json"}, Command::none},
        {{"--diagnostics", "/tmp/d.txt", "--census", "--swap", "--report"}, Command::diagnostics},
        {{"--report", "--swap", "--census", "--diagnostics", "/tmp/d.txt"}, Command::diagnostics},
        {{"--swap", "--census", "--json", "--census-interval", "0"}, Command::census},
        {{"--report", "--census", "--json", "--census-interval", "0"}, Command::census},
        {{"--report", "--swap", "--json"}, Command::swap},
        // Without a path "--diagnostics" is no command at all.
        {{"--swap", "--json", "--diagnostics"}, Command::swap},
        {{"--report", "--json"}, Command::report},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Machine machine;
        // The machine's own store, and a diagnostics file in its folder.
        std::vector<std::string> arguments = {"--store", machine.store.string()};
        const fs::path diagnostics = machine.folder / "out/d.txt";
        for (const std::string& argument : c.arguments) {
            // "/tmp/d.txt" in a case is swapped for a file in the machine's folder, so nothing is
            // written outside it.
            arguments.push_back(argument == "/tmp/d.txt" ? diagnostics.string() : argument);
        }
        const CommandRun result = run(arguments);
        // A command that runs writes its whole output in a single call.
        EXPECT_LE(result.writes, 1);
        switch (c.expected) {
            case Command::none:
                EXPECT_EQ(result.code, std::nullopt);
                EXPECT_EQ(result.writes, 0);
                break;
            case Command::diagnostics:
                EXPECT_EQ(result.code, 0);
                EXPECT_EQ(result.output, diagnostics.string() + "\n");
                ASSERT_TRUE(fs::exists(diagnostics));
                EXPECT_NE(test::TemporaryFolder::read(diagnostics).find(" diagnostic report\n"), std::string::npos);
                break;
            case Command::report: {
                EXPECT_EQ(result.code, 0);
                ASSERT_TRUE(result.output.ends_with("}\n")) << result.output;
                const std::optional<json::Json> document = json::parse(result.output);
                ASSERT_TRUE(document && document->is_object()) << result.output;
                EXPECT_EQ(document->value("schema", 0), 1);
                EXPECT_EQ(document->value("generatedAt", ""), "2027-01-15T08:00:00Z");
                break;
            }
            case Command::census:
            case Command::swap: {
                EXPECT_EQ(result.code, 0);
                const std::optional<json::Json> document = json::parse(result.output);
                ASSERT_TRUE(document.has_value()) << result.output;
                // Which command ran is read from a key that only its document contains.
                const bool isCensus = document->contains("processCount");
                const bool isSwap = document->contains("swapUsedBytes");
                EXPECT_EQ(isCensus, c.expected == Command::census);
                EXPECT_EQ(isSwap, c.expected == Command::swap);
                break;
            }
        }
    }
}

// ---- Output of the census and swap commands ---------------------------------------------------------

TEST(HeadlessRunTest, TextIsTheRenderingAndJSONEndsWithOneLineFeed) {
    struct Case {
        std::vector<std::string> command;
        // The text form is checked against this rendering of the JSON form.
        std::function<std::string(const json::Json&)> render;  // the text report of a decoded document
    };
    const std::vector<Case> cases = {
        {{"--census", "--census-interval", "0"},
         [](const json::Json& document) {
             return CensusTextReport::render(processCensusReportFromJSON(document, ReportBuilder::decoder()),
                                             Locale::current());
         }},
        {{"--swap"},
         [](const json::Json& document) {
             return SwapTextReport::render(SwapOverview::fromJSON(document, ReportBuilder::decoder()),
                                           Locale::current());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        Machine machine;
        // Processes so the census has something to say: 45 copies of one program make a cluster.
        for (int32_t pid = 2000; pid < 2045; ++pid) {
            machine.processes.add(test::FakeProcess{.pid = pid,
                                                    .ppid = 1,
                                                    .path = "/opt/tool/worker",
                                                    .arguments = std::vector<std::string>{"worker", "job"},
                                                    .footprintBytes = 10 * MB});
        }
        const auto runAt = [&machine](std::vector<std::string> arguments) {
            // The swap command waits, so the virtual wall clock moves on. Resetting it before each
            // form gives all three forms the same measuring time, and so identical documents.
            machine.time.wall().set(start);  // the same measuring time for every form
            return run(std::move(arguments));
        };
        std::vector<std::string> json = c.command;
        json.push_back("--json");
        std::vector<std::string> compact = json;
        compact.push_back("--compact");

        const CommandRun text = runAt(c.command);
        const CommandRun pretty = runAt(json);
        const CommandRun tight = runAt(compact);
        for (const CommandRun* result : {&text, &pretty, &tight}) {
            EXPECT_EQ(result->code, 0);
            EXPECT_EQ(result->writes, 1);
        }

        const std::optional<json::Json> document = json::parse(pretty.output);
        ASSERT_TRUE(document.has_value()) << pretty.output;
        // Compact and pretty output must parse to the same document.
        EXPECT_EQ(json::parse(tight.output), document);
        // Pretty: indented, one line feed after the closing brace; compact: one line and its line feed.
        EXPECT_NE(pretty.output.find("\n  \""), std::string::npos);
        EXPECT_TRUE(pretty.output.ends_with("}\n")) << pretty.output;
        // Compact output has exactly one line feed, the one that ends it.
        EXPECT_EQ(std::count(tight.output.begin(), tight.output.end(), '\n'), 1);
        EXPECT_TRUE(tight.output.ends_with("}\n")) << tight.output;
        // The text is the renderer's, byte for byte, with nothing added.
        EXPECT_EQ(text.output, c.render(*document));
    }
}

// ---- The census command ---------------------------------------------------------------------------------

TEST(HeadlessReportTest, SettingsDecideTheModeAndCompactIsOneLine) {
    // With no settings file, the report shows purge mode "off" and dry run on. A damaged settings
    // file gives the same defaults, a saved file beside the store is read, and --settings points
    // to another file. --compact prints one line, and --json makes no difference for the report.
    Machine machine;
    machine.addApp(100, "com.example.editor");
    const auto reportOf = [](const CommandRun& result) {
        EXPECT_EQ(result.code, 0) << result.output;
        EXPECT_TRUE(result.output.ends_with("\n"));
        return json::parse(result.output).value_or(json::Json());
    };

    const std::vector<std::string> base = {"--report", "--store", machine.store.string()};
    const json::Json defaults = reportOf(run(base));
    EXPECT_EQ(defaults["vornell"]["purgeMode"], "off");
    EXPECT_EQ(defaults["vornell"]["dryRun"], true);
    EXPECT_EQ(defaults["apps"][0]["bundleID"], "com.example.editor");

    // A settings file beside the store is read; a damaged one gives the defaults.
    machine.folder.write("store/settings.json", "{\"purge\":");
    EXPECT_EQ(reportOf(run(base))["vornell"], defaults["vornell"]);
    VornellSettings smart;
    smart.purge = VornellSettings::Purge::smart;
    smart.dryRun = false;
    smart.save(VornellSettings::url(machine.store));
    EXPECT_EQ(reportOf(run(base))["vornell"]["purgeMode"], "smart");
    EXPECT_EQ(reportOf(run(base))["vornell"]["dryRun"], false);

    // "--settings" names another file.
    VornellSettings manual;
    manual.purge = VornellSettings::Purge::manualOnly;
    const fs::path named = machine.folder / "named.json";
    manual.save(named);
    std::vector<std::string> withNamed = base;
    withNamed.insert(withNamed.end(), {"--settings", named.string()});
    EXPECT_EQ(reportOf(run(withNamed))["vornell"]["purgeMode"], "manualOnly");

    std::vector<std::string> compact = base;
    compact.push_back("--compact");
    const CommandRun oneLine = run(compact);
    // The only line feed is the final character.
    EXPECT_EQ(oneLine.output.find('\n'), oneLine.output.size() - 1);
    std::vector<std::string> asJSON = base;
    asJSON.push_back("--json");
    EXPECT_EQ(run(asJSON).output, run(base).output) << "--json changes nothing";
}

TEST(HeadlessDiagnosticsTest, AnUnwritableTargetIsReportedAndLeavesNothingBehind) {
    Machine machine;
    machine.folder.write("file", "x");
    const fs::path target = machine.folder / "file/report.txt";  // its folder is a file
    // The target's parent is a regular file, so the report cannot be written there. The command
    // must exit with 1, print a message and leave that file as it was.
    const CommandRun result = run({"--diagnostics", target.string(), "--store", machine.store.string()});
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(result.output.starts_with("diagnostics error: ")) << result.output;
    EXPECT_TRUE(result.output.ends_with("\n"));
    EXPECT_EQ(test::TemporaryFolder::read(machine.folder / "file"), "x");

    // An existing report is replaced whole.
    const fs::path existing = machine.folder.write("old.txt", std::string(100000, 'o'));
    const CommandRun replaced = run({"--diagnostics", existing.string(), "--store", machine.store.string()});
    EXPECT_EQ(replaced.code, 0);
    const std::string text = test::TemporaryFolder::read(existing);
    // The old file held 100000 'o' characters. A run of 51 would survive only if the new report
    // were written over the old one in place.
    EXPECT_EQ(text.find('o' + std::string(50, 'o')), std::string::npos);
    // The report ends with the log section, which says it found no lines because the command reads
    // no log.
    EXPECT_TRUE(text.ends_with("\n== Recent log ==\n(no log lines from this run)\n")) << "the command reads no log";
    std::vector<std::string> names;
    // Any file ending in ".tmp" in the folder would be a leftover of the write.
    for (const auto& item : fs::directory_iterator(machine.folder.path())) names.push_back(item.path().filename());
    for (const std::string& name : names) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(HeadlessCensusTest, IntervalDecidesBetweenOneFullSampleAndALightOnePlusAFullOne) {
    struct Case {
        std::vector<std::string> arguments;
        double pause;
        std::optional<double> growth;
    };
    // An interval of 0 or less takes one full sample with no pause. A positive interval pauses
    // that long, with a light pass before the pause and a full pass after it. Growth is new
    // processes per minute: 5 new ones over 10 s gives 30, over 6 s gives 50. Passes less than 5 s
    // apart give no figure.
    const std::vector<Case> cases = {
        {{"--census-interval", "0"}, 0, std::nullopt},
        {{"--census-interval", "-3"}, 0, std::nullopt},
        // The default interval: ten seconds, over which 5 new processes make 30 per minute.
        {{}, 10, 30.0},
        {{"--census-interval", "6"}, 6, 50.0},
        // Two passes less than five seconds apart give no growth figure.
        {{"--census-interval", "1"}, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Machine machine;
        for (int32_t pid = 100; pid < 120; ++pid) machine.processes.add(pid, "/usr/bin/daemon" + std::to_string(pid));
        // Processes start while the command waits.
        auto passTime = machine.time.monotonic().onSleep;
        machine.time.monotonic().onSleep = [&machine, passTime](std::chrono::nanoseconds by) {
            passTime(by);
            for (int32_t pid = 300; pid < 305; ++pid) machine.processes.add(pid, "/usr/bin/newcomer");
        };

        std::vector<std::string> arguments = {"--census", "--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto before = machine.time.monotonic().now();
        const CommandRun result = run(arguments);
        const double paused = std::chrono::duration<double>(machine.time.monotonic().now() - before).count();

        EXPECT_EQ(result.code, 0);
        EXPECT_NEAR(paused, c.pause, 1e-9);
        const std::optional<json::Json> document = json::parse(result.output);
        ASSERT_TRUE(document.has_value()) << result.output;
        const ProcessCensusReport report = processCensusReportFromJSON(*document, ReportBuilder::decoder());
        // The report is always a full census of the state at its end; only one pass counts threads.
        EXPECT_EQ(report.processCount, c.pause > 0 ? 25 : 20);
        EXPECT_EQ(report.threadCount, 3);
        EXPECT_TRUE(report.wired.has_value());
        // The tool ran once, so only one of the two passes counted threads.
        EXPECT_EQ(machine.threadToolRunCount(), 1);
        ASSERT_EQ(report.processGrowthPerMinute.has_value(), c.growth.has_value());
        if (c.growth) {
            EXPECT_NEAR(*report.processGrowthPerMinute, *c.growth, 1e-9);
        }
        // measuredAt is the start time plus the pause, meaning the moment the last pass was taken.
        EXPECT_EQ(report.measuredAt, start + c.pause);
    }
}

// ---- The swap command -----------------------------------------------------------------------------------

TEST(HeadlessSwapTest, PadsToFiveSecondsAndRatesSwapInsBetweenItsTwoSamples) {
    struct Case {
        const char* name;
        double measuring;  // seconds the measurement takes
        bool firstSample;  // whether the first memory sample can be taken
        double elapsed;
        std::optional<double> rate;
        int samples;
    };
    // 1000 pages of 4096 bytes read back from swap while the command runs.
    const double swappedIn = 1000.0 * 4096;
    // The command is padded so it lasts at least 5 s: 0 s or 2 s of measuring gives 5, 7 s gives
    // 7. The rate is 4,096,000 bytes over the elapsed time, times 60: over 5 s that is 49,152,000
    // bytes per minute. Without a first sample, only one batch is opened and no rate is given.
    const std::vector<Case> cases = {
        {"instant", 0, true, 5, swappedIn / 5 * 60, 2},
        {"quick", 2, true, 5, swappedIn / 5 * 60, 2},
        {"slow", 7, true, 7, swappedIn / 7 * 60, 2},
        {"no first sample", 0, false, 5, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        // The record is copied before it may be cleared, so the listing hook can still build the
        // later sample from it.
        const std::optional<VMStatisticsRecord> record = machine.kernel.record;
        if (!c.firstSample) machine.kernel.record.reset();
        // Listing the apps happens during measurement. Here it advances both clocks by the
        // measuring time and adds 1000 swap-ins to the kernel record.
        machine.workspace.onList = [&machine, &c, record] {
            machine.time.monotonic().advance(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.measuring)));
            machine.time.wall().advance(c.measuring);
            VMStatisticsRecord later = *record;
            later.swapins += 1000;
            machine.kernel.record = later;
        };

        const auto before = machine.time.monotonic().now();
        const CommandRun result = run({"--swap", "--json", "--compact"});
        const double elapsed = std::chrono::duration<double>(machine.time.monotonic().now() - before).count();

        EXPECT_EQ(result.code, 0);
        EXPECT_NEAR(elapsed, c.elapsed, 1e-9);
        // Each memory sample opens one batch, so the count equals the number of samples taken.
        EXPECT_EQ(machine.kernel.batchesOpened(), c.samples);
        const std::optional<json::Json> document = json::parse(result.output);
        ASSERT_TRUE(document.has_value()) << result.output;
        const SwapOverview overview = SwapOverview::fromJSON(*document, ReportBuilder::decoder());
        ASSERT_EQ(overview.swapInBytesPerMinute.has_value(), c.rate.has_value());
        if (c.rate) {
            EXPECT_NEAR(*overview.swapInBytesPerMinute, *c.rate, 1e-6);
        }
    }
}

// ---- CommandRun-once -------------------------------------------------------------------------------------------

TEST(HeadlessRunOnceTest, RefusedPassesDecideExecuteAndJournalNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // "SETTINGS" stands for the "--settings" file's path
        std::optional<std::string> settingsContent;  // absent: no file at all
        bool settingsIsFolder = false;
        bool settingsMessage = true;
    };
    // The message printed when --real is used without a usable --only-pid.
    const std::string realMessage = "--real yalnız --only-pid ile çalışır\n";
    const std::vector<Case> cases = {
        {"real alone", {"--real"}, std::nullopt, false, false},
        {"real with a valueless only-pid", {"--real", "--only-pid"}, std::nullopt, false, false},
        {"real with an unparsable only-pid", {"--real", "--only-pid", "abc"}, std::nullopt, false, false},
        {"missing settings", {"--settings", "SETTINGS"}, std::nullopt},
        {"damaged settings, real also wrong", {"--settings", "SETTINGS", "--real"}, "{\"idleHours\": 1,"},
        {"settings missing a key", {"--settings", "SETTINGS", "--real", "--only-pid", "501"}, "{\"idleHours\": 1}"},
        {"settings file is a folder", {"--settings", "SETTINGS"}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.addApp(501, "com.example.alpha");
        // Settings beside the store that would close everything: never a stand-in for a bad "--settings".
        Machine::closingSettings(true).save(VornellSettings::url(machine.store));
        const fs::path settingsURL = machine.folder / "named/settings.json";
        if (c.settingsContent) machine.folder.write("named/settings.json", *c.settingsContent);
        if (c.settingsIsFolder) fs::create_directories(settingsURL);
        std::vector<std::string> arguments = c.arguments;
        std::replace(arguments.begin(), arguments.end(), std::string("SETTINGS"), settingsURL.string());

        const auto [code, output] = runOnce(machine, arguments);

        EXPECT_EQ(code, 2);
        // The "damaged settings, real also wrong" row expects the settings message, so a settings
        // error is reported before a --real error.
        EXPECT_EQ(output, c.settingsMessage ? "ayar dosyası okunamadı: " + settingsURL.string() + "\n" : realMessage);
        // No call that lists apps was made, so the pass stopped before it looked at any app, and
        // wrote neither a journal nor a control file.
        EXPECT_EQ(machine.apps.runningApplicationsCalls(), 0);
        EXPECT_FALSE(fs::exists(machine.journal()));
        EXPECT_FALSE(fs::exists(machine.defaultControl()));
    }
}

TEST(HeadlessRunOnceTest, WatchOnlyUnlessRealWithOnlyPidAndRefusalsGoToTheControlFile) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // "CONTROL" stands for a control file of the test's
        bool dryRun;
        std::vector<int32_t> decided;
        ExecutionOutcome::Kind kind;
        bool namedControl;  // where a refusal is written: the "--control" file, or "control.json" by the store
    };
    // The settings ask for real closing, but the result is a dry run unless --real comes with
    // --only-pid. Decisions are ordered largest footprint first: 501 (400 MB) before 502. In real
    // mode the close is refused, and the refusal goes to the --control file if one is named,
    // otherwise to control.json beside the store.
    const std::vector<Case> cases = {
        {"watch-only whatever the settings say", {}, true, {501, 502}, ExecutionOutcome::Kind::wouldClose, false},
        {"only-pid without real is watch-only", {"--only-pid", "502"}, true, {502},
         ExecutionOutcome::Kind::wouldClose, false},
        {"real with one app", {"--real", "--only-pid", "501"}, false, {501}, ExecutionOutcome::Kind::refused,
         false},
        {"real with a named control file", {"--real", "--only-pid", "502", "--control", "CONTROL"}, false, {502},
         ExecutionOutcome::Kind::refused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.addApp(501, "com.example.alpha", 400 * MB);
        machine.addApp(502, "com.example.beta", 300 * MB);
        // The settings file asks for real closing; only "--real" may turn it on.
        Machine::closingSettings(false).save(VornellSettings::url(machine.store));
        const fs::path namedControl = machine.folder / "elsewhere/control.json";
        std::vector<std::string> arguments = c.arguments;
        std::replace(arguments.begin(), arguments.end(), std::string("CONTROL"), namedControl.string());

        const auto [code, output] = runOnce(machine, arguments);

        ASSERT_EQ(code, 0) << output;
        const HeadlessCommand::RunOnceResult result = decode(output);
        EXPECT_EQ(result.dryRun, c.dryRun);
        EXPECT_TRUE(result.accessibilityTrusted);
        EXPECT_EQ(pidsOf(result.decisions), c.decided);
        ASSERT_EQ(result.outcomes.size(), c.decided.size());
        for (size_t i = 0; i < c.decided.size(); ++i) {
            EXPECT_EQ(result.decisions[i].action, Decision::Action::close);
            EXPECT_EQ(result.outcomes[i].pid, c.decided[i]);
            EXPECT_EQ(result.outcomes[i].kind, c.kind);
            // The virtual wall clock did not move during the pass, so every outcome is stamped
            // with `start`.
            EXPECT_EQ(result.outcomes[i].at, start);
        }
        // Every outcome is journaled beside the store.
        EXPECT_EQ(ActivityLog::read(machine.journal()), result.outcomes);

        const fs::path refusals = c.namedControl ? namedControl : machine.defaultControl();
        const fs::path untouched = c.namedControl ? machine.defaultControl() : namedControl;
        EXPECT_FALSE(fs::exists(untouched));
        if (c.kind == ExecutionOutcome::Kind::refused) {
            const std::string bundleID = result.decisions.front().bundleID;
            // A refusal makes that bundle skipped until one day (86400 s) after the pass.
            EXPECT_EQ(ControlState::load(refusals).skipUntil, (std::map<std::string, Date>{{bundleID, start + 86400}}));
        } else {
            EXPECT_FALSE(fs::exists(refusals));
        }
    }
}

TEST(HeadlessRunOnceTest, SettingsAndControlFilesAreReadFromWhereTheOptionsSay) {
    // Control file content that skips alpha until an hour after `start`.
    const auto skipAlpha = [] {
        ControlState control;
        control.skipUntil["com.example.alpha"] = start + 3600;
        return json::write(toJSON(control));
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // relative to the folder; store is "store/"
        std::vector<std::string> arguments;
        Decision::Action action;
        Decision::Reason reason;
    };
    const std::string closing = json::write(toJSON(Machine::closingSettings(true)));
    // Damaged settings give the defaults, which keep the app as recently used. A damaged control
    // file counts as no control file. A named control file that does not exist counts as empty,
    // and the control file beside the store is not read in its place.
    const std::vector<Case> cases = {
        {"settings beside the store", {{"store/settings.json", closing}}, {}, Decision::Action::close,
         Decision::Reason::idleTimeout},
        {"damaged settings beside the store give the defaults", {{"store/settings.json", "{oops"}}, {},
         Decision::Action::keep, Decision::Reason::recentlyUsed},
        {"named settings win over the ones beside the store",
         {{"store/settings.json", "{}"}, {"named.json", closing}}, {"--settings", "named.json"},
         Decision::Action::close, Decision::Reason::idleTimeout},
        {"no control file", {{"store/settings.json", closing}}, {}, Decision::Action::close,
         Decision::Reason::idleTimeout},
        {"control beside the store", {{"store/settings.json", closing}, {"store/control.json", skipAlpha()}}, {},
         Decision::Action::keep, Decision::Reason::skippedAfterRefusal},
        {"damaged control file", {{"store/settings.json", closing}, {"store/control.json", "[1,"}}, {},
         Decision::Action::close, Decision::Reason::idleTimeout},
        {"named control file", {{"store/settings.json", closing}, {"skips.json", skipAlpha()}},
         {"--control", "skips.json"}, Decision::Action::keep, Decision::Reason::skippedAfterRefusal},
        {"a missing named control file is an empty one",
         {{"store/settings.json", closing}, {"store/control.json", skipAlpha()}}, {"--control", "missing.json"},
         Decision::Action::close, Decision::Reason::idleTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.addApp(501, "com.example.alpha");
        for (const auto& [relative, content] : c.files) machine.folder.write(relative, content);
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            // Arguments ending in ".json" are turned into paths inside the machine's folder.
            arguments.push_back(argument.ends_with(".json") ? (machine.folder / argument).string() : argument);
        }

        const auto [code, output] = runOnce(machine, arguments);

        ASSERT_EQ(code, 0) << output;
        const HeadlessCommand::RunOnceResult result = decode(output);
        ASSERT_EQ(result.decisions.size(), 1u);
        EXPECT_EQ(result.decisions[0].action, c.action);
        EXPECT_EQ(result.decisions[0].reason, c.reason);
        // A kept app produces no outcome, and a closed one exactly one.
        EXPECT_EQ(result.outcomes.size(), c.action == Decision::Action::keep ? 0u : 1u);
    }
}

TEST(HeadlessRunOnceTest, OnlyPidNeverNamesTheSystemOrThisProcess) {
    struct Case {
        std::vector<std::string> arguments;
        bool dryRun;
        std::vector<int32_t> decided;
    };
    // Without a list, all three apps are decided, pid 1 and this process included. A list drops
    // pid 1, this process's pid and values that are not positive. If nothing is left, nothing is
    // decided, instead of falling back to every app. This holds in real mode too.
    const std::vector<Case> cases = {
        // Without a list the pass sees all three apps, largest first.
        {{}, true, {1, 99999, 700}},
        {{"--only-pid", "1", "--only-pid", "99999"}, true, {}},
        {{"--only-pid", "0", "--only-pid", "-4", "--only-pid", "700"}, true, {700}},
        // What is left of the list still limits the pass: it never widens to every app.
        {{"--real", "--only-pid", "1"}, false, {}},
        {{"--real", "--only-pid", "99999", "--only-pid", "700"}, false, {700}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Machine machine;
        // The pid that the substitute reports as this process, so that app 99999 plays the role of
        // the running test.
        ASSERT_EQ(machine.processes.pid, 99999);  // this process, as the substitute reports it
        machine.addApp(1, "com.example.first", 500 * MB);
        machine.addApp(99999, "com.example.self", 400 * MB);
        machine.addApp(700, "com.example.other", 300 * MB);
        Machine::closingSettings(true).save(VornellSettings::url(machine.store));

        const auto [code, output] = runOnce(machine, c.arguments);

        ASSERT_EQ(code, 0) << output;
        const HeadlessCommand::RunOnceResult result = decode(output);
        EXPECT_EQ(result.dryRun, c.dryRun);
        EXPECT_EQ(pidsOf(result.decisions), c.decided);
        // With a list, any outcome belongs to 700.
        if (!c.arguments.empty()) {
            for (const ExecutionOutcome& outcome : result.outcomes) EXPECT_EQ(outcome.pid, 700);
        }
        // No case sends a signal to any process, real mode included.
        EXPECT_TRUE(machine.processes.sentSignals().empty());
    }
}

TEST(HeadlessRunOnceTest, PrintsTheResultPrettyOrCompactWithOneLineFeed) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "pretty");
        Machine machine;
        machine.addApp(501, "com.example.alpha");
        Machine::closingSettings(true).save(VornellSettings::url(machine.store));

        const auto [code, output] = runOnce(machine, compact ? std::vector<std::string>{"--compact"}
                                                             : std::vector<std::string>{});

        ASSERT_EQ(code, 0);
        ASSERT_TRUE(output.ends_with("}\n")) << output;
        EXPECT_FALSE(output.ends_with("\n\n"));
        if (compact) {
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1);
        } else {
            // Pretty output indents by two spaces and writes " : " between a key and its value.
            EXPECT_NE(output.find("\n  \"accessibilityTrusted\" : true"), std::string::npos) << output;
        }
        // Sorted keys, and times as ISO 8601 text.
        const std::optional<json::Json> document = json::parse(output);
        ASSERT_TRUE(document.has_value());
        std::vector<std::string> keys;
        for (const auto& [key, value] : document->items()) keys.push_back(key);
        // Top-level keys come out in sorted order, both in the parsed document and in the raw
        // text, as the position checks below show.
        EXPECT_EQ(keys, (std::vector<std::string>{"accessibilityTrusted", "decisions", "dryRun", "outcomes"}));
        const size_t keysAt = output.find("accessibilityTrusted");
        EXPECT_LT(keysAt, output.find("decisions"));
        EXPECT_LT(output.find("decisions"), output.find("dryRun"));
        EXPECT_LT(output.find("dryRun"), output.find("outcomes"));
        ASSERT_EQ((*document)["outcomes"].size(), 1u);
        // Dates are written as the ISO 8601 text of the virtual time.
        EXPECT_EQ((*document)["outcomes"][0]["at"], start.iso8601());
    }
}

TEST(HeadlessRunOnceTest, ANoticeSaysSoOnlyWhenTheWorkspaceCannotSeeApps) {
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> guard(workspace);
    // No notice while the workspace can see apps; once it cannot, the notice explains why no app
    // is considered.
    EXPECT_EQ(HeadlessCommand::runOnceNotice(), std::nullopt);
    workspace.setSeesApps(false);
    EXPECT_EQ(HeadlessCommand::runOnceNotice(),
              "vornell: no app units of this user were found on a cgroup v2 hierarchy, so no app is considered\n");
}

TEST(HeadlessRunOnceTest, ResultRoundTripsThroughItsJSON) {
    HeadlessCommand::RunOnceResult result;
    result.dryRun = false;
    result.accessibilityTrusted = true;
    result.decisions.push_back(Decision{.bundleID = "com.example.alpha",
                                        .name = "alpha",
                                        .pid = 501,
                                        .action = Decision::Action::close,
                                        .reason = Decision::Reason::pressureLargestIdle,
                                        .footprintBytes = 300 * MB,
                                        .idleSeconds = 7200.5,
                                        .rank = 1});
    ExecutionOutcome outcome;
    outcome.at = start;
    outcome.bundleID = "com.example.alpha";
    outcome.name = "alpha";
    outcome.pid = 501;
    outcome.kind = ExecutionOutcome::Kind::refused;
    outcome.reason = Decision::Reason::pressureLargestIdle;
    outcome.footprintBytes = 300 * MB;
    outcome.waitedSeconds = 0;
    result.outcomes.push_back(outcome);

    const JSONEncoder encoder = ReportBuilder::encoder(false);
    // Encodes the result the way the command prints it, with keys sorted, and decodes it back to
    // an equal value.
    const std::string text = encoder.encode(json::sorted(toJSON(result, encoder.dateEncoding)));
    EXPECT_EQ(HeadlessCommand::RunOnceResult::fromJSON(*json::parse(text), ReportBuilder::decoder()), result);
    // A document without "accessibilityTrusted" is rejected with DecodeError instead of being
    // given a default.
    EXPECT_THROW(HeadlessCommand::RunOnceResult::fromJSON(*json::parse(R"({"dryRun":true,"decisions":[],"outcomes":[]})"),
                                                          ReportBuilder::decoder()),
                 json::DecodeError);
}

// Only the agent's tracker keeps an unreadable store aside; a command that reads the store moves and writes
// nothing of it, so a newer build's store stays where that build looks for it.
TEST(HeadlessRunTest, CommandsLeaveAStoreOfAnotherVersionWhereItIs) {
    // A store with version 2. Every command reads it and must leave it byte for byte as it was.
    const std::string newer = R"({"asleep":false,"foregroundByDay":{},"instances":[],"version":2})";
    const std::vector<std::vector<std::string>> commands = {
        {"--report", "--json"}, {"--diagnostics", "DIAGNOSTICS"}, {"--run-once", "--json"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        Machine machine;
        machine.addApp(501, "com.example.alpha");
        machine.folder.write("store/activity.json", newer);
        if (command.front() == "--run-once") {
            // runOnce adds --store itself, so only --json is passed here.
            EXPECT_EQ(runOnce(machine, {"--json"}).first, 0);
        } else {
            std::vector<std::string> arguments = {"--store", machine.store.string()};
            for (const std::string& argument : command) {
                arguments.push_back(argument == "DIAGNOSTICS" ? (machine.folder / "d.txt").string() : argument);
            }
            EXPECT_EQ(run(arguments).code, 0);
        }
        EXPECT_EQ(test::TemporaryFolder::read(machine.store), newer);
        // symlink_status counts even a dangling link, so no ".damaged" entry of any kind may
        // appear beside the store.
        EXPECT_FALSE(fs::exists(fs::symlink_status(machine.folder / "store/activity.json.damaged")));
    }
}

}  // namespace
}  // namespace vornell
