#include <systemd/sd-bus.h>

#include <thread>

#include "Platform/NotificationCenter.hpp"

namespace vornell {
namespace {

// A bus that accepts the connection but never answers must not keep the asking thread for long.
constexpr uint64_t callTimeoutMicroseconds = 5'000'000;

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

int64_t SessionBusNotificationCenter::askSessionBus() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0 || !raw) return unanswerable;
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutMicroseconds);
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int called = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", serviceName);
    sd_bus_error_free(&error);
    if (called < 0) return unanswerable;
    int hasOwner = 0;
    const int read = sd_bus_message_read(reply, "b", &hasOwner);
    sd_bus_message_unref(reply);
    if (read < 0) return unanswerable;
    return hasOwner ? authorized : notDetermined;
}

void SessionBusNotificationCenter::authorizationStatus(std::function<void(int64_t)> completion) {
    // Its own thread: the caller waits with a time-out and may leave before the bus answers.
    std::thread([completion = std::move(completion)] { completion(askSessionBus()); }).detach();
}

NotificationCenter& NotificationCenter::live() {
    static SessionBusNotificationCenter center;
    return center;
}

}  // namespace vornell
