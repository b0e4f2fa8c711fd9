/*
 * Tests the swap breakdown: the model types SwapOverview, SwapGroup, SwapProcess and
 * SwapKindAmount with their JSON form, and SwapBreakdownBuilder, which turns per-process memory
 * categories into an overview. The builder's pieces come first: classify maps a category name to a
 * SwapKind, role reads a process's path and arguments, owner finds the app a process belongs to,
 * standaloneName names programs without one, and kinds, swapInRate and advice derive figures.
 * build ties them together, grouping measured processes by owner or program name, summing bytes
 * with saturation, dropping small groups, ordering by size and capping the count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "VornellCore/SwapBreakdown.hpp"

namespace vornell {

// Printers found by argument-dependent lookup, so failing expectations show each enum's raw text
// rather than its bytes.
void PrintTo(SwapKind kind, std::ostream* os) { *os << rawValue(kind); }
void PrintTo(SwapProcessRole role, std::ostream* os) { *os << rawValue(role); }
void PrintTo(SwapAdvice advice, std::ostream* os) { *os << rawValue(advice); }

namespace {

constexpr uint64_t MiB = 1024 * 1024;

using Categories = std::map<std::string, MeasuredProcess::Category>;

// Each category pairs two figures; only the second counts as swapped, so {100, 5} and {0, 7} sum
// to 12.
MeasuredProcess measured(int32_t pid, std::string name, Categories categories, uint64_t footprint = 0) {
    return MeasuredProcess(pid, std::move(name), footprint, std::move(categories));
}

AppRef app(int32_t pid, std::string bundleID, std::string name, std::string bundlePath) {
    return AppRef{.pid = pid, .bundleID = std::move(bundleID), .name = std::move(name), .bundlePath = std::move(bundlePath)};
}

// Every table entry gets parent pid 1 and uid 501; only the pid, path and responsible pid vary.
ProcEntry entry(int32_t pid, std::string path, std::optional<int32_t> responsible = std::nullopt) {
    return ProcEntry{.pid = pid, .ppid = 1, .uid = 501, .path = std::move(path), .responsiblePid = responsible};
}

// ---- Model ------------------------------------------------------------------------------------------

TEST(SwapModelTest, ActivityBandsAreExclusiveUpward) {
    // Rates are swap-in bytes per minute. 20971520 is 20 MiB and 209715200 is 200 MiB; each band
    // starts at its bound, so one byte under 20 MiB is still calm. A negative rate counts as calm,
    // and an absent rate gives no activity.
    struct Case {
        std::optional<double> rate;
        std::optional<SwapOverview::Activity> expected;
    };
    using A = SwapOverview::Activity;
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt}, {0, A::calm},          {-5, A::calm},
        {20971519, A::calm},          {20971520, A::moderate}, {209715199, A::moderate},
        {209715200, A::heavy},        {1e12, A::heavy},
    };
    for (const auto& c : cases) {
        SwapOverview overview;
        overview.swapInBytesPerMinute = c.rate;
        EXPECT_EQ(overview.activity(), c.expected) << (c.rate ? *c.rate : -1);
    }
}

TEST(SwapModelTest, DominantKindIsTheFirstKind) {
    SwapGroup group;
    // With no kinds there is no dominant kind.
    EXPECT_EQ(group.dominantKind(), std::nullopt);
    // dominantKind takes the first entry, not the largest; the builder stores kinds largest first,
    // so there the two agree.
    group.kinds = {SwapKindAmount(SwapKind::javascript, 9), SwapKindAmount(SwapKind::gpu, 3)};
    EXPECT_EQ(group.dominantKind(), std::optional<SwapKind>(SwapKind::javascript));
}

TEST(SwapModelTest, CanRestartNeedsAFullAppThatIsNeitherThisAppNorTheFileManager) {
    SwapGroup full;
    full.bundleID = "com.example.Editor";
    full.bundlePath = "/Applications/Editor.app";
    full.appPid = 77;
    EXPECT_TRUE(full.canRestart());
    // canRestart needs a bundle ID, a bundle path and an app pid all present.
    EXPECT_TRUE(full.isApp());

    auto finder = full;
    finder.bundleID = "com.apple.finder";
    auto self = full;
    self.bundleID = "com.tarnwick.vornell";
    auto noPid = full;
    noPid.appPid.reset();
    auto noPath = full;
    noPath.bundlePath.reset();
    auto program = full;
    program.bundleID.reset();
    auto caseDiffers = full;
    // The exclusions match the file manager's and this app's own IDs exactly, case included, so a
    // differently cased ID can still restart.
    caseDiffers.bundleID = "com.apple.Finder";
    EXPECT_FALSE(finder.canRestart());
    EXPECT_FALSE(self.canRestart());
    EXPECT_FALSE(noPid.canRestart());
    EXPECT_FALSE(noPath.canRestart());
    EXPECT_FALSE(program.canRestart());
    // Without a bundle ID a group is no app at all.
    EXPECT_FALSE(program.isApp());
    EXPECT_TRUE(caseDiffers.canRestart());
}

TEST(SwapModelTest, SwappedBytesSumAllCategoriesAndSaturate) {
    EXPECT_EQ(measured(1, "x", {}).swappedBytes(), 0u);
    EXPECT_EQ(measured(1, "x", {{"a", {100, 5}}, {"b", {0, 7}}}).swappedBytes(), 12u);
    // (UINT64_MAX − 1) + 7 would wrap, so the sum stops at UINT64_MAX.
    EXPECT_EQ(measured(1, "x", {{"a", {0, UINT64_MAX - 1}}, {"b", {0, 7}}}).swappedBytes(), UINT64_MAX);
}

TEST(SwapModelTest, RawValuesRoundTripAndRejectOtherTexts) {
    // Every kind round-trips; other texts, a different case or a shortened name, are rejected.
    for (SwapKind kind : SwapKind::allCases) EXPECT_EQ(fromRawValue<SwapKind>(rawValue(kind)), kind);
    EXPECT_EQ(fromRawValue<SwapKind>("pageContent"), std::optional<SwapKind>(SwapKind::pageContent));
    EXPECT_EQ(fromRawValue<SwapKind>("GPU"), std::nullopt);
    EXPECT_EQ(fromRawValue<SwapProcessRole>("extensionProcess"), SwapProcessRole::extensionProcess);
    EXPECT_EQ(fromRawValue<SwapProcessRole>("extension"), std::nullopt);
    EXPECT_EQ(fromRawValue<SwapAdvice>("webAppRestart"), SwapAdvice::webAppRestart);
    EXPECT_EQ(fromRawValue<SwapAdvice>(""), std::nullopt);
    EXPECT_EQ(fromRawValue<SwapOverview::Activity>("heavy"), SwapOverview::Activity::heavy);
    EXPECT_EQ(fromRawValue<SwapOverview::Activity>("Heavy"), std::nullopt);
}

// One app group of two processes with every optional set and one program group that leaves the
// bundle fields and a process detail out, so both shapes reach JSON.
SwapOverview sampleOverview() {
    SwapOverview overview;
    overview.measuredAt = Date::fromSecondsSince1970(1790000000);
    overview.swapUsedBytes = 3 * 1024 * MiB;
    overview.swapTotalBytes = 4 * 1024 * MiB;
    overview.compressorRAMBytes = 900 * MiB;
    overview.pushedOutBytes = 2500 * MiB;
    overview.measuredSwappedBytes = 700 * MiB;
    overview.measuredProcessCount = 12;
    SwapGroup app;
    app.id = "app:512";
    app.name = "Editor";
    app.bundleID = "com.example.Editor";
    app.bundlePath = "/Applications/Editor.app";
    app.appPid = 512;
    app.footprintBytes = 900 * MiB;
    app.swappedBytes = 400 * MiB;
    app.processCount = 2;
    app.kinds = {SwapKindAmount(SwapKind::javascript, 300 * MiB), SwapKindAmount(SwapKind::heap, 100 * MiB)};
    SwapProcess main{.pid = 512, .name = "Editor", .role = SwapProcessRole::main, .detail = std::nullopt,
                     .footprintBytes = 800 * MiB, .swappedBytes = 350 * MiB, .kinds = app.kinds};
    SwapProcess utility{.pid = 513, .name = "Editor Helper", .role = SwapProcessRole::utility,
                        .detail = "NetworkService", .footprintBytes = 100 * MiB, .swappedBytes = 50 * MiB, .kinds = {}};
    app.processes = {main, utility};
    app.advice = SwapAdvice::webAppRestart;
    SwapGroup program;
    program.id = "cmd:ollama";
    program.name = "ollama";
    program.footprintBytes = 5000 * MiB;
    program.swappedBytes = 300 * MiB;
    program.processCount = 1;
    program.kinds = {SwapKindAmount(SwapKind::gpu, 300 * MiB)};
    program.processes = {SwapProcess{.pid = 900, .name = "ollama", .role = SwapProcessRole::main,
                                     .detail = std::nullopt, .footprintBytes = 5000 * MiB,
                                     .swappedBytes = 300 * MiB, .kinds = program.kinds}};
    program.advice = SwapAdvice::gpuJob;
    overview.groups = {app, program};
    overview.swapInBytesPerMinute = 1234.5;
    overview.durationSeconds = 2.25;
    return overview;
}

TEST(SwapModelTest, JSONWritesKeysInFieldOrderAndLeavesAbsentOptionalsOut) {
    const auto overview = sampleOverview();
    // iso8601 encoding writes measuredAt as text.
    const auto document = toJSON(overview, json::DateEncoding::iso8601);
    std::vector<std::string> keys;
    // Keys come back in insertion order, so the expected list follows the field order, not the
    // alphabet.
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"measuredAt", "swapUsedBytes", "swapTotalBytes", "compressorRAMBytes",
                                              "pushedOutBytes", "measuredSwappedBytes", "measuredProcessCount",
                                              "groups", "swapInBytesPerMinute", "durationSeconds"}));
    EXPECT_EQ(document["measuredAt"], "2026-09-21T14:13:20Z");

    const auto& app = document["groups"][0];
    keys.clear();
    for (auto it = app.begin(); it != app.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "bundleID", "bundlePath", "appPid", "footprintBytes",
                                              "swappedBytes", "processCount", "kinds", "processes", "advice"}));
    // Byte counts are written as integers, 100 MiB as 104857600 and 50 MiB as 52428800; an empty
    // kinds list is written as [] rather than left out.
    EXPECT_EQ(json::write(app["processes"][1]),
              R"({"pid":513,"name":"Editor Helper","role":"utility","detail":"NetworkService",)"
              R"("footprintBytes":104857600,"swappedBytes":52428800,"kinds":[]})");
    // 300 MiB is 314572800 bytes.
    EXPECT_EQ(json::write(app["kinds"][0]), R"({"kind":"javascript","bytes":314572800})");

    const auto& program = document["groups"][1];
    // Absent optionals are left out, never written as null.
    EXPECT_FALSE(program.contains("bundleID"));
    EXPECT_FALSE(program.contains("bundlePath"));
    EXPECT_FALSE(program.contains("appPid"));
    EXPECT_FALSE(program["processes"][0].contains("detail"));

    auto withBundle = overview.groups[1];
    withBundle.bundlePath = "/Applications/Tool.app";
    // A lone group encodes without a date encoding; only the optional that is set appears.
    const auto encoded = toJSON(withBundle);
    EXPECT_EQ(encoded["bundlePath"], "/Applications/Tool.app");
    EXPECT_FALSE(encoded.contains("bundleID"));
    EXPECT_FALSE(encoded.contains("appPid"));

    auto withoutRate = overview;
    withoutRate.swapInBytesPerMinute.reset();
    EXPECT_FALSE(toJSON(withoutRate, json::DateEncoding::iso8601).contains("swapInBytesPerMinute"));
}

TEST(SwapModelTest, JSONRoundTripsThroughTheSortedReportForm) {
    const auto overview = sampleOverview();
    // Sorted keys and pretty printing give the report form; decoding it shows fromJSON reads keys
    // by name, not by position.
    const auto text = json::write(json::sorted(toJSON(overview, json::DateEncoding::iso8601)), {.pretty = true});
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    // Whole-value equality holds because the sample's doubles, 1234.5 and 2.25, are exact in
    // binary and survive the text form.
    EXPECT_EQ(SwapOverview::fromJSON(*parsed, json::DateEncoding::iso8601), overview);
}

TEST(SwapModelTest, NonFiniteRateCannotBeEncoded) {
    auto overview = sampleOverview();
    overview.swapInBytesPerMinute = std::numeric_limits<double>::infinity();
    // JSON has no infinity, so encoding throws rather than writing an unreadable number.
    EXPECT_THROW(toJSON(overview, json::DateEncoding::iso8601), json::EncodeError);
}

TEST(SwapModelTest, DecodingIsStrict) {
    const auto valid = json::sorted(toJSON(sampleOverview(), json::DateEncoding::iso8601));
    struct Case {
        const char* what;
        std::function<void(json::Json&)> damage;
        bool fails;
    };
    // Unknown enum texts, missing required keys, a negative byte count and a fractional pid must
    // fail; an absent or null optional and an extra key must not.
    const std::vector<Case> cases{
        {"unknown role", [](json::Json& d) { d["groups"][0]["processes"][0]["role"] = "worker"; }, true},
        {"unknown kind", [](json::Json& d) { d["groups"][0]["kinds"][0]["kind"] = "video"; }, true},
        {"unknown advice", [](json::Json& d) { d["groups"][1]["advice"] = "restart"; }, true},
        {"missing required key", [](json::Json& d) { d.erase("pushedOutBytes"); }, true},
        {"missing group key", [](json::Json& d) { d["groups"][0].erase("processCount"); }, true},
        {"negative bytes", [](json::Json& d) { d["swapUsedBytes"] = -1; }, true},
        {"fractional pid", [](json::Json& d) { d["groups"][0]["appPid"] = 1.5; }, true},
        {"missing optional rate", [](json::Json& d) { d.erase("swapInBytesPerMinute"); }, false},
        {"null optional detail", [](json::Json& d) { d["groups"][0]["processes"][1]["detail"] = nullptr; }, false},
        {"unknown key", [](json::Json& d) { d["extra"] = true; }, false},
    };
    for (const auto& c : cases) {
        // Each case damages a fresh copy, so damage never piles up.
        json::Json document = valid;
        c.damage(document);
        if (c.fails) {
            EXPECT_THROW(SwapOverview::fromJSON(document, json::DateEncoding::iso8601), json::DecodeError) << c.what;
        } else {
            EXPECT_NO_THROW(SwapOverview::fromJSON(document, json::DateEncoding::iso8601)) << c.what;
        }
    }
}

// ---- Classification, roles, owners, names -----------------------------------------------------------

TEST(SwapBreakdownBuilderTest, ClassifyFollowsTheRulesInOrder) {
    // The comments in the table mark where rule order decides. Matching ignores case, as
    // "app-specific tag 16" and "GPU device memory" show, and "Tag 1" catches neither "Tag 13" nor
    // "Tag 15", so a tag number is matched whole; names no rule matches, the empty one included,
    // fall to other.
    const std::vector<std::pair<std::string, SwapKind>> cases{
        {"IOSurface", SwapKind::gpu},
        {"IOAccelerator (graphics)", SwapKind::gpu},
        {"something (graphics)", SwapKind::gpu},
        {"CoreAnimation", SwapKind::gpu},
        {"GPU device memory", SwapKind::gpu},
        {"gpu", SwapKind::other},  // "gpu " needs its blank
        {"App-Specific Tag 1", SwapKind::javascript},
        {"app-specific tag 16", SwapKind::javascript},
        {"App-Specific Tag 13", SwapKind::pageContent},
        {"App-Specific Tag 14", SwapKind::pageContent},
        {"App-Specific Tag 15", SwapKind::other},
        {"JS JIT generated code", SwapKind::javascript},
        {"WebKit JavaScriptCore", SwapKind::javascript},  // the JavaScript rule comes before "webkit"
        {"WebKit Malloc", SwapKind::pageContent},          // "webkit" comes before "malloc"
        {"MALLOC_SMALL", SwapKind::heap},
        {"MALLOC heap", SwapKind::heap},
        {"VM_ALLOCATE", SwapKind::other},
        {"", SwapKind::other},
        // The footprint tool's own category names.
        {"anonymous memory", SwapKind::other},
        {"stack", SwapKind::other},
        {"shared memory", SwapKind::other},
        {"mapped files", SwapKind::other},
        {"MALLOC arena", SwapKind::heap},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(SwapKind::classify(name), kind) << name;
}

TEST(SwapBreakdownBuilderTest, RoleOfInterpretersAndBrowserHelpers) {
    struct Case {
        std::string path;
        std::vector<std::string> args;
        SwapProcessRole role;
        std::optional<std::string> detail;
    };
    // A 50-character module name is cut to its first 40 characters.
    const std::string longModule(50, 'm');
    // Interpreters are recognized from the path's last component, in any case and with a trailing
    // version ("Python3.12", "ruby3.1", "UV"); "nodejs" is not one, and argv[0] plays no part, as
    // the "x" row shows. The detail is the -m module, the -c code, or else the last path component
    // of the first argument that is not an option; options such as -u and
    // "--max-old-space-size=4096" are skipped, and empty or missing values give none.
    const std::vector<Case> cases{
        {"/usr/bin/python3", {"python3", "-m", "pytest"}, SwapProcessRole::script, "pytest"},
        {"/usr/bin/python3", {"python3", "-u", "/Users/me/train.py"}, SwapProcessRole::script, "train.py"},
        {"/usr/bin/python3", {"python3"}, SwapProcessRole::script, std::nullopt},
        {"/usr/bin/python3", {"python3", "-c"}, SwapProcessRole::script, std::nullopt},
        {"/usr/bin/python3", {}, SwapProcessRole::script, std::nullopt},
        {"/usr/bin/python3", {"python3", "-c", "print(1)"}, SwapProcessRole::script, "print(1)"},
        {"/usr/bin/python3", {"python3", "-m", longModule}, SwapProcessRole::script, std::string(40, 'm')},
        {"/usr/bin/python3", {"python3", "-u", "-v"}, SwapProcessRole::script, std::nullopt},
        {"/usr/bin/python3", {"python3", ""}, SwapProcessRole::script, std::nullopt},
        {"/usr/bin/python3", {"python3", "-m", ""}, SwapProcessRole::script, std::nullopt},
        {"/opt/homebrew/bin/Python3.12", {"x", "run.py"}, SwapProcessRole::script, "run.py"},
        {"/usr/bin/ruby3.1", {"ruby", "app/server.rb"}, SwapProcessRole::script, "server.rb"},
        {"/usr/local/bin/node", {"node", "--max-old-space-size=4096", "dist/index.js"}, SwapProcessRole::script,
         "index.js"},
        {"/usr/bin/UV", {"uv", "run"}, SwapProcessRole::script, "run"},
        {"/usr/bin/nodejs", {"nodejs", "x.js"}, SwapProcessRole::main, std::nullopt},
        {"/opt/Browser.app/Helper", {"Helper", "--type=renderer", "--extension-process"},
         SwapProcessRole::extensionProcess, std::nullopt},
        {"/opt/Browser.app/Helper", {"Helper", "--type=renderer"}, SwapProcessRole::renderer, std::nullopt},
        {"/opt/Browser.app/Helper", {"Helper", "--type=gpu-process"}, SwapProcessRole::gpu, std::nullopt},
        {"/opt/Browser.app/Helper",
         {"Helper", "--type=utility", "--utility-sub-type=storage.mojom.StorageService"},
         SwapProcessRole::utility, "StorageService"},
        {"/opt/Browser.app/Helper",
         {"Helper", "--utility-sub-type=network.mojom.NetworkService", "--type=utility"},
         SwapProcessRole::utility, "NetworkService"},
        {"/opt/Browser.app/Helper", {"Helper", "--type=utility"}, SwapProcessRole::utility, std::nullopt},
        {"/opt/Browser.app/Helper", {"Helper", "--type=utility", "--utility-sub-type="}, SwapProcessRole::utility,
         std::nullopt},
        {"/opt/Browser.app/Helper", {"Helper", "--type=utility", "--utility-sub-type=a.b."},
         SwapProcessRole::utility, "b"},
        {"/opt/Browser.app/Helper", {"Helper", "--type=utility", "--utility-sub-type=..."},
         SwapProcessRole::utility, std::nullopt},
        {"/opt/Browser.app/Helper", {"Helper", "--type=crashpad-handler"}, SwapProcessRole::helper,
         "crashpad-handler"},
        {"/opt/Browser.app/Helper", {"Helper", "--type=renderer", "--type=gpu-process"}, SwapProcessRole::renderer,
         std::nullopt},
        {"/opt/Browser.app/Browser", {"Browser", "--flag"}, SwapProcessRole::main, std::nullopt},
        {"/opt/Browser.app/Browser", {}, SwapProcessRole::main, std::nullopt},
    };
    // For browser helpers the first --type decides: renderer, or extensionProcess with
    // --extension-process; gpu-process gives gpu; utility takes the last non-empty dot-separated
    // part of --utility-sub-type as detail, wherever that flag stands; any other type is helper
    // with the type as detail. Without --type a process is main.
    for (const auto& c : cases) {
        const auto [role, detail] = SwapBreakdownBuilder::role(c.path, c.args);
        // args[1] identifies the row in failure messages.
        EXPECT_EQ(role, c.role) << c.path << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(detail, c.detail) << c.path << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
}

TEST(SwapBreakdownBuilderTest, ScriptDetailCutsAtFortyCharactersAsTheReaderSeesThem) {
    // 45 accented letters written as a base letter and a combining accent: 90 code points.
    std::string accented;
    // Each letter is one base byte plus a two-byte combining accent: three bytes per letter as the
    // reader sees it.
    for (int i = 0; i < 45; ++i) accented += "e\xCC\x81";
    const auto [role, detail] = SwapBreakdownBuilder::role("/usr/bin/python3", {"python3", "-c", accented});
    EXPECT_EQ(role, SwapProcessRole::script);
    ASSERT_TRUE(detail);
    // Forty visible letters are 40 × 3 = 120 bytes; cutting at forty code points would keep only
    // twenty letters.
    EXPECT_EQ(*detail, accented.substr(0, 40 * 3));
}

TEST(SwapBreakdownBuilderTest, OwnerPrefersOwnPidThenLongestBundleThenResponsibleProcess) {
    // Outer contains Inner, Editor and Twin differ only by a trailing slash, and the two Same apps
    // share one path.
    const std::vector<AppRef> apps{
        app(100, "com.example.Outer", "Outer", "/Applications/Outer.app"),
        app(200, "com.example.Inner", "Inner", "/Applications/Outer.app/Contents/Apps/Inner.app"),
        app(300, "com.example.Editor", "Editor", "/Applications/Editor.app"),
        app(301, "com.example.EditorTwin", "Twin", "/Applications/Editor.app/"),
        app(400, "com.example.Same", "SameA", "/Opt/Same.app"),
        app(401, "com.example.Same2", "SameB", "/Opt/Same.app"),
    };
    struct Case {
        ProcEntry process;
        std::optional<int32_t> ownerPid;
    };
    // The rules run in order: the app with the process's own pid; else the app whose bundle path
    // is a prefix ending at a path boundary, the longest text winning and the first listed on a
    // tie; else the responsible pid's app, which the rows accept under /usr/libexec and
    // /System/Library but not /usr/local/bin. A responsible pid equal to the process's own, an
    // unknown one, and a process at the bundle path itself give no owner.
    const std::vector<Case> cases{
        {entry(300, "/somewhere/else"), 300},
        {entry(5, "/Applications/Outer.app/Contents/Apps/Inner.app/Contents/MacOS/Inner"), 200},
        {entry(6, "/Applications/Outer.app/Contents/MacOS/Outer Helper"), 100},
        {entry(7, "/Applications/Editor.app2/bin/x"), std::nullopt},
        {entry(8, "/Applications/Editor.app/Contents/MacOS/x"), 301},  // the longer bundle path text
        {entry(9, "/Opt/Same.app/bin/tool"), 400},                      // equal length: first listed
        {entry(10, "/usr/libexec/helperd", 100), 100},
        {entry(11, "/System/Library/x/agent", 200), 200},
        {entry(12, "/usr/local/bin/helperd", 100), std::nullopt},
        {entry(13, "/usr/libexec/helperd", 13), std::nullopt},
        {entry(14, "/usr/libexec/helperd", 999), std::nullopt},
        {entry(15, "/usr/libexec/helperd"), std::nullopt},
        {entry(16, "/Applications/Editor.app"), std::nullopt},
        {entry(17, "/Applications/Editor.appx/y"), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto owner = SwapBreakdownBuilder::owner(c.process, apps);
        EXPECT_EQ(owner ? std::optional<int32_t>(owner->pid) : std::nullopt, c.ownerPid) << c.process.path;
    }
    // With no apps nothing has an owner.
    EXPECT_EQ(SwapBreakdownBuilder::owner(entry(1, "/x"), {}), std::nullopt);
}

TEST(SwapBreakdownBuilderTest, StandaloneNames) {
    // Version-like components are skipped, a "versions" folder with them; python paths in any case
    // or version become "Python"; a path inside a bundle takes the outermost ".app" name without
    // that suffix; a digits-only name is kept when nothing else remains, a trailing slash is
    // ignored, and non-ASCII letters pass unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Users/me/.local/share/tool/versions/2.1.0", "tool"},
        {"/Users/me/.local/share/tool/2.1.0", "tool"},
        {"/opt/homebrew/bin/python3.12", "Python"},
        {"/usr/bin/PYTHON", "Python"},
        {"/usr/local/bin/ollama", "ollama"},
        {"/Applications/Some Tool.app/Contents/MacOS/worker", "Some Tool"},
        {"/Applications/Outer.app/Contents/Apps/Inner.app/Contents/MacOS/x", "Outer"},
        {"/opt/a.b.app/bin/x", "a.b"},
        {"/123", "123"},
        {"123", "123"},
        {"/versions/42", "42"},
        {"/opt/tool/", "tool"},
        {"/opt/ölçer", "ölçer"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(SwapBreakdownBuilder::standaloneName(path), name) << path;
}

TEST(SwapBreakdownBuilderTest, OuterBundleIsCutAfterTheFirstApp) {
    // The cut falls right after the first ".app" component; a path that is only the bundle, or has
    // none, gives nothing.
    EXPECT_EQ(SwapBreakdownBuilder::outerBundle("/Applications/A.app/Contents/B.app/x"),
              std::optional<std::string>("/Applications/A.app"));
    EXPECT_EQ(SwapBreakdownBuilder::outerBundle("/Applications/A.app"), std::nullopt);
    EXPECT_EQ(SwapBreakdownBuilder::outerBundle("/usr/bin/x"), std::nullopt);
}

// ---- Kinds, rate, advice ----------------------------------------------------------------------------

TEST(SwapBreakdownBuilderTest, KindsSumPerKindLargestFirstAndSkipUnswappedCategories) {
    // 10 + 25 heap bytes make 35; VM_ALLOCATE has a large first figure but nothing swapped, so it
    // never appears.
    const auto process = measured(1, "x",
                                  {{"MALLOC_SMALL", {0, 10}},
                                   {"MALLOC_LARGE", {0, 25}},
                                   {"IOSurface", {0, 30}},
                                   {"VM_ALLOCATE", {999999, 0}},
                                   {"WebKit Malloc", {0, 1}}});
    // Kinds come out largest first: heap 35, gpu 30, pageContent 1.
    EXPECT_EQ(SwapBreakdownBuilder::kinds(process),
              (std::vector<SwapKindAmount>{{SwapKind::heap, 35}, {SwapKind::gpu, 30}, {SwapKind::pageContent, 1}}));
    EXPECT_TRUE(SwapBreakdownBuilder::kinds(measured(1, "x", {{"VM_ALLOCATE", {5000, 0}}})).empty());
}

TEST(SwapBreakdownBuilderTest, SwapInRate) {
    const Date t0 = Date::fromSecondsSince1970(1000);
    VMCounters before;
    before.swapins = 500;
    VMCounters after;
    after.swapins = 600;
    // Spans under three seconds give no rate: 2.9 is rejected, 3.0 accepted.
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(before, t0, after, t0 + 2.9, 16384), std::nullopt);
    ASSERT_TRUE(SwapBreakdownBuilder::swapInRate(before, t0, after, t0 + 3.0, 16384));
    // 100 pages of 16384 bytes over 3 seconds is 1638400 / 3 × 60 = 32768000 bytes per minute.
    EXPECT_DOUBLE_EQ(*SwapBreakdownBuilder::swapInRate(before, t0, after, t0 + 3.0, 16384), 100.0 * 16384 / 3.0 * 60);
    // A counter that went down, or a later sample dated earlier, gives no rate; unchanged counters
    // give zero.
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(after, t0, before, t0 + 10, 16384), std::nullopt);
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(before, t0 + 10, after, t0, 16384), std::nullopt);
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(before, t0, before, t0 + 5, 4096), std::optional<double>(0.0));
    // The span form the command line uses with its monotonic clock.
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(before, after, 2.999, 4096), std::nullopt);
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(before, after, std::nan(""), 4096), std::nullopt);
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(after, before, 60, 4096), std::nullopt);
    EXPECT_EQ(SwapBreakdownBuilder::swapInRate(before, after, 60, 4096), std::optional<double>(100.0 * 4096));
}

TEST(SwapBreakdownBuilderTest, AdviceRules) {
    using K = SwapKindAmount;
    SwapProcess script;
    script.role = SwapProcessRole::script;
    SwapProcess plain;
    struct Case {
        const char* what;
        std::optional<std::string> bundleID;
        bool inBundle;
        std::vector<K> kinds;
        std::vector<SwapProcess> processes;
        int64_t count;
        SwapAdvice expected;
    };
    // The two browser IDs get browserTabs whatever their kinds. For programs outside a bundle, a
    // gpu share of half or more gives gpuJob, then three copies give manyCopies where two do not,
    // then a single script process gives scriptJob, else quitIfUnused. Apps, and programs running
    // from a bundle, need javascript plus pageContent of at least 40% for webAppRestart (30 + 15 =
    // 45 and exactly 40 pass, 20 + 19 = 39 fails), and otherwise get quitIfUnused, even when all
    // gpu or three copies.
    const std::vector<Case> cases{
        {"browser, any kinds", "com.google.Chrome", true, {K(SwapKind::gpu, 100)}, {plain}, 1, SwapAdvice::browserTabs},
        {"browser, no kinds", "org.mozilla.firefox", true, {}, {plain}, 1, SwapAdvice::browserTabs},
        {"program 60% gpu", std::nullopt, false, {K(SwapKind::gpu, 60), K(SwapKind::heap, 40)}, {plain, plain, plain},
         3, SwapAdvice::gpuJob},
        {"program 50% gpu", std::nullopt, false, {K(SwapKind::gpu, 50), K(SwapKind::heap, 50)}, {plain}, 1,
         SwapAdvice::gpuJob},
        {"program 40% gpu, three copies", std::nullopt, false, {K(SwapKind::heap, 60), K(SwapKind::gpu, 40)},
         {plain, plain, plain}, 3, SwapAdvice::manyCopies},
        {"single interpreter, small gpu share", std::nullopt, false, {K(SwapKind::heap, 90), K(SwapKind::gpu, 10)},
         {script}, 1, SwapAdvice::scriptJob},
        {"two copies, no script", std::nullopt, false, {K(SwapKind::heap, 90)}, {plain, plain}, 2,
         SwapAdvice::quitIfUnused},
        {"program without kinds", std::nullopt, false, {}, {plain}, 1, SwapAdvice::quitIfUnused},
        {"app 30% js + 15% page", "com.example.Chat", true,
         {K(SwapKind::other, 55), K(SwapKind::javascript, 30), K(SwapKind::pageContent, 15)}, {plain}, 1,
         SwapAdvice::webAppRestart},
        {"app exactly 40% js", "com.example.Chat", true, {K(SwapKind::other, 60), K(SwapKind::javascript, 40)},
         {plain}, 1, SwapAdvice::webAppRestart},
        {"app 39% js + page", "com.example.Chat", true,
         {K(SwapKind::other, 61), K(SwapKind::javascript, 20), K(SwapKind::pageContent, 19)}, {plain}, 1,
         SwapAdvice::quitIfUnused},
        {"app without kinds", "com.example.Chat", true, {}, {plain}, 1, SwapAdvice::quitIfUnused},
        {"app all gpu, many copies", "com.example.Game", true, {K(SwapKind::gpu, 100)}, {plain, plain, plain}, 3,
         SwapAdvice::quitIfUnused},
        {"program from an app bundle, js", std::nullopt, true, {K(SwapKind::javascript, 100)}, {script}, 1,
         SwapAdvice::webAppRestart},
        {"program from an app bundle, gpu", std::nullopt, true, {K(SwapKind::gpu, 100)}, {script, plain, plain}, 3,
         SwapAdvice::quitIfUnused},
    };
    for (const auto& c : cases) {
        // The copy count is passed apart from the process list; build lists at most five processes
        // per group but counts all.
        EXPECT_EQ(SwapBreakdownBuilder::advice(c.bundleID, c.inBundle, c.kinds, c.processes, c.count), c.expected)
            << c.what;
    }
}

// ---- build ------------------------------------------------------------------------------------------

class SwapBuildTest : public ::testing::Test {
protected:
    // A browser at pid 100 and a chat app at 200; each test fills the table, measurements and
    // arguments through add.
    Date now = Date::fromSecondsSince1970(1800000000);
    std::vector<AppRef> apps{
        app(100, "com.google.Chrome", "Chrome", "/Applications/Google Chrome.app"),
        app(200, "com.example.Chat", "Chat", "/Applications/Chat.app"),
    };
    std::vector<ProcEntry> table;
    std::map<int32_t, MeasuredProcess> measuredProcesses;
    std::map<int32_t, std::vector<std::string>> args;

    // The measured name is the path's last component; with no '/' rfind gives npos and npos + 1
    // wraps to 0, keeping the whole path. Arguments are stored only when given, so a process
    // without them has no entry.
    void add(ProcEntry process, Categories categories, uint64_t footprint = 0, std::vector<std::string> arguments = {}) {
        const int32_t pid = process.pid;
        measuredProcesses[pid] = measured(pid, std::string(process.path.substr(process.path.rfind('/') + 1)),
                                          std::move(categories), footprint);
        table.push_back(std::move(process));
        if (!arguments.empty()) args[pid] = std::move(arguments);
    }

    SwapOverview build(int maxGroups = 8, std::optional<MemorySnapshot> memory = std::nullopt) {
        // The last argument passes through as the overview's durationSeconds.
        return SwapBreakdownBuilder::build(now, memory, apps, table, measuredProcesses, args, maxGroups, 1.5);
    }

    // Finds a group by id, or null when the overview lacks it, for tests that must not rely on
    // group order.
    static const SwapGroup* group(const SwapOverview& overview, const std::string& id) {
        for (const auto& g : overview.groups) {
            if (g.id == id) return &g;
        }
        return nullptr;
    }
};

TEST_F(SwapBuildTest, GroupsByOwnerWithRolesKindsAndAdvice) {
    const std::string helper = "/Applications/Google Chrome.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper";
    // The browser's own process, measured with renderer arguments: 40 MiB of heap.
    add(entry(100, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"), {{"MALLOC_SMALL", {0, 40 * MiB}}},
        900 * MiB, {"Google Chrome", "--type=renderer"});
    // Helpers run from inside the browser's bundle, so the bundle-path rule gives them the browser
    // as owner.
    add(entry(101, helper), {{"App-Specific Tag 1", {0, 70 * MiB}}}, 300 * MiB,
        {"Helper", "--type=renderer", "--extension-process"});
    add(entry(102, helper), {{"IOSurface", {0, 5 * MiB}}}, 100 * MiB, {"Helper", "--type=gpu-process"});
    add(entry(300, "/usr/local/bin/python3"), {{"VM_ALLOCATE", {0, 60 * MiB}}}, 400 * MiB,
        {"python3", "-m", "vllm.entrypoints"});
    // 10 MiB, below the group minimum.
    add(entry(400, "/usr/bin/small"), {{"VM_ALLOCATE", {0, 10 * MiB}}}, 50 * MiB);

    const auto overview = build();
    EXPECT_EQ(overview.measuredAt, now);
    EXPECT_EQ(overview.measuredProcessCount, 5);
    // Totals cover every measured process, even the dropped one: 40 + 70 + 5 + 60 + 10 = 185 MiB.
    EXPECT_EQ(overview.measuredSwappedBytes, 185 * MiB);
    EXPECT_EQ(overview.durationSeconds, 1.5);
    // build gets no swap counters, so there is no rate.
    EXPECT_EQ(overview.swapInBytesPerMinute, std::nullopt);
    ASSERT_EQ(overview.groups.size(), 2u);  // the 10 MiB program is dropped

    const auto& chrome = overview.groups[0];
    EXPECT_EQ(chrome.id, "app:100");
    EXPECT_EQ(chrome.name, "Chrome");
    EXPECT_EQ(chrome.bundleID, std::optional<std::string>("com.google.Chrome"));
    // The group keeps the app's own bundle path, not the deeper helper bundle.
    EXPECT_EQ(chrome.bundlePath, std::optional<std::string>("/Applications/Google Chrome.app"));
    EXPECT_EQ(chrome.appPid, std::optional<int32_t>(100));
    // 40 + 70 + 5 = 115 MiB swapped and 900 + 300 + 100 = 1300 MiB footprint.
    EXPECT_EQ(chrome.swappedBytes, 115 * MiB);
    EXPECT_EQ(chrome.footprintBytes, 1300 * MiB);
    EXPECT_EQ(chrome.processCount, 3);
    EXPECT_EQ(chrome.kinds, (std::vector<SwapKindAmount>{{SwapKind::javascript, 70 * MiB},
                                                         {SwapKind::heap, 40 * MiB},
                                                         {SwapKind::gpu, 5 * MiB}}));
    EXPECT_EQ(chrome.advice, SwapAdvice::browserTabs);
    ASSERT_EQ(chrome.processes.size(), 3u);
    // Processes are listed largest first: 70, then 40, then 5 MiB.
    EXPECT_EQ(chrome.processes[0].pid, 101);
    EXPECT_EQ(chrome.processes[0].role, SwapProcessRole::extensionProcess);
    // The app's own process is its main process whatever its arguments say.
    EXPECT_EQ(chrome.processes[1].pid, 100);
    EXPECT_EQ(chrome.processes[1].role, SwapProcessRole::main);
    EXPECT_EQ(chrome.processes[2].role, SwapProcessRole::gpu);
    // Each process's kinds come from its own categories alone.
    EXPECT_EQ(chrome.processes[2].kinds, (std::vector<SwapKindAmount>{{SwapKind::gpu, 5 * MiB}}));

    const auto& python = overview.groups[1];
    // A program group's id and name come from standaloneName, so the interpreter's path gives
    // "Python".
    EXPECT_EQ(python.id, "cmd:Python");
    EXPECT_EQ(python.name, "Python");
    EXPECT_FALSE(python.bundleID || python.bundlePath || python.appPid);
    EXPECT_EQ(python.processes[0].role, SwapProcessRole::script);
    EXPECT_EQ(python.processes[0].detail, std::optional<std::string>("vllm.entrypoints"));
    // One script process with nothing counted as gpu gives scriptJob.
    EXPECT_EQ(python.advice, SwapAdvice::scriptJob);
}

TEST_F(SwapBuildTest, GroupBoundIsInclusive) {
    add(entry(500, "/usr/bin/exact"), {{"VM_ALLOCATE", {0, SwapBreakdownBuilder::minGroupBytes}}});
    add(entry(501, "/usr/bin/short"), {{"VM_ALLOCATE", {0, SwapBreakdownBuilder::minGroupBytes - 1}}});
    const auto overview = build();
    ASSERT_EQ(overview.groups.size(), 1u);
    EXPECT_EQ(overview.groups[0].id, "cmd:exact");
    // The dropped program still counts in the total: minGroupBytes + (minGroupBytes − 1).
    EXPECT_EQ(overview.measuredSwappedBytes, 2 * SwapBreakdownBuilder::minGroupBytes - 1);
}

TEST_F(SwapBuildTest, EqualGroupsAreOrderedByIdText) {
    // Two apps with equal swapped bytes.
    apps = {app(77, "com.example.A", "A", "/Applications/A.app"), app(512, "com.example.B", "B", "/Applications/B.app")};
    add(entry(77, "/Applications/A.app/Contents/MacOS/A"), {{"VM_ALLOCATE", {0, 60 * MiB}}});
    add(entry(512, "/Applications/B.app/Contents/MacOS/B"), {{"VM_ALLOCATE", {0, 60 * MiB}}});
    const auto overview = build();
    ASSERT_EQ(overview.groups.size(), 2u);
    // Ties order by id text, not pid: "app:512" sorts before "app:77" because '5' precedes '7'.
    EXPECT_EQ(overview.groups[0].id, "app:512");
    EXPECT_EQ(overview.groups[1].id, "app:77");
}

TEST_F(SwapBuildTest, SevenProcessesListFiveAndCountAll) {
    for (int32_t i = 0; i < 7; ++i) {
        // Seven copies of one program swap 10 through 16 MiB each.
        add(entry(1000 + i, "/opt/worker/bin/worker"), {{"VM_ALLOCATE", {0, static_cast<uint64_t>(10 + i) * MiB}}},
            100 * MiB);
    }
    const auto overview = build();
    ASSERT_EQ(overview.groups.size(), 1u);
    const auto& workers = overview.groups[0];
    EXPECT_EQ(workers.processCount, 7);
    // 10 + 11 + … + 16 = 7 × 13 = 91 MiB; footprints 7 × 100 = 700 MiB.
    EXPECT_EQ(workers.swappedBytes, 91 * MiB);
    EXPECT_EQ(workers.footprintBytes, 700 * MiB);
    ASSERT_EQ(workers.processes.size(), 5u);
    // Only the five largest are listed: 16 MiB at pid 1006 down to 12 MiB at pid 1002.
    EXPECT_EQ(workers.processes[0].pid, 1006);
    EXPECT_EQ(workers.processes[4].pid, 1002);
    // Seven copies without gpu kinds give manyCopies.
    EXPECT_EQ(workers.advice, SwapAdvice::manyCopies);
}

TEST_F(SwapBuildTest, MaxGroupsKeepsTheLargest) {
    for (int32_t i = 0; i < 11; ++i) {
        // Eleven one-process programs swapping 50 through 60 MiB.
        add(entry(2000 + i, "/opt/p" + std::to_string(i)), {{"VM_ALLOCATE", {0, static_cast<uint64_t>(50 + i) * MiB}}});
    }
    const auto overview = build(8);
    ASSERT_EQ(overview.groups.size(), 8u);
    // The eight largest stay: p10 with 60 MiB down to p3 with 53.
    EXPECT_EQ(overview.groups.front().id, "cmd:p10");
    EXPECT_EQ(overview.groups.back().id, "cmd:p3");
    // A limit of zero leaves no groups.
    EXPECT_TRUE(build(0).groups.empty());
}

TEST_F(SwapBuildTest, ProcessMissingFromTheTableIsGroupedByItsMeasuredName) {
    // Measured but absent from the table: the measured name gives the group its name.
    measuredProcesses[4242] = measured(4242, "ghost", {{"VM_ALLOCATE", {0, 80 * MiB}}});
    const auto overview = build();
    ASSERT_EQ(overview.groups.size(), 1u);
    EXPECT_EQ(overview.groups[0].id, "cmd:ghost");
    // Without a table entry the process is main.
    EXPECT_EQ(overview.groups[0].processes[0].role, SwapProcessRole::main);
}

TEST_F(SwapBuildTest, FirstTableEntryOfAPidCounts) {
    // Two entries share pid 600; only the first one's path names the group.
    table.push_back(entry(600, "/usr/bin/first"));
    table.push_back(entry(600, "/usr/bin/second"));
    measuredProcesses[600] = measured(600, "m", {{"VM_ALLOCATE", {0, 80 * MiB}}});
    const auto overview = build();
    ASSERT_EQ(overview.groups.size(), 1u);
    EXPECT_EQ(overview.groups[0].id, "cmd:first");
}

TEST_F(SwapBuildTest, ProgramGroupTakesAnApplicationsBundleItRunsFrom) {
    // Both processes run from a bundle named Tool.app, so standaloneName puts them in one group;
    // the bundle path kept is the one under /Applications.
    add(entry(700, "/opt/Tool.app/bin/tool"), {{"VM_ALLOCATE", {0, 30 * MiB}}});
    add(entry(701, "/Applications/Tool.app/Contents/Resources/tool"), {{"VM_ALLOCATE", {0, 30 * MiB}}});
    // A measured-only process whose name is a path inside another bundle: named from that path,
    // yet given no bundle path.
    measuredProcesses[702] = measured(702, "/Applications/Other.app/x/tool", {{"VM_ALLOCATE", {0, 60 * MiB}}});
    const auto overview = build();
    // Tool's 30 + 30 MiB and Other's 60 MiB both reach the group minimum.
    ASSERT_EQ(overview.groups.size(), 2u);
    const auto* tool = group(overview, "cmd:Tool");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->processCount, 2);
    EXPECT_EQ(tool->bundlePath, std::optional<std::string>("/Applications/Tool.app"));
    // A bundle path without a bundle ID, since no listed app owns these processes.
    EXPECT_FALSE(tool->bundleID);
    // Runs from an application bundle: the app rules apply, not the program rules.
    EXPECT_EQ(tool->advice, SwapAdvice::quitIfUnused);
    // A process missing from the table does not lend its bundle.
    const auto* other = group(overview, "cmd:Other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->bundlePath, std::nullopt);
}

TEST_F(SwapBuildTest, EmptyMeasurementAndMissingMemorySample) {
    // Without a memory sample every machine-wide figure is zero.
    const auto overview = build();
    EXPECT_TRUE(overview.groups.empty());
    EXPECT_EQ(overview.measuredProcessCount, 0);
    EXPECT_EQ(overview.measuredSwappedBytes, 0u);
    EXPECT_EQ(overview.swapUsedBytes, 0u);
    EXPECT_EQ(overview.swapTotalBytes, 0u);
    EXPECT_EQ(overview.compressorRAMBytes, 0u);
    EXPECT_EQ(overview.pushedOutBytes, 0u);
}

TEST_F(SwapBuildTest, MachineFiguresComeFromTheMemorySample) {
    MemorySnapshot memory;
    memory.pageSize = 16384;
    memory.pages.compressorStored = 1000;
    memory.swapTotalBytes = 4096 * MiB;
    memory.swapUsedBytes = 1024 * MiB;
    memory.compressedBytes = 300 * MiB;
    const auto overview = build(8, memory);
    EXPECT_EQ(overview.swapUsedBytes, 1024 * MiB);
    EXPECT_EQ(overview.swapTotalBytes, 4096 * MiB);
    EXPECT_EQ(overview.compressorRAMBytes, 300 * MiB);
    // pushedOutBytes is pageSize × compressorStored pages: 16384 × 1000 = 16384000.
    EXPECT_EQ(overview.pushedOutBytes, 16384u * 1000u);

    memory.pages.compressorStored = UINT64_MAX / 2;
    // UINT64_MAX / 2 pages times 16384 would overflow, so the product saturates.
    EXPECT_EQ(build(8, memory).pushedOutBytes, UINT64_MAX);
}

TEST_F(SwapBuildTest, SumsOfToolFiguresSaturate) {
    // Both share a path and land in one group, "cmd:a"; (UINT64_MAX − 10) + 100 would overflow.
    add(entry(800, "/opt/big/a"), {{"VM_ALLOCATE", {0, UINT64_MAX - 10}}}, UINT64_MAX - 10);
    add(entry(801, "/opt/big/a"), {{"VM_ALLOCATE", {0, 100}}}, 100);
    const auto overview = build();
    EXPECT_EQ(overview.measuredSwappedBytes, UINT64_MAX);
    ASSERT_EQ(overview.groups.size(), 1u);
    EXPECT_EQ(overview.groups[0].swappedBytes, UINT64_MAX);
    EXPECT_EQ(overview.groups[0].footprintBytes, UINT64_MAX);
    // The per-kind sum saturates as well.
    EXPECT_EQ(overview.groups[0].kinds, (std::vector<SwapKindAmount>{{SwapKind::other, UINT64_MAX}}));
}

}  // namespace
}  // namespace vornell
