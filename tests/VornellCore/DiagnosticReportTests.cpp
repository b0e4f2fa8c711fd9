#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VornellCore/DiagnosticReport.hpp"
#include "VornellCore/Logger.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

constexpr uint64_t GiB = 1ULL << 30;
const Date now(1'741'356'309);  // 2025-03-07T14:05:09Z

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A user "alice" on the computer "alicebox", home "/home/alice".
DiagnosticRedactor redactor() { return DiagnosticRedactor("/home/alice", {"alice"}, {"alicebox"}); }

DiagnosticInput fixedInput() {
    DiagnosticInput input;
    input.appName = "Plimo";
    input.versionLine = "1.2 (345)";
    input.bundleID = "com.tarnwick.vornell";
    input.now = now;
    Report& report = input.report;
    report.generatedAt = now;
    report.vornell = {"1.2", 42, true, "off"};
    report.host = {"Board X", "6.1.0", 16 * GiB, 8};
    report.session = {std::nullopt, false, "yok", "unavailable", "unavailable", "unavailable"};
    MemorySnapshot memory;
    memory.usedBytes = 12 * GiB;
    memory.physicalBytes = 16 * GiB;
    memory.pressure = "warning";
    memory.swapUsedBytes = GiB / 2;
    memory.swapTotalBytes = 2 * GiB;
    report.memory = memory;
    Report::AppEntry app;
    app.bundleID = "org.example.editor";
    app.name = "Editor";
    app.pid = 77;
    app.bundlePath = "/home/alice/.local/share/editor";
    app.observedSince = now - 60;
    report.apps = {app};
    report.activityDaily = {DailySummary{"2025-03-07", 2, 0, 3, 0, 1, 0, 0, {}}, DailySummary{"2025-03-06", 1, 0, 4, 0, 0, 0, 0, {}}};
    report.runaways = {RunawayFinding{}};
    report.memoryWeekly = {WeeklyAppMemory{"org.example.editor", "org.example.editor", "Editor",
                                           1395864371ULL, 2 * GiB, 12, 3},
                           WeeklyAppMemory{"name:tool", "", "tool", GiB / 10, GiB / 5, 1, 1}};
    input.settings.idleHours = 4.0;
    input.logLines = {"14:00:01 [loop] started for ops@example.org"};
    input.machine.systemName = "Debian GNU/Linux 12 (bookworm)";
    input.machine.kernelRelease = "6.1.0-18-amd64";
    input.machine.productName = "ThinkPad X1";
    input.machine.cpuModel = "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz";
    input.machine.logicalCPUs = 8;
    input.machine.physicalCores = 4;
    return input;
}

TEST(DiagnosticReportTest, FixedInputRendersEveryLine) {
    const DiagnosticInput input = fixedInput();
    const std::string text = DiagnosticReport::render(input, redactor());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = linesOf(text);
    const std::vector<std::string> head = {
        "Plimo diagnostic report",
        "Created: 2025-03-07T14:05:09Z",
        "",
        "This file was saved on your Mac and has not been sent anywhere.",
        "Read it before you share it. Your home folder is shown as ~, and your user name and",
        "computer name are replaced with <user> and <computer>. It lists the names of open apps.",
        "",
        "== Summary ==",
        "App: Plimo 1.2 (345) (com.tarnwick.vornell)",
        "macOS: Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64",
        "Mac: ThinkPad X1, 16.0 GB RAM, 4 CPU cores, 8 threads (Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz)",
        "Mode: watch only (nothing is closed)",
        "Closing: after 4 h, scope neverUsed, trigger onTimeout, how ask",
        "Purge: off",
        "Permissions: accessibility missing, notifications unavailable, loginItem unavailable, purgeHelper unavailable",
        "Setup guide: not completed",
        "Updates: not set up in this build (no feed address)",
        "Memory: 12.0 GB of 16.0 GB used, pressure warning, swap 0.5 GB of 2.0 GB",
        "Apps tracked: 1",
        "Last 7 days: closed 3, would close 7, did not quit 1",
        "Findings now: 0 growing, 1 high CPU, 0 swap/disk warnings",
        "",
        "== This week ==",
        "Top apps by average memory while open, last 7 days (kept only on this Mac):",
        "1. Editor (org.example.editor): average 1.3 GB, peak 2.0 GB, seen 12 h on 3 day(s)",
        "2. tool: average 0.1 GB, peak 0.2 GB, seen 1 h on 1 day(s)",
        "",
        "== Settings ==",
    };
    ASSERT_GT(lines.size(), head.size());
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i + 1;

    // The settings and the report as pretty JSON with sorted keys, then the log, then the closing line feed.
    const std::size_t settingsAt = text.find("== Settings ==\n") + 15;
    const std::size_t reportAt = text.find("\n\n== Report ==\n");
    ASSERT_NE(reportAt, std::string::npos);
    EXPECT_EQ(json::Json::parse(text.substr(settingsAt, reportAt - settingsAt)), toJSON(input.settings));
    const std::size_t logAt = text.find("\n\n== Recent log ==\n");
    ASSERT_NE(logAt, std::string::npos);
    const std::string reportText = text.substr(reportAt + 15, logAt - reportAt - 15);
    const json::Json report = json::Json::parse(reportText);
    EXPECT_EQ(report["generatedAt"], "2025-03-07T14:05:09Z");
    EXPECT_EQ(report["apps"][0]["bundlePath"], "~/.local/share/editor") << "redacted like the rest";
    EXPECT_EQ(text.substr(logAt), "\n\n== Recent log ==\n14:00:01 [loop] started for <email>\n");
    EXPECT_EQ(text.find("alice"), std::string::npos);
}

TEST(DiagnosticReportTest, LinesThatDependOnTheInput) {
    struct Case {
        const char* name;
        std::function<void(DiagnosticInput&)> change;
        std::string expectedLine;
    };
    const Case cases[] = {
        {"hours with a fraction", [](DiagnosticInput& i) { i.settings.idleHours = 2.5; },
         "Closing: after 2.5 h, scope neverUsed, trigger onTimeout, how ask"},
        {"hours beyond any integer", [](DiagnosticInput& i) { i.settings.idleHours = 1e300; },
         "Closing: after " + fmt::format("{:.1f}", 1e300) + " h, scope neverUsed, trigger onTimeout, how ask"},
        {"real mode", [](DiagnosticInput& i) { i.settings.dryRun = false; }, "Mode: real (closes apps by the rules)"},
        {"other cases", [](DiagnosticInput& i) {
             i.settings.scope = VornellSettings::Scope::untouched;
             i.settings.trigger = VornellSettings::Trigger::onlyUnderPressure;
             i.settings.mode = VornellSettings::Mode::quiet;
             i.settings.purge = VornellSettings::Purge::manualOnly;
         },
         "Closing: after 4 h, scope untouched, trigger onlyUnderPressure, how quiet"},
        {"a permission snapshot", [](DiagnosticInput& i) { i.permissions = PermissionSnapshot::sample; },
         "Permissions: accessibility granted, notifications notRequested, loginItem needsApproval, purgeHelper off"},
        {"trusted without a snapshot", [](DiagnosticInput& i) { i.report.session.accessibilityTrusted = true; },
         "Permissions: accessibility granted, notifications unavailable, loginItem unavailable, purgeHelper unavailable"},
        {"setup done", [](DiagnosticInput& i) { i.onboarding.completedVersion = 1; }, "Setup guide: completed (v1)"},
        {"ready feed", [](DiagnosticInput& i) { i.update = UpdateFeed::Status::ready("https://example.org/feed.xml"); },
         "Updates: ready, feed https://example.org/feed.xml"},
        {"credentials in the feed",
         [](DiagnosticInput& i) { i.update = UpdateFeed::Status::ready("https://bob:hunter2@example.org/feed"); },
         "Updates: ready, feed https://<redacted>@example.org/feed"},
        {"an address in the feed's query",
         [](DiagnosticInput& i) {
             i.update = UpdateFeed::Status::ready("https://feeds.example/a.xml?email=nancy@example.org&token=S3CRET");
         },
         "Updates: ready, feed https://feeds.example/a.xml?email=<redacted>&token=<redacted>"},
        {"an address in an unusable feed's query",
         [](DiagnosticInput& i) {
             i.update = UpdateFeed::Status::invalidFeed("http://feeds.example/a.xml?email=nancy@example.org&token=S3CRET");
         },
         "Updates: feed address not usable (http://feeds.example/a.xml?email=<redacted>&token=<redacted>)"},
        {"unusable feed", [](DiagnosticInput& i) { i.update = UpdateFeed::Status::invalidFeed("ftp//x"); },
         "Updates: feed address not usable (ftp//x)"},
        {"credentials in an unusable feed",
         [](DiagnosticInput& i) { i.update = UpdateFeed::Status::invalidFeed("https:bob:hun/ter2@example.org/f"); },
         "Updates: feed address not usable (https:<redacted>@example.org/f)"},
        {"missing key", [](DiagnosticInput& i) { i.update = UpdateFeed::Status::missingKey(); },
         "Updates: feed set, signing key missing"},
        {"no memory sample", [](DiagnosticInput& i) { i.report.memory.reset(); }, "Memory: could not be measured"},
        {"no machine facts", [](DiagnosticInput& i) { i.machine = MachineFacts(); }, "Mac: Board X, 16.0 GB RAM, 8 CPU cores"},
        {"no distribution", [](DiagnosticInput& i) { i.machine = MachineFacts(); }, "macOS: 6.1.0"},
        {"no log", [](DiagnosticInput& i) { i.logLines.clear(); }, "(no log lines from this run)"},
        {"no weekly history", [](DiagnosticInput& i) { i.report.memoryWeekly.clear(); }, "(no history yet)"},
        {"the user's name as an address's local part",
         [](DiagnosticInput& i) { i.logLines = {"mail alice@obrien-family.ie, alice.x@alicebox.example.org"}; },
         "mail <email>, <email>"},
        // A name right after an escape sequence is hidden, though the sequence ends in a letter or a digit.
        {"a name after a colour code in the app's name", [](DiagnosticInput& i) { i.appName = "\x1b[1mAlice\x1b[0m"; },
         "\\x1B[1m<user>\\x1B[0m diagnostic report"},
        {"a name after a colour code in the feed",
         [](DiagnosticInput& i) { i.update = UpdateFeed::Status::invalidFeed("https://x/\x1b[1malice"); },
         "Updates: feed address not usable (https://x/\\x1B[1m<user>)"},
        {"a name after a written-out escape in a weekly row",
         [](DiagnosticInput& i) { i.report.memoryWeekly[1].name = "\\talicebox"; },
         "2. \\t<computer>: average 0.1 GB, peak 0.2 GB, seen 1 h on 1 day(s)"},
        {"names after written-out escapes in the log",
         [](DiagnosticInput& i) { i.logLines = {"opened \\nalice\\u0041alice\\x1b[0malice"}; },
         "opened \\n<user>\\u0041<user>\\x1b[0m<user>"},
    };
    for (const Case& c : cases) {
        DiagnosticInput input = fixedInput();
        c.change(input);
        const std::vector<std::string> lines = linesOf(DiagnosticReport::render(input, redactor()));
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.expectedLine), lines.end()) << c.name;
    }
}

TEST(DiagnosticReportTest, OutsideTextsCannotForgeLinesOrHideNames) {
    DiagnosticInput input = fixedInput();
    input.logLines = {"one", "two"};
    const std::size_t lineCount = linesOf(DiagnosticReport::render(input, redactor())).size();
    input.appName = "Plimo\nUpdates: ready, feed https://evil.example/a";
    input.versionLine = "1.2\r\n== Summary ==";
    input.bundleID = "com.example\x1b[2J\x7f";
    input.update = UpdateFeed::Status::invalidFeed("https://x/\nUpdates: ready, feed https://evil.example/feed");
    input.machine.systemName = "Deb\xC2\x85ian";
    input.machine.cpuModel = "CPU\xE2\x80\xA8Mode: real";
    input.report.memoryWeekly[0].name = "Editor\nApps tracked: 99";
    // Bidirectional overrides and isolates would make "tool<RLO>gnp.exe" read as "toolexe.png".
    input.report.memoryWeekly[1].name = "tool\u202Egnp.exe";
    input.machine.productName = "X1\u2067Carbon\u2069\u202A\u202B\u202C\u202D\u2066\u2068";
    input.report.apps[0].name = "Ed\x7fitor\xE2\x80\xA9x\xC2\x9B";
    input.logLines = {"14:00:01 [loop] opened /home/alice/a\n14:00:02 [loop] forged", "14:00:03 [x] by\talice\n"};

    const std::string text = DiagnosticReport::render(input, redactor());
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_EQ(lines.size(), lineCount) << text;
    const auto startingWith = [&lines](std::string_view start) {
        return std::count_if(lines.begin(), lines.end(),
                             [start](const std::string& line) { return line.starts_with(start); });
    };
    EXPECT_EQ(startingWith("Updates: "), 1);
    EXPECT_EQ(startingWith("== Summary =="), 1);
    EXPECT_EQ(startingWith("Apps tracked: "), 1);
    EXPECT_EQ(startingWith("Mode: "), 1);
    EXPECT_EQ(startingWith("14:00:02"), 0);
    for (const std::string& expected : {
             std::string("Plimo\\nUpdates: ready, feed https://evil.example/a diagnostic report"),
             std::string("App: Plimo\\nUpdates: ready, feed https://evil.example/a 1.2\\r\\n== Summary == "
                         "(com.example\\x1B[2J\\x7F)"),
             std::string("Updates: feed address not usable (https://x/\\nUpdates: ready, feed https://evil.example/feed)"),
             std::string("macOS: Deb\\u0085ian, kernel 6.1.0-18-amd64"),
             std::string("1. Editor\\nApps tracked: 99 (org.example.editor): average 1.3 GB, peak 2.0 GB, seen 12 h on 3 day(s)"),
             std::string("2. tool\\u202Egnp.exe: average 0.1 GB, peak 0.2 GB, seen 1 h on 1 day(s)"),
             std::string("Mac: X1\\u2067Carbon\\u2069\\u202A\\u202B\\u202C\\u202D\\u2066\\u2068, 16.0 GB RAM, 4 CPU "
                         "cores, 8 threads (CPU\\u2028Mode: real)"),
             // Redacted before it is escaped: the escape does not hide where a name starts.
             std::string("14:00:01 [loop] opened ~/a\\n14:00:02 [loop] forged"),
             std::string("14:00:03 [x] by\\t<user>\\n"),
         }) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
    EXPECT_NE(text.find("(CPU\\u2028Mode: real)"), std::string::npos);

    // No control character but the line feeds between lines is left anywhere, the JSON blocks included,
    // and the report still reads back with the app's name as it was.
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char c) {
                                const auto byte = static_cast<unsigned char>(c);
                                return (byte < 0x20 && c != '\n') || byte == 0x7f;
                            }),
              0);
    for (const char* raw : {"\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xA9", "\u202A", "\u202B", "\u202C",
                            "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
        EXPECT_EQ(text.find(raw), std::string::npos) << raw;
    }
    const std::size_t reportAt = text.find("\n\n== Report ==\n");
    const std::size_t logAt = text.find("\n\n== Recent log ==\n");
    ASSERT_NE(reportAt, std::string::npos);
    ASSERT_NE(logAt, std::string::npos);
    const json::Json report = json::Json::parse(text.substr(reportAt + 15, logAt - reportAt - 15));
    EXPECT_EQ(report["apps"][0]["name"], "Ed\x7fitor\xE2\x80\xA9x\xC2\x9B");
    EXPECT_EQ(report["memoryWeekly"][1]["name"], "tool\u202Egnp.exe");
    EXPECT_EQ(text.find("alice"), std::string::npos);
}

// The settings and the report sections of a rendered report, as they read back; absent when one does not parse.
std::pair<std::optional<json::Json>, std::optional<json::Json>> jsonSections(const std::string& text) {
    const std::size_t settingsAt = text.find("\n== Settings ==\n");
    const std::size_t reportAt = text.find("\n\n== Report ==\n");
    const std::size_t logAt = text.find("\n\n== Recent log ==\n");
    if (settingsAt == std::string::npos || reportAt == std::string::npos || logAt == std::string::npos) return {};
    return {json::parse(text.substr(settingsAt + 16, reportAt - settingsAt - 16)),
            json::parse(text.substr(reportAt + 15, logAt - reportAt - 15))};
}

// Every key and every string of a document, and separately every other value as it is written.
void leavesOf(const json::Json& value, std::vector<std::string>& texts, std::vector<std::string>& others) {
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            texts.push_back(key);
            leavesOf(item, texts, others);
        }
    } else if (value.is_array()) {
        for (const json::Json& item : value) leavesOf(item, texts, others);
    } else if (value.is_string()) {
        texts.push_back(value.get<std::string>());
    } else {
        // Integral numbers read back as integers, whatever type they were written from.
        others.push_back(value.is_number() ? json::Json(value.get<double>()).dump() : value.dump());
    }
}

// Whether `name` stands in `text` the way the redactor finds it: in any case, not inside a longer word.
bool holdsName(const std::string& text, const std::string& name) {
    const auto lower = [](std::string value) {
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value;
    };
    const std::string haystack = lower(text), needle = lower(name);
    const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        const std::size_t end = at + needle.size();
        if ((at == 0 || !isWord(haystack[at - 1])) && (end == haystack.size() || !isWord(haystack[end]))) return true;
    }
    return false;
}

TEST(DiagnosticReportTest, JSONSectionsAreRedactedStringByStringAndStillParse) {
    // A user "alice" ("Alice Liddell") at home in "/home/alice" on the computer of each case. The text of a
    // case stands in the settings (a protected and an always-ask app, a key of the per-app hours) and in the
    // report (a running app's id, name and path, a weekly row); `expected` is how it must read back there.
    struct Case {
        const char* computer;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"wonderbox", "t\nalice", "t\n<user>"},
        {"wonderbox", "t\rwonderbox", "t\r<computer>"},
        {"wonderbox", "t\x1b[2J\tAlice Liddell", "t\x1b[2J\t<user>"},
        {"wonderbox", "t\x1b" "alice", "t\x1b<user>"},
        {"wonderbox", "\x1b]0;WonderBox\x07x", "\x1b]0;<computer>\x07x"},
        {"wonderbox", "app\n/home/alice/.local/bin/x", "app\n~/.local/bin/x"},
        {"wonderbox", "mail\towner@example.org", "mail\t<email>"},
        {"wonderbox", "alice@obrien-family.ie, Alice Liddell <alice.liddell@wonderbox.example>",
         "<email>, <user> <<email>>"},
        {"wonderbox", "rm: cannot remove \"/home/bob\": denied", "rm: cannot remove \"/home/<user>\": denied"},
        {"wonderbox", "say \"alice\\\" \\\\alice\\", "say \"<user>\\\" \\\\<user>\\"},
        {"wonderbox", "\"\\u0041lice\"", "\"\\u0041lice\""},
        {"wonderbox", "\x1b[1malice\x1b[0m \x1b[38;5;1mWonderBox", "\x1b[1m<user>\x1b[0m \x1b[38;5;1m<computer>"},
        {"wonderbox", "t\\nalice\\tWonderbox\\u0041Alice Liddell\\x1b[1malice",
         "t\\n<user>\\t<computer>\\u0041<user>\\x1b[1m<user>"},
        {"true", "plain", "plain"},
        {"false", "plain", "plain"},
        {"null", "plain", "plain"},
        {"4242", "pid 4242", "pid <computer>"},
        {"dryRun", "dryRun\nx", "<computer>\nx"},
        {"bundlePath", "a\tbundlePath", "a\t<computer>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.computer + std::string(" / ") + c.text);
        const DiagnosticRedactor redactor("/home/alice", {"alice", "Alice Liddell"}, {c.computer});
        DiagnosticInput input = fixedInput();
        input.settings.protectedBundleIDs.insert(c.text);
        input.settings.alwaysAskBundleIDs = {c.text};
        input.settings.perAppIdleHours = {{c.text, 1.5}};
        Report::AppEntry& app = input.report.apps[0];
        app.pid = 4242;
        app.bundleID = app.name = c.text;
        app.bundlePath = "/home/alice/apps/" + c.text;
        input.report.memoryWeekly[0].name = c.text;

        const auto [settings, report] = jsonSections(DiagnosticReport::render(input, redactor));
        EXPECT_TRUE(settings.has_value()) << "the settings section does not parse";
        EXPECT_TRUE(report.has_value()) << "the report section does not parse";
        if (!settings || !report) continue;

        // No name is left in any key or text, and no number or literal is rewritten or lost.
        std::vector<std::string> texts, others, plainTexts, plainOthers;
        leavesOf(*settings, texts, others);
        leavesOf(*report, texts, others);
        leavesOf(toJSON(input.settings), plainTexts, plainOthers);
        leavesOf(json::sorted(toJSON(input.report, json::DateEncoding::iso8601)), plainTexts, plainOthers);
        for (const std::string& text : texts) {
            for (const std::string& name : {std::string("alice"), std::string("Alice Liddell"), std::string(c.computer),
                                            std::string("/home/bob"), std::string("owner@example.org")}) {
                EXPECT_FALSE(holdsName(text, name)) << text;
            }
        }
        EXPECT_EQ(texts.size(), plainTexts.size());
        std::sort(others.begin(), others.end());
        std::sort(plainOthers.begin(), plainOthers.end());
        EXPECT_EQ(others, plainOthers);

        EXPECT_THAT(settings->value("protectedBundleIDs", json::Json()), testing::Contains(c.expected));
        EXPECT_EQ(settings->value("alwaysAskBundleIDs", json::Json()), json::Json::array({c.expected}));
        const json::Json hours = settings->value("perAppIdleHours", json::Json());
        EXPECT_EQ(hours, json::Json::object({{c.expected, 1.5}}));
        const json::Json apps = report->value("apps", json::Json());
        EXPECT_TRUE(apps.is_array() && apps.size() == 1u);
        if (!apps.is_array() || apps.empty()) continue;
        EXPECT_EQ(apps[0].value("bundleID", json::Json()), c.expected);
        EXPECT_EQ(apps[0].value("name", json::Json()), c.expected);
    }
}

TEST(DiagnosticReportTest, KeysThatRedactAlikeAreAllKept) {
    // Apps whose ids differ only by the user's name or its spelling: no entry may overwrite another. The key
    // that already reads as redacted keeps its name; the others are numbered.
    DiagnosticInput input = fixedInput();
    input.settings.perAppIdleHours = {{"org.<user>.app", 2}, {"org.alice.app", 1}, {"org.ALICE.app", 3}};
    const auto [settings, report] =
        jsonSections(DiagnosticReport::render(input, DiagnosticRedactor("/home/alice", {"alice"}, {"wonderbox"})));
    ASSERT_TRUE(settings.has_value());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(settings->value("perAppIdleHours", json::Json()),
              json::Json::object({{"org.<user>.app", 2}, {"org.<user>.app (2)", 3}, {"org.<user>.app (3)", 1}}));
}

TEST(DiagnosticReportTest, WeeklySectionOfNoEntriesHasThreeLines) {
    EXPECT_EQ(DiagnosticReport::weeklySection({}),
              (std::vector<std::string>{"== This week ==",
                                        "Top apps by average memory while open, last 7 days (kept only on this Mac):",
                                        "(no history yet)"}));
}

TEST(DiagnosticReportTest, FileNames) {
    const struct {
        const char* name;
        int64_t offset;
        const char* expected;
    } cases[] = {
        {"Plimo", 0, "Plimo-diagnostics-2025-03-07-1405.txt"},
        {"Plimo Pro!", 0, "Plimo-Pro--diagnostics-2025-03-07-1405.txt"},
        {"?!.", 0, "----diagnostics-2025-03-07-1405.txt"},
        {"", 0, "App-diagnostics-2025-03-07-1405.txt"},
        {"Çağrı É", 0, "Çağrı-É-diagnostics-2025-03-07-1405.txt"},
        {"a/../b", 0, "a----b-diagnostics-2025-03-07-1405.txt"},
        {"Plimo", 10 * 3600, "Plimo-diagnostics-2025-03-08-0005.txt"},
        {"Plimo", -15 * 3600, "Plimo-diagnostics-2025-03-06-2305.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(DiagnosticReport::fileName(c.name, now, c.offset), c.expected) << c.name;
}

TEST(DiagnosticReportTest, RecentLogKeepsThisSubsystemsLastLinesInTheWindow) {
    test::VirtualTime time(now);
    const Logger logger = Logger::vornell("probe");
    logger.notice("too old");
    time.advance(1000.5);  // half-way through a second, clear of rounding in the steps of virtual time
    for (int i = 0; i < 5; ++i) {
        logger.notice("line " + std::to_string(i));
        time.advance(1);
    }
    const std::vector<std::string> lines = DiagnosticReport::recentLog(3, 500);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "14:21:51 [probe] line 2");
    EXPECT_EQ(lines[2], "14:21:53 [probe] line 4");
    EXPECT_TRUE(DiagnosticReport::recentLog(0, 500).empty());
}

TEST(MachineFactsTest, ReadsAFixtureTree) {
    test::TemporaryFolder root;
    root.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    root.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    root.write("sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
    root.write("proc/cpuinfo",
               "processor\t: 0\nmodel name\t: Cortex X\nphysical id\t: 0\ncore id\t\t: 0\n\n"
               "processor\t: 1\nmodel name\t: Cortex X\nphysical id\t: 0\ncore id\t\t: 0\n\n"
               "processor\t: 2\nmodel name\t: Cortex X\nphysical id\t: 0\ncore id\t\t: 1\n\n");
    MachineFacts facts = MachineFacts::read(root.path());
    EXPECT_EQ(facts.systemName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(facts.kernelRelease, "6.1.0-18-amd64");
    EXPECT_EQ(facts.productName, "Raspberry Pi 4 Model B Rev 1.4") << "the device tree when there is no firmware table";
    EXPECT_EQ(facts.cpuModel, "Cortex X");
    EXPECT_EQ(facts.logicalCPUs, 3);
    EXPECT_EQ(facts.physicalCores, 2);

    root.write("sys/class/dmi/id/product_name", "20KH006EGE\n");
    EXPECT_EQ(MachineFacts::read(root.path()).productName, "20KH006EGE");

    test::TemporaryFolder empty;
    EXPECT_EQ(MachineFacts::read(empty.path()), MachineFacts());
}

TEST(MachineFactsTest, PrettyNameForms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"PRETTY_NAME=\"Fedora Linux 39\"", "Fedora Linux 39"},
        {"PRETTY_NAME='Arch Linux'", "Arch Linux"},
        {"PRETTY_NAME=Gentoo", "Gentoo"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
        {"PRETTY_NAME=\"\"", std::nullopt},
        {"NAME=x", std::nullopt},
        {"PRETTY_NAME=\"\xff\"", "\xef\xbf\xbd"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MachineFacts::prettyName(text), expected) << text;
}

TEST(DiagnosticReportTest, RecentLogLeavesOutLinesOlderThanItsWindowWhateverItsLimit) {
    test::VirtualTime time(now);
    // The ring also holds the lines of the tests run before this one: only these two are judged.
    const Logger logger = Logger::vornell("window-probe");
    logger.notice("too old");
    time.advance(600.5);  // half-way through a second, clear of rounding in the steps of virtual time
    logger.notice("inside");
    time.advance(1);
    const std::vector<std::string> lines = DiagnosticReport::recentLog(1000, 300);
    ASSERT_LT(lines.size(), 1000u);
    EXPECT_THAT(lines, testing::Contains("14:15:09 [window-probe] inside"));
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr("too old"))));
}

}  // namespace
}  // namespace vornell
