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
#include "VornellCore/StoredData.hpp"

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
// text for the store: see `LaunchOptions::refusal`.)
std::filesystem::path fileURL(const std::string& text) {
    std::error_code error;
    std::filesystem::path path = text.empty() ? std::filesystem::current_path(error) : std::filesystem::absolute(text, error);
    if (error) path = text;
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Why the store's text cannot name it; none when it can. A folder there would have the files beside the
// store put in its parent, or in the folder itself, "/" included. With `writes` (the program saves the store
// or writes beside it), anything else that is not a regular file is refused too, through a link as well:
// saving over a device, a FIFO or a socket, or moving one aside, is never the program's to do.
std::optional<std::string> notAStore(const std::optional<std::string>& text, bool writes) {
    if (!text) return "needs the path of a file";
    if (text->empty()) return "needs the path of a file, not an empty text";
    const std::filesystem::path name = std::filesystem::path(*text).filename();
    std::error_code error;
    if (name.empty() || name == "." || name == ".." || std::filesystem::is_directory(fileURL(*text), error)) {
        return "needs the path of a file, not the folder " + *text;
    }
    // Nothing there yet (a link that leads nowhere included), or nothing that can be looked at: the writer
    // decides when it gets there.
    if (!writes) return std::nullopt;
    if (const std::optional<std::string> what = StoredData::notAFile(fileURL(*text))) {
        return "needs the path of a file; " + *text + " is " + *what;
    }
    return std::nullopt;
}

// Sets the field from the value, or as the option given last without one (null) sets it; answers whether a
// value was taken as valid. A value that is not is passed over as the parsing rules say.
using ValueHandler = std::function<bool(LaunchOptions&, const std::string*)>;

// A value option: what kind of value it needs, as a message names it, and what it does with one.
struct ValueOption {
    const char* needs;
    ValueHandler handle;
};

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

constexpr const char* aText = "a text";
constexpr const char* aFile = "a file";
constexpr const char* seconds = "a finite number of seconds";

// A text option: the value verbatim; none without a value.
ValueOption text(std::optional<std::string> LaunchOptions::*field) {
    return {aText, [field](LaunchOptions& o, const std::string* v) {
                o.*field = v ? std::optional(*v) : std::nullopt;
                return true;
            }};
}
// A path option: a file URL; unchanged without a value.
ValueOption path(std::filesystem::path LaunchOptions::*field) {
    return {aFile, [field](LaunchOptions& o, const std::string* v) {
                if (v) o.*field = fileURL(*v);
                return true;
            }};
}
ValueOption optionalPath(std::optional<std::filesystem::path> LaunchOptions::*field) {
    return {aFile, [field](LaunchOptions& o, const std::string* v) {
                if (v) o.*field = fileURL(*v);
                return true;
            }};
}
// A number option whose invalid or missing value clears the field.
ValueOption clearingNumber(std::optional<double> LaunchOptions::*field, const char* needs) {
    return {needs, [field](LaunchOptions& o, const std::string* v) {
                o.*field = v ? number(*v) : std::nullopt;
                return (o.*field).has_value();
            }};
}
ValueOption clearingPid(std::optional<int32_t> LaunchOptions::*field) {
    return {"a process id", [field](LaunchOptions& o, const std::string* v) {
                o.*field = v ? integer<int32_t>(*v) : std::nullopt;
                return (o.*field).has_value();
            }};
}

std::unordered_map<std::string_view, ValueOption> const& valueOptions() {
    static const std::unordered_map<std::string_view, ValueOption> table{
        {"--census-interval",
         {seconds,
          [](LaunchOptions& o, const std::string* v) {
              const std::optional<double> n = v ? number(*v) : std::nullopt;
              if (n) o.censusInterval = *n;
              return n.has_value();
          }}},
        {"--menu-page", text(&LaunchOptions::menuPage)},
        {"--screen-height", clearingNumber(&LaunchOptions::screenHeight, "a finite number")},
        {"--action-message", text(&LaunchOptions::actionMessage)},
        {"--store", path(&LaunchOptions::storeURL)},
        {"--out", optionalPath(&LaunchOptions::outURL)},
        {"--only-pid",
         {"a process id",
          [](LaunchOptions& o, const std::string* v) {
              const std::optional<int32_t> pid = v ? integer<int32_t>(*v) : std::nullopt;
              if (pid) o.onlyPids.push_back(*pid);
              return pid.has_value();
          }}},
        {"--settings", optionalPath(&LaunchOptions::settingsURL)},
        {"--control", optionalPath(&LaunchOptions::controlURL)},
        {"--terminate-wait", clearingNumber(&LaunchOptions::terminateWait, seconds)},
        {"--eval-interval", clearingNumber(&LaunchOptions::evalInterval, seconds)},
        {"--ask-fixture-pid", clearingPid(&LaunchOptions::askFixturePid)},
        {"--thrash-fixture-pid", clearingPid(&LaunchOptions::thrashFixturePid)},
        {"--render-menu", optionalPath(&LaunchOptions::renderMenuURL)},
        {"--render-settings", optionalPath(&LaunchOptions::renderSettingsURL)},
        {"--appearance",
         {aText,
          [](LaunchOptions& o, const std::string* v) {
              o.darkAppearance = v && *v == "dark";
              return true;
          }}},
        {"--settings-tab", text(&LaunchOptions::settingsTab)},
        {"--render-about", optionalPath(&LaunchOptions::renderAboutURL)},
        {"--render-onboarding", optionalPath(&LaunchOptions::renderOnboardingURL)},
        {"--onboarding-step",
         {"a whole number",
          [](LaunchOptions& o, const std::string* v) {
              const std::optional<int64_t> step = v ? integer<int64_t>(*v) : std::nullopt;
              if (step) o.onboardingStep = *step;
              return step.has_value();
          }}},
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

std::vector<std::string> LaunchOptions::optionsGiven(const std::vector<std::string>& arguments) {
    Walk walk;
    parse(arguments, &walk);
    return walk.options;
}

std::vector<LaunchOptions::PassedOver> LaunchOptions::passedOver(const std::vector<std::string>& arguments) {
    Walk walk;
    parse(arguments, &walk);
    return walk.passedOver;
}

std::optional<std::string> LaunchOptions::refusal(const std::vector<std::string>& arguments) {
    Walk walk;
    const LaunchOptions options = parse(arguments, &walk);
    // The agent saves the store, and run-once journals and keeps its skips beside it; the other commands
    // only read it, and read what is not a store as no store.
    const bool writes = !(options.diagnosticsURL || options.census || options.swap || options.report);
    // The last value counts, as it does for the field.
    std::optional<std::optional<std::string>> store;
    for (const auto& [option, value] : walk.values) {
        if (option == "--store") store = value;
    }
    if (!store) return std::nullopt;
    if (const std::optional<std::string> problem = notAStore(*store, writes)) return "--store " + *problem;
    return std::nullopt;
}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments, Walk* walk) {
    LaunchOptions options;
    for (size_t at = 1; at < arguments.size();) {
        const std::string& argument = arguments[at];
        if (auto flag = flags().find(argument); flag != flags().end()) {
            if (walk) walk->options.push_back(argument);
            flag->second(options);
            ++at;
            continue;
        }
        if (auto option = valueOptions().find(argument); option != valueOptions().end()) {
            if (walk) walk->options.push_back(argument);
            if (at + 1 >= arguments.size()) {
                if (walk) {
                    walk->values.emplace_back(argument, std::nullopt);
                    walk->passedOver.push_back({argument, std::nullopt, option->second.needs});
                }
                option->second.handle(options, nullptr);
                break;
            }
            const std::string& value = arguments[at + 1];
            if (walk) walk->values.emplace_back(argument, value);
            if (!option->second.handle(options, &value) && walk) {
                walk->passedOver.push_back({argument, value, option->second.needs});
            }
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
