#include "VornellCore/DiagnosticReport.hpp"
#include "FuzzSupport.hpp"

// The diagnostic report over outside texts and the names it hides, both taken from the input: the first
// three lines are the home folder, the user's names and the computer's names (each list split at ","), the
// rest is split at NUL bytes into texts (at most 16, line breaks and all), each of which stands in the settings
// (a protected and an always-ask app, a key of the per-app hours), in the state report (a running app's id,
// name and path, a weekly row) and in the log. Whatever the texts and the names, both JSON blocks of the
// report must parse.
namespace {

std::string_view take(std::string_view& input, char separator) {
    const size_t end = input.find(separator);
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

// The text between `start` and `end` of the report; absent when either is missing.
std::optional<std::string_view> section(std::string_view text, std::string_view start, std::string_view end) {
    const size_t from = text.find(start);
    if (from == std::string_view::npos) return std::nullopt;
    const size_t to = text.find(end, from + start.size());
    if (to == std::string_view::npos) return std::nullopt;
    return text.substr(from + start.size(), to - from - start.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    std::string_view input = fuzz::bytes(data, size);
    const std::string home(take(input, '\n'));
    const auto users = fuzz::names(take(input, '\n'));
    const auto hosts = fuzz::names(take(input, '\n'));
    const DiagnosticRedactor redactor(home, users, hosts);

    DiagnosticInput report;
    report.appName = "Vornell";
    report.versionLine = "1.0 (1)";
    report.bundleID = "com.tarnwick.vornell";
    report.now = Date(1'741'356'309);
    report.report.generatedAt = report.now;
    for (int count = 0; !input.empty() && count < 16; ++count) {
        const std::string text(take(input, '\0'));
        report.settings.protectedBundleIDs.insert(text);
        report.settings.alwaysAskBundleIDs.insert(text);
        report.settings.perAppIdleHours[text] = count;
        Report::AppEntry app;
        app.bundleID = app.name = text;
        app.bundlePath = home + "/" + text;
        app.pid = count;
        app.observedSince = report.now;
        report.report.apps.push_back(std::move(app));
        report.report.memoryWeekly.push_back(WeeklyAppMemory{text, text, text, 1, 2, 1, 1});
        report.logLines.push_back(text);
    }

    const std::string text = DiagnosticReport::render(report, redactor);
    const auto settings = section(text, "\n== Settings ==\n", "\n\n== Report ==\n");
    const auto state = section(text, "\n\n== Report ==\n", "\n\n== Recent log ==\n");
    fuzz::require(settings && state, "the report has its sections");
    fuzz::require(json::parse(*settings).has_value(), "the settings block parses");
    fuzz::require(json::parse(*state).has_value(), "the state report block parses");
    return 0;
}
