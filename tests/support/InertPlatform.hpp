#pragma once
#include <memory>
#include <string_view>

namespace vornell::test {

// Inert substitutes for every facility that reaches the machine's state or acts on it: processes, apps and
// their events, the kernel's counters, audio, accessibility, the platform's tools, power supplies, volumes,
// the user's defaults file, the notification service, the login item, the helper daemon's service manager
// and the app launcher. The test runner installs them around every test, so a facility a test forgets to
// substitute answers "nothing" (or fails) instead of reading the real `/proc`, bus or X server, writing the
// user's autostart folder, posting a desktop notification, starting an app or enabling a unit. A test that
// wants the real machine says so in its name (`Live` in the suite or test name) and starts whatever it needs
// itself.
//
// Every substitute, these and a test's own, is installed the same way: the fake is a plain object and a
// `Platform::Override<I>` declared right after it puts it in place for its scope. A test declares its
// `VirtualTime` after its substitutes, so the loop and its background work drain before any of them goes.
//
// Three facilities stay live, on purpose:
// - The clocks. Production code reads them everywhere (log lines, dates of stored records, deadlines of
//   blocking waits), and a test whose verdict depends on time installs `VirtualTime`. A frozen default clock
//   would protect nothing, since reading the time changes nothing on the machine, and it would break the
//   many tests that never look at the time but still run a bounded wait (a child process, a bus call, a
//   socket): a deadline on a clock that never moves never comes, and a sleep that advances it returns at
//   once instead of waiting for the real peer.
// - The file manager. It is not reached through the registry at all: callers hand it in, and it only ever
//   touches the paths the test gives it (its own temporary folders).
// - The main bundle. Its dictionary is compiled into the program, and a test program never runs from the
//   install prefix, so it always answers "not the installed application".
class InertPlatform {
public:
    InertPlatform();
    ~InertPlatform();
    InertPlatform(const InertPlatform&) = delete;
    InertPlatform& operator=(const InertPlatform&) = delete;

    // Whether the test of this suite and name gets the real machine.
    static bool wantsLiveMachine(std::string_view suite, std::string_view test);

private:
    struct Substitutes;
    std::unique_ptr<Substitutes> substitutes_;
};

}  // namespace vornell::test
