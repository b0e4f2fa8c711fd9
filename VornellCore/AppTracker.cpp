#include "VornellCore/AppTracker.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/Clock.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/StoredData.hpp"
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

// What the store file holds.
struct Stored {
    std::optional<AppActivityState> state;
    // The file is there and holds something, but it cannot be read or does not decode as a store of this
    // version: a history this build cannot see, not no history.
    bool unreadable = false;
};

bool blank(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

Stored examine(const std::filesystem::path& url) {
    const std::optional<std::string> bytes = Text::readFile(url);
    if (!bytes) {
        // A file that is there but cannot be read may hold a history just as well as one that does not decode.
        std::error_code error;
        const std::filesystem::file_type type = std::filesystem::symlink_status(url, error).type();
        return {std::nullopt, type != std::filesystem::file_type::not_found && !error};
    }
    std::optional<AppActivityState> state = AppActivityState::decode(*bytes);
    const bool unreadable = !state && !blank(*bytes);
    return {std::move(state), unreadable};
}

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
    : storeURL_(std::move(storeURL)),
      log_(Logger::vornell("tracker")),
      anchor_(std::make_shared<Anchor>(Anchor{this})) {
    Stored stored = examine(storeURL_);
    state_ = std::move(stored.state).value_or(AppActivityState());
    keepAside_ = stored.unreadable;
}

AppTracker::~AppTracker() {
    // Registrations left in place only hold the anchor weakly; they do nothing once it is gone.
    anchor_->tracker = nullptr;
}

std::optional<AppActivityState> AppTracker::load(const std::filesystem::path& from) { return examine(from).state; }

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

bool AppTracker::keepStoreAside() {
    std::filesystem::path aside = storeURL_;
    aside += damagedSuffix;
    std::error_code error;
    // Looked at again at every save, as what stands at either name may change.
    std::string problem = StoredData::keepAsideRefusal(storeURL_, aside).value_or("");
    if (problem.empty()) {
        std::filesystem::rename(storeURL_, aside, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            problem = fmt::format("{} could not be read and could not be kept as {}: {}", storeURL_.string(),
                                  aside.string(), error.message());
        }
    }
    if (!problem.empty()) {
        // Saving now would destroy the history for good; the next save tries again.
        if (keepAsideProblem_ != problem) log_.error("save skipped: {}", problem);
        keepAsideProblem_ = problem;
        saveProblem_ = problem;
        return false;
    }
    // A file gone since it was read leaves nothing to keep.
    if (!error) log_.notice("activity store {} could not be read; kept it as {}", storeURL_.string(), aside.string());
    keepAside_ = false;
    keepAsideProblem_.reset();
    return true;
}

void AppTracker::save() {
    if (storeGate_ && !storeGate_()) return;
    // Reading an unreadable store gave a fresh state, so the write below would replace the user's whole
    // history with what this run knows. Keep the old bytes for a build that can read them.
    if (keepAside_ && !keepStoreAside()) return;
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
