#include "Platform/Linux/Logind.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "Platform/Clock.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPointer = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePointer = std::unique_ptr<sd_bus_message, MessageDeleter>;

// An error reply that the caller frees whatever happens.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    // An error that says the bus or the login manager is not there or did not answer, rather than an answer.
    bool meansUnreachable() const {
        if (!sd_bus_error_is_set(&error)) return true;  // a failure without a reply: the connection itself
        return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT) ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_DISCONNECTED);
    }
};

// A client connection to `address` (the system bus when empty). The connection is made without waiting:
// the greeting is answered within the first call's time-out.
BusPointer openBus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_system(&raw) < 0) return nullptr;
    } else {
        if (sd_bus_new(&raw) < 0) return nullptr;
        BusPointer pending(raw);
        if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
            sd_bus_start(raw) < 0) {
            return nullptr;
        }
        raw = pending.release();
    }
    BusPointer bus(raw);
    sd_bus_set_method_call_timeout(raw, static_cast<uint64_t>(LogindClient::callTimeout * 1e6));
    return bus;
}

// Waits at most one call's time-out for the bus to finish its greeting. sd-bus would otherwise wait for it
// inside the first call with its own authentication time-out, which is far longer than one call may take.
bool becomesReady(sd_bus* bus) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(LogindClient::callTimeout);
    for (;;) {
        const int ready = sd_bus_is_ready(bus);
        if (ready > 0) return true;
        if (ready < 0) return false;
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) return false;
        if (processed > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0) return false;
    }
}

double kernelMonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

// ---- Queries -------------------------------------------------------------------------------------------

struct LogindClient::State {
    std::string address;
    uint32_t uid = 0;
    BusPointer bus;
    std::optional<std::chrono::nanoseconds> failedAt;

    // The connection, made again when the last failure lies a retry interval back.
    sd_bus* connection() {
        if (bus) return bus.get();
        const auto now = Clock::monotonic();
        if (failedAt && now - *failedAt < std::chrono::duration<double>(retryInterval)) return nullptr;
        bus = openBus(address);
        if (!bus || !becomesReady(bus.get())) {
            bus.reset();
            failedAt = now;
        }
        return bus.get();
    }

    // After a call failed: a missing bus or login manager is left alone for a retry interval.
    void failed(const BusError& error) {
        if (!error.meansUnreachable()) return;
        bus.reset();
        failedAt = Clock::monotonic();
    }
};

LogindClient::LogindClient(std::string address, uint32_t uid) : state_(std::make_unique<State>()) {
    state_->address = std::move(address);
    state_->uid = uid;
}

LogindClient::~LogindClient() = default;

std::shared_ptr<LogindClient> LogindClient::session() {
    static const auto client = std::make_shared<LogindClient>(std::string(), ::getuid());
    return client;
}

std::optional<std::vector<LogindInhibitor>> LogindClient::inhibitors() {
    std::lock_guard lock(mutex_);
    sd_bus* bus = state_->connection();
    if (!bus) return std::nullopt;
    BusError error;
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_call_method(bus, service, managerPath, managerInterface, "ListInhibitors", &error.error, &rawReply,
                           "") < 0) {
        state_->failed(error);
        return std::nullopt;
    }
    MessagePointer reply(rawReply);
    if (sd_bus_message_enter_container(rawReply, 'a', "(ssssuu)") < 0) return std::nullopt;
    std::vector<LogindInhibitor> result;
    for (;;) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;
        const int read = sd_bus_message_read(rawReply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (read < 0) return std::nullopt;
        if (read == 0) break;
        result.push_back({what, who, why, mode, uid, pid});
    }
    return result;
}

std::optional<double> LogindClient::idleSeconds() {
    std::lock_guard lock(mutex_);
    sd_bus* bus = state_->connection();
    if (!bus) return std::nullopt;

    // The user's display session is the graphical one the user sits at.
    BusError userError;
    sd_bus_message* rawUser = nullptr;
    if (sd_bus_call_method(bus, service, managerPath, managerInterface, "GetUser", &userError.error, &rawUser, "u",
                           state_->uid) < 0) {
        state_->failed(userError);
        return std::nullopt;
    }
    MessagePointer userReply(rawUser);
    const char* userPath = nullptr;
    if (sd_bus_message_read(rawUser, "o", &userPath) < 0) return std::nullopt;

    BusError displayError;
    sd_bus_message* rawDisplay = nullptr;
    if (sd_bus_get_property(bus, service, userPath, "org.freedesktop.login1.User", "Display", &displayError.error,
                            &rawDisplay, "(so)") < 0) {
        state_->failed(displayError);
        return std::nullopt;
    }
    MessagePointer displayReply(rawDisplay);
    const char* sessionID = nullptr;
    const char* sessionPath = nullptr;
    if (sd_bus_message_read(rawDisplay, "(so)", &sessionID, &sessionPath) < 0) return std::nullopt;
    if (!sessionPath || std::strcmp(sessionPath, "/") == 0) return std::nullopt;  // no graphical session

    BusError hintError;
    int idle = 0;
    if (sd_bus_get_property_trivial(bus, service, sessionPath, "org.freedesktop.login1.Session", "IdleHint",
                                    &hintError.error, 'b', &idle) < 0) {
        state_->failed(hintError);
        return std::nullopt;
    }
    if (!idle) return 0.0;
    BusError sinceError;
    uint64_t since = 0;
    if (sd_bus_get_property_trivial(bus, service, sessionPath, "org.freedesktop.login1.Session",
                                    "IdleSinceHintMonotonic", &sinceError.error, 't', &since) < 0) {
        state_->failed(sinceError);
        return std::nullopt;
    }
    // Idle without a moment it began says nothing about how long.
    if (since == 0) return std::nullopt;
    const double elapsed = (kernelMonotonicMicros() - static_cast<double>(since)) / 1e6;
    return elapsed > 0 ? elapsed : 0.0;
}

namespace LogindRecords {

PlistValue assertionsByProcess(const std::vector<LogindInhibitor>& inhibitors) {
    std::vector<std::pair<uint32_t, PlistValue::Array>> byProcess;
    for (const LogindInhibitor& inhibitor : inhibitors) {
        if (inhibitor.mode != "block" || inhibitor.pid == 0) continue;
        std::vector<std::string_view> types;
        std::string_view rest = inhibitor.what;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view kind = rest.substr(0, colon);
            // A sleep lock holds the whole machine awake; an idle lock keeps it from sleeping when idle.
            if (kind == "sleep") types.push_back("PreventSystemSleep");
            if (kind == "idle") types.push_back("PreventUserIdleSystemSleep");
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
        if (types.empty()) continue;
        auto holder = std::find_if(byProcess.begin(), byProcess.end(),
                                   [&](const auto& entry) { return entry.first == inhibitor.pid; });
        if (holder == byProcess.end()) holder = byProcess.insert(byProcess.end(), {inhibitor.pid, {}});
        const std::string name = inhibitor.why.empty() ? inhibitor.who : inhibitor.who + ": " + inhibitor.why;
        for (const std::string_view type : types) {
            holder->second.push_back(PlistValue::record({
                {"AssertType", PlistValue::text(std::string(type))},
                {"AssertName", PlistValue::text(name)},
            }));
        }
    }
    PlistValue::Dictionary dictionary;
    dictionary.reserve(byProcess.size());
    for (auto& [pid, list] : byProcess) {
        dictionary.emplace_back(PlistValue::integer(pid), PlistValue::array(std::move(list)));
    }
    return PlistValue::dictionary(std::move(dictionary));
}

}  // namespace LogindRecords

// ---- Sleep signal --------------------------------------------------------------------------------------

struct LogindSleepWatch::State : std::enable_shared_from_this<State> {
    BusPointer bus;
    sd_bus_slot* slot = nullptr;
    std::optional<asio::posix::stream_descriptor> descriptor;
    Handler handler;
    std::vector<bool> pending;  // signals read but not yet delivered
    bool broken = false;
    bool matched = false;  // the bus confirmed the match: signals now reach us
    bool waitingToRead = false;
    bool waitingToWrite = false;

    ~State() {
        // The descriptor belongs to the bus connection, which closes it.
        if (descriptor) descriptor->release();
        if (slot) sd_bus_slot_unref(slot);
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) >= 0) static_cast<State*>(userdata)->pending.push_back(start != 0);
        return 0;
    }

    static int onMatchInstalled(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        State& state = *static_cast<State*>(userdata);
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            state.broken = true;
        } else {
            state.matched = true;
        }
        return 0;
    }

    // Reads whatever the bus has, delivers the signals, and waits for more.
    void pump() {
        int processed = 0;
        while ((processed = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (processed < 0) broken = true;
        // Delivered outside the bus's processing: a handler may drop this watch.
        const std::weak_ptr<State> alive = weak_from_this();
        std::vector<bool> signals = std::exchange(pending, {});
        for (const bool goingToSleep : signals) {
            Handler deliver = handler;
            deliver(goingToSleep);
            if (alive.expired()) return;
        }
        if (!broken) arm();
    }

    void arm() {
        const int events = sd_bus_get_events(bus.get());
        if (events < 0) {
            broken = true;
            return;
        }
        const std::weak_ptr<State> weak = weak_from_this();
        if (!waitingToRead) {
            waitingToRead = true;
            descriptor->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const std::error_code& error) {
                const auto state = weak.lock();
                if (!state) return;
                state->waitingToRead = false;
                if (error) return;
                state->pump();
            });
        }
        if ((events & POLLOUT) && !waitingToWrite) {
            waitingToWrite = true;
            descriptor->async_wait(asio::posix::stream_descriptor::wait_write, [weak](const std::error_code& error) {
                const auto state = weak.lock();
                if (!state) return;
                state->waitingToWrite = false;
                if (error) return;
                state->pump();
            });
        }
    }
};

LogindSleepWatch::LogindSleepWatch() : state_(std::make_shared<State>()) {}

LogindSleepWatch::~LogindSleepWatch() = default;

std::unique_ptr<LogindSleepWatch> LogindSleepWatch::connect(const std::string& address, Handler handler) {
    BusPointer bus = openBus(address);
    if (!bus) return nullptr;
    std::unique_ptr<LogindSleepWatch> watch(new LogindSleepWatch());
    State& state = *watch->state_;
    state.handler = std::move(handler);
    // Only the login manager's own signal counts: the sender is matched by the bus, not taken on trust.
    if (sd_bus_match_signal_async(bus.get(), &state.slot, service, managerPath, managerInterface, "PrepareForSleep",
                                  &State::onSignal, &State::onMatchInstalled, &state) < 0) {
        return nullptr;
    }
    const int fd = sd_bus_get_fd(bus.get());
    if (fd < 0) return nullptr;
    state.bus = std::move(bus);
    state.descriptor.emplace(MainLoop::current().context(), fd);
    // Whatever the connection already queued (greeting, match) goes out as soon as the loop runs.
    state.pump();
    return watch;
}

bool LogindSleepWatch::isConnected() const { return state_->matched && !state_->broken; }

}  // namespace vornell
