/*
 * Tests number and locale formatting: the unit and precision of Format::bytes, how
 * Format::duration truncates into minutes, hours or days, the raw names of units, and decimal and
 * grouping separators. Locales are either built directly from separators or read from the process
 * environment. The environment tests compile private locales with localedef into a temporary
 * folder and point LOCPATH at it. ScopedEnvironment sets LC_ALL, LC_NUMERIC and LANG for one case
 * and restores them when the case ends. If localedef cannot produce a locale, the test is skipped
 * instead of failing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TemporaryFolder.hpp"
#include "VornellCore/CensusReport.hpp"
#include "VornellCore/MenuContent.hpp"
#include "VornellCore/Subprocess.hpp"

// glibc's newlocale leaks its private copy of LOCPATH on every call while that variable is set, which only
// the test below does; the leak checker is told so instead of failing on a leak that is not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace vornell {
namespace {

// The same byte count is formatted under the POSIX locale (point) and a comma locale; only the
// decimal separator may differ.
struct BytesCase {
    uint64_t bytes;
    std::string posix;
    std::string comma;
};

TEST(FormatTest, BytesChoosesUnitAndPrecisionAtTheBoundaries) {
    const std::vector<BytesCase> cases = {
        {0, "0 MB", "0 MB"},
        {1, "0 MB", "0 MB"},
        {524'288, "0 MB", "0 MB"},  // half a MiB rounds to even, as printf does
        {1'572'864, "2 MB", "2 MB"},
        {536'870'912, "512 MB", "512 MB"},
        {1'048'575'999, "1000 MB", "1000 MB"},  // still below 1000 MiB, however it rounds
        {1'048'576'000, "1.0 GB", "1,0 GB"},
        {1'610'612'736, "1.5 GB", "1,5 GB"},
        {10'737'418'239, "10.0 GB", "10,0 GB"},  // one byte short of 10 GiB
        {10'737'418'240, "10 GB", "10 GB"},
        {16'106'127'360, "15 GB", "15 GB"},
        {std::numeric_limits<uint64_t>::max(), "17179869184 GB", "17179869184 GB"},
    };
    // A locale made from a decimal separator alone.
    const Locale comma(",");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Format::bytes(c.bytes, Locale::posix()), c.posix);
        EXPECT_EQ(Format::bytes(c.bytes, comma), c.comma);
    }
}

// The separator is inserted as a whole byte string, never cut to its first byte.
TEST(FormatTest, BytesUsesAnySeparatorTheLocaleCarries) {
    // A separator of more than one byte (U+066B, the Arabic decimal separator) goes in whole.
    EXPECT_EQ(Format::bytes(1'610'612'736, Locale("\xD9\xAB")), "1\xD9\xAB" "5 GB");
}

struct DurationCase {
    double seconds;
    Format::Duration expected;
};

// Values are truncated, not rounded: 119 s is 1 minute and 7199.9 s is 1 hour. The result is never
// below 1 minute, even for zero, negative, -infinity or NaN input. Very large or infinite input is
// capped at the largest int64 number of days instead of overflowing.
TEST(FormatTest, DurationTruncatesIntoMinutesHoursOrDays) {
    using Unit = Format::Unit;
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    const std::vector<DurationCase> cases = {
        {0, {1, Unit::minutes}},
        {59.9, {1, Unit::minutes}},
        {119, {1, Unit::minutes}},
        {120, {2, Unit::minutes}},
        {3599, {59, Unit::minutes}},
        {3599.99, {59, Unit::minutes}},
        {3600, {1, Unit::hours}},
        {7199.9, {1, Unit::hours}},
        {86399, {23, Unit::hours}},
        {86400, {1, Unit::days}},
        {172'799, {1, Unit::days}},
        {172'800, {2, Unit::days}},
        {-5, {1, Unit::minutes}},
        {-1e300, {1, Unit::minutes}},
        {-INFINITY, {1, Unit::minutes}},
        {std::nan(""), {1, Unit::minutes}},
        {1e300, {largest, Unit::days}},
        {INFINITY, {largest, Unit::days}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto d = Format::duration(c.seconds);
        EXPECT_EQ(d.value, c.expected.value);
        EXPECT_EQ(d.unit, c.expected.unit);
    }
}

// Raw names are exact and plural. Singular, capitalised, padded, unknown or empty text gives
// nullopt.
TEST(FormatTest, UnitIsStoredAsItsCaseName) {
    const std::vector<std::pair<Format::Unit, std::string>> cases = {
        {Format::Unit::minutes, "minutes"}, {Format::Unit::hours, "hours"}, {Format::Unit::days, "days"}};
    for (const auto& [unit, text] : cases) {
        EXPECT_EQ(rawValue(unit), text);
        EXPECT_EQ(fromRawValue<Format::Unit>(text), unit);
    }
    for (const char* other : {"", "Minutes", "minute", "weeks", " days"}) {
        EXPECT_EQ(fromRawValue<Format::Unit>(other), std::nullopt) << other;
    }
}

// Sets or clears locale variables for one scope and restores them afterwards.
class ScopedEnvironment {
public:
    // Records each variable's value before the first change, or nullopt if it was unset. It then
    // sets the variable, overwriting any existing value, or unsets it when the requested value is
    // nullopt.
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    // Puts every touched variable back, unsetting the ones that did not exist before, so each case
    // starts from the same environment.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Locale::posix() uses a point, and an explicit separator is returned unchanged.
TEST(LocaleTest, PosixAndCustomSeparators) {
    EXPECT_EQ(Locale::posix().decimalSeparator(), ".");
    EXPECT_EQ(Locale(",").decimalSeparator(), ",");
}

struct CurrentCase {
    const char* name;
    std::optional<std::string> all, numeric, lang;
    std::string separator;
};

// The cases fix the lookup order. LC_ALL beats LC_NUMERIC, which beats LANG. With nothing set, or
// with a name no locale matches, the separator falls back to ".".
TEST(LocaleTest, CurrentFollowsTheEnvironmentAndFallsBackToAPoint) {
    // A private locale whose decimal separator is a comma, so the test does not depend on the locales
    // installed on the machine.
    test::TemporaryFolder folder;
    const auto source = folder.write("comma.src",
                                     "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3\n"
                                     "END LC_NUMERIC\n");
    const auto built = folder / "xx_COMMA";
    (void)Subprocess::run("/usr/bin/localedef", {"-c", "-i", source.string(), built.string()}, 10, false);
    if (!std::filesystem::exists(built / "LC_NUMERIC")) GTEST_SKIP() << "localedef could not build a locale";

    const std::vector<CurrentCase> cases = {
        {"numeric category", std::nullopt, "xx_COMMA", "C", ","},
        {"language only", std::nullopt, std::nullopt, "xx_COMMA", ","},
        {"LC_ALL overrides the category", "C", "xx_COMMA", std::nullopt, "."},
        {"category overrides the language", std::nullopt, "POSIX", "xx_COMMA", "."},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "."},
        {"unknown locale", std::nullopt, "zz_NOWHERE.UTF-8", std::nullopt, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // LOCPATH makes the name "xx_COMMA" resolve to the locale built in the temporary folder.
        // Each case sets all three locale variables, so nothing is left over from the real
        // environment.
        ScopedEnvironment environment({{"LOCPATH", folder.path().string()},
                                       {"LC_ALL", c.all},
                                       {"LC_NUMERIC", c.numeric},
                                       {"LANG", c.lang}});
        const Locale current = Locale::current();
        EXPECT_EQ(current.decimalSeparator(), c.separator);
        // Format::bytes uses whatever separator the current locale reports.
        EXPECT_EQ(Format::bytes(1'610'612'736, current), "1" + c.separator + "5 GB");
    }
}

TEST(LocaleTest, ThousandsAreGroupedWithTheLocalesOwnSeparator) {
    test::TemporaryFolder folder;
    struct Built {
        const char* name;
        const char* decimal;
        const char* thousands;
        std::string grouping;
    };
    // "<U202F>" is localedef's code-point notation, and the expected value is the same character
    // in UTF-8. That is why these builds pass -f UTF-8. With an empty thousands_sep, the grouping
    // separator is the one chosen for the decimal separator: "." for a comma decimal.
    const std::vector<Built> locales = {
        {"xx_APOSTROPHE", ".", "'", "'"},           // as in Swiss German
        {"xx_THINSPACE", ",", "<U202F>", "\u202F"},  // a narrow no-break space, as in French
        {"xx_NOGROUP", ",", "", "."},               // names none: grouped as a comma decimal is
    };
    for (const Built& built : locales) {
        const auto source = folder.write(std::string(built.name) + ".src",
                                         std::string("LC_NUMERIC\ndecimal_point \"") + built.decimal +
                                             "\"\nthousands_sep \"" + built.thousands +
                                             "\"\ngrouping 3\nEND LC_NUMERIC\n");
        (void)Subprocess::run("/usr/bin/localedef",
                              {"-c", "-f", "UTF-8", "-i", source.string(), (folder / built.name).string()}, 10, false);
        if (!std::filesystem::exists(folder / built.name / "LC_NUMERIC")) {
            GTEST_SKIP() << "localedef could not build a locale";
        }
        SCOPED_TRACE(built.name);
        ScopedEnvironment environment({{"LOCPATH", folder.path().string()},
                                       {"LC_ALL", built.name},
                                       {"LC_NUMERIC", std::nullopt},
                                       {"LANG", std::nullopt}});
        const Locale current = Locale::current();
        EXPECT_EQ(current.decimalSeparator(), built.decimal);
        EXPECT_EQ(current.groupingSeparator(), built.grouping);
    }
    // Explicit locales without a grouping separator pick the other of point and comma, and POSIX
    // groups with a comma.
    EXPECT_EQ(Locale(",").groupingSeparator(), ".");
    EXPECT_EQ(Locale(".").groupingSeparator(), ",");
    EXPECT_EQ(Locale::posix().groupingSeparator(), ",");
    EXPECT_EQ(Locale(".", "'").decimalSeparator(), ".");
    EXPECT_EQ(Locale(".", "'").groupingSeparator(), "'");
    // Digits are grouped in threes with the locale's separator, and a minus sign stays before the
    // first group.
    EXPECT_EQ(CensusTextReport::count(1234567, Locale(".", "'")), "1'234'567");
    EXPECT_EQ(CensusTextReport::count(-1234, Locale(",", "\u202F")), "-1\u202F234");
}

}  // namespace
}  // namespace vornell
