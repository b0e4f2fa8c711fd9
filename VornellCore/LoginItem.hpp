#pragma once
#include <cstdint>
#include <string>

namespace vornell {

// Whether the code runs as the installed application, and the application's login-item registration.
// Outside the installed application every status reads "unavailable" and the platform is not asked.
struct LoginItem {
    // Made afresh on every call: the information dictionary names "com.tarnwick.vornell" exactly and the
    // process runs from the installed application.
    static bool isAppBundle();
    // The platform's status (0 not registered, 1 enabled, 2 requires approval, 3 not found, or another
    // value it cannot name); 3 outside the application without asking.
    static int64_t status();
    static std::string statusName();
    // Registers (true) or unregisters (false) the login item; throws the platform's error unchanged.
    // Outside the application it does nothing.
    static void set(bool enabled);
};

}  // namespace vornell
