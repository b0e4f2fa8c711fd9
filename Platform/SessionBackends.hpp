#pragma once
#include <memory>

namespace vornell {

// The backends that hold connections to the session's services (the display, the login manager) and the
// main loop's watches on them: the workspace, its notifications and the safety sources. The agent creates
// them for its lifetime and installs them in the platform registry, so each is owned by the one run that
// uses it instead of living for the whole process. Create and destroy on the main loop only, while it
// exists, after the background pool has stopped using them.
class SessionBackends {
public:
    SessionBackends();
    ~SessionBackends();
    SessionBackends(const SessionBackends&) = delete;
    SessionBackends& operator=(const SessionBackends&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vornell
