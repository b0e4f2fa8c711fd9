#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

    bool operator==(const LaunchOptions&) const;

private:
    static LaunchOptions parse(const std::vector<std::string>& arguments, std::vector<std::string>* skipped);
};

}  // namespace vornell
