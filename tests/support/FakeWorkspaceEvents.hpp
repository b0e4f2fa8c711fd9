#pragma once
#include <map>
#include <optional>
#include <vector>

#include "Platform/WorkspaceEvents.hpp"

namespace vornell::test {

// A notification centre under the test's control. `post` queues a notification on the current main loop, the
// way the platform delivers them; it reaches the handlers registered when it runs (`VirtualTime::runReady`).
class FakeWorkspaceEvents final : public WorkspaceEvents {
public:
    Registration addObserver(WorkspaceNotification name, Handler handler) override;
    void removeObserver(Registration registration) override;

    void post(WorkspaceNotification name, std::optional<RunningApplication> application = std::nullopt,
              std::optional<Date> at = std::nullopt);
    // Delivers at once, on the calling thread.
    void deliver(const WorkspaceEvent& event);

    // The notification names of the live registrations, in registration order.
    std::vector<WorkspaceNotification> registeredNames() const;
    size_t observerCount() const { return observers_.size(); }
    int removals() const { return removals_; }

private:
    struct Observer {
        WorkspaceNotification name;
        Handler handler;
    };
    std::map<Registration, Observer> observers_;
    Registration next_ = 1;
    int removals_ = 0;
};

}  // namespace vornell::test
