/*
 * Tests the text rendering of a process census. It is made of a summary line with counts, growth
 * and a level tag, one block per clone cluster, an optional wired-memory block, and the
 * measurement time. Numbers follow the locale's decimal separator, and grouping uses the other
 * character. `fullReport` builds one report with three differently shaped clusters and two wired
 * sources, and it is compared whole against the expected text for both a point and a comma locale.
 * Smaller tests check single lines, the boundaries of the level tag, when the wired block appears,
 * and the `count` and `signedWhole` helpers on their own.
 */
#include "VornellCore/CensusReport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornell {
namespace {

// Binary units, so `512 * MiB` renders as "512 MB" and `3 * GiB / 2` as "1.5 GB" (or "1,5 GB" with
// a comma).
constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024ull * MiB;

// The locale is given by its decimal separator, and thousands are grouped with the other
// character: 1234 renders as "1,234" with `point` and "1.234" with `comma`.
const Locale point(".");
const Locale comma(",");

ChainRoot root(int32_t pid, int32_t parentPid, std::string parentName, int64_t rootCount, int64_t subtree) {
    ChainRoot r;
    r.pid = pid;
    r.parentPid = parentPid;
    r.parentName = std::move(parentName);
    // A parent pid of 1 marks the root orphaned, which renders as "öksüz, launchd'ye bağlı"
    // instead of naming the parent.
    r.orphaned = parentPid == 1;
    r.rootCount = rootCount;
    r.subtreeCount = subtree;
    return r;
}

// Each of the three clusters exercises a different block: a self-spawning chain that can be
// stopped, a many-copies cluster with more roots than are listed, and a growing cluster that
// cannot be stopped.
ProcessCensusReport fullReport() {
    ProcessCensusReport report;
    report.measuredAt = Date(1'800'000'000.0);
    report.processCount = 1234;
    report.threadCount = 12345;
    report.processGrowthPerMinute = 12.4;

    CloneCluster chain;
    chain.label = "forker run.sh";
    chain.path = "/home/u/bin/forker";
    chain.count = 10;
    chain.footprintBytes = 512 * MiB;
    chain.growthPerMinute = 30.0;
    chain.reason = CloneCluster::Reason::selfSpawning;
    chain.chainDepth = 10;
    ChainRoot top = root(12000, 15000, "bash", 1, 10);
    top.ownerApp = "Terminal";
    // Renders as ", Terminal, o da öksüz" after the parent, which appears only in this root's
    // line.
    top.parentOrphaned = true;
    chain.roots = {top};
    chain.rootCount = 1;
    // Ten members on a cluster owned by the user produce the line "durdurulabilir: 10 süreç".
    // Start times are not needed for the text.
    for (int32_t pid = 12000; pid < 12010; ++pid) chain.members.push_back(ChainMember{pid, std::nullopt});
    chain.ownedByUser = true;

    CloneCluster many;
    many.label = "python3 worker.py";
    many.path = "/usr/bin/python3";
    many.count = 1500;
    many.footprintBytes = 3 * GiB / 2;
    many.reason = CloneCluster::Reason::manyCopies;
    many.chainDepth = 1;
    // A root with a `rootCount` above 1 renders as "600 kök" or "4 kök" rather than "kök pid".
    // `rootCount` 5 against three listed roots yields "… 2 başlatıcı daha".
    many.roots = {root(3000, 1, "launchd", 600, 600), root(4000, 777, "?", 4, 500), root(5000, 800, "cron", 1, 300)};
    many.rootCount = 5;

    CloneCluster growing;
    growing.label = "node";
    growing.path = "/opt/node/bin/node";
    growing.count = 25;
    growing.footprintBytes = 10 * GiB;
    growing.growthPerMinute = 45.6;
    growing.reason = CloneCluster::Reason::growing;
    growing.chainDepth = 1;
    growing.roots = {root(6000, 6001, "npm", 1, 25)};
    growing.rootCount = 1;
    growing.ownedByUser = true;  // but no members: nothing it may stop

    report.clusters = {chain, many, growing};

    WiredSource model{WiredSource::Kind::ollamaModel, "llama3:8b", "Ollama", 8 * GiB, 5 * GiB, std::nullopt,
                      std::nullopt};
    WiredSource runner{WiredSource::Kind::modelRunner, "llama-server", "llama.cpp", 2 * GiB, std::nullopt, 4242,
                       std::nullopt};
    // 6 GiB wired out of 16 GiB carries the BÜYÜK tag, and out of 32 GiB it does not (see the
    // wired test). The GPU share renders in parentheses, and the runner's pid does not appear in
    // the text.
    report.wired = WiredBreakdown{6 * GiB, 16 * GiB, {model, runner}};
    // Rendered with two decimals: 0.534 becomes "0.53 sn".
    report.durationSeconds = 0.534;
    return report;
}

// Growth is rounded to whole numbers with an explicit sign: 12.4 becomes "+12" and 45.6 becomes
// "+46".
TEST(CensusTextReport, FullReportWithDecimalPoint) {
    const std::string expected =
        "Süreç: 1,234 · iş parçacığı: 12,345 · +12/dk  (normal 600-1,000)\n"
        "\n"
        "forker run.sh ×10  512 MB  +30/dk  KENDİNİ ÇAĞIRAN ZİNCİR (derinlik 10)\n"
        "  yol: /home/u/bin/forker\n"
        "  kök pid 12000: 10 kopya, ebeveyn bash (pid 15000), Terminal, o da öksüz\n"
        "  durdurulabilir: 10 süreç (menüde onayla)\n"
        "\n"
        "python3 worker.py ×1,500  1.5 GB  çok kopya\n"
        "  yol: /usr/bin/python3\n"
        "  600 kök: 600 kopya, öksüz, launchd'ye bağlı\n"
        "  4 kök: 500 kopya, ebeveyn ? (pid 777)\n"
        "  kök pid 5000: 300 kopya, ebeveyn cron (pid 800)\n"
        "  … 2 başlatıcı daha\n"
        "  durdurulamaz (başka kullanıcı ya da uygulama içi)\n"
        "\n"
        "node ×25  10 GB  +46/dk  ARTIYOR\n"
        "  yol: /opt/node/bin/node\n"
        "  kök pid 6000: 25 kopya, ebeveyn npm (pid 6001)\n"
        "  durdurulamaz (başka kullanıcı ya da uygulama içi)\n"
        "\n"
        "Wired: 6.0 GB / 16 GB  BÜYÜK\n"
        "  Ollama llama3:8b: 8.0 GB (GPU 5.0 GB)\n"
        "  llama.cpp llama-server: 2.0 GB\n"
        "\n"
        "ölçüm 0.53 sn\n";
    EXPECT_EQ(CensusTextReport::render(fullReport(), point), expected);
}

TEST(CensusTextReport, FullReportWithDecimalComma) {
    const std::string expected =
        "Süreç: 1.234 · iş parçacığı: 12.345 · +12/dk  (normal 600-1.000)\n"
        "\n"
        "forker run.sh ×10  512 MB  +30/dk  KENDİNİ ÇAĞIRAN ZİNCİR (derinlik 10)\n"
        "  yol: /home/u/bin/forker\n"
        "  kök pid 12000: 10 kopya, ebeveyn bash (pid 15000), Terminal, o da öksüz\n"
        "  durdurulabilir: 10 süreç (menüde onayla)\n"
        "\n"
        "python3 worker.py ×1.500  1,5 GB  çok kopya\n"
        "  yol: /usr/bin/python3\n"
        "  600 kök: 600 kopya, öksüz, launchd'ye bağlı\n"
        "  4 kök: 500 kopya, ebeveyn ? (pid 777)\n"
        "  kök pid 5000: 300 kopya, ebeveyn cron (pid 800)\n"
        "  … 2 başlatıcı daha\n"
        "  durdurulamaz (başka kullanıcı ya da uygulama içi)\n"
        "\n"
        "node ×25  10 GB  +46/dk  ARTIYOR\n"
        "  yol: /opt/node/bin/node\n"
        "  kök pid 6000: 25 kopya, ebeveyn npm (pid 6001)\n"
        "  durdurulamaz (başka kullanıcı ya da uygulama içi)\n"
        "\n"
        "Wired: 6,0 GB / 16 GB  BÜYÜK\n"
        "  Ollama llama3:8b: 8,0 GB (GPU 5,0 GB)\n"
        "  llama.cpp llama-server: 2,0 GB\n"
        "\n"
        "ölçüm 0,53 sn\n";
    EXPECT_EQ(CensusTextReport::render(fullReport(), comma), expected);
}

// With only a process count set, the summary omits the thread count and growth, and "Kopya kaçağı
// yok." stands in for the cluster blocks. 1.005 is stored as a double slightly below 1.005, so two
// decimals give "1,00".
TEST(CensusTextReport, EmptyCensusIsTheSummaryTheNoCloneLineAndTheTime) {
    ProcessCensusReport report;
    report.processCount = 812;
    report.durationSeconds = 1.005;
    EXPECT_EQ(CensusTextReport::render(report, comma),
              "Süreç: 812  (normal 600-1.000)\nKopya kaçağı yok.\n\nölçüm 1,00 sn\n");
}

// Below 1500 the line shows the normal range, from 1500 to 2999 it shows YÜKSEK, and from 3000 it
// shows ÇOK YÜKSEK. Grouping continues past millions.
TEST(CensusTextReport, LevelTagAtEachBoundary) {
    const struct {
        int64_t processes;
        std::string line;
    } cases[] = {
        {1499, "Süreç: 1,499  (normal 600-1,000)\n"},
        {1500, "Süreç: 1,500  YÜKSEK\n"},
        {2999, "Süreç: 2,999  YÜKSEK\n"},
        {3000, "Süreç: 3,000  ÇOK YÜKSEK\n"},
        {1234567, "Süreç: 1,234,567  ÇOK YÜKSEK\n"},
    };
    for (const auto& c : cases) {
        ProcessCensusReport report;
        report.processCount = c.processes;
        const std::string text = CensusTextReport::render(report, point);
        // Only the first line, newline included, is compared.
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line) << c.processes;
    }
}

TEST(CensusTextReport, GrowthKeepsItsSignWithoutDecimals) {
    ProcessCensusReport report;
    report.processCount = 700;
    // A negative growth keeps its minus sign and rounds to the nearest whole: -37.8 becomes "-38".
    report.processGrowthPerMinute = -37.8;
    const std::string text = CensusTextReport::render(report, comma);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Süreç: 700 · -38/dk  (normal 600-1.000)");
    EXPECT_EQ(CensusTextReport::signedWhole(12.4, comma), "+12");
    // Even a growth that rounds to zero keeps the plus sign.
    EXPECT_EQ(CensusTextReport::signedWhole(0.2, comma), "+0");
}

// The wired block appears only when `wired` is set. With no sources, the "Kaynak görünmüyor" line
// appears only when the block is tagged large, as with 6 of 16 GiB but not 6 of 32 GiB.
TEST(CensusTextReport, WiredBlockOnlyWhenMeasuredAndTheNoSourceLineOnlyWhenLarge) {
    ProcessCensusReport report;
    report.processCount = 700;
    report.durationSeconds = 2;

    report.wired = WiredBreakdown{6 * GiB, 16 * GiB, {}};
    EXPECT_EQ(CensusTextReport::render(report, point),
              "Süreç: 700  (normal 600-1,000)\nKopya kaçağı yok.\n\nWired: 6.0 GB / 16 GB  BÜYÜK\n"
              "  Kaynak görünmüyor: çekirdek, GPU sürücüsü ya da sanal makine olabilir.\n\nölçüm 2.00 sn\n");

    report.wired = WiredBreakdown{6 * GiB, 32 * GiB, {}};
    EXPECT_EQ(CensusTextReport::render(report, point),
              "Süreç: 700  (normal 600-1,000)\nKopya kaçağı yok.\n\nWired: 6.0 GB / 32 GB\n\nölçüm 2.00 sn\n");

    report.wired.reset();
    EXPECT_EQ(CensusTextReport::render(report, point),
              "Süreç: 700  (normal 600-1,000)\nKopya kaçağı yok.\n\nölçüm 2.00 sn\n");
}

// Grouping is by threes from the right, the sign stays in front, and values below 1000 are left
// ungrouped.
TEST(CensusTextReport, CountsGroupThousandsTheLocalesWay) {
    const struct {
        int64_t value;
        std::string withPoint, withComma;
    } cases[] = {
        {0, "0", "0"},         {999, "999", "999"},           {1000, "1,000", "1.000"},
        {-1000, "-1,000", "-1.000"}, {123456789, "123,456,789", "123.456.789"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CensusTextReport::count(c.value, point), c.withPoint);
        EXPECT_EQ(CensusTextReport::count(c.value, comma), c.withComma);
    }
}

}  // namespace
}  // namespace vornell
