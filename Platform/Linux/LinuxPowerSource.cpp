/*
 * Reads the Linux power-supply folders under root_ to tell whether the machine runs on battery and
 * how charged it is. The helpers read one trimmed attribute and parse it as an integer. current()
 * walks the supplies in sorted order, picks the first system battery and notes whether any mains
 * or USB supply is online.
 */
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/PowerSource.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// One attribute of a supply, without the kernel's trailing line break; absent when it cannot be read.
std::optional<std::string> attribute(const fs::path& supply, const char* name) {
    std::optional<std::string> text = Text::readFile(supply / name);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return text;
}

std::optional<int> integer(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    int value = 0;
    const char* end = text->data() + text->size();
    const auto [next, error] = std::from_chars(text->data(), end, value);
    // Rejects trailing characters, so "85" gives 85 but "85%" gives no value.
    if (error != std::errc() || next != end) return std::nullopt;
    return value;
}

bool isExternalSupply(const std::string& type) { return type == "Mains" || type.starts_with("USB"); }

}  // namespace

PowerState LinuxPowerSource::current() {
    std::vector<fs::path> supplies;
    std::error_code error;
    // A listing error ends the loop quietly, and the supplies gathered so far are still used.
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        supplies.push_back(it->path());
    }
    // Sorting makes the result independent of directory order: with two batteries, the first name
    // in sorted order is used.
    std::sort(supplies.begin(), supplies.end());

    std::optional<fs::path> battery;
    bool externalOnline = false;
    for (const fs::path& supply : supplies) {
        const std::optional<std::string> type = attribute(supply, "type");
        if (!type) continue;
        if (*type == "Battery") {
            // A battery whose scope reads "Device" is skipped; one with no scope attribute still
            // counts.
            if (!battery && attribute(supply, "scope") != "Device") battery = supply;
        } else if (isExternalSupply(*type) && attribute(supply, "online") == "1") {
            externalOnline = true;
        }
    }
    // With no system battery, the machine is reported as not on battery.
    if (!battery) return PowerState(false);

    const bool discharging = attribute(*battery, "status") == "Discharging";
    // On battery only when no external supply is online and the battery reports Discharging. A
    // missing or non-numeric capacity becomes an empty value.
    return PowerState(!externalOnline && discharging, integer(attribute(*battery, "capacity")));
}

PowerSource& PowerSource::live() {
    // Built on the first call and shared by every later call.
    static LinuxPowerSource source;
    return source;
}

}  // namespace vornell
