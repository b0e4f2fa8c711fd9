/*
 * Reads the application's identity from the main bundle's information dictionary. Each no-argument
 * accessor fetches the dictionary again through `mainInfo`, so nothing is cached between calls.
 * `appName` and `versionLine` also accept a dictionary directly. Missing or unusable values fall
 * back to fixed defaults rather than failing.
 */
#include "VornellCore/VornellInfo.hpp"

#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// Returns null when there is no dictionary, the key is absent, or the stored value is not a string
// (`get_if` yields null for any other alternative).
const std::string* textValue(const std::optional<InfoDictionary>& info, const char* key) {
    if (!info) return nullptr;
    auto it = info->find(key);
    if (it == info->end()) return nullptr;
    return std::get_if<std::string>(&it->second);
}

std::optional<InfoDictionary> mainInfo() { return Platform::get<MainBundle>().infoDictionary(); }

}  // namespace

std::string VornellInfo::appName() { return appName(mainInfo()); }

std::string VornellInfo::appName(const std::optional<InfoDictionary>& from) {
    // Tries the custom key first, then the display name. A value that is blank after trimming, or
    // still an unexpanded "$(" build variable, moves on to the next key and finally to
    // `defaultAppName`.
    for (const char* key : {appNameInfoKey, "CFBundleDisplayName"}) {
        const std::string* value = textValue(from, key);
        if (!value) continue;
        std::string trimmed = Text::trimmingWhitespace(*value);
        if (!trimmed.empty() && !trimmed.starts_with("$(")) return trimmed;
    }
    return defaultAppName;
}

std::string VornellInfo::version() {
    const auto info = mainInfo();
    const std::string* value = textValue(info, "CFBundleShortVersionString");
    return value ? *value : "0";
}

std::string VornellInfo::build() {
    const auto info = mainInfo();
    const std::string* value = textValue(info, "CFBundleVersion");
    return value ? *value : "0";
}

std::optional<std::string> VornellInfo::copyright() {
    const auto info = mainInfo();
    const std::string* value = textValue(info, "NSHumanReadableCopyright");
    if (!value) return std::nullopt;
    return *value;
}

std::string VornellInfo::versionLine(const std::optional<InfoDictionary>& from) {
    if (!from) return "0";
    const std::string* versionText = textValue(from, "CFBundleShortVersionString");
    const std::string version = versionText ? *versionText : "0";
    const std::string* build = textValue(from, "CFBundleVersion");
    // The build is appended only when it is present, non-empty and differs from the version. For
    // example, version "2.1" with build "340" gives "2.1 (340)", while build "2.1" gives just
    // "2.1".
    if (build && !build->empty() && *build != version) return version + " (" + *build + ")";
    return version;
}

}  // namespace vornell
