/*
 * Converts `Date` to and from the internet date-time text and does calendar work in the local time
 * zone. Parsing reads fixed-width digit fields, checks their ranges, and turns them into seconds
 * with pure day-count arithmetic, so neither the time zone nor the C library takes part.
 * Formatting and the `Calendar` functions first clamp the seconds into the representable span,
 * then go through `gmtime_r`, `localtime_r` and `mktime`.
 */
#include "VornellCore/Date.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vornell {
namespace {

// Reads exactly `count` decimal digits, so "2026" gives 2026 and "20a6" fails. `at` moves on only
// on success.
bool parseDigits(std::string_view text, size_t& at, size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    out = value;
    return true;
}

bool expect(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian civil date (Howard Hinnant's algorithm).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at its end. Worked for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Rounds toward minus infinity for negative years, so every year before 0 still lands in a
    // whole 400-year era.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs `month` in 1...12. `fromISO8601` checks the month before this call, and `||` stops
    // there on a bad month.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Whole seconds within the representable span, so the conversion to the platform's time type is defined.
std::time_t clampedTime(double seconds) {
    // Written as a negation so a NaN also lands on the earliest second instead of an undefined
    // conversion.
    if (!(seconds >= Date::earliestSeconds)) return static_cast<std::time_t>(Date::earliestSeconds);
    // Because `endSeconds` itself is excluded, the last allowed whole second is used.
    if (!(seconds < Date::endSeconds)) return static_cast<std::time_t>(Date::endSeconds - 1);
    return static_cast<std::time_t>(std::floor(seconds));
}

std::tm localParts(Date date) {
    std::time_t t = clampedTime(date.secondsSince1970());
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}

Date fromLocalParts(std::tm parts, double fraction) {
    // -1 lets `mktime` decide whether daylight saving applies to the new wall-clock time, which
    // keeps the local hour after `addingDays` crosses a change.
    parts.tm_isdst = -1;
    // `mktime` normalizes overflowing fields, so January 31 plus one day becomes February 1.
    std::time_t t = mktime(&parts);
    return Date(static_cast<double>(t) + fraction);
}

}  // namespace

std::optional<Date> Date::fromISO8601(std::string_view text) {
    size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!parseDigits(text, at, 4, year) || !expect(text, at, '-') || !parseDigits(text, at, 2, month) ||
        !expect(text, at, '-') || !parseDigits(text, at, 2, day) || !expect(text, at, 'T') ||
        !parseDigits(text, at, 2, hour) || !expect(text, at, ':') || !parseDigits(text, at, 2, minute) ||
        !expect(text, at, ':') || !parseDigits(text, at, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    double fraction = 0;
    // Any number of fraction digits: ".25" gives 0.2 + 0.05.
    if (at < text.size() && text[at] == '.') {
        ++at;
        double scale = 0.1;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
            ++digits;
        }
        // A dot with no digits after it is rejected, not read as zero.
        if (digits == 0) return std::nullopt;
    }
    long long offsetSeconds = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int oh = 0, om = 0;
        if (!parseDigits(text, at, 2, oh)) return std::nullopt;
        // The colon is optional, so "+0530" and "+05:30" read the same.
        if (at < text.size() && text[at] == ':') ++at;
        if (!parseDigits(text, at, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted later: "10:00:00+02:00" becomes 08:00:00 UTC.
        offsetSeconds = sign * (oh * 3600LL + om * 60LL);
    } else {
        return std::nullopt;
    }
    // Any text after the zone makes the whole string invalid.
    if (at != text.size()) return std::nullopt;
    const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offsetSeconds;
    const double result = static_cast<double>(seconds) + fraction;
    // A leap second or an offset can carry the edge of year 9999 (or 0000) out of the span.
    if (!isRepresentable(result)) return std::nullopt;
    return Date(result);
}

std::string Date::iso8601() const {
    // The fraction is floored away, so 1.9 seconds prints as second 1.
    std::time_t t = clampedTime(seconds_);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

namespace Calendar {

std::string dayKey(Date date) {
    const std::tm parts = localParts(date);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return buffer;
}

Date startOfDay(Date date) {
    std::tm parts = localParts(date);
    parts.tm_hour = 0;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    return fromLocalParts(parts, 0);
}

int hour(Date date) { return localParts(date).tm_hour; }

Date addingDays(Date date, int days) {
    std::tm parts = localParts(date);
    parts.tm_mday += days;
    // `localParts` drops the fraction, so it is carried over here to keep sub-second precision.
    const double fraction = date.secondsSince1970() - std::floor(date.secondsSince1970());
    return fromLocalParts(parts, fraction);
}

Components components(Date date) {
    const std::tm p = localParts(date);
    // `tm_wday` counts Sunday as 0, so adding 1 gives Sunday = 1 through Saturday = 7.
    return {p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec, p.tm_wday + 1};
}

}  // namespace Calendar
}  // namespace vornell
