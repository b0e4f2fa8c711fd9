#include <systemd/sd-bus.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Notifier.hpp"

namespace vornell {
namespace {

// Closed without a flush: the call is answered or abandoned, and flushing to a silent bus would block.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1'000;
}

// The text as markup that shows it literally: servers that support body markup would otherwise take a
// process's name for tags.
std::string escaped(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            default: result += c;
        }
    }
    return result;
}

int appendHint(sd_bus_message* message, const SessionBusNotifier::NotifyArguments::Hint& hint) {
    int r = sd_bus_message_open_container(message, 'e', "sv");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(message, "s", hint.first.c_str())) < 0) return r;
    if (const auto* text = std::get_if<std::string>(&hint.second)) {
        r = sd_bus_message_append(message, "v", "s", text->c_str());
    } else {
        r = sd_bus_message_append(message, "v", "b", static_cast<int>(std::get<bool>(hint.second)));
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(message);
}

int appendArguments(sd_bus_message* message, const SessionBusNotifier::NotifyArguments& a) {
    int r = sd_bus_message_append(message, "susss", a.appName.c_str(), a.replacesID, a.appIcon.c_str(),
                                  a.summary.c_str(), a.body.c_str());
    if (r < 0) return r;
    if ((r = sd_bus_message_open_container(message, 'a', "s")) < 0) return r;
    for (const std::string& action : a.actions) {
        if ((r = sd_bus_message_append(message, "s", action.c_str())) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(message)) < 0) return r;
    if ((r = sd_bus_message_open_container(message, 'a', "{sv}")) < 0) return r;
    for (const auto& hint : a.hints) {
        if ((r = appendHint(message, hint)) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(message)) < 0) return r;
    return sd_bus_message_append(message, "i", a.expireTimeout);
}

// One `Notify` call on a connection of its own, answered or not. The connection stays open until the answer
// comes: closing it would not take the call back from the bus, only the means to learn its fate.
class BusCall final : public PendingPost {
public:
    BusCall(std::unique_ptr<sd_bus, BusUnref> bus, uint64_t waitMicroseconds)
        : wait_(waitMicroseconds), bus_(std::move(bus)) {}

    // Sends the call; false when it could not be queued.
    bool start(sd_bus_message* message) {
        sd_bus_slot* raw = nullptr;
        if (sd_bus_call_async(bus_.get(), &raw, message, &BusCall::onReply, this,
                              SessionBusNotifier::answerLimitMicroseconds) < 0) {
            return false;
        }
        slot_.reset(raw);
        return true;
    }

    // Whether the call left for the bus: the connection's handshake is done (a call queued before it has not
    // been sent, and never will be once the connection is closed).
    bool sent() {
        std::lock_guard lock(mutex_);
        return answer_ || (bus_ && sd_bus_is_ready(bus_.get()) > 0);
    }

    PostAnswer look() override { return waitUntil(0); }
    PostAnswer wait() override { return waitUntil(monotonicMicroseconds() + wait_); }

    PostAnswer waitUntil(uint64_t deadline) {
        std::lock_guard lock(mutex_);
        while (!answer_) {
            const int processed = sd_bus_process(bus_.get(), nullptr);
            if (processed < 0) {
                answer_ = PostAnswer{};
                break;
            }
            if (processed > 0) continue;
            const uint64_t now = monotonicMicroseconds();
            if (now >= deadline) return PostAnswer{PostAnswer::State::pending, 0};
            if (sd_bus_wait(bus_.get(), deadline - now) < 0) {
                answer_ = PostAnswer{};
                break;
            }
        }
        // Answered: the connection has nothing more to say. Let go here, outside its own processing.
        slot_.reset();
        bus_.reset();
        return *answer_;
    }

private:
    static int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* call = static_cast<BusCall*>(userdata);
        uint32_t id = 0;
        if (!sd_bus_message_is_method_error(message, nullptr) && sd_bus_message_read(message, "u", &id) > 0) {
            call->answer_ = PostAnswer{PostAnswer::State::shown, id};
        } else {
            call->answer_ = PostAnswer{};
        }
        return 0;
    }

    const uint64_t wait_;
    std::mutex mutex_;
    std::unique_ptr<sd_bus, BusUnref> bus_;
    std::optional<PostAnswer> answer_;
    // Dropped first, so a late answer never reaches a call that is gone.
    std::unique_ptr<sd_bus_slot, SlotUnref> slot_;
};

}  // namespace

SessionBusNotifier::NotifyArguments SessionBusNotifier::arguments(const DesktopNotification& notification) {
    NotifyArguments call;
    call.appName = appName;
    call.summary = notification.title;
    call.body = escaped(notification.body);
    if (notification.sound) {
        call.hints.emplace_back("sound-name", std::string("message-new-instant"));
    } else {
        call.hints.emplace_back("suppress-sound", true);
    }
    return call;
}

std::optional<uint32_t> SessionBusNotifier::post(const DesktopNotification& notification) {
    // A call not answered in time is dropped with its connection.
    const Sent sent = send(notification);
    if (sent.answer.state != PostAnswer::State::shown) return std::nullopt;
    return sent.answer.id;
}

Notifier::Sent SessionBusNotifier::send(const DesktopNotification& notification) {
    // One deadline for everything: a bus that accepts the connection and then says nothing, in the
    // handshake or after the call, costs no more than the wait.
    const uint64_t deadline = monotonicMicroseconds() + wait_;
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0 || !raw) return {};
    std::unique_ptr<sd_bus, BusUnref> bus(raw);

    sd_bus_message* rawMessage = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawMessage, serviceName, objectPath, interfaceName, "Notify") < 0) {
        return {};
    }
    std::unique_ptr<sd_bus_message, MessageUnref> message(rawMessage);
    if (appendArguments(message.get(), arguments(notification)) < 0) return {};

    auto call = std::make_shared<BusCall>(std::move(bus), wait_);
    if (!call->start(message.get())) return {};
    const PostAnswer answer = call->waitUntil(deadline);
    if (answer.state != PostAnswer::State::pending) return {answer, nullptr};
    // A call still waiting for the handshake never reached the service: nothing can show it later.
    if (!call->sent()) return {};
    return {answer, std::move(call)};
}

Notifier& Notifier::live() {
    static SessionBusNotifier notifier;
    return notifier;
}

}  // namespace vornell
