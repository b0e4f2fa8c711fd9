#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Accessibility.hpp"
#include "Platform/SafetySources.hpp"

namespace vornell {

// What an X server tells about the desktop: the active window's process, the windows on screen, the time
// since the last input and the screen's size. No call waits for the server longer than its reply time-out:
// the connect and every answer are bounded, so a server that hangs costs one bounded wait, after which the
// display counts as unreachable. A display that cannot be reached is looked for again only after
// `retryInterval`, and not while a connect to it (from any object, watches included) still hangs: a silent
// server holds one thread and one socket, however long it stays silent.
//
// Safe from any thread. Each calling thread talks over a connection of its own, so the main loop and the
// background pool never share one, and a slow answer on one thread never holds another. A connection is
// kept until the object goes: call from long-lived threads (the loop, the pool), not from passing ones.
class X11Desktop {
public:
    static constexpr double retryInterval = 60.0;
    // The longest a connect, or one call's answers, may take.
    static constexpr double defaultReplyTimeout = 1.0;

    // `display`: the X display name (such as ":0"). `uid`: the session's user, the only owner whose window
    // processes are believed. `procRoot`: where processes are looked up. `replyTimeout`: the bound on each
    // connect and on each call's answers, in seconds of real time.
    X11Desktop(std::string display, uint32_t uid, std::filesystem::path procRoot = "/proc",
               double replyTimeout = defaultReplyTimeout);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // The process of the active window; absent when none is active, the server is another host's, or the
    // window's claimed process is not a live process of the session's user.
    std::optional<int32_t> activeWindowPid();
    // The windows shown on the current desktop (mapped, not minimised, not on another desktop) in the window
    // server's record form: "kCGWindowNumber", "kCGWindowLayer" (0), "kCGWindowAlpha" (1), "kCGWindowBounds"
    // and, where it can be believed, "kCGWindowOwnerPID". Absent without a display or a window manager list.
    std::optional<PlistValue> onScreenWindowList();
    // Milliseconds since the last user input; absent without the screen-saver extension.
    std::optional<uint64_t> idleMilliseconds();
    // The root window of each screen, the default one first.
    std::vector<CGRect> screenFrames();

    // Whether the display is reached over the network (another host, or a tunnel that ends on one): window
    // processes then name processes of another machine. A name that cannot be read counts as remote.
    static bool isRemoteDisplay(const std::string& display);

    // The display of this session ($DISPLAY); absent when none is set.
    static std::optional<std::string> sessionDisplay();
    // The session's display, shared by every backend that reads it; null when the session has none.
    static std::shared_ptr<X11Desktop> session();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Tells the main loop each time the active window changes on the display (the root window's active-window
// property). Nothing blocks the loop: the connection is made on a thread of its own, bounded by
// `replyTimeout`, and handed to the loop, which then watches its descriptor. Create, use and destroy it on
// the main loop only.
class X11ActivationWatch {
public:
    using Handler = std::function<void()>;

    // Absent when the display name cannot be read; otherwise a watch that is connecting.
    static std::unique_ptr<X11ActivationWatch> connect(const std::string& display, Handler handler,
                                                       double replyTimeout = X11Desktop::defaultReplyTimeout);
    ~X11ActivationWatch();
    X11ActivationWatch(const X11ActivationWatch&) = delete;
    X11ActivationWatch& operator=(const X11ActivationWatch&) = delete;

    // True once the display confirmed the watch, until the connection breaks. A display that never gets that
    // far (absent, hung or refusing) leaves it false.
    bool isConnected() const;
    // False once connecting gave up or the connection broke: only a new watch can see activations again.
    bool isBroken() const;

private:
    X11ActivationWatch();
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vornell
