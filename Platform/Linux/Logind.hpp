#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SafetySources.hpp"

namespace vornell {

// One inhibitor lock as the login manager lists it.
struct LogindInhibitor {
    std::string what;  // colon-separated: "sleep", "idle", "shutdown", "handle-lid-switch", ...
    std::string who;
    std::string why;
    std::string mode;  // "block" or "delay"
    uint32_t uid = 0;
    uint32_t pid = 0;
    bool operator==(const LogindInhibitor&) const = default;
};

// The login manager's answers about the session, asked over D-Bus. Every call waits at most `callTimeout`,
// and a bus that is missing or failed is looked for again only after `retryInterval`, so a machine without
// one pays nothing and a hung one costs one bounded wait a minute. Safe to use from several threads.
class LogindClient {
public:
    static constexpr double callTimeout = 1.0;
    static constexpr double retryInterval = 60.0;

    // `address`: the bus's D-Bus address; empty for the machine's system bus. `uid`: whose graphical session
    // to read.
    LogindClient(std::string address, uint32_t uid);
    ~LogindClient();
    LogindClient(const LogindClient&) = delete;
    LogindClient& operator=(const LogindClient&) = delete;

    // The session's client of the machine's system bus, shared by every backend that asks it.
    static std::shared_ptr<LogindClient> session();

    // Every inhibitor lock; absent when the bus or the login manager does not answer.
    std::optional<std::vector<LogindInhibitor>> inhibitors();
    // How long the user's graphical session has been idle, in seconds (0 while it is not idle); absent when
    // there is no such session or no answer.
    std::optional<double> idleSeconds();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::mutex mutex_;
};

namespace LogindRecords {

// The power assertions the inhibitors stand for, keyed by holding process as the power-management call
// hands them over: only "block" locks of `sleep` or `idle` keep the machine awake; a lock without a process
// (pid 0) is nobody's.
PlistValue assertionsByProcess(const std::vector<LogindInhibitor>& inhibitors);

}  // namespace LogindRecords

// Watches the login manager's `PrepareForSleep` signal on the main loop: `true` before the machine sleeps,
// `false` after it woke. Connecting never blocks: the bus's descriptor is watched by the loop.
class LogindSleepWatch {
public:
    using Handler = std::function<void(bool goingToSleep)>;

    // Absent when the bus cannot be reached.
    static std::unique_ptr<LogindSleepWatch> connect(const std::string& address, Handler handler);
    ~LogindSleepWatch();
    LogindSleepWatch(const LogindSleepWatch&) = delete;
    LogindSleepWatch& operator=(const LogindSleepWatch&) = delete;

    // True once the bus confirmed the watch, until the connection breaks. A bus that never gets that far
    // (hung, or refusing) leaves it false, so the owner keeps its other means of noticing a sleep.
    bool isConnected() const;

private:
    LogindSleepWatch();
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vornell
