#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VornellCore/JSON.hpp"
#include "VornellCore/Report.hpp"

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

// The menu the menu-bar shell draws, as one plain value made from a state report: the memory picture and
// run mode, the largest apps with the engine's verdicts, the planned actions, today's counts, the purges
// and the current findings. Raw numbers only; every wording and format is the shell's.
struct MenuContent {
    static constexpr int maxRows = 8;

    // protected: never closed; busy: in use now; pending: about to be asked about or closed.
    enum class Tone { protected_, busy, neutral, pending };

    // The always-ask item a row offers: put the app on the list, or take it off.
    enum class AlwaysAskToggle { add, remove };

    struct Header {
        int64_t pressureLevel = 0;  // raw: 1 normal, 2 warning, 4 critical, 0 unknown
        std::string pressure = "unknown";
        uint64_t usedBytes = 0;
        uint64_t physicalBytes = 0;
        uint64_t swapUsedBytes = 0;
        uint64_t swapTotalBytes = 0;
        bool dryRun = true;
        bool accessibilityTrusted = false;
        std::optional<std::string> notice;
        std::string purgeMode = "off";

        bool operator==(const Header&) const = default;
    };

    struct Row {
        int32_t pid = 0;
        std::string bundleID;
        std::string name;
        std::string bundlePath;
        uint64_t footprintBytes = 0;
        int64_t processCount = 0;
        double idleSeconds = 0;
        bool frontmost = false;
        Decision::Action action = Decision::Action::keep;
        Decision::Reason reason = Decision::Reason::recentlyUsed;
        Tone tone = Tone::neutral;
        bool canQuit = true;
        bool alwaysAsk = false;
        std::optional<AlwaysAskToggle> alwaysAskToggle;

        int32_t id() const { return pid; }
        bool operator==(const Row&) const = default;
    };

    struct Upcoming {
        int32_t pid = 0;
        std::string name;
        uint64_t footprintBytes = 0;
        double idleSeconds = 0;
        Decision::Action action = Decision::Action::ask;
        std::optional<int64_t> rank;

        int32_t id() const { return pid; }
        bool operator==(const Upcoming&) const = default;
    };

    Header header;
    std::vector<Row> rows;
    std::vector<Upcoming> upcoming;
    std::optional<DailySummary> today;
    std::optional<Date> pausedUntil;
    std::optional<PurgeRecord> lastPurge;
    std::optional<PurgeSummary> purgeWeekly;
    std::vector<LeakFinding> leaks;
    std::vector<RunawayFinding> runaways;
    std::vector<SwapDiskWarning> warnings;
    std::vector<WeeklyAppMemory> weekly;

    bool operator==(const MenuContent&) const = default;

    // Pure: reads nothing but its arguments. Without settings no row offers an always-ask item.
    static MenuContent make(const Report& report, std::optional<Date> pausedUntil,
                            const std::optional<VornellSettings>& settings);
    // Pending for ask and close whatever the reason; for keep, by reason.
    static Tone tone(Decision::Reason reason, Decision::Action action);
    static std::optional<AlwaysAskToggle> alwaysAskToggle(const std::string& bundleID, bool canQuit,
                                                          Decision::Reason reason,
                                                          const std::optional<VornellSettings>& settings);

    // Canned values that stand in for live data in previews and the sample launch modes.
    static MenuContent sample(Date now);
    static MenuContent heroSample(Date now);

    // Every optional may be missing on reading; an unknown enumeration text fails the whole read.
    static MenuContent fromJSON(const json::Json& object, json::DateEncoding dates);
};

// Keys in field order, absent optionals left out. Throws json::EncodeError for a non-finite number.
json::OrderedJson toJSON(const MenuContent& content, json::DateEncoding dates);

std::string_view rawValue(MenuContent::Tone tone);
template <>
std::optional<MenuContent::Tone> fromRawValue<MenuContent::Tone>(std::string_view text);
std::string_view rawValue(MenuContent::AlwaysAskToggle toggle);
template <>
std::optional<MenuContent::AlwaysAskToggle> fromRawValue<MenuContent::AlwaysAskToggle>(std::string_view text);

// The menu-bar icon.
struct MenuIcon {
    // The system symbol name for the raw pressure level and whether any alert is active.
    static std::string name(int64_t pressureLevel, bool hasAlert);
};

std::string_view rawValue(Format::Unit unit);
template <>
std::optional<Format::Unit> fromRawValue<Format::Unit>(std::string_view text);

}  // namespace vornell
