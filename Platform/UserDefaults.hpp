#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Platform.hpp"

namespace vornell {

// The user's own overrides of the application's configuration.
// Safe from any thread.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The text stored under `key`; absent when there is none or it is not a text.
    virtual std::optional<std::string> string(const std::string& key) = 0;
    static UserDefaults& live();
};

// The freedesktop form: one JSON object in "vornell/defaults.json" under the user's configuration folder,
// read afresh on every question. A missing or damaged file holds no values.
class JSONFileUserDefaults final : public UserDefaults {
public:
    explicit JSONFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}
    std::optional<std::string> string(const std::string& key) override;
    // $XDG_CONFIG_HOME/vornell/defaults.json, or ~/.config/vornell/defaults.json.
    static std::filesystem::path defaultURL();

private:
    std::filesystem::path file_;
};

}  // namespace vornell
