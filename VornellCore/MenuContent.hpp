#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VornellCore/JSON.hpp"

namespace vornell {

// The part of a locale that number texts depend on: the decimal and the grouping separator.
class Locale {
public:
    // A locale named by its decimal separator; it groups thousands with the other of "." and "," (a comma
    // decimal goes with point grouping, as in Turkish).
    explicit Locale(std::string decimalSeparator)
        : decimalSeparator_(std::move(decimalSeparator)), groupingSeparator_(decimalSeparator_ == "," ? "." : ",") {}
    Locale(std::string decimalSeparator, std::string groupingSeparator)
        : decimalSeparator_(std::move(decimalSeparator)), groupingSeparator_(std::move(groupingSeparator)) {}

    // The user's numeric locale, as the environment names it (LC_ALL, then LC_NUMERIC, then LANG); "." when
    // none is set, it is not installed, or its separator cannot be read. Thousands are grouped with the
    // locale's own separator, or as `Locale(decimalSeparator)` does when the locale names none.
    static Locale current();
    // The POSIX locale: ".", grouping with ",".
    static Locale posix();

    const std::string& decimalSeparator() const { return decimalSeparator_; }
    const std::string& groupingSeparator() const { return groupingSeparator_; }

    bool operator==(const Locale&) const = default;

private:
    std::string decimalSeparator_;
    std::string groupingSeparator_;
};

// Short texts for sizes and time spans.
struct Format {
    enum class Unit { minutes, hours, days };

    struct Duration {
        int64_t value = 0;
        Unit unit = Unit::minutes;
        bool operator==(const Duration&) const = default;
    };

    // A size in GB or MB (binary divisors, decimal labels), with the locale's decimal separator: "512 MB",
    // "1000 MB", "1.5 GB", "10.0 GB", "10 GB".
    static std::string bytes(uint64_t bytes, const Locale& locale);

    // A time span as a whole number of minutes (at least 1), hours or days, truncated toward zero. NaN
    // counts as no time at all, (1, minutes), like a negative span; a span too long for the value,
    // infinity included, saturates at the largest value in days.
    static Duration duration(double seconds);
};

std::string_view rawValue(Format::Unit unit);
template <>
std::optional<Format::Unit> fromRawValue<Format::Unit>(std::string_view text);

}  // namespace vornell
