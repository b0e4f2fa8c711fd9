/*
 * Renders a SwapOverview as a Turkish plain-text report. It opens with swap usage on disk and
 * compressed in RAM, an optional read-back rate with an activity verdict, and the measured totals.
 * Each group then gets one line with its size, name, largest kind share and process count, up to
 * four indented process lines, and an advice line. Enum-to-label helpers supply the wording,
 * Format::bytes formats sizes for the locale, and the alignment helpers pad by terminal columns.
 */
#include "VornellCore/SwapReport.hpp"

#include <cmath>
#include <cstdio>

#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// Blanks in front until the text takes `width` terminal columns; never cut.
std::string rightAligned(const std::string& text, size_t width) {
    // Counting display columns instead of bytes keeps multi-byte text aligned; "GPU belleği" is 12
    // bytes but 11 columns.
    const size_t count = Text::displayWidth(text);
    // Text wider than the field is returned whole, so later columns shift instead of being cut.
    return count >= width ? text : std::string(width - count, ' ') + text;
}

std::string leftAligned(const std::string& text, size_t width) {
    const size_t count = Text::displayWidth(text);
    return count >= width ? text : text + std::string(width - count, ' ');
}

// A rate in bytes per minute as a whole byte count: a negative (or undefined) rate counts as none, and a
// rate beyond the unsigned range stops at its top rather than overflowing the conversion.
uint64_t wholeBytes(double rate) {
    // !(rate > 0) also catches NaN, which fails every comparison.
    if (!(rate > 0)) return 0;
    // 2^64 is exactly representable as a double, while UINT64_MAX converts up to it, so >= catches
    // every value the cast could not hold.
    if (rate >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
    return static_cast<uint64_t>(rate);
}

std::string verdict(double rate) {
    // The label comes from the activity class of the rate; the empty string after the switch only
    // covers values outside the enum.
    switch (SwapOverview::activity(rate)) {
        case SwapOverview::Activity::calm: return "sakin: swap'taki veri kullanılmıyor, yavaşlatmıyor";
        case SwapOverview::Activity::moderate: return "orta: kısa takılmalar olabilir";
        case SwapOverview::Activity::heavy: return "yoğun: yavaşlığın sebebi bu";
    }
    return "";
}

// A share in whole percent, halves away from zero.
std::string percent(uint64_t part, uint64_t whole) {
    // A zero whole divides by 1, so the share becomes part × 100. Examples: 1 of 3 gives 33.3 and
    // prints "33"; 1 of 8 gives 12.5, which std::round makes "13".
    const double share = static_cast<double>(part) / static_cast<double>(whole == 0 ? 1 : whole) * 100.0;
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", std::round(share));
    return text;
}

}  // namespace

std::string SwapTextReport::kindName(SwapKind kind) {
    switch (kind) {
        case SwapKind::gpu: return "GPU belleği";
        case SwapKind::javascript: return "JavaScript";
        case SwapKind::pageContent: return "Sayfa içeriği";
        case SwapKind::heap: return "Uygulama verisi";
        case SwapKind::other: return "Diğer";
    }
    // Values outside the enum read the same as SwapKind::other.
    return "Diğer";
}

std::string SwapTextReport::processLabel(const SwapProcess& process) {
    switch (process.role) {
        case SwapProcessRole::main: return process.name;
        case SwapProcessRole::renderer: return "Sekme/pencere";
        case SwapProcessRole::extensionProcess: return "Eklenti";
        case SwapProcessRole::gpu: return "GPU süreci";
        // Utility processes show their detail after the prefix when one is known.
        case SwapProcessRole::utility: return process.detail ? "Hizmet: " + *process.detail : "Hizmet";
        case SwapProcessRole::helper: return "Yardımcı";
        // Script processes show their detail alone, otherwise their name.
        case SwapProcessRole::script: return process.detail ? *process.detail : process.name;
    }
    return process.name;
}

std::string SwapTextReport::adviceText(const SwapGroup& group) {
    switch (group.advice) {
        case SwapAdvice::gpuJob:
            return "GPU'ya yüklenmiş model ya da iş. İş bitince hepsi geri gelir; iki modeli aynı anda çalıştırma ya "
                   "da daha küçük model kullan.";
        case SwapAdvice::scriptJob:
            return "Çalışan betik. Bitince belleği geri gelir; işi bittiği hâlde açıksa durdur.";
        case SwapAdvice::manyCopies:
            // The copy count is the group's process count.
            return std::to_string(group.processCount) +
                   " kopya çalışıyor, genelde her açık oturum ya da pencere için bir tane. Kullanmadıklarını kapat.";
        case SwapAdvice::browserTabs:
            return "Sekmeler ve eklentiler. Uzun süredir bakmadığın sekmeleri kapat; Chrome'da Ayarlar › Performans › "
                   "Bellek Tasarrufu'nu aç.";
        case SwapAdvice::webAppRestart:
            return "Web tabanlı uygulama: JavaScript belleği zamanla şişer. Yeniden başlatmak çoğunu geri verir.";
        case SwapAdvice::quitIfUnused:
            return "Kullanmıyorsan kapat; swap'taki kısmı da boşalır.";
    }
    return "";
}

std::string SwapTextReport::render(const SwapOverview& overview, const Locale& locale) {
    const auto B = [&](uint64_t bytes) { return Format::bytes(bytes, locale); };
    std::string text;
    text += "Swap: diskte " + B(overview.swapUsedBytes) + " (" + B(overview.swapTotalBytes) + " dosyada) · RAM'de " +
            B(overview.compressorRAMBytes) + " sıkıştırılmış\n";
    // The read-back rate line appears only when a rate is known.
    if (overview.swapInBytesPerMinute) {
        const double rate = *overview.swapInBytesPerMinute;
        text += "Swap'tan geri okuma: dakikada " + B(wholeBytes(rate)) + " (" + verdict(rate) + ")\n";
    }
    text += std::to_string(overview.measuredProcessCount) + " süreç ölçüldü, RAM dışına itilen toplam " +
            B(overview.measuredSwappedBytes) + " (diskteki + sıkıştırılmış, sıkıştırılmamış boyutla)\n\n";

    // Nine columns match the group line's 7-column size plus two spaces, so process sizes start
    // under the group name.
    const std::string indent(9, ' ');
    for (const auto& group : overview.groups) {
        std::string parts;
        if (!group.kinds.empty()) {
            const auto& largest = group.kinds.front();
            // The first kind of the group is shown with its share of the group's swapped bytes;
            // 300 MB of 400 MB prints 75.
            parts += kindName(largest.kind) + " %" + percent(largest.bytes, group.swappedBytes);
        }
        // The process count is shown only for groups of more than one.
        if (group.processCount > 1) {
            if (!parts.empty()) parts += " · ";
            parts += std::to_string(group.processCount) + " süreç";
        }
        text += rightAligned(B(group.swappedBytes), 7) + "  " + leftAligned(group.name, 22) + " " + parts + "\n";

        // At most four processes are listed per group.
        const size_t shown = std::min<size_t>(group.processes.size(), 4);
        for (size_t i = 0; i < shown; ++i) {
            const auto& process = group.processes[i];
            text += indent + rightAligned(B(process.swappedBytes), 7) + "  " + leftAligned(processLabel(process), 28) +
                    " " + (process.kinds.empty() ? std::string() : kindName(process.kinds.front().kind)) + "\n";
        }
        text += indent + "→ " + adviceText(group) + "\n\n";
    }
    // Shown only when no group exists, right after the header lines.
    if (overview.groups.empty()) text += "Swap'ta büyük bir şey yok.\n";
    return text;
}

}  // namespace vornell
