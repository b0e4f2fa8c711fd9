/*
 * Renders a process census as a Turkish plain-text report: a head line with process and thread
 * counts, growth and a level tag, then each clone cluster with its launch roots and whether it can
 * be stopped, then the wired-memory breakdown and the measurement time. Whole counts get the
 * locale's grouping separator from `count`; fractional values are formatted by fmt and then get
 * the locale's decimal separator.
 */
#include "VornellCore/CensusReport.hpp"

#include <fmt/format.h>

namespace vornell {
namespace {

// fmt formats independently of the process-wide locale, with printf's digits; the separator goes in after.
std::string withSeparator(std::string text, const Locale& locale) {
    // Only the first dot is replaced, which is enough because these formats produce no grouping
    // and so at most one dot: "1.20" becomes "1,20" where the decimal separator is a comma.
    if (const auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, locale.decimalSeparator());
    return text;
}

std::string rootHead(const ChainRoot& root, const Locale& locale) {
    // A single root is named by its pid; two or more are shown as a count of roots.
    if (root.rootCount < 2) return "kök pid " + std::to_string(root.pid);
    return CensusTextReport::count(root.rootCount, locale) + " kök";
}

std::string parentText(const ChainRoot& root) {
    // An orphaned root shows none of its parent's details.
    if (root.orphaned) return "öksüz, launchd'ye bağlı";
    std::string text = "ebeveyn " + root.parentName + " (pid " + std::to_string(root.parentPid) + ")";
    if (root.ownerApp) text += ", " + *root.ownerApp;
    if (root.parentOrphaned) text += ", o da öksüz";
    return text;
}

std::string reasonTag(const CloneCluster& cluster, const Locale& locale) {
    switch (cluster.reason) {
        case CloneCluster::Reason::growing: return "  ARTIYOR";
        case CloneCluster::Reason::manyCopies: return "  çok kopya";
        case CloneCluster::Reason::selfSpawning:
            return "  KENDİNİ ÇAĞIRAN ZİNCİR (derinlik " + CensusTextReport::count(cluster.chainDepth, locale) + ")";
    }
    return {};
}

void renderCluster(std::string& out, const CloneCluster& cluster, const Locale& locale) {
    out += "\n";
    out += cluster.label;
    out += " ×" + CensusTextReport::count(cluster.count, locale);
    out += "  " + Format::bytes(cluster.footprintBytes, locale);
    if (cluster.growthPerMinute) out += "  " + CensusTextReport::signedWhole(*cluster.growthPerMinute, locale) + "/dk";
    out += reasonTag(cluster, locale);
    out += "\n  yol: " + cluster.path + "\n";
    for (const ChainRoot& root : cluster.roots) {
        out += "  " + rootHead(root, locale) + ": " + CensusTextReport::count(root.subtreeCount, locale) +
               " kopya, " + parentText(root) + "\n";
    }
    const auto shown = static_cast<int64_t>(cluster.roots.size());
    // The roots listed may be fewer than `rootCount`, and the rest are summed up: with a root
    // count of 5 and 2 roots listed, the line reads "… 3 başlatıcı daha".
    if (cluster.rootCount > shown) {
        out += "  … " + CensusTextReport::count(cluster.rootCount - shown, locale) + " başlatıcı daha\n";
    }
    if (cluster.canStop()) {
        // The stoppable count is the number of members, not the cluster's count.
        out += "  durdurulabilir: " + CensusTextReport::count(static_cast<int64_t>(cluster.members.size()), locale) +
               " süreç (menüde onayla)\n";
    } else {
        out += "  durdurulamaz (başka kullanıcı ya da uygulama içi)\n";
    }
}

void renderWired(std::string& out, const WiredBreakdown& wired, const Locale& locale) {
    const bool large = wired.isLarge();
    out += "\nWired: " + Format::bytes(wired.wiredBytes, locale) + " / " + Format::bytes(wired.physicalBytes, locale);
    out += large ? "  BÜYÜK\n" : "\n";
    for (const WiredSource& source : wired.sources) {
        out += "  " + source.runtime + " " + source.name + ": " + Format::bytes(source.bytes, locale);
        if (source.gpuBytes) out += " (GPU " + Format::bytes(*source.gpuBytes, locale) + ")";
        out += "\n";
    }
    // Large wired memory with no visible source gets a line naming possible causes instead of an
    // empty list.
    if (large && wired.sources.empty()) {
        out += "  Kaynak görünmüyor: çekirdek, GPU sürücüsü ya da sanal makine olabilir.\n";
    }
}

}  // namespace

std::string CensusTextReport::groupingSeparator(const Locale& locale) {
    return locale.groupingSeparator();
}

std::string CensusTextReport::count(int64_t value, const Locale& locale) {
    const std::string digits = std::to_string(value);
    // Worked through for -1234567: the sign takes one character, leaving 7 digits, and a separator
    // goes in before the digits at i = 1 and i = 4, where 6 and 3 digits remain, giving
    // "-1.234.567" with a dot separator; three digits or fewer, as in -999, come back unchanged.
    const size_t signLength = value < 0 ? 1 : 0;
    const size_t digitCount = digits.size() - signLength;
    if (digitCount <= 3) return digits;
    const std::string separator = groupingSeparator(locale);
    std::string text = digits.substr(0, signLength);
    for (size_t i = 0; i < digitCount; ++i) {
        if (i > 0 && (digitCount - i) % 3 == 0) text += separator;
        text += digits[signLength + i];
    }
    return text;
}

std::string CensusTextReport::signedWhole(double value, const Locale& locale) {
    // The sign is always written and there are no decimals: 12.6 becomes "+13" and -3.2 becomes
    // "-3".
    return withSeparator(fmt::format("{:+.0f}", value), locale);
}

std::string CensusTextReport::twoDecimals(double value, const Locale& locale) {
    return withSeparator(fmt::format("{:.2f}", value), locale);
}

std::string CensusTextReport::render(const ProcessCensusReport& report, const Locale& locale) {
    std::string out = "Süreç: " + count(report.processCount, locale);
    if (report.threadCount) out += " · iş parçacığı: " + count(*report.threadCount, locale);
    if (report.processGrowthPerMinute) out += " · " + signedWhole(*report.processGrowthPerMinute, locale) + "/dk";
    // Subtracting one makes both thresholds inclusive: a count equal to the very-high threshold is
    // tagged very high.
    if (report.processCount > ProcessCensusReport::veryHighThreshold - 1) {
        out += "  ÇOK YÜKSEK";
    } else if (report.processCount > ProcessCensusReport::highThreshold - 1) {
        out += "  YÜKSEK";
    } else {
        // The normal range is shown only when the count is below the high threshold.
        out += "  (normal " + count(ProcessCensusReport::normalRangeLower, locale) + "-" +
               count(ProcessCensusReport::normalRangeUpper, locale) + ")";
    }
    out += "\n";

    if (report.clusters.empty()) {
        out += "Kopya kaçağı yok.\n";
    } else {
        for (const CloneCluster& cluster : report.clusters) renderCluster(out, cluster, locale);
    }

    if (report.wired) renderWired(out, *report.wired, locale);

    // The duration is given in seconds with two decimals.
    out += "\nölçüm " + twoDecimals(report.durationSeconds, locale) + " sn\n";
    return out;
}

}  // namespace vornell
