#pragma once
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace vornell {

// A point in time: seconds since 1970-01-01 00:00:00 UTC, as a double.
class Date {
public:
    // Seconds between 1970-01-01 and 2001-01-01, the platform's reference date.
    static constexpr double referenceDateOffset = 978307200.0;

    // The span of dates the system reads, writes and does calendar work on: the years 0000 to 9999 in
    // UTC, all that the four-digit ISO 8601 form can hold. A stored date outside it reads as unreadable;
    // nothing real lies there, and far-off dates overflow the platform's time type.
    static constexpr double earliestSeconds = -62167219200.0;  // 0000-01-01T00:00:00Z
    static constexpr double endSeconds = 253402300800.0;       // 10000-01-01T00:00:00Z, not included
    static constexpr bool isRepresentable(double secondsSince1970) {
        return secondsSince1970 >= earliestSeconds && secondsSince1970 < endSeconds;
    }

    constexpr Date() = default;
    constexpr explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}

    static constexpr Date fromSecondsSince1970(double seconds) { return Date(seconds); }
    static constexpr Date fromSecondsSince2001(double seconds) { return Date(seconds + referenceDateOffset); }
    // Parses the internet date-time form "YYYY-MM-DDTHH:MM:SSZ" (fractional seconds and "+hh:mm" offsets
    // are accepted too): the day must exist in its month, hours run to 23, minutes to 59, seconds to 60 (a
    // leap second), and the moment must be representable.
    static std::optional<Date> fromISO8601(std::string_view text);

    constexpr double secondsSince1970() const { return seconds_; }
    constexpr double secondsSince2001() const { return seconds_ - referenceDateOffset; }
    // The internet date-time form in UTC with whole seconds, e.g. "2026-12-16T11:02:19Z"; a date outside
    // the representable span is written as the nearest end of it.
    std::string iso8601() const;

    constexpr Date operator+(double seconds) const { return Date(seconds_ + seconds); }
    constexpr Date operator-(double seconds) const { return Date(seconds_ - seconds); }
    constexpr double operator-(Date other) const { return seconds_ - other.seconds_; }
    constexpr auto operator<=>(const Date&) const = default;

private:
    double seconds_ = 0;
};

// Calendar arithmetic in the user's current time zone (TZ), which is what day keys and hours of day follow.
// A date outside the representable span is taken as the nearest end of it.
namespace Calendar {
// "%04d-%02d-%02d" of the local year, month and day.
std::string dayKey(Date date);
Date startOfDay(Date date);
int hour(Date date);
// The same local wall-clock time `days` days later (or earlier), across daylight-saving changes.
Date addingDays(Date date, int days);
struct Components {
    int year, month, day, hour, minute, second, weekday;  // weekday: 1 = Sunday ... 7 = Saturday
};
Components components(Date date);
}  // namespace Calendar

}  // namespace vornell
