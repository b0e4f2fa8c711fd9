#pragma once
#include <cstdint>
#include <memory>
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

// The service's answer to one post, as far as it has come.
struct PostAnswer {
    enum class State {
        shown,     // accepted, with the service's id
        notShown,  // no service, refused, or it cannot come any more
        pending,   // sent, not answered yet: the service may still show it
    };
    State state = State::notShown;
    uint32_t id = 0;  // when shown

    bool operator==(const PostAnswer&) const = default;
};

// A post the service has not answered yet. It stays on its way until the service answers or a long time
// limit passes, so that a slow service is asked about the notification once rather than shown it again.
// Safe from any thread.
class PendingPost {
public:
    virtual ~PendingPost() = default;
    // The answer when it has come, without waiting; `pending` while none has. Once it has come, every later
    // call returns it.
    virtual PostAnswer look() = 0;
    // The same after waiting for the answer for as long as the post that sent it waited.
    virtual PostAnswer wait() = 0;
};

// The desktop's notification service, asked to show notifications.
// Safe from any thread.
class Notifier {
public:
    // What `send` leaves behind: the answer, and the post to ask again when the answer is pending.
    struct Sent {
        PostAnswer answer;
        std::shared_ptr<PendingPost> pending;
    };

    virtual ~Notifier() = default;
    // Shows one notification; the service's id when it accepted it, none when there is no service to ask,
    // it refused, or it did not answer in time. Blocks for at most about a second: call it off the main loop.
    virtual std::optional<uint32_t> post(const DesktopNotification& notification) = 0;
    // The same, but a post that left for the service and was not answered in time comes back pending, with
    // the means to learn its answer later, instead of counting as not shown. A notifier that cannot tell
    // answers as `post` does.
    virtual Sent send(const DesktopNotification& notification) {
        const std::optional<uint32_t> id = post(notification);
        return {id ? PostAnswer{PostAnswer::State::shown, *id} : PostAnswer{}, nullptr};
    }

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
    // How long a post that was not answered in time stays pending before it counts as not shown.
    static constexpr uint64_t answerLimitMicroseconds = 600'000'000;

    // `wait`: how long a post waits for the answer before it gives up (`post`) or leaves it pending (`send`).
    explicit SessionBusNotifier(uint64_t waitMicroseconds = timeoutMicroseconds) : wait_(waitMicroseconds) {}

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
    Sent send(const DesktopNotification& notification) override;

private:
    uint64_t wait_;
};

}  // namespace vornell
