/*
 * Carries out a user's quit, or quit-and-reopen, of one running app, and a leak-driven restart
 * that first takes a fresh look at the app. Both entry points first resume on the main loop's
 * executor, so the checks, the shared static set of pids being quit and the terminator calls all
 * run there. quit turns away this app itself, Finder, a pid no longer running the named bundle and
 * a pid already being quit. It then asks the terminator to end the app, polls until the app is
 * gone or the timeout passes, reopens it in the background if asked, and journals the outcome.
 * restartIfSafe captures a snapshot of just that pid, runs block on it, and passes to quit with
 * relaunch on only when nothing blocks.
 */
#include "VornellCore/ManualActions.hpp"

#include <system_error>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/AppLauncher.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/MainLoop.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

// Both paths refuse this bundle: quit aborts on it and block reports Reason::finder.
constexpr std::string_view finderID = "com.apple.finder";

// Whether the running application with this pid is the app the caller named.
bool runsApp(int32_t pid, const std::string& bundleID) {
    // The first non-terminated entry with this pid decides; an entry without a bundle identifier
    // never matches, so a pid now used by another app aborts the quit.
    for (const RunningApplication& app : Platform::get<Workspace>().runningApplications()) {
        if (app.pid != pid || app.terminated) continue;
        return app.bundleIdentifier && *app.bundleIdentifier == bundleID;
    }
    return false;
}

// Removes the pid from the in-flight set however the quit ends.
struct InFlightGuard {
    std::set<int32_t>& set;
    int32_t pid;
    // The destructor runs on every co_return after the guard and when a suspended coroutine frame
    // is destroyed, so a quit that ends early still frees the pid for a later attempt.
    ~InFlightGuard() { set.erase(pid); }
};

}  // namespace

std::set<int32_t>& ManualActions::inFlight() {
    // A function-local static built on first use and shared by every caller; it has no lock, so
    // callers stay on the main loop.
    static std::set<int32_t> pids;
    return pids;
}

bool ManualActions::isInFlight(int32_t pid) { return inFlight().contains(pid); }

asio::awaitable<ExecutionOutcome::Kind> ManualActions::quit(int32_t pid, std::string bundleID, std::string name,
                                                            std::string bundlePath, uint64_t footprint,
                                                            bool relaunch, double timeout, AppTerminating& terminator,
                                                            ActivityLog* activity) {
    using Kind = ExecutionOutcome::Kind;
    // Switches to the main loop before any check, whatever thread the caller awaited from.
    co_await asio::post(MainLoop::current().executor(), asio::use_awaitable);

    // These early aborts journal nothing, because the outcome is written only after the terminate
    // request.
    if (bundleID == VornellInfo::mainBundleID || bundleID == finderID) co_return Kind::aborted;
    if (!runsApp(pid, bundleID)) co_return Kind::aborted;
    // insert reports false when the pid is already present, so a second quit of the same pid
    // aborts instead of racing the first. The guard is built only after a successful insert, so
    // this abort cannot erase the first quit's entry.
    if (!inFlight().insert(pid).second) co_return Kind::aborted;
    const InFlightGuard guard{inFlight(), pid};

    // Taken before the wait, so the journal entry is timed at the start of the quit, not its end.
    const Date start = Clock::now();
    // The program to start again when the bundle is an install folder rather than a desktop entry; it can
    // only be read while the app still runs.
    const std::optional<std::string> executable = relaunch ? ProcessTable::path(pid) : std::nullopt;

    // Stays refused when requestTerminate fails; that case is still journaled below.
    Kind result = Kind::refused;
    if (terminator.requestTerminate(pid)) {
        // Deadline and pauses on the monotonic clock: a wall-clock step neither stretches nor cuts the wait.
        const double deadline = Clock::monotonicSeconds() + timeout;
        // Checked before the first pause, so an app that exits at once costs no sleep. With
        // timeout 120 and pollInterval 0.1, an app that never exits is checked about 1200 times.
        bool running = terminator.isRunning(pid);
        while (running && Clock::monotonicSeconds() < deadline) {
            try {
                co_await sleepFor(pollInterval);
            } catch (const std::system_error&) {
                // Only a cancellation interrupts a pause, and every later pause of this task would fail at
                // once: the caller has given up on the wait, so it ends here with the app still counted as
                // running.
                break;
            }
            running = terminator.isRunning(pid);
        }
        // Still running after the deadline or a cancelled pause: nothing is reopened.
        if (running) {
            result = Kind::refused;
        } else if (!relaunch) {
            result = Kind::userClosed;
        } else {
            const std::filesystem::path bundle = bundlePath;
            const std::optional<std::filesystem::path> program =
                executable ? std::optional<std::filesystem::path>(*executable) : std::nullopt;
            // The lambda holds its own copies of the bundle and program, because it runs away from
            // this coroutine's frame.
            auto reopen = [bundle, program] { return Platform::get<AppLauncher>().open(bundle, program); };
            const bool opened = co_await inBackground(reopen);
            // A failed reopen still counts as userClosed, since the app did quit.
            result = opened ? Kind::userRestarted : Kind::userClosed;
        }
    }

    if (activity) {
        ExecutionOutcome outcome;
        outcome.at = start;
        outcome.bundleID = bundleID;
        outcome.name = name;
        outcome.pid = pid;
        outcome.kind = result;
        outcome.reason = Decision::Reason::manual;
        outcome.footprintBytes = footprint;
        // Only a quit that ended the app records freed bytes; a refused one leaves freedBytes at
        // its default.
        if (result != Kind::refused) outcome.freedBytes = footprint;
        (void)activity->append(outcome);
    }
    co_return result;
}

// The order sets which reason wins when several apply: an untrusted app with an edited document
// reports noAccessibility, not unsavedDocument.
std::optional<Decision::Reason> LeakActions::block(const Report::AppEntry& app, bool trusted) {
    using Reason = Decision::Reason;
    if (app.bundleID == VornellInfo::mainBundleID) return Reason::vornellItself;
    if (app.bundleID == finderID) return Reason::finder;
    if (!trusted) return Reason::noAccessibility;
    if (app.documents.state == DocumentState::edited) return Reason::unsavedDocument;
    if (app.documents.state == DocumentState::unavailable) return Reason::documentsUnknown;
    if (app.safety.audioOutput) return Reason::playingAudio;
    if (app.safety.audioInput) return Reason::usingMicrophone;
    if (!app.safety.sleepAssertions.empty()) return Reason::sleepAssertion;
    return std::nullopt;
}

asio::awaitable<std::pair<ExecutionOutcome::Kind, std::optional<Decision::Reason>>> LeakActions::restartIfSafe(
    LeakFinding finding, std::filesystem::path storeURL, ActivityLog* activity) {
    co_return co_await restartIfSafe(finding.pid, std::move(finding.bundleID), std::move(storeURL), activity);
}

asio::awaitable<std::pair<ExecutionOutcome::Kind, std::optional<Decision::Reason>>> LeakActions::restartIfSafe(
    int32_t pid, std::string bundleID, std::filesystem::path storeURL, ActivityLog* activity) {
    using Kind = ExecutionOutcome::Kind;
    co_await asio::post(MainLoop::current().executor(), asio::use_awaitable);

    const Date asked = Clock::now();
    auto look = [asked, storeURL, pid] { return SnapshotBuilder::capture(asked, storeURL, std::set<int32_t>{pid}); };
    // The snapshot is limited to this one pid and built in the background; the lambda copies
    // storeURL and pid.
    const LiveSnapshot snapshot = co_await inBackground(look);

    const Report::AppEntry* app = nullptr;
    for (const auto& entry : snapshot.apps) {
        // Both pid and bundle id must match, so a pid taken by another app since the finding
        // aborts without a journal entry.
        if (entry.pid == pid && entry.bundleID == bundleID) {
            app = &entry;
            break;
        }
    }
    if (!app) co_return std::pair{Kind::aborted, std::optional<Decision::Reason>()};

    // A blocked restart is journaled as aborted with its abortReason and the same reason is handed
    // back to the caller.
    if (const std::optional<Decision::Reason> reason = block(*app, snapshot.accessibilityTrusted)) {
        if (activity) {
            ExecutionOutcome outcome;
            outcome.at = Clock::now();
            outcome.bundleID = app->bundleID;
            outcome.name = app->name;
            outcome.pid = app->pid;
            outcome.kind = Kind::aborted;
            outcome.reason = Decision::Reason::manual;
            outcome.abortReason = reason;
            outcome.footprintBytes = app->footprintBytes;
            (void)activity->append(outcome);
        }
        co_return std::pair{Kind::aborted, reason};
    }

    LiveTerminator terminator;
    // quit re-runs its own checks after the snapshot, so a quit of the same pid that began
    // meanwhile still makes this one abort.
    const Kind result = co_await ManualActions::quit(app->pid, app->bundleID, app->name, app->bundlePath,
                                                     app->footprintBytes, true, ManualActions::waitSeconds,
                                                     terminator, activity);
    co_return std::pair{result, std::optional<Decision::Reason>()};
}

}  // namespace vornell
