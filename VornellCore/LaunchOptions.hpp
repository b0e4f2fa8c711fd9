#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornell {

// The parsed command line. Parsing never fails: an argument that names no option is skipped, and a malformed
// value is handled field by field. Fields that no library operation reads are carried for the shell.
struct LaunchOptions {
    bool report = false;
    bool compact = false;
    bool swap = false;
    bool census = false;
    double censusInterval = 10.0;
    std::optional<std::string> menuPage;
    std::optional<double> screenHeight;
    std::optional<std::string> actionMessage;
    bool json = false;
    std::filesystem::path storeURL;
    std::optional<std::filesystem::path> outURL;
    bool runOnce = false;
    bool real = false;
    std::vector<int32_t> onlyPids;
    std::optional<std::filesystem::path> settingsURL;
    std::optional<std::filesystem::path> controlURL;
    std::optional<double> terminateWait;
    std::optional<double> evalInterval;
    std::optional<int32_t> askFixturePid;
    std::optional<int32_t> thrashFixturePid;
    std::optional<std::filesystem::path> renderMenuURL;
    std::optional<std::filesystem::path> renderSettingsURL;
    std::optional<std::string> settingsTab;
    std::optional<std::filesystem::path> renderAboutURL;
    std::optional<std::filesystem::path> renderOnboardingURL;
    int64_t onboardingStep = 1;
    std::optional<std::filesystem::path> renderMenuBarIconsURL;
    bool sample = false;
    bool darkAppearance = false;
    bool openOnboarding = false;
    std::optional<std::filesystem::path> diagnosticsURL;
    bool sampleUpdates = false;
    bool sampleHero = false;

    // The defaults; `storeURL` is the default activity store, taken now.
    LaunchOptions();

    // `arguments` is the whole argument list, the program's own path first (never examined).
    // Paths become absolute and normal, without a trailing separator. Parsing prints nothing.
    static LaunchOptions parse(const std::vector<std::string>& arguments);
    // The arguments that `parse` skips because they name no option and are no option's value, in order.
    static std::vector<std::string> skippedArguments(const std::vector<std::string>& arguments);
    // Why the program cannot run with these arguments, when it cannot: "--store", "--settings" and
    // "--control" each name a file, and the value that counts (the last one, as `parse` takes it) is missing
    // (the option is the last argument), empty, or names a folder: it ends in a separator, "." or "..", or an
    // existing folder (or a link to one) is there. The message names the first such option, without the
    // program's name or a line end. None when each of them is absent or names a file.
    static std::optional<std::string> refusal(const std::vector<std::string>& arguments);

    bool operator==(const LaunchOptions&) const;

private:
    // What one walk over the arguments sees besides the fields: the arguments it skips, and every value
    // option with its value (none when it is the last argument), in order.
    struct Walk {
        std::vector<std::string> skipped;
        std::vector<std::pair<std::string, std::optional<std::string>>> values;
    };
    static LaunchOptions parse(const std::vector<std::string>& arguments, Walk* walk);
};

}  // namespace vornell
