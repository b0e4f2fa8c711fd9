/*
 * Tests SwapTextReport, which renders a SwapOverview as Turkish text. The text runs: a swap total
 * line, an optional swap-in rate line with a verdict, the measured total, then one block per
 * group. Each block shows the group's amount, its name, the share of the kind it names, a process
 * count from two up, at most four process lines and an advice sentence. Golden texts fix the full
 * layout under decimal point and comma. The other tests fix rate thresholds, percentage rounding,
 * column widths for wide and combining letters, process labels, kind names and advice sentences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VornellCore/SwapReport.hpp"

namespace vornell {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// Padding blanks in expected text, so column widths can be read off as numbers.
std::string sp(size_t n) { return std::string(n, ' '); }

// Builds a process with pid 1 and a footprint of twice its swapped amount; only the fields the
// report prints vary.
SwapProcess process(std::string name, SwapProcessRole role, std::optional<std::string> detail, uint64_t swapped,
                    std::vector<SwapKindAmount> kinds) {
    return SwapProcess{.pid = 1, .name = std::move(name), .role = role, .detail = std::move(detail),
                       .footprintBytes = 2 * swapped, .swappedBytes = swapped, .kinds = std::move(kinds)};
}

// Group id is "cmd:" + name; amount, count, kinds, processes and advice are taken as given and
// never checked against each other.
SwapGroup group(std::string name, uint64_t swapped, int64_t count, std::vector<SwapKindAmount> kinds,
                std::vector<SwapProcess> processes, SwapAdvice advice) {
    SwapGroup g;
    g.id = "cmd:" + name;
    g.name = std::move(name);
    g.swappedBytes = swapped;
    g.processCount = count;
    g.kinds = std::move(kinds);
    g.processes = std::move(processes);
    g.advice = advice;
    return g;
}

SwapOverview goldenOverview() {
    SwapOverview overview;
    // 3.5 GiB reads "3.5 GB" and 4 GiB "4.0 GB". The 0.7 bytes above 30 MiB vanish in the "30 MB"
    // shown, and 30 MiB gets the middle verdict.
    overview.swapUsedBytes = 3 * GiB + 512 * MiB;
    overview.swapTotalBytes = 4 * GiB;
    overview.compressorRAMBytes = 900 * MiB;
    overview.measuredSwappedBytes = 12 * GiB;
    overview.measuredProcessCount = 12;
    overview.swapInBytesPerMinute = 30 * MiB + 0.7;

    const SwapKindAmount js(SwapKind::javascript, GiB);
    // JavaScript is 1 GiB of 1.5 GiB, 66.7 %, shown as %67. Five processes are given, so the
    // fifth, the 36 MiB GPU process, is left out of the text.
    auto browser = group("Google Chrome", GiB + 512 * MiB, 5, {js, {SwapKind::heap, 512 * MiB}},
                         {process("Google Chrome Helper", SwapProcessRole::renderer, std::nullopt, 700 * MiB, {js}),
                          process("Google Chrome Helper", SwapProcessRole::extensionProcess, std::nullopt, 400 * MiB, {}),
                          process("Google Chrome Helper", SwapProcessRole::utility, "NetworkService", 300 * MiB,
                                  {{SwapKind::heap, 300 * MiB}}),
                          process("Google Chrome", SwapProcessRole::main, std::nullopt, 100 * MiB,
                                  {{SwapKind::other, 100 * MiB}}),
                          process("Google Chrome Helper", SwapProcessRole::gpu, std::nullopt, 36 * MiB,
                                  {{SwapKind::gpu, 36 * MiB}})},
                         SwapAdvice::browserTabs);
    // The 32-letter name overruns the 22-column name field and is followed by a single blank. GPU
    // and heap tie at 25 of 50 MiB, and GPU, listed first, is the kind shown at %50.
    auto longName = group("Çok Uzun Bir Uygulama Adı Burada", 50 * MiB, 1,
                          {{SwapKind::gpu, 25 * MiB}, {SwapKind::heap, 25 * MiB}},
                          {process("ollama-runner", SwapProcessRole::script, std::nullopt, 50 * MiB,
                                   {{SwapKind::gpu, 25 * MiB}})},
                          SwapAdvice::gpuJob);
    // No kinds, so the group line ends in a blank with no kind. The helper's label ignores its
    // detail, and a count of one prints no count.
    auto quiet = group("Sessiz", 60 * MiB, 1, {}, {process("helperd", SwapProcessRole::helper, "crashpad-handler",
                                                           60 * MiB, {})},
                       SwapAdvice::quitIfUnused);
    // The heap share is 40 of 120 MiB, %33. The count of 12 appears both on the group line and in
    // the many-copies advice.
    auto copies = group("worker", 120 * MiB, 12, {{SwapKind::heap, 40 * MiB}},
                        {process("python3", SwapProcessRole::script, "train.py", 10 * MiB, {{SwapKind::heap, 10 * MiB}})},
                        SwapAdvice::manyCopies);
    overview.groups = {browser, longName, quiet, copies};
    return overview;
}

// The locale's decimal separator goes into "3.5", "4.0" and "1.5", and only there. Process lines
// are indented nine blanks with a 28-column label field: "Sekme/pencere" is 13 letters followed by
// 15 blanks.
std::string goldenText(const std::string& decimal) {
    return "Swap: diskte 3" + decimal + "5 GB (4" + decimal +
           "0 GB dosyada) · RAM'de 900 MB sıkıştırılmış\n"
           "Swap'tan geri okuma: dakikada 30 MB (orta: kısa takılmalar olabilir)\n"
           "12 süreç ölçüldü, RAM dışına itilen toplam 12 GB (diskteki + sıkıştırılmış, sıkıştırılmamış boyutla)\n"
           "\n"
           // group: amount right in 7, two blanks, name left in 22, one blank, parts
           " 1" + decimal + "5 GB  Google Chrome" + sp(9) + " JavaScript %67 · 5 süreç\n" +
           sp(9) + " 700 MB  Sekme/pencere" + sp(15) + " JavaScript\n" +
           sp(9) + " 400 MB  Eklenti" + sp(21) + " \n" +
           sp(9) + " 300 MB  Hizmet: NetworkService" + sp(6) + " Uygulama verisi\n" +
           sp(9) + " 100 MB  Google Chrome" + sp(15) + " Diğer\n" +
           sp(9) + "→ Sekmeler ve eklentiler. Uzun süredir bakmadığın sekmeleri kapat; Chrome'da Ayarlar › "
                   "Performans › Bellek Tasarrufu'nu aç.\n"
           "\n"
           "  50 MB  Çok Uzun Bir Uygulama Adı Burada GPU belleği %50\n" +
           sp(9) + "  50 MB  ollama-runner" + sp(15) + " GPU belleği\n" +
           sp(9) + "→ GPU'ya yüklenmiş model ya da iş. İş bitince hepsi geri gelir; iki modeli aynı anda "
                   "çalıştırma ya da daha küçük model kullan.\n"
           "\n"
           "  60 MB  Sessiz" + sp(16) + " \n" +
           sp(9) + "  60 MB  Yardımcı" + sp(20) + " \n" +
           sp(9) + "→ Kullanmıyorsan kapat; swap'taki kısmı da boşalır.\n"
           "\n"
           " 120 MB  worker" + sp(16) + " Uygulama verisi %33 · 12 süreç\n" +
           sp(9) + "  10 MB  train.py" + sp(20) + " Uygulama verisi\n" +
           sp(9) + "→ 12 kopya çalışıyor, genelde her açık oturum ya da pencere için bir tane. "
                   "Kullanmadıklarını kapat.\n"
           "\n";
}

TEST(SwapTextReportTest, GoldenTextWithDecimalPoint) {
    // Locale(".") must yield "3.5 GB"-style amounts.
    EXPECT_EQ(SwapTextReport::render(goldenOverview(), Locale(".")), goldenText("."));
}

TEST(SwapTextReportTest, GoldenTextWithDecimalComma) {
    // Locale(",") must yield "3,5 GB" with the rest of the text unchanged.
    EXPECT_EQ(SwapTextReport::render(goldenOverview(), Locale(",")), goldenText(","));
}

TEST(SwapTextReportTest, OverviewWithoutGroupsOrRate) {
    // With no groups, the block list is replaced by one closing sentence. With no rate, the rate
    // line is absent, and zero swap reads "0 MB".
    SwapOverview overview;
    overview.swapUsedBytes = 0;
    overview.swapTotalBytes = 0;
    overview.compressorRAMBytes = 12 * MiB;
    overview.measuredProcessCount = 0;
    EXPECT_EQ(SwapTextReport::render(overview, Locale(".")),
              "Swap: diskte 0 MB (0 MB dosyada) · RAM'de 12 MB sıkıştırılmış\n"
              "0 süreç ölçüldü, RAM dışına itilen toplam 0 MB (diskteki + sıkıştırılmış, sıkıştırılmamış boyutla)\n"
              "\n"
              "Swap'ta büyük bir şey yok.\n");
}

TEST(SwapTextReportTest, GroupLineCountsProcessesFromTwoOn) {
    // A count of 1 prints nothing; 2 and 3 print "· N süreç" at the end of the group line.
    for (const auto& [count, shown] : std::vector<std::pair<int64_t, bool>>{{1, false}, {2, true}, {3, true}}) {
        SwapOverview overview;
        overview.measuredProcessCount = count;
        overview.measuredSwappedBytes = 80 * MiB;
        overview.groups = {group("worker", 80 * MiB, count, {}, {}, SwapAdvice::quitIfUnused)};
        const std::string text = SwapTextReport::render(overview, Locale("."));
        EXPECT_EQ(text.find(" " + std::to_string(count) + " süreç\n") != std::string::npos, shown)
            << count << "\n" << text;
    }
}

TEST(SwapTextReportTest, RateLineVerdicts) {
    struct Case {
        double rate;
        std::string line;
    };
    // The verdict uses the exact rate while the amount is cut down to whole MiB: 20971519.9 bytes
    // shows "20 MB" yet stays calm, and 20971520 (20 MiB) reads moderate. A negative rate reads as
    // calm 0 MB.
    const std::vector<Case> cases{
        {0, "dakikada 0 MB (sakin: swap'taki veri kullanılmıyor, yavaşlatmıyor)"},
        {-5e9, "dakikada 0 MB (sakin: swap'taki veri kullanılmıyor, yavaşlatmıyor)"},
        {20971519.9, "dakikada 20 MB (sakin: swap'taki veri kullanılmıyor, yavaşlatmıyor)"},
        {20971520, "dakikada 20 MB (orta: kısa takılmalar olabilir)"},
        {209715200, "dakikada 200 MB (yoğun: yavaşlığın sebebi bu)"},
        // Beyond the unsigned range the amount stops at its top instead of overflowing the conversion.
        {1e30, "dakikada 17179869184 GB (yoğun: yavaşlığın sebebi bu)"},
    };
    for (const auto& c : cases) {
        SwapOverview overview;
        overview.swapInBytesPerMinute = c.rate;
        const auto text = SwapTextReport::render(overview, Locale("."));
        // The search is anchored on the text before and after the rate line, so the whole line is
        // matched.
        EXPECT_NE(text.find("\nSwap'tan geri okuma: " + c.line + "\n0 süreç ölçüldü"), std::string::npos)
            << c.rate << "\n" << text;
    }
}

TEST(SwapTextReportTest, PercentageRoundsHalvesAwayFromZeroAndDividesByOneWithoutBytes) {
    struct Case {
        uint64_t kindBytes;
        uint64_t groupBytes;
        std::string percent;
    };
    // Rounding halves away from zero: 2/3 gives %67, 5/200 = 2.5 gives %3, 1/200 = 0.5 gives %1,
    // and 1/1000 gives %0. A group of 0 bytes divides by 1, so 3/0 gives %300.
    const std::vector<Case> cases{
        {1, 2, "%50"}, {2, 3, "%67"}, {5, 200, "%3"}, {1, 200, "%1"}, {1, 1000, "%0"}, {7, 7, "%100"}, {3, 0, "%300"},
    };
    for (const auto& c : cases) {
        SwapOverview overview;
        overview.groups = {group("g", c.groupBytes, 1, {{SwapKind::other, c.kindBytes}}, {}, SwapAdvice::quitIfUnused)};
        const auto text = SwapTextReport::render(overview, Locale("."));
        EXPECT_NE(text.find(" Diğer " + c.percent + "\n"), std::string::npos) << c.kindBytes << "/" << c.groupBytes;
    }
}

TEST(SwapTextReportTest, GroupListsAtMostFourProcessesAndLongLabelsStayWhole) {
    const std::string longLabel(30, 'x');
    std::vector<SwapProcess> processes;
    for (int i = 0; i < 5; ++i) {
        processes.push_back(process("p" + std::to_string(i), SwapProcessRole::main, std::nullopt, MiB, {}));
    }
    processes[0].name = longLabel;
    SwapOverview overview;
    overview.groups = {group("g", 5 * MiB, 5, {}, processes, SwapAdvice::quitIfUnused)};
    const auto text = SwapTextReport::render(overview, Locale("."));
    // A 30-letter label overruns its 28-column field and stays whole, followed by one blank.
    EXPECT_NE(text.find("   1 MB  " + longLabel + " \n"), std::string::npos) << text;
    // "p3" plus 26 blanks fills the 28 columns, and "p4", the fifth process, is never printed.
    EXPECT_NE(text.find("  p3" + sp(26) + " \n"), std::string::npos) << text;
    EXPECT_EQ(text.find("p4"), std::string::npos) << text;
}

TEST(SwapTextReportTest, WideLettersAlignByTheColumnsTheyTake) {
    // Two CJK letters take four columns, so eighteen blanks fill the 22-column name; a combining mark none.
    std::vector<SwapProcess> processes{process("e\xCC\x81", SwapProcessRole::main, std::nullopt, MiB, {})};
    SwapOverview overview;
    overview.groups = {group("\xE4\xB8\xAD\xE6\x96\x87", 5 * MiB, 1, {}, processes, SwapAdvice::quitIfUnused)};
    const auto text = SwapTextReport::render(overview, Locale("."));
    EXPECT_NE(text.find("  \xE4\xB8\xAD\xE6\x96\x87" + sp(18) + " \n"), std::string::npos) << text;
    // The combining mark takes no column, so the label counts as one column and gets 27 blanks.
    EXPECT_NE(text.find("  e\xCC\x81" + sp(27) + " \n"), std::string::npos) << text;
}

TEST(SwapTextReportTest, KindNames) {
    const std::vector<std::pair<SwapKind, std::string>> cases{
        {SwapKind::gpu, "GPU belleği"},         {SwapKind::javascript, "JavaScript"},
        {SwapKind::pageContent, "Sayfa içeriği"}, {SwapKind::heap, "Uygulama verisi"},
        {SwapKind::other, "Diğer"},
    };
    for (const auto& [kind, name] : cases) EXPECT_EQ(SwapTextReport::kindName(kind), name);
}

TEST(SwapTextReportTest, ProcessLabels) {
    struct Case {
        SwapProcessRole role;
        std::optional<std::string> detail;
        std::string label;
    };
    // A main process shows its own name even when a detail is set. Renderer, extension and GPU
    // have fixed labels. A utility adds its detail after "Hizmet: " when one is given, a helper
    // ignores its detail, and a script shows its detail, or its name when it has none.
    const std::vector<Case> cases{
        {SwapProcessRole::main, "ignored", "Worker"},
        {SwapProcessRole::renderer, std::nullopt, "Sekme/pencere"},
        {SwapProcessRole::extensionProcess, std::nullopt, "Eklenti"},
        {SwapProcessRole::gpu, std::nullopt, "GPU süreci"},
        {SwapProcessRole::utility, "NetworkService", "Hizmet: NetworkService"},
        {SwapProcessRole::utility, std::nullopt, "Hizmet"},
        {SwapProcessRole::helper, "crashpad-handler", "Yardımcı"},
        {SwapProcessRole::script, "train.py", "train.py"},
        {SwapProcessRole::script, std::nullopt, "Worker"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SwapTextReport::processLabel(process("Worker", c.role, c.detail, 0, {})), c.label)
            << rawValue(c.role);
    }
}

TEST(SwapTextReportTest, AdviceSentences) {
    const std::vector<std::pair<SwapAdvice, std::string>> cases{
        {SwapAdvice::gpuJob, "GPU'ya yüklenmiş model ya da iş. İş bitince hepsi geri gelir; iki modeli aynı anda "
                             "çalıştırma ya da daha küçük model kullan."},
        {SwapAdvice::scriptJob, "Çalışan betik. Bitince belleği geri gelir; işi bittiği hâlde açıksa durdur."},
        {SwapAdvice::manyCopies, "3 kopya çalışıyor, genelde her açık oturum ya da pencere için bir tane. "
                                 "Kullanmadıklarını kapat."},
        {SwapAdvice::browserTabs, "Sekmeler ve eklentiler. Uzun süredir bakmadığın sekmeleri kapat; Chrome'da "
                                  "Ayarlar › Performans › Bellek Tasarrufu'nu aç."},
        {SwapAdvice::webAppRestart, "Web tabanlı uygulama: JavaScript belleği zamanla şişer. Yeniden başlatmak "
                                    "çoğunu geri verir."},
        {SwapAdvice::quitIfUnused, "Kullanmıyorsan kapat; swap'taki kısmı da boşalır."},
    };
    for (const auto& [advice, sentence] : cases) {
        // Only the advice and the count of 3 affect the sentence; the other group fields stay
        // empty.
        EXPECT_EQ(SwapTextReport::adviceText(group("g", 0, 3, {}, {}, advice)), sentence) << rawValue(advice);
    }
}

}  // namespace
}  // namespace vornell
