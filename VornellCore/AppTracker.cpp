#include "VornellCore/AppTracker.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Clock.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// The home folder from the user database, for a process started without HOME.
std::optional<std::filesystem::path> homeFromUserDatabase() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

void assertOnMainLoop() { assert(MainLoop::current().executor().running_in_this_thread()); }

}  // namespace

// ---- Store location ---------------------------------------------------------------------------------

std::filesystem::path AppTracker::defaultStoreURL(const std::function<const char*(const char*)>& environment) {
    std::filesystem::path support;
    // Relative values are invalid by the base-directory rules and ignored.
    if (const char* dataHome = environment("XDG_DATA_HOME"); dataHome && dataHome[0] == '/') {
        support = dataHome;
    } else if (const char* home = environment("HOME"); home && home[0] == '/') {
        support = std::filesystem::path(home) / ".local/share";
    } else if (auto userHome = homeFromUserDatabase()) {
        support = *userHome / ".local/share";
    } else {
        support = std::filesystem::path(".local/share");
    }
    return support / "Vornell" / "activity.json";
}

const std::filesystem::path& AppTracker::defaultStoreURL() {
    static const std::filesystem::path url = defaultStoreURL([](const char* name) { return std::getenv(name); });
    return url;
}

// ---- Life cycle -------------------------------------------------------------------------------------

AppTracker::AppTracker(std::filesystem::path storeURL)
    : state_(load(storeURL).value_or(AppActivityState())),
      storeURL_(std::move(storeURL)),
      log_(Logger::vornell("tracker")),
      anchor_(std::make_shared<Anchor>(Anchor{this})) {}

AppTracker::~AppTracker() {
    // Registrations left in place only hold the anchor weakly; they do nothing once it is gone.
    anchor_->tracker = nullptr;
}

std::optional<AppActivityState> AppTracker::load(const std::filesystem::path& from) {
    const auto bytes = Text::readFile(from);
    if (!bytes) return std::nullopt;
    return AppActivityState::decode(*bytes);
}

void AppTracker::start(Date now) {
    state_.apply(TrackerEvent::reconcile(runningNow(), frontmostPid(), now, gapLimit));
    save();

    WorkspaceEvents& events = Platform::get<WorkspaceEvents>();
    const std::weak_ptr<Anchor> weak = anchor_;
    for (const WorkspaceNotification name :
         {WorkspaceNotification::didLaunchApplication, WorkspaceNotification::didActivateApplication,
          WorkspaceNotification::didTerminateApplication, WorkspaceNotification::willSleep,
          WorkspaceNotification::didWake}) {
        observers_.push_back(events.addObserver(name, [weak](const WorkspaceEvent& event) {
            const auto anchor = weak.lock();
            if (!anchor || !anchor->tracker) return;
            anchor->tracker->handle(event);
        }));
    }

    timer_ = std::make_unique<RepeatingTimer>();
    timer_->start(heartbeatInterval, [weak] {
        const auto anchor = weak.lock();
        if (!anchor || !anchor->tracker) return;
        anchor->tracker->sync();
    });

    log_.notice("tracker started records={} store={}", state_.instances.size(), storeURL_.string());
}

void AppTracker::stop(bool recordHeartbeat) {
    WorkspaceEvents& events = Platform::get<WorkspaceEvents>();
    for (const auto registration : observers_) events.removeObserver(registration);
    observers_.clear();
    if (timer_) timer_->stop();
    timer_.reset();
    if (recordHeartbeat) apply(TrackerEvent::heartbeat(Clock::now()));
}

void AppTracker::reset(Date now) {
    state_ = AppActivityState();
    state_.apply(TrackerEvent::reconcile(runningNow(), frontmostPid(), now, gapLimit));
    save();
    log_.notice("tracker reset records={}", state_.instances.size());
}

void AppTracker::apply(const TrackerEvent& event) {
    state_.apply(event);
    save();
}

// ---- Events -----------------------------------------------------------------------------------------

void AppTracker::handle(const WorkspaceEvent& event) {
    assertOnMainLoop();
    // A platform that learns of a moment late (a sleep seen at the wake) tells when it was.
    const Date t = event.at.value_or(Clock::now());
    switch (event.name) {
        case WorkspaceNotification::didLaunchApplication: {
            if (!event.application) return;
            if (auto converted = running(*event.application)) apply(TrackerEvent::launched(std::move(*converted), t));
            return;
        }
        case WorkspaceNotification::didActivateApplication: {
            if (!event.application) return;
            const int32_t pid = event.application->pid;
            if (auto converted = running(*event.application); converted && !state_.record(pid)) {
                apply(TrackerEvent::launched(std::move(*converted), t));
            }
            // An app that is no regular app still moves the frontmost fields.
            apply(TrackerEvent::activated(pid, event.at.value_or(Clock::now())));
            return;
        }
        case WorkspaceNotification::didTerminateApplication:
            if (!event.application) return;
            apply(TrackerEvent::terminated(event.application->pid, t));
            return;
        case WorkspaceNotification::willSleep:
            apply(TrackerEvent::sleep(t));
            return;
        case WorkspaceNotification::didWake:
            apply(TrackerEvent::wake(t));
            return;
    }
}

void AppTracker::sync() {
    assertOnMainLoop();
    apply(TrackerEvent::sync(runningNow(), Clock::now()));
}

void AppTracker::save() {
    if (storeGate_ && !storeGate_()) return;
    try {
        SafeWrite::write(state_.encoded(), storeURL_);
        saveProblem_.reset();
    } catch (const std::exception& error) {
        // The in-memory state stays; the next event saves again.
        saveProblem_ = error.what();
        log_.error("save failed: {}", error.what());
    }
}

// ---- Workspace queries ------------------------------------------------------------------------------

std::optional<TrackerEvent::Running> AppTracker::running(const RunningApplication& application) {
    auto app = AppMemory::appRef(application);
    if (!app) return std::nullopt;
    return TrackerEvent::Running{std::move(*app), application.launchDate};
}

std::vector<TrackerEvent::Running> AppTracker::runningNow() {
    std::vector<TrackerEvent::Running> result;
    for (const auto& application : Platform::get<Workspace>().runningApplications()) {
        if (auto converted = running(application)) result.push_back(std::move(*converted));
    }
    return result;
}

std::optional<int32_t> AppTracker::frontmostPid() { return Platform::get<Workspace>().frontmostApplicationPid(); }

}  // namespace vornell
