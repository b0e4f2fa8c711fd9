#include <systemd/sd-bus.h>
#include <time.h>

#include <memory>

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

struct Reply {
    bool done = false;
    std::optional<uint32_t> id;
};

int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* reply = static_cast<Reply*>(userdata);
    reply->done = true;
    uint32_t id = 0;
    if (!sd_bus_message_is_method_error(message, nullptr) && sd_bus_message_read(message, "u", &id) > 0) {
        reply->id = id;
    }
    return 0;
}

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
    // One deadline for everything: a bus that accepts the connection and then says nothing, in the
    // handshake or after the call, costs no more than the time-out.
    const uint64_t deadline = monotonicMicroseconds() + timeoutMicroseconds;
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0 || !raw) return std::nullopt;
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), timeoutMicroseconds);

    sd_bus_message* rawMessage = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawMessage, serviceName, objectPath, interfaceName, "Notify") < 0) {
        return std::nullopt;
    }
    std::unique_ptr<sd_bus_message, MessageUnref> message(rawMessage);
    if (appendArguments(message.get(), arguments(notification)) < 0) return std::nullopt;

    Reply reply;
    sd_bus_slot* rawSlot = nullptr;
    if (sd_bus_call_async(bus.get(), &rawSlot, message.get(), onReply, &reply, timeoutMicroseconds) < 0) {
        return std::nullopt;
    }
    // Dropped before `reply` goes out of scope, so a late answer never reaches it.
    std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);
    while (!reply.done) {
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0) return std::nullopt;
        if (processed > 0) continue;
        const uint64_t now = monotonicMicroseconds();
        if (now >= deadline) return std::nullopt;
        if (sd_bus_wait(bus.get(), deadline - now) < 0) return std::nullopt;
    }
    return reply.id;
}

Notifier& Notifier::live() {
    static SessionBusNotifier notifier;
    return notifier;
}

}  // namespace vornell
