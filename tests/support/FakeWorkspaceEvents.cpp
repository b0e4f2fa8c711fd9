/*
 * A notification centre driven by tests. Observers sit in a map keyed by increasing registration
 * numbers. post queues an event on the current main loop, and deliver sends it to the handlers
 * whose name matches. The registrations are read when the event runs, not when it is posted.
 */
#include "support/FakeWorkspaceEvents.hpp"

#include <asio/post.hpp>

#include "VornellCore/MainLoop.hpp"

namespace vornell::test {

// Numbers start at 1 and only grow, so map order is registration order.
WorkspaceEvents::Registration FakeWorkspaceEvents::addObserver(WorkspaceNotification name, Handler handler) {
    const Registration registration = next_++;
    observers_.emplace(registration, Observer{name, std::move(handler)});
    return registration;
}

void FakeWorkspaceEvents::removeObserver(Registration registration) {
    // Only a real removal is counted; an unknown or repeated registration leaves removals_
    // unchanged.
    if (observers_.erase(registration) > 0) ++removals_;
}

void FakeWorkspaceEvents::post(WorkspaceNotification name, std::optional<RunningApplication> application,
                               std::optional<Date> at) {
    // The event is copied into the task. this must outlive the loop's run of it.
    asio::post(MainLoop::current().context(),
               [this, event = WorkspaceEvent{name, std::move(application), at}] { deliver(event); });
}

void FakeWorkspaceEvents::deliver(const WorkspaceEvent& event) {
    // The matching registrations are collected first, so a handler that adds or removes observers
    // does not disturb the walk. One added during delivery does not get this event.
    std::vector<Registration> order;
    for (const auto& [registration, observer] : observers_) {
        if (observer.name == event.name) order.push_back(registration);
    }
    for (const Registration registration : order) {
        const auto found = observers_.find(registration);
        // An observer removed by an earlier handler of this same event is skipped.
        if (found == observers_.end()) continue;
        // The handler is copied so it stays alive even if it removes its own registration while
        // running.
        Handler handler = found->second.handler;
        handler(event);
    }
}

std::vector<WorkspaceNotification> FakeWorkspaceEvents::registeredNames() const {
    std::vector<WorkspaceNotification> names;
    for (const auto& [registration, observer] : observers_) names.push_back(observer.name);
    return names;
}

}  // namespace vornell::test
