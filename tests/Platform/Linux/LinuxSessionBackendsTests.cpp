/*
 * Checks that a SessionBackends object installs its own Workspace, WorkspaceEvents and
 * SafetySources in the Platform registry for as long as it lives. When it is destroyed, the outer
 * overrides are served again. The test needs a private X server and is skipped when none can be
 * started. One window is mapped and listed in the root window's _NET_CLIENT_LIST before DISPLAY is
 * pointed at that server. The backends' window list is therefore expected to hold exactly one
 * entry.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "Platform/SessionBackends.hpp"
#include "Platform/Workspace.hpp"
#include "Platform/WorkspaceEvents.hpp"
#include "support/FakeSafetySources.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/FakeWorkspaceEvents.hpp"
#include "support/PrivateDesktop.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

// One mapped window, listed as the window manager would list it.
void showOneWindow(const std::string& display) {
    // Neither the connection nor the replies are checked, so an unreachable display would fail
    // inside this helper.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    // A 200 by 100 input-output window at the origin, a child of the root, with no border and no
    // attribute values.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, window);
    const char* name = "_NET_CLIENT_LIST";
    // With only_if_exists set to 0, the atom is created if the server does not know it yet.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    // Replaces the root's list with exactly one 32-bit window id.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_WINDOW, 32, 1, &window);
    std::free(atom);
    // The window outlives this client: the server keeps it when the connection closes in retain mode.
    xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    // The reply is a round trip: it returns only after the server has handled every earlier
    // request, so the window, the property and the close-down mode are in place before the
    // disconnect.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

TEST(SessionBackendsTest, TheRunsBackendsServeForTheirLifetimeAndHandTheRegistryBack) {
    if (const auto missing = test::missingXServer()) GTEST_SKIP() << "needs a private X server: " << *missing;
    test::PrivateXServer server;
    ASSERT_TRUE(server.ready());
    showOneWindow(server.display());
    // The backends built below connect to whatever DISPLAY names, so it must be set first.
    const test::ScopedEnvironment display("DISPLAY", server.display());
    test::VirtualTime time;
    test::FakeWorkspace outerWorkspace;
    // The outer overrides are installed before the backends, so they are what the registry serves
    // before and after the inner scope.
    Platform::Override<Workspace> useOuterWorkspace(outerWorkspace);
    test::FakeWorkspaceEvents outerEvents;
    Platform::Override<WorkspaceEvents> useOuterEvents(outerEvents);
    test::FakeSafetySources outerSafety;
    Platform::Override<SafetySources> useOuterSafety(outerSafety);

    {
        // The block limits the backends' lifetime so the lines after it can check the hand-back.
        const SessionBackends backends;
        EXPECT_NE(&Platform::get<Workspace>(), &outerWorkspace);
        EXPECT_NE(&Platform::get<WorkspaceEvents>(), &outerEvents);
        EXPECT_NE(&Platform::get<SafetySources>(), &outerSafety);
        // The safety sources read this run's display.
        const std::optional<PlistValue> windows = Platform::get<SafetySources>().onScreenWindowList();
        // The list must be present and an array before its size is read.
        ASSERT_TRUE(windows && windows->array());
        EXPECT_EQ(windows->array()->size(), 1u);
    }
    EXPECT_EQ(&Platform::get<Workspace>(), &outerWorkspace);
    EXPECT_EQ(&Platform::get<WorkspaceEvents>(), &outerEvents);
    EXPECT_EQ(&Platform::get<SafetySources>(), &outerSafety);
}

}  // namespace
}  // namespace vornell
