#pragma once
#include <cstdint>
#include <functional>

#include "Platform/Platform.hpp"

namespace vornell {

// The desktop's notification service, asked for whether this application may post notifications.
// Safe from any thread.
class NotificationCenter {
public:
    // The platform's authorisation statuses; any other value is one it cannot name.
    static constexpr int64_t notDetermined = 0;
    static constexpr int64_t denied = 1;
    static constexpr int64_t authorized = 2;
    static constexpr int64_t provisional = 3;
    static constexpr int64_t ephemeral = 4;
    static constexpr int64_t unanswerable = -1;

    virtual ~NotificationCenter() = default;
    // Asks asynchronously; `completion` runs at most once, on a thread of the backend's, possibly after the
    // caller stopped waiting. It must own everything it touches.
    virtual void authorizationStatus(std::function<void(int64_t)> completion) = 0;

    static NotificationCenter& live();
};

// The freedesktop form: the session bus is asked whether "org.freedesktop.Notifications" has an owner
// (authorized) or not (not determined); no session bus answers `unanswerable` at once.
class SessionBusNotificationCenter final : public NotificationCenter {
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    void authorizationStatus(std::function<void(int64_t)> completion) override;
    // The same question, blocking, on the bus the environment names.
    static int64_t askSessionBus();
};

}  // namespace vornell
