#pragma once
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/TemporaryFolder.hpp"

namespace vornell::test {

// A private session bus: a dbus-daemon of the test's own, on a socket in a private folder, stopped with the
// object. `ready()` is false when the daemon is not installed or did not start.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // A new client connection, or null.
    sd_bus* connect() const;

private:
    TemporaryFolder folder_;
    std::string address_;
    pid_t pid_ = 0;
    bool ready_ = false;
};

// A stand-in desktop notification service on a bus: owns "org.freedesktop.Notifications" and answers each
// `Notify` with a new id (or an error when told to refuse), recording the calls. Served on its own thread.
class NotificationService {
public:
    using Hint = std::variant<std::string, bool, int64_t>;
    struct Call {
        std::string appName;
        std::string summary;
        std::string body;
        std::map<std::string, Hint> hints;
        int32_t expireTimeout = 0;
    };

    explicit NotificationService(const PrivateSessionBus& bus);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    bool ready() const { return ready_; }
    void refuse(bool refusing) { refusing_ = refusing; }
    // While holding, calls are recorded and left unanswered; ending the hold answers them, in order, as the
    // service would have then (a slow service).
    void hold(bool holding);
    std::vector<Call> calls() const;

private:
    static int notify(sd_bus_message* message, void* userdata, sd_bus_error* error);
    void serve();
    // On the serving thread: answers the calls held back, once the hold has ended.
    void answerHeld();
    int answer(sd_bus_message* message, uint32_t id, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> refusing_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool holding_ = false;
    // The calls held back with their ids; referenced until answered.
    std::vector<std::pair<sd_bus_message*, uint32_t>> held_;
    std::thread thread_;
};

}  // namespace vornell::test
