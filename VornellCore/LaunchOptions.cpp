#include "VornellCore/LaunchOptions.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <locale.h>
#include <string_view>
#include <unordered_map>

#include "VornellCore/AppTracker.hpp"

namespace vornell {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The C locale's text-to-double conversion over the whole text; a leading blank, trailing characters, an
// empty text or a value that is not finite ("inf", "nan", "1e999") make it invalid.
std::optional<double> number(const std::string& text) {
    if (text.empty() || isBlank(text.front())) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// An optional sign, then one or more ASCII digits, in base 10, within T's range.
template <class T>
std::optional<T> integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so the most negative value fits.
    int64_t value = 0;
    const int64_t lowest = std::numeric_limits<T>::min();
    const int64_t highest = std::numeric_limits<T>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value < -highest) return std::nullopt;
        value = -value;
    }
    return static_cast<T>(value);
}

// An absolute path in its normal form, without a trailing separator, so that "--out /x/y/" names the file
// "y" in "/x" as "--out /x/y" does, and messages echo the path that is used. (The program refuses such a
// text for the files it keeps: see `LaunchOptions::refusal`.)
std::filesystem::path fileURL(const std::string& text) {
    std::error_code error;
    std::filesystem::path path = text.empty() ? std::filesystem::current_path(error) : std::filesystem::absolute(text, error);
    if (error) path = text;
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Why the value of an option that names a file it keeps (the store, beside which every other state file
// lies) cannot be one; none when it can. A folder there would have the files put in its parent, or in
// the folder itself, "/" included.
std::optional<std::string> notAFile(const std::optional<std::string>& text) {
    if (!text) return "needs the path of a file";
    if (text->empty()) return "needs the path of a file, not an empty text";
    const std::filesystem::path name = std::filesystem::path(*text).filename();
    std::error_code error;
    if (name.empty() || name == "." || name == ".." || std::filesystem::is_directory(fileURL(*text), error)) {
        return "needs the path of a file, not the folder " + *text;
    }
    return std::nullopt;
}

using ValueHandler = std::function<void(LaunchOptions&, const std::string*)>;  // null: no value

std::unordered_map<std::string_view, std::function<void(LaunchOptions&)>> const& flags() {
    static const std::unordered_map<std::string_view, std::function<void(LaunchOptions&)>> table{
        {"--report", [](LaunchOptions& o) { o.report = true; }},
        {"--compact", [](LaunchOptions& o) { o.compact = true; }},
        {"--swap", [](LaunchOptions& o) { o.swap = true; }},
        {"--json", [](LaunchOptions& o) { o.json = true; }},
        {"--census", [](LaunchOptions& o) { o.census = true; }},
        {"--run-once", [](LaunchOptions& o) { o.runOnce = true; }},
        {"--real", [](LaunchOptions& o) { o.real = true; }},
        {"--sample", [](LaunchOptions& o) { o.sample = true; }},
        {"--sample-hero", [](LaunchOptions& o) { o.sample = o.sampleHero = true; }},
        {"--open-onboarding", [](LaunchOptions& o) { o.openOnboarding = true; }},
        {"--sample-updates", [](LaunchOptions& o) { o.sampleUpdates = true; }},
    };
    return table;
}

// A text option: the value verbatim; none without a value.
ValueHandler text(std::optional<std::string> LaunchOptions::*field) {
    return [field](LaunchOptions& o, const std::string* v) { o.*field = v ? std::optional(*v) : std::nullopt; };
}
// A path option: a file URL; unchanged without a value.
ValueHandler path(std::filesystem::path LaunchOptions::*field) {
    return [field](LaunchOptions& o, const std::string* v) {
        if (v) o.*field = fileURL(*v);
    };
}
ValueHandler optionalPath(std::optional<std::filesystem::path> LaunchOptions::*field) {
    return [field](LaunchOptions& o, const std::string* v) {
        if (v) o.*field = fileURL(*v);
    };
}
// A number option whose invalid or missing value clears the field.
ValueHandler clearingNumber(std::optional<double> LaunchOptions::*field) {
    return [field](LaunchOptions& o, const std::string* v) { o.*field = v ? number(*v) : std::nullopt; };
}
ValueHandler clearingPid(std::optional<int32_t> LaunchOptions::*field) {
    return [field](LaunchOptions& o, const std::string* v) { o.*field = v ? integer<int32_t>(*v) : std::nullopt; };
}

std::unordered_map<std::string_view, ValueHandler> const& valueOptions() {
    static const std::unordered_map<std::string_view, ValueHandler> table{
        {"--census-interval",
         [](LaunchOptions& o, const std::string* v) {
             if (!v) return;
             if (auto n = number(*v)) o.censusInterval = *n;
         }},
        {"--menu-page", text(&LaunchOptions::menuPage)},
        {"--screen-height", clearingNumber(&LaunchOptions::screenHeight)},
        {"--action-message", text(&LaunchOptions::actionMessage)},
        {"--store", path(&LaunchOptions::storeURL)},
        {"--out", optionalPath(&LaunchOptions::outURL)},
        {"--only-pid",
         [](LaunchOptions& o, const std::string* v) {
             if (!v) return;
             if (auto pid = integer<int32_t>(*v)) o.onlyPids.push_back(*pid);
         }},
        {"--settings", optionalPath(&LaunchOptions::settingsURL)},
        {"--control", optionalPath(&LaunchOptions::controlURL)},
        {"--terminate-wait", clearingNumber(&LaunchOptions::terminateWait)},
        {"--eval-interval", clearingNumber(&LaunchOptions::evalInterval)},
        {"--ask-fixture-pid", clearingPid(&LaunchOptions::askFixturePid)},
        {"--thrash-fixture-pid", clearingPid(&LaunchOptions::thrashFixturePid)},
        {"--render-menu", optionalPath(&LaunchOptions::renderMenuURL)},
        {"--render-settings", optionalPath(&LaunchOptions::renderSettingsURL)},
        {"--appearance", [](LaunchOptions& o, const std::string* v) { o.darkAppearance = v && *v == "dark"; }},
        {"--settings-tab", text(&LaunchOptions::settingsTab)},
        {"--render-about", optionalPath(&LaunchOptions::renderAboutURL)},
        {"--render-onboarding", optionalPath(&LaunchOptions::renderOnboardingURL)},
        {"--onboarding-step",
         [](LaunchOptions& o, const std::string* v) {
             if (!v) return;
             if (auto step = integer<int64_t>(*v)) o.onboardingStep = *step;
         }},
        {"--render-menubar-icons", optionalPath(&LaunchOptions::renderMenuBarIconsURL)},
        {"--diagnostics", optionalPath(&LaunchOptions::diagnosticsURL)},
    };
    return table;
}

// Numbers compare numerically, so a not-a-number value never equals anything, itself included.
bool sameNumber(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

}  // namespace

LaunchOptions::LaunchOptions() : storeURL(AppTracker::defaultStoreURL()) {}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments) {
    return parse(arguments, nullptr);
}

std::vector<std::string> LaunchOptions::skippedArguments(const std::vector<std::string>& arguments) {
    Walk walk;
    parse(arguments, &walk);
    return walk.skipped;
}

std::optional<std::string> LaunchOptions::refusal(const std::vector<std::string>& arguments) {
    Walk walk;
    parse(arguments, &walk);
    // The last value of each option counts, as it does for its field.
    std::vector<std::pair<std::string, std::optional<std::string>>> last;
    for (const auto& given : walk.values) {
        const std::string& option = given.first;
        if (option != "--store" && option != "--settings" && option != "--control") continue;
        std::erase_if(last, [&option](const auto& earlier) { return earlier.first == option; });
        last.push_back(given);
    }
    for (const auto& [option, value] : last) {
        if (const std::optional<std::string> problem = notAFile(value)) return option + " " + *problem;
    }
    return std::nullopt;
}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments, Walk* walk) {
    LaunchOptions options;
    for (size_t at = 1; at < arguments.size();) {
        const std::string& argument = arguments[at];
        if (auto flag = flags().find(argument); flag != flags().end()) {
            flag->second(options);
            ++at;
            continue;
        }
        if (auto option = valueOptions().find(argument); option != valueOptions().end()) {
            if (at + 1 >= arguments.size()) {
                if (walk) walk->values.emplace_back(argument, std::nullopt);
                option->second(options, nullptr);
                break;
            }
            if (walk) walk->values.emplace_back(argument, arguments[at + 1]);
            option->second(options, &arguments[at + 1]);
            at += 2;
            continue;
        }
        if (walk) walk->skipped.push_back(argument);
        ++at;  // not an option: skipped
    }
    return options;
}

bool LaunchOptions::operator==(const LaunchOptions& o) const {
    return report == o.report && compact == o.compact && swap == o.swap && census == o.census &&
           censusInterval == o.censusInterval && menuPage == o.menuPage && sameNumber(screenHeight, o.screenHeight) &&
           actionMessage == o.actionMessage && json == o.json && storeURL == o.storeURL && outURL == o.outURL &&
           runOnce == o.runOnce && real == o.real && onlyPids == o.onlyPids && settingsURL == o.settingsURL &&
           controlURL == o.controlURL && sameNumber(terminateWait, o.terminateWait) &&
           sameNumber(evalInterval, o.evalInterval) && askFixturePid == o.askFixturePid &&
           thrashFixturePid == o.thrashFixturePid && renderMenuURL == o.renderMenuURL &&
           renderSettingsURL == o.renderSettingsURL && settingsTab == o.settingsTab &&
           renderAboutURL == o.renderAboutURL && renderOnboardingURL == o.renderOnboardingURL &&
           onboardingStep == o.onboardingStep && renderMenuBarIconsURL == o.renderMenuBarIconsURL &&
           sample == o.sample && darkAppearance == o.darkAppearance && openOnboarding == o.openOnboarding &&
           diagnosticsURL == o.diagnosticsURL && sampleUpdates == o.sampleUpdates && sampleHero == o.sampleHero;
}

}  // namespace vornell
