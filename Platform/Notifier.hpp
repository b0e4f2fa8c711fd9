#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Platform.hpp"

namespace vornell {

// One desktop notification as the agent posts it.
struct DesktopNotification {
    std::string title;
    std::string body;
    // Whether it may play the desktop's message sound; otherwise it asks for silence.
    bool sound = false;

    bool operator==(const DesktopNotification&) const = default;
};

// The desktop's notification service, asked to show notifications.
// Safe from any thread.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows one notification; the service's id when it accepted it, none when there is no service to ask,
    // it refused, or it did not answer in time. Blocks for at most about a second: call it off the main loop.
    virtual std::optional<uint32_t> post(const DesktopNotification& notification) = 0;

    static Notifier& live();
};

// The freedesktop form: a `Notify` call to "org.freedesktop.Notifications" on the session bus the
// environment names.
class SessionBusNotifier final : public Notifier {
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr const char* interfaceName = "org.freedesktop.Notifications";
    static constexpr const char* appName = "Vornell";
    // The whole post, connecting included, ends within this time.
    static constexpr uint64_t timeoutMicroseconds = 1'000'000;

    // The arguments of one `Notify` call (signature "susssasa{sv}i").
    struct NotifyArguments {
        using Hint = std::pair<std::string, std::variant<std::string, bool>>;
        std::string appName;
        uint32_t replacesID = 0;
        std::string appIcon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::vector<Hint> hints;
        int32_t expireTimeout = -1;  // the server's default

        bool operator==(const NotifyArguments&) const = default;
    };

    // The call for one notification. The body is escaped, since servers may read it as simple markup.
    static NotifyArguments arguments(const DesktopNotification& notification);
    std::optional<uint32_t> post(const DesktopNotification& notification) override;
};

}  // namespace vornell
