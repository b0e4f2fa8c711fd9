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
    // Every option `parse` meets, flags and value options alike, in order and as often as given; values
    // are not options, whatever they look like.
    static std::vector<std::string> optionsGiven(const std::vector<std::string>& arguments);

    // A value option whose value `parse` passed over: one its option cannot take (a number or an integer
    // that does not read as one), or none at all, the option being the last argument. Its field is as the
    // parsing rules leave it then.
    struct PassedOver {
        std::string option;
        std::optional<std::string> value;  // none: the option was the last argument
        std::string needs;                 // what the option takes, as a message names it: "a file", ...
        bool operator==(const PassedOver&) const = default;
    };
    // Each value passed over, in the arguments' order.
    static std::vector<PassedOver> passedOver(const std::vector<std::string>& arguments);

    // Why the program cannot run with these arguments, when it cannot: the value of "--store" that counts
    // (the last one, as `parse` takes it) is missing (the option is the last argument), empty, or names a
    // folder: it ends in a separator, "." or "..", or an existing folder (or a link to one) is there. When
    // the program writes through the store (the agent, and run-once: no diagnostics, census, swap or report
    // is asked for), also when anything else but a regular file is there, directly or through a link: a
    // device, a FIFO, a socket. The message names the option, without the program's name or a line end.
    // None when "--store" is absent or names a file, or a place where none is yet.
    static std::optional<std::string> refusal(const std::vector<std::string>& arguments);

    bool operator==(const LaunchOptions&) const;

private:
    // What one walk over the arguments sees besides the fields: the arguments it skips, every option it
    // meets, every value option with its value (none when it is the last argument), and the values it
    // passes over, in order.
    struct Walk {
        std::vector<std::string> skipped;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::optional<std::string>>> values;
        std::vector<PassedOver> passedOver;
    };
    static LaunchOptions parse(const std::vector<std::string>& arguments, Walk* walk);
};

}  // namespace vornell
