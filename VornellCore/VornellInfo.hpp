#pragma once
#include <optional>
#include <string>

#include "Platform/MainBundle.hpp"

namespace vornell {

// The application's identity, read from the main bundle's information dictionary on every access.
struct VornellInfo {
    static constexpr const char* mainBundleID = "com.tarnwick.vornell";
    static constexpr const char* subsystem = mainBundleID;
    static constexpr const char* appNameInfoKey = "VornellAppName";
    static constexpr const char* defaultAppName = "Plimo";

    static std::string appName();
    static std::string appName(const std::optional<InfoDictionary>& from);
    static std::string version();
    static std::string build();
    static std::optional<std::string> copyright();
    static std::string versionLine(const std::optional<InfoDictionary>& from);
};

}  // namespace vornell
