#include "Platform/Linux/X11Desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdlib>
#include <cstring>

#include "Platform/Clock.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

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

struct Atoms {
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t wmPid = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t stateHidden = XCB_ATOM_NONE;
    xcb_atom_t wmDesktop = XCB_ATOM_NONE;
    xcb_atom_t currentDesktop = XCB_ATOM_NONE;
};

Atoms internAtoms(xcb_connection_t* connection) {
    static constexpr std::array<const char*, 7> names = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_CLIENT_LIST",
                                                         "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP",
                                                         "_NET_CURRENT_DESKTOP"};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (size_t i = 0; i < names.size(); ++i) {
        cookies[i] = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    }
    std::array<xcb_atom_t, names.size()> atoms{};
    for (size_t i = 0; i < names.size(); ++i) {
        auto reply = owned(xcb_intern_atom_reply(connection, cookies[i], nullptr));
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type, uint32_t longs) {
    return xcb_get_property(connection, 0, window, property, type, 0, longs);
}

// The 32-bit items of a property reply of the asked type.
std::vector<uint32_t> items32(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    auto reply = owned(xcb_get_property_reply(connection, cookie, nullptr));
    if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE) return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + std::max(count, 0));
}

std::optional<std::string> text8(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    auto reply = owned(xcb_get_property_reply(connection, cookie, nullptr));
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

}  // namespace

struct X11Desktop::State {
    std::string display;
    uint32_t uid = 0;
    std::filesystem::path procRoot;
    bool remote = false;
    std::string host = hostName();
    ConnectionPointer connection;
    int defaultScreen = 0;
    xcb_window_t root = XCB_WINDOW_NONE;
    Atoms atoms;
    bool screenSaver = false;
    std::optional<std::chrono::nanoseconds> failedAt;

    xcb_connection_t* connect() {
        if (connection && xcb_connection_has_error(connection.get())) {
            connection.reset();
            failedAt = Clock::monotonic();
        }
        if (connection) return connection.get();
        const auto now = Clock::monotonic();
        if (failedAt && now - *failedAt < std::chrono::duration<double>(retryInterval)) return nullptr;
        int screenNumber = 0;
        ConnectionPointer made(xcb_connect(display.c_str(), &screenNumber));
        if (!made || xcb_connection_has_error(made.get())) {
            failedAt = now;
            return nullptr;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(made.get()));
        for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
        if (!screens.rem) {
            failedAt = now;
            return nullptr;
        }
        defaultScreen = screenNumber;
        root = screens.data->root;
        atoms = internAtoms(made.get());
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(made.get(), &xcb_screensaver_id);
        screenSaver = extension && extension->present;
        connection = std::move(made);
        return connection.get();
    }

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

    std::optional<int32_t> windowPid(xcb_connection_t* c, xcb_window_t window) const {
        const auto pidCookie = askProperty(c, window, atoms.wmPid, XCB_ATOM_CARDINAL, 1);
        const auto machineCookie = askProperty(c, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 64);
        const auto pidItems = items32(c, pidCookie);
        return believedPid(pidItems, text8(c, machineCookie));
    }
};

X11Desktop::X11Desktop(std::string display, uint32_t uid, std::filesystem::path procRoot)
    : state_(std::make_unique<State>()) {
    state_->display = std::move(display);
    state_->uid = uid;
    state_->procRoot = std::move(procRoot);
    state_->remote = isRemoteDisplay(state_->display);
}

X11Desktop::~X11Desktop() = default;

std::optional<int32_t> X11Desktop::activeWindowPid() {
    std::lock_guard lock(mutex_);
    xcb_connection_t* c = state_->connect();
    if (!c || state_->remote) return std::nullopt;
    const auto active = items32(c, askProperty(c, state_->root, state_->atoms.activeWindow, XCB_ATOM_WINDOW, 1));
    if (active.size() != 1 || active.front() == XCB_WINDOW_NONE) return std::nullopt;
    return state_->windowPid(c, active.front());
}

std::optional<PlistValue> X11Desktop::onScreenWindowList() {
    std::lock_guard lock(mutex_);
    xcb_connection_t* c = state_->connect();
    if (!c) return std::nullopt;
    const Atoms& atoms = state_->atoms;
    const auto listCookie = askProperty(c, state_->root, atoms.clientList, XCB_ATOM_WINDOW, 65536);
    const auto desktopCookie = askProperty(c, state_->root, atoms.currentDesktop, XCB_ATOM_CARDINAL, 1);
    auto listReply = owned(xcb_get_property_reply(c, listCookie, nullptr));
    const auto currentDesktop = items32(c, desktopCookie);
    if (!listReply || listReply->type == XCB_ATOM_NONE || listReply->format != 32) return std::nullopt;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(listReply.get()));
    const size_t count = static_cast<size_t>(std::max(xcb_get_property_value_length(listReply.get()), 0)) / 4;

    // Every request goes out before the first reply is awaited: one round trip for the whole list.
    struct Asked {
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t state, desktop, pid, machine;
    };
    std::vector<Asked> asked;
    asked.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const xcb_window_t window = ids[i];
        asked.push_back({window, xcb_get_window_attributes(c, window), xcb_get_geometry(c, window),
                         xcb_translate_coordinates(c, window, state_->root, 0, 0),
                         askProperty(c, window, atoms.wmState, XCB_ATOM_ATOM, 64),
                         askProperty(c, window, atoms.wmDesktop, XCB_ATOM_CARDINAL, 1),
                         askProperty(c, window, atoms.wmPid, XCB_ATOM_CARDINAL, 1),
                         askProperty(c, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 64)});
    }
    PlistValue::Array windows;
    for (const Asked& window : asked) {
        auto attributes = owned(xcb_get_window_attributes_reply(c, window.attributes, nullptr));
        auto geometry = owned(xcb_get_geometry_reply(c, window.geometry, nullptr));
        auto position = owned(xcb_translate_coordinates_reply(c, window.position, nullptr));
        const auto states = items32(c, window.state);
        const auto desktop = items32(c, window.desktop);
        const auto pid = items32(c, window.pid);
        const auto machine = text8(c, window.machine);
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
    return PlistValue::array(std::move(windows));
}

std::optional<uint64_t> X11Desktop::idleMilliseconds() {
    std::lock_guard lock(mutex_);
    xcb_connection_t* c = state_->connect();
    if (!c || !state_->screenSaver) return std::nullopt;
    auto info = owned(xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, state_->root), nullptr));
    if (!info) return std::nullopt;
    return info->ms_since_user_input;
}

std::vector<CGRect> X11Desktop::screenFrames() {
    std::lock_guard lock(mutex_);
    xcb_connection_t* c = state_->connect();
    if (!c) return {};
    std::vector<CGRect> frames;
    int index = 0;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(c)); screens.rem; xcb_screen_next(&screens), ++index) {
        const CGRect frame(0, 0, screens.data->width_in_pixels, screens.data->height_in_pixels);
        if (index == state_->defaultScreen) {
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

struct X11ActivationWatch::State : std::enable_shared_from_this<State> {
    ConnectionPointer connection;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    std::optional<asio::posix::stream_descriptor> descriptor;
    Handler handler;
    bool broken = false;

    ~State() {
        // The descriptor belongs to the connection, which closes it.
        if (descriptor) descriptor->release();
    }

    void pump() {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (notify->atom == activeWindow) changed = true;
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection.get())) broken = true;
        const std::weak_ptr<State> alive = weak_from_this();
        // Many changes read at once are one activation: only the window active now matters.
        if (changed) {
            Handler deliver = handler;
            deliver();
            if (alive.expired()) return;
        }
        if (!broken) arm();
    }

    void arm() {
        const std::weak_ptr<State> weak = weak_from_this();
        descriptor->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const std::error_code& error) {
            const auto state = weak.lock();
            if (!state || error) return;
            state->pump();
        });
    }
};

X11ActivationWatch::X11ActivationWatch() : state_(std::make_shared<State>()) {}

X11ActivationWatch::~X11ActivationWatch() = default;

std::unique_ptr<X11ActivationWatch> X11ActivationWatch::connect(const std::string& display, Handler handler) {
    int screenNumber = 0;
    ConnectionPointer connection(xcb_connect(display.c_str(), &screenNumber));
    if (!connection || xcb_connection_has_error(connection.get())) return nullptr;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return nullptr;
    const Atoms atoms = internAtoms(connection.get());
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection.get(), screens.data->root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_flush(connection.get()) <= 0) return nullptr;

    std::unique_ptr<X11ActivationWatch> watch(new X11ActivationWatch());
    State& state = *watch->state_;
    state.activeWindow = atoms.activeWindow;
    state.handler = std::move(handler);
    const int fd = xcb_get_file_descriptor(connection.get());
    state.connection = std::move(connection);
    state.descriptor.emplace(MainLoop::current().context(), fd);
    state.pump();
    return watch;
}

bool X11ActivationWatch::isConnected() const { return !state_->broken; }

}  // namespace vornell
