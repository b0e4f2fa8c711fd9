#pragma once
#include <cstdint>
#include <filesystem>

#include "Platform/Platform.hpp"

namespace vornell {

// The platform's registration of the application as a login item (started when the user logs in).
// Safe from any thread.
class LoginItemService {
public:
    // The platform's status numbers; any other value is a status the platform cannot name.
    static constexpr int64_t notRegistered = 0;
    static constexpr int64_t enabled = 1;
    static constexpr int64_t requiresApproval = 2;
    static constexpr int64_t notFound = 3;
    static constexpr int64_t unreadable = -1;

    virtual ~LoginItemService() = default;
    virtual int64_t status() = 0;
    // Both throw the platform's error unchanged.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;

    static LoginItemService& live();
};

// The freedesktop form: an autostart entry "com.tarnwick.vornell.desktop" in the user's autostart folder
// that starts the installed program (the agent). Registration never needs approval here.
class XDGAutostartLoginItem final : public LoginItemService {
public:
    static constexpr const char* entryName = "com.tarnwick.vornell.desktop";

    // `configHome`: the user's configuration folder ($XDG_CONFIG_HOME); `program`: the installed program the
    // entry starts.
    XDGAutostartLoginItem(std::filesystem::path configHome, std::filesystem::path program);

    std::filesystem::path entryURL() const { return configHome_ / "autostart" / entryName; }

    // Enabled when the entry exists, starts our program and is not switched off; not registered when it is
    // absent or switched off; unreadable when it cannot be read or starts something else.
    int64_t status() override;
    // Writes the entry atomically; throws std::system_error or std::filesystem::filesystem_error.
    void registerItem() override;
    // Removes the entry; an absent entry is no error.
    void unregisterItem() override;

    // The entry's text for `program`.
    static std::string entryText(const std::filesystem::path& program);

private:
    std::filesystem::path configHome_;
    std::filesystem::path program_;
};

}  // namespace vornell
