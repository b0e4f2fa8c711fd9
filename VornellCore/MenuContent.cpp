#include "VornellCore/MenuContent.hpp"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "VornellCore/Text.hpp"

namespace vornell {

Locale Locale::current() {
    // newlocale with "" reads LC_ALL, LC_NUMERIC and LANG itself, in that order of precedence, and leaves
    // the process-wide locale alone.
    locale_t numeric = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (numeric == static_cast<locale_t>(nullptr)) return posix();
    const char* radix = ::nl_langinfo_l(RADIXCHAR, numeric);
    std::string separator = radix ? radix : "";
    const char* thousands = ::nl_langinfo_l(THOUSEP, numeric);
    std::string grouping = thousands ? thousands : "";
    ::freelocale(numeric);
    // A separator in a legacy encoding would garble the UTF-8 texts it goes into.
    const auto isUTF8 = [](const std::string& text) { return Text::decodeUTF8Lossy(text) == text; };
    if (separator.empty() || !isUTF8(separator)) return posix();
    if (grouping.empty() || !isUTF8(grouping) || grouping == separator) return Locale(std::move(separator));
    return Locale(std::move(separator), std::move(grouping));
}

Locale Locale::posix() { return Locale("."); }

namespace {

// printf-style "%.Nf" in the given locale. fmt formats locale-independently (with "." and the same
// correctly rounded digits as printf), so the process-wide locale cannot leak in; the separator is
// swapped in afterwards.
std::string fixed(double value, int decimals, const Locale& locale) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        text.replace(dot, 1, locale.decimalSeparator());
    }
    return text;
}

}  // namespace

std::string Format::bytes(uint64_t bytes, const Locale& locale) {
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    constexpr double mib = 1024.0 * 1024.0;
    constexpr uint64_t thousandMiB = 1000ull * 1024ull * 1024ull;
    const double g = static_cast<double>(bytes) / gib;
    if (g >= 10) return fixed(g, 0, locale) + " GB";
    if (bytes < thousandMiB) return fixed(static_cast<double>(bytes) / mib, 0, locale) + " MB";
    return fixed(g, 1, locale) + " GB";
}

Format::Duration Format::duration(double seconds) {
    if (std::isnan(seconds)) return {1, Unit::minutes};
    const auto whole = [](double quotient) -> int64_t {
        const double truncated = std::trunc(quotient);
        // ±2^63 bound the range (2^63 itself is just outside it); beyond them the value saturates.
        if (truncated >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (truncated <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(truncated);
    };
    if (seconds < 3600) return {std::max<int64_t>(1, whole(seconds / 60)), Unit::minutes};
    if (seconds < 86400) return {whole(seconds / 3600), Unit::hours};
    return {whole(seconds / 86400), Unit::days};
}

std::string_view rawValue(Format::Unit unit) {
    switch (unit) {
        case Format::Unit::minutes: return "minutes";
        case Format::Unit::hours: return "hours";
        case Format::Unit::days: return "days";
    }
    return "minutes";
}

template <>
std::optional<Format::Unit> fromRawValue<Format::Unit>(std::string_view text) {
    for (auto unit : {Format::Unit::minutes, Format::Unit::hours, Format::Unit::days}) {
        if (rawValue(unit) == text) return unit;
    }
    return std::nullopt;
}

}  // namespace vornell
