#include "support/PrivateSessionBus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the daemon inherits the test's environment.
extern char** environ;

namespace vornell::test {

PrivateSessionBus::PrivateSessionBus() {
    const std::string config = folder_.write("session.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (folder_ / "bus").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    address_ = "unix:path=" + (folder_ / "bus").string();
    const std::string configArgument = "--config-file=" + config;
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArgument.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=3"), nullptr};
    // Without the daemon binary, ready_ stays false and pid_ stays 0, so the destructor has
    // nothing to stop.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    // The daemon prints its address once it listens: reading that line is the wait for it to be ready.
    int ready[2];
    // Both pipe ends close on exec; the dup2 copy at descriptor 3 does not, so the daemon keeps
    // only that write end.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const int spawned = posix_spawn(&pid_, "/usr/bin/dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
        // Resetting pid_ keeps the destructor from signalling or waiting on an unset id.
        pid_ = 0;
        ::close(ready[0]);
        return;
    }
    // The parent's write end is already closed, so this read ends at end-of-file if the daemon
    // exits without printing.
    std::string line;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ready[0]);
    // An empty line means descriptor 3 closed before any address was printed.
    ready_ = !line.empty();
}

PrivateSessionBus::~PrivateSessionBus() {
    // Only a started daemon is terminated and reaped, and this happens before folder_ is
    // destroyed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Returns a connection the caller owns and must unref, or null when creation or startup fails;
// bus-client mode makes sd_bus_start perform the Hello handshake.
sd_bus* PrivateSessionBus::connect() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    sd_bus_set_address(bus, address_.c_str());
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// On any failure ready_ stays false and no thread starts; the destructor then only releases what
// was set.
NotificationService::NotificationService(const PrivateSessionBus& bus) {
    bus_ = bus.connect();
    if (!bus_) return;
    // Every method call on the object reaches `notify`, which answers `Notify` alone.
    if (sd_bus_add_object(bus_, &slot_, "/org/freedesktop/Notifications", &NotificationService::notify, this) < 0) {
        return;
    }
    if (sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
}

NotificationService::~NotificationService() {
    // serve checks stopping_ between waits of at most 50 ms, so the join returns soon after.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // Calls still held when the service goes away are released without an answer.
    for (const auto& [message, id] : held_) sd_bus_message_unref(message);
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
}

std::vector<NotificationService::Call> NotificationService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void NotificationService::hold(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
}

void NotificationService::answerHeld() {
    std::vector<std::pair<sd_bus_message*, uint32_t>> due;
    {
        std::lock_guard lock(mutex_);
        if (holding_) return;
        // Swapping under the lock and answering outside it lets notify keep recording while
        // replies go out; an active hold leaves everything queued.
        due.swap(held_);
    }
    for (const auto& [message, id] : due) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // For held calls no dispatcher sends the error, so a refusal is sent as an error reply
        // here.
        if (answer(message, id, &error) < 0 || sd_bus_error_is_set(&error)) {
            sd_bus_reply_method_error(message, &error);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(message);
    }
}

int NotificationService::answer(sd_bus_message* message, uint32_t id, sd_bus_error* error) {
    if (refusing_) {
        // sd_bus_error_set returns a negative code with `error` filled, which leads to an error
        // reply.
        return sd_bus_error_set(error, "org.freedesktop.Notifications.Error.Refused", "refused by the test");
    }
    return sd_bus_reply_method_return(message, "u", id);
}

void NotificationService::serve() {
    while (!stopping_) {
        answerHeld();
        // A positive result means more may be pending, so the loop repeats without waiting; zero
        // waits up to 50,000 µs; a negative result ends the thread.
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) return;
        if (processed > 0) continue;
        sd_bus_wait(bus_, 50'000);
    }
}

int NotificationService::notify(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<NotificationService*>(userdata);
    // Returning 0 leaves every other call on the object unhandled.
    if (!sd_bus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify")) return 0;
    Call call;
    const char* appName = nullptr;
    uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    if (sd_bus_message_read(message, "susss", &appName, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    call.appName = appName;
    call.summary = summary;
    call.body = body;
    // The actions array is skipped; the hints dictionary follows it.
    if (sd_bus_message_skip(message, "as") < 0) return -EINVAL;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return -EINVAL;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0) return -EINVAL;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) < 0 || !contents) return -EINVAL;
        // Only string and boolean hints keep their value; any other type is recorded as -1, so the
        // key is still visible.
        if (std::string(contents) == "s") {
            const char* text = nullptr;
            if (sd_bus_message_read(message, "v", "s", &text) < 0) return -EINVAL;
            call.hints[key] = std::string(text);
        } else if (std::string(contents) == "b") {
            int flag = 0;
            if (sd_bus_message_read(message, "v", "b", &flag) < 0) return -EINVAL;
            call.hints[key] = flag != 0;
        } else {
            if (sd_bus_message_skip(message, "v") < 0) return -EINVAL;
            call.hints[key] = int64_t{-1};
        }
        if (sd_bus_message_exit_container(message) < 0) return -EINVAL;
    }
    if (sd_bus_message_exit_container(message) < 0) return -EINVAL;
    if (sd_bus_message_read(message, "i", &call.expireTimeout) < 0) return -EINVAL;

    uint32_t id = 0;
    {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
        // Ids are 1-based positions in calls_: the third call recorded gets id 3, whether or not
        // it was held.
        id = static_cast<uint32_t>(self->calls_.size());
        if (self->holding_) {
            // The extra reference keeps the message alive after the handler returns; answerHeld or
            // the destructor drops it.
            self->held_.emplace_back(sd_bus_message_ref(message), id);
            return 1;  // handled; the answer comes when the hold ends
        }
    }
    return self->answer(message, id, error);
}

}  // namespace vornell::test
