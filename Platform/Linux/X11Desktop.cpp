#include "Platform/Linux/X11Desktop.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>

#include "Platform/Clock.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using ConnectionPointer = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

template <class Reply>
using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPointer<Reply> owned(Reply* reply) {
    return ReplyPointer<Reply>(reply, &std::free);
}

// The connect attempt to one display that may still be running. xcb_connect has no time-out: a server that
// accepts the connection and never answers its greeting holds it for good. So it runs on a thread of its
// own, and the caller waits for it until the deadline. A connection that comes too late is the thread's own
// to close; the caller has forgotten it by then.
//
// One attempt per display at a time: while one hangs, another would only hang beside it, each holding a
// thread and a socket for as long as the server stays silent. The thread holds the record, so a caller, and
// the whole program, may go while it still hangs.
struct ConnectAttempt {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;    // a thread is in xcb_connect, or closing what it made
    bool abandoned = false;  // its caller gave up waiting: what it makes is dropped
    xcb_connection_t* connection = nullptr;
    int screen = 0;
    bool done = false;  // `connection` awaits the caller
};

std::shared_ptr<ConnectAttempt> attemptFor(const std::string& display) {
    struct Attempts {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<ConnectAttempt>> byDisplay;
    };
    // Never destroyed: a watch's connecting thread may still look here while the program exits.
    static Attempts& attempts = *new Attempts;
    std::lock_guard lock(attempts.mutex);
    std::shared_ptr<ConnectAttempt>& attempt = attempts.byDisplay[display];
    if (!attempt) attempt = std::make_shared<ConnectAttempt>();
    return attempt;
}

ConnectionPointer connectWithin(const std::string& display, int& screenNumber, Deadline deadline) {
    const std::shared_ptr<ConnectAttempt> attempt = attemptFor(display);
    std::unique_lock lock(attempt->mutex);
    // Another caller's attempt still within its time is waited for; one given up on means a silent server.
    attempt->changed.wait_until(lock, deadline, [&] { return !attempt->running || attempt->abandoned; });
    if (attempt->running) return nullptr;
    attempt->running = true;
    attempt->abandoned = false;
    attempt->done = false;
    attempt->connection = nullptr;
    try {
        std::thread([attempt, display] {
            int screen = 0;
            xcb_connection_t* made = xcb_connect(display.c_str(), &screen);
            std::unique_lock lock(attempt->mutex);
            if (attempt->abandoned) {
                // Closed before the next attempt may start, so no more than one socket is ever held.
                lock.unlock();
                xcb_disconnect(made);
                lock.lock();
                attempt->running = false;
            } else {
                attempt->connection = made;
                attempt->screen = screen;
                attempt->done = true;
            }
            attempt->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        attempt->running = false;
        attempt->changed.notify_all();
        return nullptr;  // no thread to connect on: the display counts as unreachable
    }
    if (!attempt->changed.wait_until(lock, deadline, [&] { return attempt->done; })) {
        attempt->abandoned = true;
        attempt->changed.notify_all();
        return nullptr;
    }
    ConnectionPointer connection(std::exchange(attempt->connection, nullptr));
    attempt->done = false;
    attempt->running = false;
    attempt->changed.notify_all();
    if (xcb_connection_has_error(connection.get())) return nullptr;
    screenNumber = attempt->screen;
    return connection;
}

// The answers of one call, all awaited by one deadline. The typed reply functions wait without a limit;
// this polls the connection's queue (which reads the socket without blocking) and the descriptor instead.
// After the first answer that does not come in time, or a broken connection, every further one is absent
// at once, and the call's connection is to be dropped.
class Exchange {
public:
    Exchange(xcb_connection_t* connection, Deadline deadline) : connection_(connection), deadline_(deadline) {}

    bool failed() const { return failed_; }

    template <class Reply, class Cookie>
    ReplyPointer<Reply> reply(Cookie cookie) {
        return owned(static_cast<Reply*>(await(cookie.sequence)));
    }

private:
    void* await(unsigned int sequence) {
        if (failed_) return nullptr;
        // Requests wait in the connection's buffer until flushed. Callers send few enough at a time that
        // the socket takes them whole even when the server reads nothing.
        if (xcb_flush(connection_) <= 0) return fail();
        for (;;) {
            void* answer = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(connection_, sequence, &answer, &error)) {
                std::free(error);  // an error answer: the thing asked about is gone
                return answer;
            }
            if (xcb_connection_has_error(connection_)) return fail();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail();
            pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail();
        }
    }

    void* fail() {
        failed_ = true;
        return nullptr;
    }

    xcb_connection_t* connection_;
    Deadline deadline_;
    bool failed_ = false;
};

struct Atoms {
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t wmPid = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t stateHidden = XCB_ATOM_NONE;
    xcb_atom_t wmDesktop = XCB_ATOM_NONE;
    xcb_atom_t currentDesktop = XCB_ATOM_NONE;
};

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, const char* name) {
    return xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
}

Atoms internAtoms(xcb_connection_t* connection, Exchange& exchange) {
    static constexpr std::array<const char*, 7> names = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_CLIENT_LIST",
                                                         "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP",
                                                         "_NET_CURRENT_DESKTOP"};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (size_t i = 0; i < names.size(); ++i) cookies[i] = askAtom(connection, names[i]);
    std::array<xcb_atom_t, names.size()> atoms{};
    for (size_t i = 0; i < names.size(); ++i) {
        auto reply = exchange.reply<xcb_intern_atom_reply_t>(cookies[i]);
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
}

// The root window of the connection's screen `screenNumber`; none when the server has no such screen.
std::optional<xcb_screen_t*> screenOf(xcb_connection_t* connection, int screenNumber) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return std::nullopt;
    return screens.data;
}

// `_NET_WM_PID` holds one value. Two are asked for, so that a property holding more reads as more than one
// (and names no owner) rather than being cut down to its first.
constexpr uint32_t wmPidLongs = 2;

xcb_get_property_cookie_t askProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type, uint32_t longs) {
    return xcb_get_property(connection, 0, window, property, type, 0, longs);
}

// The 32-bit items of a property reply of the asked type.
std::vector<uint32_t> items32(Exchange& exchange, xcb_get_property_cookie_t cookie) {
    auto reply = exchange.reply<xcb_get_property_reply_t>(cookie);
    if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE) return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + std::max(count, 0));
}

std::optional<std::string> text8(Exchange& exchange, xcb_get_property_cookie_t cookie) {
    auto reply = exchange.reply<xcb_get_property_reply_t>(cookie);
    if (!reply || reply->format != 8 || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    std::string text(bytes, static_cast<size_t>(std::max(xcb_get_property_value_length(reply.get()), 0)));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string hostName() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return name.data();
}

// Windows asked about per round trip: their requests fit the socket's buffer many times over, so sending
// them never blocks, even towards a server that has stopped reading.
constexpr size_t windowsPerBatch = 64;

}  // namespace

struct X11Desktop::State {
    std::string display;
    uint32_t uid = 0;
    std::filesystem::path procRoot;
    double replyTimeout = defaultReplyTimeout;
    bool remote = false;
    std::string host = hostName();

    // One thread's connection and what it learnt when it connected.
    struct Link {
        ConnectionPointer connection;
        int defaultScreen = 0;
        xcb_window_t root = XCB_WINDOW_NONE;
        Atoms atoms;
        bool screenSaver = false;
        uint64_t generation = 0;  // the failure count when it was made
    };

    std::mutex mutex;  // guards the map of links and the failure record, never a link's use
    std::map<std::thread::id, std::shared_ptr<Link>> links;
    std::optional<std::chrono::nanoseconds> failedAt;
    // How often a connection failed. A link made before the last failure is dropped too: a server that hung
    // for one thread hangs for every thread, and each would otherwise wait out its own time-out.
    uint64_t generation = 0;

    void recordFailure() {
        ++generation;
        failedAt = Clock::monotonic();
    }

    // The calling thread's connection, made when missing unless the last failure lies less than a retry
    // interval back.
    std::shared_ptr<Link> link() {
        {
            std::lock_guard lock(mutex);
            std::shared_ptr<Link>& entry = links[std::this_thread::get_id()];
            if (entry && entry->generation == generation && xcb_connection_has_error(entry->connection.get())) {
                recordFailure();
            }
            if (entry && entry->generation == generation) return entry;
            entry.reset();
            const auto now = Clock::monotonic();
            if (failedAt && now - *failedAt < std::chrono::duration<double>(retryInterval)) return nullptr;
        }
        // Made without the lock: another thread's call never waits for this connect.
        std::shared_ptr<Link> made = open();
        std::lock_guard lock(mutex);
        if (!made) {
            recordFailure();
            return nullptr;
        }
        made->generation = generation;
        links[std::this_thread::get_id()] = made;
        return made;
    }

    // After a call whose answers did not come: the connection is dropped, and the display left alone for a
    // retry interval.
    void failed(const std::shared_ptr<Link>& link) {
        std::lock_guard lock(mutex);
        if (link->generation == generation) recordFailure();
        const auto entry = links.find(std::this_thread::get_id());
        if (entry != links.end() && entry->second == link) links.erase(entry);
    }

    std::shared_ptr<Link> open() const {
        const Deadline deadline = deadlineAfter(replyTimeout);
        int screenNumber = 0;
        ConnectionPointer connection = connectWithin(display, screenNumber, deadline);
        if (!connection) return nullptr;
        const auto screen = screenOf(connection.get(), screenNumber);
        if (!screen) return nullptr;
        auto link = std::make_shared<Link>();
        link->defaultScreen = screenNumber;
        link->root = (*screen)->root;
        // Asked before the atoms: once their answers are read, the extension's is too, and looking it up
        // below no longer waits on the server.
        xcb_prefetch_extension_data(connection.get(), &xcb_screensaver_id);
        Exchange exchange(connection.get(), deadline);
        link->atoms = internAtoms(connection.get(), exchange);
        if (exchange.failed()) return nullptr;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_screensaver_id);
        link->screenSaver = extension && extension->present;
        link->connection = std::move(connection);
        return link;
    }

    // One call's use of the calling thread's link: its answers share one deadline, and a call that runs out of
    // it drops the link.
    class Call {
    public:
        Call(State& state, std::shared_ptr<Link> link)
            : state_(state), link_(std::move(link)), exchange_(link_->connection.get(), deadlineAfter(state.replyTimeout)) {}
        ~Call() {
            if (exchange_.failed()) state_.failed(link_);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        xcb_connection_t* connection() const { return link_->connection.get(); }
        const Link& link() const { return *link_; }
        Exchange& exchange() { return exchange_; }

    private:
        State& state_;
        std::shared_ptr<Link> link_;
        Exchange exchange_;
    };

    // A window's claimed process, believed only when it runs on this machine, is alive and is the user's.
    std::optional<int32_t> believedPid(const std::vector<uint32_t>& pidItems, const std::optional<std::string>& machine) const {
        if (remote || pidItems.size() != 1) return std::nullopt;
        if (machine && !host.empty() && *machine != host) return std::nullopt;
        const uint32_t pid = pidItems.front();
        if (pid <= 1 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
        struct stat info {};
        if (::stat((procRoot / std::to_string(pid)).c_str(), &info) != 0 || info.st_uid != uid) return std::nullopt;
        return static_cast<int32_t>(pid);
    }
};

X11Desktop::X11Desktop(std::string display, uint32_t uid, std::filesystem::path procRoot, double replyTimeout)
    : state_(std::make_unique<State>()) {
    state_->display = std::move(display);
    state_->uid = uid;
    state_->procRoot = std::move(procRoot);
    state_->replyTimeout = replyTimeout;
    state_->remote = isRemoteDisplay(state_->display);
}

X11Desktop::~X11Desktop() = default;

std::optional<int32_t> X11Desktop::activeWindowPid() {
    // A remote display's windows name processes of another machine.
    if (state_->remote) return std::nullopt;
    auto link = state_->link();
    if (!link) return std::nullopt;
    State::Call call(*state_, std::move(link));
    xcb_connection_t* c = call.connection();
    const auto active =
        items32(call.exchange(), askProperty(c, call.link().root, call.link().atoms.activeWindow, XCB_ATOM_WINDOW, 1));
    if (active.size() != 1 || active.front() == XCB_WINDOW_NONE) return std::nullopt;
    const auto pidCookie = askProperty(c, active.front(), call.link().atoms.wmPid, XCB_ATOM_CARDINAL, wmPidLongs);
    const auto machineCookie = askProperty(c, active.front(), XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 64);
    const auto pidItems = items32(call.exchange(), pidCookie);
    const auto machine = text8(call.exchange(), machineCookie);
    return state_->believedPid(pidItems, machine);
}

std::optional<PlistValue> X11Desktop::onScreenWindowList() {
    auto link = state_->link();
    if (!link) return std::nullopt;
    State::Call call(*state_, std::move(link));
    xcb_connection_t* c = call.connection();
    Exchange& exchange = call.exchange();
    const Atoms& atoms = call.link().atoms;
    const xcb_window_t root = call.link().root;
    const auto listCookie = askProperty(c, root, atoms.clientList, XCB_ATOM_WINDOW, 65536);
    const auto desktopCookie = askProperty(c, root, atoms.currentDesktop, XCB_ATOM_CARDINAL, 1);
    auto listReply = exchange.reply<xcb_get_property_reply_t>(listCookie);
    const auto currentDesktop = items32(exchange, desktopCookie);
    if (!listReply || listReply->type == XCB_ATOM_NONE || listReply->format != 32) return std::nullopt;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(listReply.get()));
    const size_t count = static_cast<size_t>(std::max(xcb_get_property_value_length(listReply.get()), 0)) / 4;

    // A batch's requests all go out before its first reply is awaited: one round trip per batch.
    struct Asked {
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t state, desktop, pid, machine;
    };
    std::vector<Asked> asked;
    asked.reserve(std::min(count, windowsPerBatch));
    PlistValue::Array windows;
    for (size_t start = 0; start < count && !exchange.failed(); start += windowsPerBatch) {
        asked.clear();
        for (size_t i = start; i < std::min(count, start + windowsPerBatch); ++i) {
            const xcb_window_t window = ids[i];
            asked.push_back({window, xcb_get_window_attributes(c, window), xcb_get_geometry(c, window),
                             xcb_translate_coordinates(c, window, root, 0, 0),
                             askProperty(c, window, atoms.wmState, XCB_ATOM_ATOM, 64),
                             askProperty(c, window, atoms.wmDesktop, XCB_ATOM_CARDINAL, 1),
                             askProperty(c, window, atoms.wmPid, XCB_ATOM_CARDINAL, wmPidLongs),
                             askProperty(c, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 64)});
        }
        for (const Asked& window : asked) {
            auto attributes = exchange.reply<xcb_get_window_attributes_reply_t>(window.attributes);
            auto geometry = exchange.reply<xcb_get_geometry_reply_t>(window.geometry);
            auto position = exchange.reply<xcb_translate_coordinates_reply_t>(window.position);
            const auto states = items32(exchange, window.state);
            const auto desktop = items32(exchange, window.desktop);
            const auto pid = items32(exchange, window.pid);
            const auto machine = text8(exchange, window.machine);
            // A window gone since the list was read answers nothing and is left out.
            if (!attributes || !geometry || !position) continue;
            if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            if (std::find(states.begin(), states.end(), atoms.stateHidden) != states.end()) continue;  // minimised
            // On another desktop; 0xFFFFFFFF means on all of them.
            if (desktop.size() == 1 && desktop.front() != 0xFFFFFFFFu && currentDesktop.size() == 1 &&
                desktop.front() != currentDesktop.front()) {
                continue;
            }
            std::vector<std::pair<std::string, PlistValue>> record = {
                {"kCGWindowNumber", PlistValue::integer(window.window)},
                {"kCGWindowLayer", PlistValue::integer(0)},
                {"kCGWindowAlpha", PlistValue::real(1.0)},
                {"kCGWindowIsOnscreen", PlistValue::boolean(true)},
                {"kCGWindowBounds", PlistValue::record({{"X", PlistValue::real(position->dst_x)},
                                                        {"Y", PlistValue::real(position->dst_y)},
                                                        {"Width", PlistValue::real(geometry->width)},
                                                        {"Height", PlistValue::real(geometry->height)}})},
            };
            if (const auto owner = state_->believedPid(pid, machine)) {
                record.emplace_back("kCGWindowOwnerPID", PlistValue::integer(*owner));
            }
            windows.push_back(PlistValue::record(record));
        }
    }
    // Part of a list could leave out the one window that matters: a server that stopped answering gives none.
    if (exchange.failed()) return std::nullopt;
    return PlistValue::array(std::move(windows));
}

std::optional<uint64_t> X11Desktop::idleMilliseconds() {
    auto link = state_->link();
    if (!link || !link->screenSaver) return std::nullopt;
    State::Call call(*state_, std::move(link));
    auto info = call.exchange().reply<xcb_screensaver_query_info_reply_t>(
        xcb_screensaver_query_info(call.connection(), call.link().root));
    if (!info) return std::nullopt;
    return info->ms_since_user_input;
}

std::vector<CGRect> X11Desktop::screenFrames() {
    const auto link = state_->link();
    if (!link) return {};
    // The screens come with the connection's setup: no question to the server.
    std::vector<CGRect> frames;
    int index = 0;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(link->connection.get())); screens.rem;
         xcb_screen_next(&screens), ++index) {
        const CGRect frame(0, 0, screens.data->width_in_pixels, screens.data->height_in_pixels);
        if (index == link->defaultScreen) {
            frames.insert(frames.begin(), frame);
        } else {
            frames.push_back(frame);
        }
    }
    return frames;
}

bool X11Desktop::isRemoteDisplay(const std::string& display) {
    char* host = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(display.c_str(), &host, &number, &screen)) return true;
    // Any host part, even this machine's own name or localhost, is a TCP connection, which is how forwarded
    // displays arrive; only the local socket is surely this machine.
    const bool remote = host && *host && std::strcmp(host, "unix") != 0;
    std::free(host);
    return remote;
}

std::optional<std::string> X11Desktop::sessionDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    return std::string(display);
}

std::shared_ptr<X11Desktop> X11Desktop::session() {
    static const auto display = [] {
        const std::optional<std::string> name = sessionDisplay();
        return name ? std::make_shared<X11Desktop>(*name, ::getuid()) : nullptr;
    }();
    return display;
}

// ---- Activation watch ----------------------------------------------------------------------------------

namespace {

// A connection that watches the root window's properties, made off the loop.
struct PreparedWatch {
    ConnectionPointer connection;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
};

PreparedWatch prepareWatch(const std::string& display, double replyTimeout) {
    const Deadline deadline = deadlineAfter(replyTimeout);
    int screenNumber = 0;
    ConnectionPointer connection = connectWithin(display, screenNumber, deadline);
    if (!connection) return {};
    const auto screen = screenOf(connection.get(), screenNumber);
    if (!screen) return {};
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection.get(), (*screen)->root, XCB_CW_EVENT_MASK, &mask);
    // Asked after the selection: its answer confirms that the server took the selection too.
    const auto cookie = askAtom(connection.get(), "_NET_ACTIVE_WINDOW");
    Exchange exchange(connection.get(), deadline);
    const auto reply = exchange.reply<xcb_intern_atom_reply_t>(cookie);
    if (!reply) return {};
    return {std::move(connection), reply->atom};
}

}  // namespace

struct X11ActivationWatch::State : std::enable_shared_from_this<State> {
    // Where the connecting thread hands its connection over. Cleared when the watch goes, so a late
    // connection is dropped by that thread and never posted to a loop that may be gone.
    struct Handoff {
        std::mutex mutex;
        asio::io_context* loop = nullptr;
    };

    std::shared_ptr<Handoff> handoff = std::make_shared<Handoff>();
    ConnectionPointer connection;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    std::optional<DescriptorWatch> watch;  // destroyed before the connection that owns its descriptor
    Handler handler;
    bool connected = false;
    bool broken = false;

    ~State() {
        std::lock_guard lock(handoff->mutex);
        handoff->loop = nullptr;
    }

    void established(PreparedWatch prepared) {
        if (!prepared.connection) {
            broken = true;
            return;
        }
        connection = std::move(prepared.connection);
        activeWindow = prepared.activeWindow;
        const std::weak_ptr<State> weak = weak_from_this();
        try {
            watch.emplace(xcb_get_file_descriptor(connection.get()), DescriptorWatch::Readiness::readable, [weak] {
                // Held for the pump: a handler that drops the watch leaves it alive until the pump ends.
                if (const auto state = weak.lock()) state->pump();
            });
        } catch (const std::system_error&) {
            broken = true;
            connection.reset();
            return;
        }
        connected = true;
        // Events read while the connection was being made wait in its queue, not on the descriptor.
        pump();
    }

    void pump() {
        if (!connection) return;
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (notify->atom == activeWindow) changed = true;
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection.get())) {
            broken = true;
            watch.reset();  // a closed descriptor would read as ready forever
        }
        // Many changes read at once are one activation: only the window active now matters.
        if (changed) {
            Handler deliver = handler;
            deliver();
        }
    }
};

X11ActivationWatch::X11ActivationWatch() : state_(std::make_shared<State>()) {}

X11ActivationWatch::~X11ActivationWatch() = default;

std::unique_ptr<X11ActivationWatch> X11ActivationWatch::connect(const std::string& display, Handler handler,
                                                                double replyTimeout) {
    char* host = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(display.c_str(), &host, &number, &screen)) return nullptr;
    std::free(host);

    std::unique_ptr<X11ActivationWatch> watch(new X11ActivationWatch());
    State& state = *watch->state_;
    state.handler = std::move(handler);
    state.handoff->loop = &MainLoop::current().context();
    const std::weak_ptr<State> weak = watch->state_;
    try {
        std::thread([display, replyTimeout, weak, handoff = state.handoff] {
            auto prepared = std::make_shared<PreparedWatch>(prepareWatch(display, replyTimeout));
            std::lock_guard lock(handoff->mutex);
            if (!handoff->loop) return;
            asio::post(*handoff->loop, [weak, prepared] {
                if (const auto state = weak.lock()) state->established(std::move(*prepared));
            });
        }).detach();
    } catch (const std::system_error&) {
        state.broken = true;
    }
    return watch;
}

bool X11ActivationWatch::isConnected() const { return state_->connected && !state_->broken; }

bool X11ActivationWatch::isBroken() const { return state_->broken; }

}  // namespace vornell
