/*
 * Checks how MenuContent turns a Report and optional VornellSettings into what the menu shows, and
 * how MenuIcon picks its symbol. The covered behaviour includes the tone for each reason and
 * action, when an always-ask add or remove item is offered, and which apps become rows. It also
 * covers how upcoming decisions are ordered, how the header and sections are filled, and that the
 * JSON form reads back. The app and decision helpers build report entries whose derived fields
 * (name, path, idle time, frontmost) follow from the pid and bundle identifier, so expectations
 * can be computed by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/MenuContent.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

using A = Decision::Action;
using R = Decision::Reason;
using Tone = MenuContent::Tone;
using Toggle = MenuContent::AlwaysAskToggle;

// One mebibyte, 1,048,576 bytes. Multiplying it by a pid-based count gives the footprints used for
// ordering.
constexpr uint64_t MB = 1 << 20;
// A fixed instant, so purge times and the pause end are the same on every run.
const Date now(1'800'000'000);

Report::AppEntry app(int32_t pid, const std::string& bundleID, uint64_t footprint) {
    Report::AppEntry entry;
    entry.pid = pid;
    entry.bundleID = bundleID;
    // The name is the text after the last dot, e.g. "com.example.app7" gives "app7". With no dot,
    // rfind returns npos and npos + 1 wraps to 0, so the whole identifier is used.
    entry.name = bundleID.substr(bundleID.rfind('.') + 1);
    entry.bundlePath = "/Applications/" + entry.name + ".app";
    entry.footprintBytes = footprint;
    entry.processCount = 2;
    // Idle time grows with the pid (pid 4 gives 120 seconds), so higher pids look idler.
    entry.idleSeconds = 30.0 * pid;
    // Only pid 1 is frontmost; the rows test later relies on this.
    entry.frontmost = pid == 1;
    return entry;
}

// Builds a decision whose name "appN" matches the name app() derives for "com.example.appN". Rank
// and footprint default to absent and zero.
Decision decision(int32_t pid, A action, R reason, std::optional<int64_t> rank = std::nullopt,
                  uint64_t footprint = 0) {
    Decision d;
    d.pid = pid;
    d.name = "app" + std::to_string(pid);
    d.action = action;
    d.reason = reason;
    d.rank = rank;
    d.footprintBytes = footprint;
    // A fixed 60 seconds, which reappears in the expected Upcoming value.
    d.idleSeconds = 60;
    return d;
}

// Collects pids in row order, so a single comparison checks both which apps were chosen and their
// order.
std::vector<int32_t> rowPids(const MenuContent& content) {
    std::vector<int32_t> pids;
    for (const auto& row : content.rows) pids.push_back(row.pid);
    return pids;
}

TEST(MenuContentTest, ToneOfEveryReasonAndAction) {
    const std::vector<std::pair<R, Tone>> keep = {
        {R::vornellItself, Tone::protected_}, {R::finder, Tone::protected_},
        {R::protected_, Tone::protected_},    {R::paused, Tone::neutral},
        {R::noAccessibility, Tone::neutral},  {R::unsavedDocument, Tone::busy},
        {R::documentsUnknown, Tone::busy},    {R::playingAudio, Tone::busy},
        {R::usingMicrophone, Tone::busy},     {R::sleepAssertion, Tone::busy},
        {R::frontmost, Tone::busy},           {R::skippedAfterRefusal, Tone::neutral},
        {R::snoozed, Tone::neutral},          {R::recentlyUsed, Tone::neutral},
        {R::usedWhileObserved, Tone::neutral}, {R::userActiveVisible, Tone::busy},
        {R::notUnderPressure, Tone::neutral}, {R::waitingForTurn, Tone::neutral},
        {R::idleTimeout, Tone::neutral},      {R::pressureLargestIdle, Tone::neutral},
        {R::manual, Tone::neutral},
    };
    // Pins the table at 21 entries, so dropping a row fails here instead of silently shrinking the
    // coverage.
    ASSERT_EQ(keep.size(), 21u);
    for (const auto& [reason, tone] : keep) {
        EXPECT_EQ(MenuContent::tone(reason, A::keep), tone) << rawValue(reason);
        // Any non-keep action yields pending whatever the reason; only keep looks at the reason.
        EXPECT_EQ(MenuContent::tone(reason, A::ask), Tone::pending) << rawValue(reason);
        EXPECT_EQ(MenuContent::tone(reason, A::close), Tone::pending) << rawValue(reason);
    }
}

TEST(MenuContentTest, AlwaysAskToggleRules) {
    VornellSettings quiet;
    quiet.mode = VornellSettings::Mode::quiet;
    quiet.protectedBundleIDs = {"com.example.kept"};
    // The "kept" identifier is both protected and on the always-ask list, so the cases can show
    // which of the two wins.
    quiet.alwaysAskBundleIDs = {"com.example.asked", "com.example.kept"};
    VornellSettings ask = quiet;
    ask.mode = VornellSettings::Mode::ask;

    struct Case {
        const char* name;
        std::string bundleID;
        bool canQuit;
        R reason;
        std::optional<VornellSettings> settings;
        std::optional<Toggle> expected;
    };
    const Case cases[] = {
        {"no settings", "com.example.asked", true, R::idleTimeout, std::nullopt, std::nullopt},
        {"cannot quit, even on the list", "com.example.asked", false, R::finder, quiet, std::nullopt},
        {"on the list", "com.example.asked", true, R::idleTimeout, quiet, Toggle::remove},
        {"on the list and protected", "com.example.kept", true, R::protected_, quiet, Toggle::remove},
        {"on the list in ask mode", "com.example.asked", true, R::idleTimeout, ask, Toggle::remove},
        {"off the list in ask mode", "com.example.other", true, R::idleTimeout, ask, std::nullopt},
        {"reason protected", "com.example.other", true, R::protected_, quiet, std::nullopt},
        {"protected identifier", "com.example.kept2", true, R::idleTimeout,
         [&] {
             VornellSettings s = quiet;
             s.protectedBundleIDs.insert("com.example.kept2");
             return s;
         }(),
         std::nullopt},
        {"anything else", "com.example.other", true, R::idleTimeout, quiet, Toggle::add},
    };
    // Rules traced by the cases: without settings or when the app cannot quit there is no item;
    // being on the list offers remove, even if protected or in ask mode. Off the list, there is no
    // item for a protected reason, a protected identifier or ask mode; otherwise add is offered.
    for (const Case& c : cases) {
        EXPECT_EQ(MenuContent::alwaysAskToggle(c.bundleID, c.canQuit, c.reason, c.settings), c.expected) << c.name;
    }
}

TEST(MenuContentTest, RowsTakeTheEightLargestAppsWithTheirFirstDecision) {
    Report report;
    for (int32_t pid = 1; pid <= 12; ++pid) {
        // pids 5 and 6 have equal footprints and keep their report order.
        const uint64_t size = pid == 6 ? 95 * MB : (100 - pid) * MB;
        report.apps.push_back(app(pid, "com.example.app" + std::to_string(pid), size));
    }
    // The app's own bundle and Finder are the two largest, so they take the first two rows even
    // though they cannot be quit.
    report.apps.push_back(app(13, VornellInfo::mainBundleID, 500 * MB));
    report.apps.push_back(app(14, "com.apple.finder", 400 * MB));
    // Pid 3 has two decisions; the row must use the first one, ask, not the later close.
    report.decisions = {decision(3, A::ask, R::idleTimeout, 1, 97 * MB), decision(3, A::close, R::manual, 0),
                        decision(4, A::keep, R::playingAudio), decision(13, A::keep, R::vornellItself),
                        decision(14, A::keep, R::finder)};
    VornellSettings settings;
    settings.mode = VornellSettings::Mode::quiet;
    // Finder is on the list but cannot quit, so it shows alwaysAsk true with no toggle; app1 is on
    // the list and can quit, so it gets remove.
    settings.alwaysAskBundleIDs = {"com.apple.finder", "com.example.app1"};

    const MenuContent content = MenuContent::make(report, std::nullopt, settings);
    // Only eight rows: 500, 400, then 99, 98, 97, 96, 95 and 95 MB. Pids 7 to 12 are dropped, and
    // pid 5 stays ahead of pid 6 at equal size.
    EXPECT_EQ(rowPids(content), (std::vector<int32_t>{13, 14, 1, 2, 3, 4, 5, 6}));

    struct Expected {
        int32_t pid;
        A action;
        R reason;
        Tone tone;
        bool canQuit;
        bool alwaysAsk;
        std::optional<Toggle> toggle;
    };
    const Expected expected[] = {
        {13, A::keep, R::vornellItself, Tone::protected_, false, false, std::nullopt},
        {14, A::keep, R::finder, Tone::protected_, false, true, std::nullopt},
        {1, A::keep, R::recentlyUsed, Tone::neutral, true, true, Toggle::remove},
        {2, A::keep, R::recentlyUsed, Tone::neutral, true, false, Toggle::add},
        {3, A::ask, R::idleTimeout, Tone::pending, true, false, Toggle::add},
        {4, A::keep, R::playingAudio, Tone::busy, true, false, Toggle::add},
    };
    for (const Expected& e : expected) {
        const auto row = std::find_if(content.rows.begin(), content.rows.end(),
                                      [&](const MenuContent::Row& r) { return r.pid == e.pid; });
        ASSERT_NE(row, content.rows.end()) << e.pid;
        EXPECT_EQ(row->action, e.action) << e.pid;
        EXPECT_EQ(row->reason, e.reason) << e.pid;
        EXPECT_EQ(row->tone, e.tone) << e.pid;
        EXPECT_EQ(row->canQuit, e.canQuit) << e.pid;
        EXPECT_EQ(row->alwaysAsk, e.alwaysAsk) << e.pid;
        EXPECT_EQ(row->alwaysAskToggle, e.toggle) << e.pid;
    }
    // Index 2 is pid 1, going by the order checked above.
    const MenuContent::Row& first = content.rows[2];
    EXPECT_EQ(first.name, "app1");
    EXPECT_EQ(first.bundlePath, "/Applications/app1.app");
    EXPECT_EQ(first.processCount, 2);
    // True because app() marks pid 1 as frontmost.
    EXPECT_TRUE(first.frontmost);

    // Without settings nobody is on the list and no row offers an item.
    for (const auto& row : MenuContent::make(report, std::nullopt, std::nullopt).rows) {
        EXPECT_FALSE(row.alwaysAsk);
        EXPECT_EQ(row.alwaysAskToggle, std::nullopt);
    }
}

TEST(MenuContentTest, UpcomingSortsByRankThenFootprintAndSkipsKeep) {
    Report report;
    report.decisions = {decision(1, A::ask, R::idleTimeout, 2, 10 * MB),
                        decision(2, A::close, R::idleTimeout, std::nullopt, 5 * MB),
                        decision(3, A::keep, R::recentlyUsed, 0, 99 * MB),
                        decision(4, A::ask, R::idleTimeout, 1, 10 * MB),
                        decision(5, A::ask, R::idleTimeout, 1, 20 * MB),
                        decision(6, A::close, R::idleTimeout, std::nullopt, 50 * MB),
                        decision(7, A::ask, R::idleTimeout, 1, 20 * MB)};
    const MenuContent content = MenuContent::make(report, std::nullopt, std::nullopt);
    std::vector<int32_t> pids;
    for (const auto& item : content.upcoming) pids.push_back(item.pid);
    // Ranked items come first by rank ascending, then by footprint descending: rank 1 gives 5 and
    // 7 (20 MB, in report order), then 4 (10 MB), then rank 2 gives 1. Unranked items follow by
    // footprint: 6 (50 MB) then 2 (5 MB). Pid 3 is a keep and never appears.
    EXPECT_EQ(pids, (std::vector<int32_t>{5, 7, 4, 1, 6, 2}));
    EXPECT_EQ(content.upcoming[0], (MenuContent::Upcoming{5, "app5", 20 * MB, 60, A::ask, 1}));
    // The last item is pid 2, which had no rank.
    EXPECT_EQ(content.upcoming[5].rank, std::nullopt);
}

TEST(MenuContentTest, HeaderAndSectionsComeFromTheReport) {
    Report report;
    report.host.physicalMemoryBytes = 16ULL << 30;
    report.vornell.dryRun = false;
    report.vornell.purgeMode = "smart";
    report.session.accessibilityTrusted = false;
    report.session.notice = "yok";

    const MenuContent bare = MenuContent::make(report, std::nullopt, std::nullopt);
    // With no memory sample, the header shows level 0, "unknown" and zero bytes, but still takes
    // physical memory from the host, the notice and the purge mode from the report.
    EXPECT_EQ(bare.header, (MenuContent::Header{0, "unknown", 0, 16ULL << 30, 0, 0, false, false, "yok", "smart"}));
    EXPECT_TRUE(bare.rows.empty());
    EXPECT_EQ(bare.today, std::nullopt);
    EXPECT_EQ(bare.lastPurge, std::nullopt);
    EXPECT_EQ(bare.purgeWeekly, report.purgeWeekly) << "always present";

    MemorySnapshot memory;
    memory.pressureLevel = 2;
    memory.pressure = "warning";
    memory.usedBytes = 9;
    memory.physicalBytes = 10;
    memory.swapUsedBytes = 3;
    memory.swapTotalBytes = 4;
    report.memory = memory;
    // The today section takes the first daily summary in the list.
    report.activityDaily = {DailySummary{"2027-01-15", 1, 0, 0, 0, 0, 0, 0, {}}, DailySummary{"2027-01-14", 2, 0, 0, 0, 0, 0, 0, {}}};
    PurgeRecord newest(UUID::random(), now, SmartPurgeDecision::Trigger::smart, 0, "");
    // The last-purge section is the first record in the list, the one at now, not the one 60
    // seconds older.
    report.purges = {newest, PurgeRecord(UUID::random(), now - 60, SmartPurgeDecision::Trigger::manual, 1, "x")};
    LeakFinding leak{"com.example.a", "a", 1, "/a", 1, 2, 3, false};
    report.leaks = {leak};
    // The second argument becomes pausedUntil, ten minutes after now here.
    const MenuContent full = MenuContent::make(report, now + 600, std::nullopt);
    // Once a memory sample is present, all the memory fields come from it, including physical
    // bytes 10 instead of the host's 16 GiB.
    EXPECT_EQ(full.header, (MenuContent::Header{2, "warning", 9, 10, 3, 4, false, false, "yok", "smart"}));
    EXPECT_EQ(full.today->day, "2027-01-15");
    EXPECT_EQ(full.lastPurge, newest);
    EXPECT_EQ(full.pausedUntil, now + 600);
    EXPECT_EQ(full.leaks, std::vector<LeakFinding>{leak});

    // The JSON form reads back; a missing optional is absent, an unknown tone fails the read.
    const json::Json document = json::sorted(toJSON(full, json::DateEncoding::iso8601));
    // The full content, with every optional section set, must decode to an equal value.
    EXPECT_EQ(MenuContent::fromJSON(document, json::DateEncoding::iso8601), full);
    json::Json withoutToday = document;
    withoutToday.erase("today");
    EXPECT_EQ(MenuContent::fromJSON(withoutToday, json::DateEncoding::iso8601).today, std::nullopt);

    json::Json sample = json::sorted(toJSON(MenuContent::sample(now), json::DateEncoding::iso8601));
    EXPECT_EQ(MenuContent::fromJSON(sample, json::DateEncoding::iso8601), MenuContent::sample(now));
    // A tone name outside the enumeration must make decoding throw, not fall back to a default.
    sample["rows"][0]["tone"] = "calm";
    EXPECT_THROW(MenuContent::fromJSON(sample, json::DateEncoding::iso8601), json::DecodeError);
}

TEST(MenuIconTest, NameByPressureAndAlert) {
    const struct {
        int64_t level;
        bool alert;
        const char* name;
    } cases[] = {
        {4, true, "exclamationmark.triangle.fill"}, {4, false, "exclamationmark.triangle.fill"},
        {2, true, "exclamationmark.circle"},        {1, true, "exclamationmark.circle"},
        {2, false, "memorychip.fill"},              {1, false, "memorychip"},
        {0, false, "memorychip"},                   {3, false, "memorychip"},
    };
    // Level 4 gives the filled triangle whether or not there is an alert. With an alert, levels 1
    // and 2 give the circle. Without one, level 2 gives the filled chip and levels 0, 1 and 3 give
    // the plain chip.
    for (const auto& c : cases) EXPECT_EQ(MenuIcon::name(c.level, c.alert), c.name) << c.level << c.alert;
}

}  // namespace
}  // namespace vornell
