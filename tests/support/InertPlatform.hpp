#pragma once
#include <memory>
#include <string_view>

namespace vornell::test {

// Inert substitutes for every facility that reaches the machine's state (processes, apps, the kernel's
// counters, audio, accessibility, the platform's tools). The test runner installs them around every test,
// so a facility a test forgets to substitute answers "nothing" instead of reading the real `/proc`, bus or
// X server; a test installs its own substitute on top as usual. A test that wants the real machine says
// so in its name (`Live` in the suite or test name) and starts whatever it needs itself.
//
// The clocks (virtual time comes from `VirtualTime`), the file manager (it works only on the paths a test
// hands it) and the compiled-in bundle dictionary hold no machine state and stay live.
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
