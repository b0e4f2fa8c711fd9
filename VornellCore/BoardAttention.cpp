/*
 * Builds the ranked attention items for the head of the menu from the menu model, the latest
 * census and the latest swap overview, and fills canned sample values for the menu, the census,
 * the swap overview and the permission snapshot. `all` appends each qualifying item in a fixed
 * order and `pick` takes the head of that list, so the order of the pushes is the ranking. The
 * samples are fixed literals; only the date passed in sets the daily summary's day and the
 * measurement times.
 */
#include "VornellCore/BoardAttention.hpp"

#include <algorithm>

#include "VornellCore/Permissions.hpp"

namespace vornell {

std::vector<BoardAttention> BoardAttention::all(const MenuContent& content,
                                                const std::optional<ProcessCensusReport>& census,
                                                const std::optional<SwapOverview>& swap) {
    std::vector<BoardAttention> items;
    // Only the first cluster is shown, so the census's cluster order decides which clone cluster
    // the user sees.
    if (census && !census->clusters.empty()) items.push_back(clones(census->clusters.front()));
    if (!content.header.accessibilityTrusted) items.push_back(noAccessibility());
    // A disk warning from the menu model shadows heavy swapping: the swap rate is looked at only
    // when there are no warnings, and only when a rate was measured and is at or above the heavy
    // threshold.
    if (!content.warnings.empty()) {
        items.push_back(swapWarning(content.warnings.front()));
    } else if (swap && swap->swapInBytesPerMinute &&
               *swap->swapInBytesPerMinute >= SwapOverview::heavyBytesPerMinute) {
        items.push_back(swapHeavy(*swap->swapInBytesPerMinute));
    }
    // Needs a census that carries a wired breakdown, and the breakdown must judge itself large.
    if (census && census->wired && census->wired->isLarge()) items.push_back(wired(*census->wired));
    // Many processes is left out whenever the census has clusters, which already lead the list;
    // otherwise it needs a count at or above the high threshold.
    if (census && census->clusters.empty() && census->processCount >= ProcessCensusReport::highThreshold) {
        items.push_back(manyProcesses(census->processCount));
    }
    if (!content.leaks.empty()) {
        // A footprint that fell counts as no growth; the earliest of equal growths wins.
        const auto growth = [](const LeakFinding& finding) {
            // Clamping the earlier footprint keeps the subtraction from going below zero: from
            // 1825361100 to 4939212390 gives 3113851290, while from 5 to 3 gives 3 - 3 = 0.
            return finding.toBytes - std::min(finding.fromBytes, finding.toBytes);
        };
        const LeakFinding* largest = &content.leaks.front();
        for (const LeakFinding& finding : content.leaks) {
            if (growth(finding) > growth(*largest)) largest = &finding;
        }
        items.push_back(leak(*largest));
    }
    // Only the first runaway is reported, however many there are.
    if (!content.runaways.empty()) items.push_back(highCPU(content.runaways.front()));
    return items;
}

std::optional<BoardAttention> BoardAttention::pick(const MenuContent& content,
                                                   const std::optional<ProcessCensusReport>& census,
                                                   const std::optional<SwapOverview>& swap) {
    // The whole list is built even though only its head is kept.
    std::vector<BoardAttention> items = all(content, census, swap);
    if (items.empty()) return std::nullopt;
    return std::move(items.front());
}

// ---- Canned samples -------------------------------------------------------------------------------------

MenuContent MenuContent::sample(Date now) {
    using A = Decision::Action;
    using R = Decision::Reason;
    MenuContent content;
    content.header = {2, "warning", 20830591385ULL, 25769803776ULL, 0, 0, true, true, std::nullopt, "off"};

    struct RowValues {
        int32_t pid;
        const char* bundleID;
        const char* name;
        const char* bundlePath;
        uint64_t footprintBytes;
        double idleSeconds;
        bool frontmost;
        A action;
        R reason;
        bool alwaysAsk;
        std::optional<AlwaysAskToggle> toggle;
    };
    // Each row's action and reason are chosen to show a different case; Maps is the one row marked
    // always-ask, with a toggle to remove it.
    const RowValues rows[] = {
        {501, "com.apple.Safari", "Safari", "/Applications/Safari.app", 4939212390ULL, 120, true, A::keep,
         R::frontmost, false, std::nullopt},
        {502, "com.apple.mail", "Mail", "/System/Applications/Mail.app", 2040109465ULL, 18000, false, A::ask,
         R::idleTimeout, false, std::nullopt},
        {503, "com.apple.Music", "Music", "/System/Applications/Music.app", 1288490188ULL, 7200, false, A::keep,
         R::playingAudio, false, std::nullopt},
        {504, "com.apple.Photos", "Photos", "/System/Applications/Photos.app", 985661440ULL, 10800, false, A::keep,
         R::recentlyUsed, false, std::nullopt},
        {505, "com.apple.Preview", "Preview", "/System/Applications/Preview.app", 639631360ULL, 21600, false,
         A::keep, R::unsavedDocument, false, std::nullopt},
        {506, "com.apple.Maps", "Maps", "/System/Applications/Maps.app", 503316480ULL, 25200, false, A::ask,
         R::idleTimeout, true, AlwaysAskToggle::remove},
        {507, "com.apple.finder", "Finder", "/System/Library/CoreServices/Finder.app", 325058560ULL, 600, false,
         A::keep, R::finder, false, std::nullopt},
        {508, "com.apple.Notes", "Notes", "/System/Applications/Notes.app", 199229440ULL, 1800, false, A::keep,
         R::protected_, false, std::nullopt},
    };
    for (const RowValues& values : rows) {
        Row row;
        row.pid = values.pid;
        row.bundleID = values.bundleID;
        row.name = values.name;
        row.bundlePath = values.bundlePath;
        row.footprintBytes = values.footprintBytes;
        row.processCount = 1;
        row.idleSeconds = values.idleSeconds;
        row.frontmost = values.frontmost;
        row.action = values.action;
        row.reason = values.reason;
        // The tone is worked out from the reason and the action, not given in the table.
        row.tone = tone(values.reason, values.action);
        // Finder is the only sample row that cannot be quit.
        row.canQuit = row.bundleID != "com.apple.finder";
        row.alwaysAsk = values.alwaysAsk;
        row.alwaysAskToggle = values.toggle;
        content.rows.push_back(std::move(row));
    }
    // Mail and Maps are the two sample rows whose action is ask, listed here in that order.
    content.upcoming = {{502, "Mail", 2040109465ULL, 18000, A::ask, 1}, {506, "Maps", 503316480ULL, 25200, A::ask, 2}};

    DailySummary today;
    today.day = Calendar::dayKey(now);
    today.wouldClose = 2;
    today.wouldFreeBytes = 2576980377ULL;
    today.apps = {"Mail", "Maps"};
    content.today = std::move(today);

    const auto weekly = [](const char* id, const char* name, uint64_t average, uint64_t peak, int64_t hours,
                           int64_t days) { return WeeklyAppMemory{id, id, name, average, peak, hours, days}; };
    content.weekly = {
        weekly("com.apple.Safari", "Safari", 4080218931ULL, 6657199308ULL, 41, 7),
        weekly("com.apple.Photos", "Photos", 1717986918ULL, 3328599654ULL, 9, 3),
        weekly("com.apple.mail", "Mail", 1288490188ULL, 2040109465ULL, 52, 7),
        weekly("com.apple.Music", "Music", 859832320ULL, 1395864371ULL, 14, 4),
        weekly("com.apple.Maps", "Maps", 471859200ULL, 639631360ULL, 6, 2),
    };
    return content;
}

MenuContent MenuContent::heroSample(Date now) {
    // Starts from the plain sample and adds swap usage and one leak finding for Safari, whose pid,
    // 501, is the Safari row's.
    MenuContent content = sample(now);
    content.header.swapUsedBytes = 3328599654ULL;
    content.header.swapTotalBytes = 4294967296ULL;
    content.leaks = {LeakFinding{"com.apple.Safari", "Safari", 501, "/Applications/Safari.app", 1825361100ULL,
                                 4939212390ULL, 9.0, true}};
    return content;
}

ProcessCensusReport ProcessCensusReport::sample(Date now) {
    ProcessCensusReport report;
    report.measuredAt = now;
    report.processCount = 742;
    report.threadCount = 3986;
    report.processGrowthPerMinute = 0.0;
    // A wired breakdown with no sources.
    report.wired = WiredBreakdown{3435973836ULL, 25769803776ULL, {}};
    report.durationSeconds = 1.2;
    return report;
}

SwapOverview SwapOverview::sample(Date now) {
    SwapOverview overview;
    overview.measuredAt = now;
    overview.swapUsedBytes = 3328599654ULL;
    overview.swapTotalBytes = 4294967296ULL;
    overview.compressorRAMBytes = 1503238553ULL;
    overview.pushedOutBytes = 5583457484ULL;
    overview.measuredSwappedBytes = 3006477107ULL;
    overview.measuredProcessCount = 312;
    overview.swapInBytesPerMinute = 2097152.0;
    overview.durationSeconds = 2.4;
    return overview;
}

// One value of each of the four permission states.
const PermissionSnapshot PermissionSnapshot::sample{PermissionState::granted, PermissionState::notRequested,
                                                    PermissionState::needsApproval, PermissionState::off};

}  // namespace vornell
