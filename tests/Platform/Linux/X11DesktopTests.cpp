#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "Platform/Linux/LinuxSafetySources.hpp"
#include "Platform/Linux/X11Desktop.hpp"
#include "Platform/WorkspaceEvents.hpp"
#include "VornellCore/AppTracker.hpp"
#include "VornellCore/SafetyProbe.hpp"
#include "VornellCore/Snapshot.hpp"
#include "support/FakeAccessibility.hpp"
#include "support/FakeKernel.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/PrivateDesktop.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"
#include "support/Watchdog.hpp"

namespace vornell {
namespace {

// The test's own X client: it makes windows and plays the window manager's part on the root window.
class Client {
public:
    explicit Client(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~Client() { xcb_disconnect(connection_); }
    bool ok() const { return !xcb_connection_has_error(connection_); }
    xcb_window_t root() const { return screen_->root; }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply->atom;
        std::free(reply);
        return result;
    }

    xcb_window_t window(int16_t x, int16_t y, uint16_t width, uint16_t height, std::optional<uint32_t> pid,
                        bool map = true) {
        const xcb_window_t id = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        if (pid) cardinals(id, "_NET_WM_PID", XCB_ATOM_CARDINAL, {*pid});
        if (map) xcb_map_window(connection_, id);
        sync();
        return id;
    }

    void cardinals(xcb_window_t window, const char* property, xcb_atom_t type, const std::vector<uint32_t>& values) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(property), type, 32,
                            static_cast<uint32_t>(values.size()), values.data());
        sync();
    }
    void text(xcb_window_t window, xcb_atom_t property, const std::string& value) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(value.size()), value.data());
        sync();
    }
    void activate(xcb_window_t window) { cardinals(screen_->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {window}); }
    void clientList(const std::vector<uint32_t>& windows) {
        cardinals(screen_->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, windows);
    }

    // A round trip: everything sent before has reached the server.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
};

class X11DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = test::missingXServer()) GTEST_SKIP() << "needs a private X server: " << *missing;
        server_.emplace();
        ASSERT_TRUE(server_->ready());
        client_.emplace(server_->display());
        ASSERT_TRUE(client_->ok());
    }

    std::optional<test::PrivateXServer> server_;
    std::optional<Client> client_;
    const uint32_t self_ = static_cast<uint32_t>(::getpid());
};

TEST_F(X11DesktopTest, TheActiveWindowsProcessIsBelievedOnlyWhenAliveLocalAndTheUsers) {
    Client& x = *client_;
    const xcb_window_t mine = x.window(0, 0, 300, 200, self_);
    const xcb_window_t server = x.window(50, 50, 300, 200, static_cast<uint32_t>(server_->pid()));
    const xcb_window_t dead = x.window(0, 0, 100, 100, 0x7ffffff0u);
    const xcb_window_t init = x.window(0, 0, 100, 100, 1u);
    const xcb_window_t elsewhere = x.window(0, 0, 100, 100, self_);
    x.text(elsewhere, XCB_ATOM_WM_CLIENT_MACHINE, "another-host.example");
    const xcb_window_t silent = x.window(0, 0, 100, 100, std::nullopt);

    X11Desktop desktop(server_->display(), ::getuid());
    X11Desktop stranger(server_->display(), ::getuid() + 1000);
    EXPECT_EQ(desktop.activeWindowPid(), std::nullopt) << "nothing active yet";
    x.activate(mine);
    EXPECT_EQ(desktop.activeWindowPid(), static_cast<int32_t>(self_));
    EXPECT_EQ(stranger.activeWindowPid(), std::nullopt) << "another user's process";
    x.activate(server);
    EXPECT_EQ(desktop.activeWindowPid(), server_->pid());
    for (const xcb_window_t untrusted : {dead, init, elsewhere, silent}) {
        x.activate(untrusted);
        EXPECT_EQ(desktop.activeWindowPid(), std::nullopt) << untrusted;
    }
}

TEST_F(X11DesktopTest, TheWindowListShowsOnlyWindowsOnTheCurrentDesktopToTheSafetyProbe) {
    Client& x = *client_;
    const xcb_window_t shown = x.window(10, 20, 300, 200, self_);
    const xcb_window_t minimised = x.window(0, 0, 300, 200, static_cast<uint32_t>(server_->pid()));
    x.cardinals(minimised, "_NET_WM_STATE", XCB_ATOM_ATOM, {x.atom("_NET_WM_STATE_HIDDEN")});
    const xcb_window_t away = x.window(0, 0, 300, 200, static_cast<uint32_t>(server_->pid()));
    x.cardinals(away, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {1});
    const xcb_window_t unmapped = x.window(0, 0, 300, 200, static_cast<uint32_t>(server_->pid()), false);
    const xcb_window_t sticky = x.window(0, 0, 300, 200, 0x7ffffff0u);
    x.cardinals(sticky, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0xFFFFFFFFu});
    x.cardinals(shown, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0});
    x.cardinals(x.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {0});
    x.clientList({shown, minimised, away, unmapped, sticky, 0x3fffffffu /* gone */});

    auto desktop = std::make_shared<X11Desktop>(server_->display(), ::getuid());
    const auto list = desktop->onScreenWindowList();
    ASSERT_TRUE(list && list->array());
    ASSERT_EQ(list->array()->size(), 2u) << "the shown window and the one on every desktop";
    const auto first = textKeyedRecord(list->array()->front());
    ASSERT_TRUE(first);
    const auto bounds = textKeyedRecord(first->at("kCGWindowBounds"));
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->at("X"), PlistValue::real(10));
    EXPECT_EQ(bounds->at("Y"), PlistValue::real(20));
    EXPECT_EQ(bounds->at("Width"), PlistValue::real(300));
    EXPECT_EQ(bounds->at("Height"), PlistValue::real(200));
    EXPECT_FALSE(textKeyedRecord(list->array()->back())->contains("kCGWindowOwnerPID")) << "a dead process";

    LinuxSafetySources sources(nullptr, desktop);
    Platform::Override<SafetySources> use(sources);
    EXPECT_EQ(SafetyProbe::visibleWindowPids(), std::set<int32_t>{static_cast<int32_t>(self_)});
    // The screen-saver extension tells the idle time when no login manager does.
    EXPECT_TRUE(SafetyProbe::userIdleSeconds());
    EXPECT_EQ(desktop->screenFrames(), std::vector<CGRect>{CGRect(0, 0, 1280, 800)});
}

// The session's workspace: the apps the test lists, the app in front from the display.
class DisplayWorkspace final : public Workspace {
public:
    DisplayWorkspace(test::FakeWorkspace& apps, LinuxWorkspace& front) : apps_(apps), front_(front) {}
    std::vector<RunningApplication> runningApplications() override { return apps_.runningApplications(); }
    std::optional<int32_t> frontmostApplicationPid() override {
        ++frontAsked;
        return front_.frontmostApplicationPid();
    }
    int frontAsked = 0;  // on the main loop only

private:
    test::FakeWorkspace& apps_;
    LinuxWorkspace& front_;
};

TEST_F(X11DesktopTest, SwitchingTheActiveWindowActivatesTheAppInTheTracker) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    Client& x = *client_;
    const int32_t other = server_->pid();
    const xcb_window_t editor = x.window(0, 0, 300, 200, self_);
    const xcb_window_t viewer = x.window(0, 0, 300, 200, static_cast<uint32_t>(other));
    const xcb_window_t secondEditor = x.window(0, 0, 300, 200, self_);
    const xcb_window_t unknown = x.window(0, 0, 300, 200, std::nullopt);

    test::FakeWorkspace apps;
    apps.add(static_cast<int32_t>(self_), "org.example.Editor", "Editor", "/opt/editor");
    apps.add(other, "org.example.Viewer", "Viewer", "/opt/viewer");
    // No app units under this cgroup root: the window's own process stands for its app.
    LinuxWorkspace front("/proc", folder / "cgroup", {}, ::getuid(), 0, {},
                         std::make_shared<X11Desktop>(server_->display(), ::getuid()));
    DisplayWorkspace workspace(apps, front);
    Platform::Override<Workspace> useWorkspace(workspace);
    LinuxWorkspaceEvents events({}, {std::nullopt, server_->display()});
    Platform::Override<WorkspaceEvents> useEvents(events);

    AppTracker tracker(folder / "activity.json");
    tracker.start(Clock::now());
    // The watch connects off the loop and is handed over when the display confirmed it.
    const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!events.watchesActivations() && std::chrono::steady_clock::now() < connectDeadline) {
        time.runReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(events.watchesActivations());
    const auto pumpUntilFront = [&](int32_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tracker.state().frontmostPid != pid && std::chrono::steady_clock::now() < deadline) {
            time.runReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return tracker.state().frontmostPid == pid;
    };
    std::vector<int32_t> activations;
    events.addObserver(WorkspaceNotification::didActivateApplication, [&](const WorkspaceEvent& event) {
        ASSERT_TRUE(event.application);
        activations.push_back(event.application->pid);
    });
    x.activate(viewer);
    EXPECT_TRUE(pumpUntilFront(other));
    x.activate(editor);
    EXPECT_TRUE(pumpUntilFront(static_cast<int32_t>(self_)));
    EXPECT_EQ(AppTracker::frontmostPid(), static_cast<int32_t>(self_));

    // Another window of the same app is no new activation; after a window nobody can be told of, the same
    // app coming back is one. Each switch is seen by the loop before the next is made.
    for (const xcb_window_t window : {secondEditor, unknown, editor}) {
        const int asked = workspace.frontAsked;
        x.activate(window);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (workspace.frontAsked == asked && std::chrono::steady_clock::now() < deadline) {
            time.runReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(activations, (std::vector<int32_t>{other, static_cast<int32_t>(self_), static_cast<int32_t>(self_)}));
    tracker.stop();
}

// The snapshot's idea of the app in front follows the display: two clients' windows, one app each.
TEST_F(X11DesktopTest, TheSnapshotReportsTheAppOfTheActiveWindowAsFrontmost) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const int32_t self = static_cast<int32_t>(self_);
    const int32_t other = server_->pid();
    Client second(server_->display());
    ASSERT_TRUE(second.ok());
    const xcb_window_t editor = client_->window(0, 0, 300, 200, self_);
    const xcb_window_t viewer = second.window(40, 40, 300, 200, static_cast<uint32_t>(other));

    test::FakeWorkspace apps;
    apps.add(self, "org.example.Editor", "Editor", "/opt/editor");
    apps.add(other, "org.example.Viewer", "Viewer", "/opt/viewer");
    LinuxWorkspace front("/proc", folder / "cgroup", {}, ::getuid(), 0, {},
                         std::make_shared<X11Desktop>(server_->display(), ::getuid()));
    DisplayWorkspace workspace(apps, front);
    Platform::Override<Workspace> useWorkspace(workspace);
    test::FakeProcessSource processes;
    processes.add(self, "/opt/editor/editor", 10u << 20);
    processes.add(other, "/opt/viewer/viewer", 20u << 20);
    Platform::Override<ProcessSource> useProcesses(processes);
    test::FakeKernel kernel = test::FakeKernel::typicalMachine();
    Platform::Override<Kernel> useKernel(kernel);
    test::FakeSafetySources safety;
    Platform::Override<SafetySources> useSafety(safety);
    test::FakeAccessibility accessibility;
    Platform::Override<Accessibility> useAccessibility(accessibility);

    const auto frontmost = [&] {
        const LiveSnapshot snapshot = SnapshotBuilder::capture(Clock::now(), folder / "activity.json", std::nullopt);
        std::vector<int32_t> pids;
        for (const Report::AppEntry& entry : snapshot.apps) {
            if (entry.frontmost) pids.push_back(entry.pid);
        }
        return pids;
    };
    EXPECT_EQ(frontmost(), std::vector<int32_t>{}) << "no window active yet";
    second.activate(viewer);
    EXPECT_EQ(frontmost(), std::vector<int32_t>{other});
    client_->activate(editor);
    EXPECT_EQ(frontmost(), std::vector<int32_t>{self});
}

// Stops the test's own X server for the guard's scope, as a server that hangs would behave.
class Stopped {
public:
    explicit Stopped(pid_t server) : server_(server) { ::kill(server_, SIGSTOP); }
    ~Stopped() { resume(); }
    void resume() {
        if (stopped_) ::kill(server_, SIGCONT);
        stopped_ = false;
    }

private:
    pid_t server_;
    bool stopped_ = true;
};

// Real seconds a call takes; the waits under test are real waits on a real server.
template <class Call>
double secondsFor(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr double bound = 1.0;
// What a bounded wait may take beyond its bound on a loaded machine; far below a wait that never ends.
constexpr double slack = 2.0;
// A call that does not wait for the server at all.
constexpr double noWait = bound / 2;

TEST_F(X11DesktopTest, AServerThatStopsAnsweringCostsOneBoundedWaitPerRetryInterval) {
    test::VirtualTime time;
    const pid_t server = server_->pid();
    const test::Watchdog watchdog(std::chrono::seconds(60), "a call to a stopped X server",
                                  [server] { ::kill(server, SIGKILL); });
    const xcb_window_t mine = client_->window(0, 0, 300, 200, self_);
    client_->activate(mine);
    client_->clientList({mine});
    X11Desktop desktop(server_->display(), ::getuid(), "/proc", bound);
    const std::optional<int32_t> self = static_cast<int32_t>(self_);

    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"active window", [&] { return !desktop.activeWindowPid(); }},
        {"window list", [&] { return !desktop.onScreenWindowList(); }},
        {"idle time", [&] { return !desktop.idleMilliseconds(); }},
    };
    for (const auto& [name, answersNothing] : calls) {
        SCOPED_TRACE(name);
        time.jump(X11Desktop::retryInterval);
        ASSERT_EQ(desktop.activeWindowPid(), self) << "the server answers while it runs";
        Stopped stopped(server_->pid());
        bool nothing = false;
        EXPECT_LT(secondsFor([&] { nothing = answersNothing(); }), bound + slack);
        EXPECT_TRUE(nothing);
        // The display now counts as unreachable: every question answers at once, with nothing.
        EXPECT_LT(secondsFor([&] { EXPECT_EQ(desktop.activeWindowPid(), std::nullopt); }), noWait);
        EXPECT_LT(secondsFor([&] { EXPECT_EQ(desktop.onScreenWindowList(), std::nullopt); }), noWait);
        EXPECT_LT(secondsFor([&] { EXPECT_EQ(desktop.idleMilliseconds(), std::nullopt); }), noWait);
        EXPECT_LT(secondsFor([&] { EXPECT_TRUE(desktop.screenFrames().empty()); }), noWait);
    }

    // Answering again is not looked at before the retry interval is over.
    time.jump(X11Desktop::retryInterval - 1);
    EXPECT_EQ(desktop.activeWindowPid(), std::nullopt);
    time.jump(1);
    EXPECT_EQ(desktop.activeWindowPid(), self);

    // A new connection to a stopped server: the kernel accepts it, the greeting never comes.
    Stopped stopped(server_->pid());
    EXPECT_EQ(desktop.activeWindowPid(), std::nullopt) << "the old connection times out";
    time.jump(X11Desktop::retryInterval);
    EXPECT_LT(secondsFor([&] { EXPECT_EQ(desktop.activeWindowPid(), std::nullopt); }), bound + slack);
    EXPECT_LT(secondsFor([&] { EXPECT_EQ(desktop.onScreenWindowList(), std::nullopt); }), noWait)
        << "the failed connect counts as a failure too";
}

// A local display whose server accepts connections and never says a word: a listening abstract socket with
// the name the X library tries first for ":<n>". The connections it takes are held open, unanswered, until
// it stops.
class SilentDisplay {
public:
    explicit SilentDisplay(int firstNumber = 500) {
        for (int number = firstNumber; number < firstNumber + 100; ++number) {
            if (listen(number)) {
                display_ = ":" + std::to_string(number);
                number_ = number;
                return;
            }
        }
    }
    ~SilentDisplay() { stop(); }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    const std::optional<std::string>& display() const { return display_; }

    // Takes the connections that wait to be accepted; tells how many it holds since it last started.
    size_t connections() {
        while (socket_ >= 0) {
            const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) break;
            held_.push_back(connection);
        }
        return held_.size();
    }
    // The descriptors of this process that are the server's own, not its clients'.
    size_t descriptors() const { return held_.size() + (socket_ >= 0 ? 1 : 0); }

    // Hangs up every connection and stops listening, as a server that goes away.
    void stop() {
        for (const int connection : held_) ::close(connection);
        held_.clear();
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }
    // Listens again under the same display name.
    bool restart() {
        stop();
        return number_ && listen(*number_);
    }

private:
    bool listen(int number) {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return false;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(socket_, 64) == 0) {
            return true;
        }
        ::close(socket_);
        socket_ = -1;
        return false;
    }

    int socket_ = -1;
    std::vector<int> held_;
    std::optional<int> number_;
    std::optional<std::string> display_;
};

TEST(X11HungConnectTest, AServerThatNeverGreetsIsGivenUpWithinTheBound) {
    test::VirtualTime time;
    const test::Watchdog watchdog(std::chrono::seconds(60), "a connect to a silent X server");
    const SilentDisplay silent;
    ASSERT_TRUE(silent.display()) << "no free abstract display socket between :500 and :599";

    X11Desktop desktop(*silent.display(), ::getuid(), "/proc", bound);
    EXPECT_LT(secondsFor([&] { EXPECT_EQ(desktop.activeWindowPid(), std::nullopt); }), bound + slack);
    EXPECT_LT(secondsFor([&] { EXPECT_EQ(desktop.onScreenWindowList(), std::nullopt); }), noWait);

    // The watch never holds the loop: it connects aside and reports that it gave up.
    std::unique_ptr<X11ActivationWatch> watch;
    EXPECT_LT(secondsFor([&] { watch = X11ActivationWatch::connect(*silent.display(), [] {}, bound); }), noWait);
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->isConnected());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound + slack);
    while (!watch->isBroken() && std::chrono::steady_clock::now() < deadline) {
        time.runReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(watch->isBroken());
    EXPECT_FALSE(watch->isConnected());
}

size_t entriesIn(const char* folder) {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// Real waits, by design: what is awaited is a thread in a real connect. Far below the watchdog's limit.
template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(X11HungConnectTest, WhileAConnectHangsNoRetryStartsAnotherAndItsEndGivesAllBack) {
    test::VirtualTime time;
    const test::Watchdog watchdog(std::chrono::seconds(90), "retries against a silent X server");
    // A range of its own, so no connect of another test to the same name may still be ending.
    SilentDisplay silent(700);
    ASSERT_TRUE(silent.display()) << "no free abstract display socket between :700 and :799";
    const std::string display = *silent.display();
    constexpr double quick = 0.1;  // each call's own wait: only the first of them may start a connect

    const size_t threads = entriesIn("/proc/self/task");
    const size_t descriptors = entriesIn("/proc/self/fd") - silent.descriptors();
    // At most `extra` more threads and client descriptors than before; a watch's connecting thread ends
    // just after it reports.
    const auto settlesAt = [&](size_t extra) {
        return eventually([&] {
            silent.connections();
            return entriesIn("/proc/self/task") <= threads + extra &&
                   entriesIn("/proc/self/fd") - silent.descriptors() <= descriptors + extra;
        });
    };
    const auto counts = [&] {
        return "threads " + std::to_string(threads) + " -> " + std::to_string(entriesIn("/proc/self/task")) +
               ", descriptors " + std::to_string(descriptors) + " -> " +
               std::to_string(entriesIn("/proc/self/fd") - silent.descriptors());
    };
    const auto watchGivesUp = [&] {
        const std::unique_ptr<X11ActivationWatch> watch = X11ActivationWatch::connect(display, [] {}, quick);
        EXPECT_TRUE(watch);
        if (!watch) return;
        EXPECT_TRUE(eventually([&] {
            time.runReady();
            return watch->isBroken();
        }));
        EXPECT_FALSE(watch->isConnected());
    };

    auto desktop = std::make_unique<X11Desktop>(display, ::getuid(), "/proc", quick);
    for (int retry = 0; retry < 20; ++retry) {
        EXPECT_EQ(desktop->onScreenWindowList(), std::nullopt);
        watchGivesUp();
        time.jump(X11Desktop::retryInterval);
    }
    EXPECT_TRUE(settlesAt(1)) << counts();
    EXPECT_EQ(silent.connections(), 1u) << "one connect in flight across every retry of the desktop and the watch";

    // The server hangs up: the connect ends and gives its thread and socket back, and the next retry connects.
    silent.stop();
    EXPECT_TRUE(settlesAt(0)) << counts();
    ASSERT_TRUE(silent.restart());
    EXPECT_EQ(desktop->onScreenWindowList(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return silent.connections() == 1; }));

    // The desktop goes while its connect hangs, as at the program's end: the connect, when it ends, touches
    // nothing of it, and a watch that comes later is still held off by the connect in flight.
    desktop.reset();
    watchGivesUp();
    EXPECT_TRUE(settlesAt(1)) << counts();
    EXPECT_EQ(silent.connections(), 1u);
    silent.stop();
    EXPECT_TRUE(settlesAt(0)) << counts();
}

// A caller that would wait long is not held by a connect that a quicker caller gave up on: while that connect
// still hangs, a retry answers at once whatever its own reply time-out, from a desktop as from a watch.
TEST(X11HungConnectTest, ARetryWhileAGivenUpConnectStillHangsAnswersAtOnce) {
    test::VirtualTime time;
    const test::Watchdog watchdog(std::chrono::seconds(60), "retries against a silent X server");
    SilentDisplay silent(600);
    ASSERT_TRUE(silent.display()) << "no free abstract display socket between :600 and :699";
    const std::string display = *silent.display();
    // Far beyond the watchdog: a retry that waited out its own time-out could never pass late.
    constexpr double patient = 3600;

    X11Desktop quick(display, ::getuid(), "/proc", 0.1);
    EXPECT_EQ(quick.onScreenWindowList(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));

    // Each retry runs aside, so that one that waits is seen waiting rather than waited out.
    X11Desktop desktop(display, ::getuid(), "/proc", patient);
    std::future<std::optional<int32_t>> asked =
        std::async(std::launch::async, [&desktop] { return desktop.activeWindowPid(); });
    const bool desktopAnswered =
        asked.wait_for(std::chrono::duration<double>(noWait)) == std::future_status::ready;
    EXPECT_TRUE(desktopAnswered) << "a desktop's call waits for the connect another gave up on";

    const std::unique_ptr<X11ActivationWatch> watch = X11ActivationWatch::connect(display, [] {}, patient);
    EXPECT_TRUE(watch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(noWait);
    while (watch && !watch->isBroken() && std::chrono::steady_clock::now() < deadline) {
        time.runReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(watch && watch->isBroken()) << "a watch waits for the connect another gave up on";
    EXPECT_EQ(silent.connections(), 1u) << "a retry started a connect of its own";

    // The server goes: the connect in flight ends, and so would a retry that still waited for it.
    silent.stop();
    EXPECT_EQ(asked.get(), std::nullopt);
}

TEST(X11RemoteDisplayTest, OnlyTheLocalSocketIsThisMachine) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {":0", false},          {":1.0", false},          {"unix:0", false}, {"localhost:10.0", true},
        {"other.host:0", true}, {"not a display", true},
    };
    for (const auto& [display, remote] : cases) EXPECT_EQ(X11Desktop::isRemoteDisplay(display), remote) << display;
}

TEST(X11AbsentTest, WithoutADisplayEveryAnswerStaysEmpty) {
    test::VirtualTime time;
    // A display name that names no server at all, so no server of this machine can answer it.
    auto desktop = std::make_shared<X11Desktop>(":no-display", ::getuid());
    EXPECT_EQ(desktop->activeWindowPid(), std::nullopt);
    EXPECT_EQ(desktop->onScreenWindowList(), std::nullopt);
    EXPECT_EQ(desktop->idleMilliseconds(), std::nullopt);
    EXPECT_TRUE(desktop->screenFrames().empty());
    EXPECT_EQ(X11ActivationWatch::connect(":no-display", [] {}), nullptr);
}

TEST_F(X11DesktopTest, AWindowWhosePidPropertyHoldsTwoValuesHasNoOwner) {
    Client& x = *client_;
    // Each value alone would be believed: our own process, alive, local and the user's.
    const xcb_window_t twice = x.window(0, 0, 300, 200, std::nullopt);
    x.cardinals(twice, "_NET_WM_PID", XCB_ATOM_CARDINAL, {self_, self_});
    const xcb_window_t once = x.window(0, 0, 300, 200, self_);
    x.clientList({twice, once});

    X11Desktop desktop(server_->display(), ::getuid());
    x.activate(once);
    EXPECT_EQ(desktop.activeWindowPid(), static_cast<int32_t>(self_));
    x.activate(twice);
    EXPECT_EQ(desktop.activeWindowPid(), std::nullopt);

    const auto list = desktop.onScreenWindowList();
    ASSERT_TRUE(list && list->array());
    ASSERT_EQ(list->array()->size(), 2u);
    EXPECT_FALSE(textKeyedRecord(list->array()->front())->contains("kCGWindowOwnerPID"));
    EXPECT_EQ(textKeyedRecord(list->array()->back())->at("kCGWindowOwnerPID"),
              PlistValue::integer(static_cast<int64_t>(self_)));
}

}  // namespace
}  // namespace vornell
