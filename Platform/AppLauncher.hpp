#pragma once
#include <filesystem>
#include <optional>

#include "Platform/Platform.hpp"

namespace vornell {

// Opens an app again after it quit, in the background and detached from this process: the app never runs
// as our child, so it outlives us and we never have to reap it.
// Safe from any thread; `open` waits for the launcher to start, so call it off the main loop.
class AppLauncher {
public:
    virtual ~AppLauncher() = default;
    // Opens the app at `bundlePath`. `executable` is the program the app ran before it quit, when it was
    // known. True once the app has been launched; false when it could not be.
    virtual bool open(const std::filesystem::path& bundlePath, const std::optional<std::filesystem::path>& executable) = 0;
    static AppLauncher& live();
};

// The Linux backend. A desktop entry goes to the profile's launcher (`gio launch <entry>`), which handles the
// entry's field codes and activation, run in a session of its own and waited for up to `launcherTimeout`
// seconds; its exit status is the answer. Any other bundle is an install folder: the executable the app ran
// from inside that folder is started on its own, double-forked into a new session, with no descriptors of
// ours, an empty signal mask and default signal handling.
class LinuxAppLauncher final : public AppLauncher {
public:
    explicit LinuxAppLauncher(double launcherTimeout = 10);
    bool open(const std::filesystem::path& bundlePath, const std::optional<std::filesystem::path>& executable) override;

    // Whether `path` names a desktop entry file.
    static bool isDesktopEntry(const std::filesystem::path& path);

private:
    double launcherTimeout_;
};

}  // namespace vornell
