#include "VornellCore/Agent.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "Platform/Clock.hpp"
#include "Platform/SessionBackends.hpp"
#include "VornellCore/AppTracker.hpp"
#include "VornellCore/LaunchOptions.hpp"
#include "VornellCore/Logger.hpp"
#include "VornellCore/MainLoop.hpp"
#include "VornellCore/MenuContent.hpp"
#include "VornellCore/StoredData.hpp"

namespace vornell {
namespace {

const Logger& agentLog() {
    static const Logger log = Logger::vornell("agent");
    return log;
}

std::string size(uint64_t bytes) { return Format::bytes(bytes, Locale::posix()); }

// "1 minute", "5 hours", "2 days".
std::string span(double seconds) {
    const Format::Duration duration = Format::duration(seconds);
    const char* unit = duration.unit == Format::Unit::minutes ? "minute"
                       : duration.unit == Format::Unit::hours ? "hour"
                                                              : "day";
    return fmt::format("{} {}{}", duration.value, unit, duration.value == 1 ? "" : "s");
}

// A finite figure rounded down for a notification; anything else as zero.
long long whole(double value) { return std::isfinite(value) && value > 0 ? static_cast<long long>(value) : 0; }

// Each alert's key, as the Evaluator paces it: one post of it at a time.
std::string alertKey(const LeakFinding& finding) { return "leak:" + std::to_string(finding.pid); }
std::string alertKey(const RunawayFinding& finding) { return finding.path; }
std::string alertKey(const PressureAlert&) { return std::string(PressureAlertPolicy::throttleKey); }
std::string alertKey(const ThrashAlert&) { return "thrash"; }

template <class Finding>
Evaluator::AlertCallback<Finding> callback(std::shared_ptr<AgentAlerts::PendingPosts> pending, bool comesBack) {
    // The coroutine it returns owns everything it uses.
    return [pending, comesBack](Finding finding, bool sound) {
        return AgentAlerts::show(pending, alertKey(finding), comesBack, AgentAlerts::notification(finding, sound));
    };
}

}  // namespace

// ---- Notifications ----------------------------------------------------------------------------------------

DesktopNotification AgentAlerts::notification(const LeakFinding& finding, bool sound) {
    const std::string& name = finding.name.empty() ? finding.bundleID : finding.name;
    return {"Possible memory leak",
            fmt::format("{} grew from {} to {} in {}.", name, size(finding.fromBytes), size(finding.toBytes),
                        span(finding.hours * 3600)),
            sound};
}

DesktopNotification AgentAlerts::notification(const RunawayFinding& finding, bool sound) {
    std::string name = finding.name;
    if (finding.appName && !finding.appName->empty() && *finding.appName != finding.name) {
        name += " (" + *finding.appName + ")";
    }
    return {"Process using a lot of CPU",
            fmt::format("{} has used {}% of a CPU core for {}.", name, whole(finding.averagePercent),
                        span(finding.minutes * 60)),
            sound};
}

DesktopNotification AgentAlerts::notification(const PressureAlert& alert, bool sound) {
    const std::string& name = alert.name.empty() ? alert.bundleID : alert.name;
    return {"Memory pressure is high",
            fmt::format("{} is using {}. Quitting it would free memory.", name, size(alert.footprintBytes)), sound};
}

DesktopNotification AgentAlerts::notification(const ThrashAlert& alert, bool sound) {
    const std::string rate = size(static_cast<uint64_t>(whole(alert.rateBytesPerMinute)));
    return {"The system is swapping heavily",
            fmt::format("{} a minute read back from swap for {}; {} is using {}.", rate, span(alert.minutes * 60),
                        alert.culprit.name, size(alert.culprit.footprintBytes)),
            sound};
}

class AgentAlerts::PendingPosts {
public:
    struct Entry {
        std::shared_ptr<PendingPost> call;  // none while the post itself is on its way
        bool comesBack = false;
        double since = 0;  // monotonic seconds of the post
    };
    std::map<std::string, Entry> entries;
};

namespace {

// Takes the placeholder of a post on its way out of the table however the post ends, unless a pending call
// replaced it.
struct Placeholder {
    std::shared_ptr<AgentAlerts::PendingPosts> pending;
    std::string key;
    ~Placeholder() {
        const auto found = pending->entries.find(key);
        if (found != pending->entries.end() && !found->second.call) pending->entries.erase(found);
    }
};

}  // namespace

asio::awaitable<bool> AgentAlerts::show(std::shared_ptr<PendingPosts> pending, std::string key, bool comesBack,
                                        DesktopNotification notification) {
    using State = PostAnswer::State;
    // The answers that came since: the call of this alert, when one is pending, waits as a post would; the
    // others get one look, which lets go of the connections of those answered.
    std::vector<std::pair<std::string, std::shared_ptr<PendingPost>>> calls;
    for (const auto& [alert, entry] : pending->entries) {
        if (!entry.call && alert == key) {
            agentLog().info(fmt::format("alert already being posted: {}", notification.title));
            co_return false;
        }
        if (entry.call) calls.emplace_back(alert, entry.call);
    }
    std::optional<std::pair<PostAnswer, PendingPosts::Entry>> earlier;
    if (!calls.empty()) {
        auto look = [calls, key] {
            std::vector<PostAnswer> answers;
            for (const auto& [alert, call] : calls) answers.push_back(alert == key ? call->wait() : call->look());
            return answers;
        };
        asio::awaitable<std::vector<PostAnswer>> looking = inBackground(look);
        const std::vector<PostAnswer> answers = co_await std::move(looking);
        const double now = Clock::monotonicSeconds();
        for (size_t at = 0; at < calls.size(); ++at) {
            const auto found = pending->entries.find(calls[at].first);
            if (found == pending->entries.end() || found->second.call != calls[at].second) continue;
            const PostAnswer& answer = answers[at];
            const PendingPosts::Entry entry = found->second;
            if (calls[at].first == key) earlier.emplace(answer, entry);
            // A late show is kept for its alert's next offer; within a day it would not be shown again anyway.
            const bool keep = answer.state == State::pending ||
                              (answer.state == State::shown && entry.comesBack && calls[at].first != key &&
                               now - entry.since < AlertThrottle::interval);
            if (!keep) pending->entries.erase(found);
        }
    }
    if (earlier) {
        const auto& [answer, entry] = *earlier;
        if (answer.state == State::pending) {
            agentLog().info(fmt::format("alert not posted again, the service has not answered the last post: {}",
                                        notification.title));
            co_return false;
        }
        if (answer.state == State::shown && comesBack &&
            Clock::monotonicSeconds() - entry.since < AlertThrottle::interval) {
            agentLog().info(fmt::format("alert shown late id={}: {}", answer.id, notification.title));
            co_return true;
        }
    }

    pending->entries[key] = PendingPosts::Entry{nullptr, comesBack, Clock::monotonicSeconds()};
    const Placeholder placeholder{pending, key};
    // The notifier blocks for up to its time-out; the loop keeps running meanwhile.
    auto send = [notification] { return Platform::get<Notifier>().send(notification); };
    asio::awaitable<Notifier::Sent> sending = inBackground(send);
    const Notifier::Sent sent = co_await std::move(sending);
    switch (sent.answer.state) {
        case State::shown:
            agentLog().info(fmt::format("alert shown id={} sound={}: {}", sent.answer.id, notification.sound,
                                        notification.title));
            co_return true;
        case State::pending:
            if (sent.pending) {
                pending->entries[key].call = sent.pending;
                agentLog().notice("alert not answered yet, kept until the service answers: {}: {}",
                                  notification.title, notification.body);
                co_return false;
            }
            break;
        case State::notShown: break;
    }
    agentLog().notice("alert not shown (no notification service answered): {}: {}", notification.title,
                      notification.body);
    co_return false;
}

void AgentAlerts::install(Evaluator& evaluator) {
    auto pending = std::make_shared<PendingPosts>();
    // A leak, runaway or pressure alert not shown is offered again; a thrash alert is not.
    evaluator.leakAlert() = callback<LeakFinding>(pending, true);
    evaluator.runawayAlert() = callback<RunawayFinding>(pending, true);
    evaluator.pressureAlert() = callback<PressureAlert>(pending, true);
    evaluator.thrashAlert() = callback<ThrashAlert>(pending, false);
}

// ---- The lock ---------------------------------------------------------------------------------------------

namespace {

enum class Taken { locked, busy, failed };

// Opens and locks the lock file of `storeURL`, its folder created when missing; `descriptor` is set when
// locked, `problem` otherwise.
Taken take(const std::filesystem::path& storeURL, int& descriptor, std::string& problem) {
    const std::filesystem::path url = storeURL.parent_path() / AgentLock::fileName;
    std::error_code error;
    std::filesystem::create_directories(storeURL.parent_path(), error);
    // A folder, a FIFO, a socket or a device there (or at the end of a link there) is no lock: only looked at,
    // never opened.
    if (const std::optional<std::string> what = StoredData::notAFile(url)) {
        problem = fmt::format("cannot open the agent lock {}: it is {}, not a regular file", url.string(), *what);
        return Taken::failed;
    }
    // Not followed through a link, and private: the lock says nothing to anyone else. Kept only when it is a
    // file, should a FIFO or a device have been put there since.
    const int opened = StoredData::openFile(url, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (opened < 0) {
        problem = errno == EINVAL
                      ? fmt::format("cannot open the agent lock {}: it is not a regular file", url.string())
                      : fmt::format("cannot open the agent lock {}: {}", url.string(), std::strerror(errno));
        return Taken::failed;
    }
    int locked;
    while ((locked = ::flock(opened, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int cause = errno;
        ::close(opened);
        if (cause == EWOULDBLOCK) {
            problem = fmt::format("another vornell agent is already running for {}", storeURL.parent_path().string());
            return Taken::busy;
        }
        problem = fmt::format("cannot lock {}: {}", url.string(), std::strerror(cause));
        return Taken::failed;
    }
    descriptor = opened;
    return Taken::locked;
}

}  // namespace

std::optional<AgentLock> AgentLock::acquire(const std::filesystem::path& storeURL, std::string& problem) {
    int descriptor = -1;
    if (take(storeURL, descriptor, problem) != Taken::locked) return std::nullopt;
    return AgentLock(descriptor, storeURL);
}

AgentLock::Hold AgentLock::keep(std::string& problem) {
    const std::filesystem::path url = storeURL_.parent_path() / fileName;
    struct stat locked {};
    struct stat present {};
    if (descriptor_ >= 0 && ::fstat(descriptor_, &locked) == 0 && ::stat(url.c_str(), &present) == 0 &&
        locked.st_dev == present.st_dev && locked.st_ino == present.st_ino) {
        return Hold::held;
    }
    int descriptor = -1;
    switch (take(storeURL_, descriptor, problem)) {
        case Taken::locked:
            // The new lock first, then the old one goes: this process is never without one.
            if (descriptor_ >= 0) ::close(descriptor_);
            descriptor_ = descriptor;
            return Hold::retaken;
        case Taken::busy:
            return Hold::heldByAnother;
        case Taken::failed:
            break;
    }
    return Hold::failed;
}

AgentLock::AgentLock(AgentLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), storeURL_(std::move(other.storeURL_)) {}

AgentLock::~AgentLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// ---- The agent --------------------------------------------------------------------------------------------

std::optional<double> Agent::evalInterval(const std::vector<std::string>& arguments) {
    if (const std::optional<double> given = LaunchOptions::parse(arguments).evalInterval) {
        if (*given > 0 && *given <= maxInterval) return given;
        return std::nullopt;
    }
    // The parser clears a value it cannot read, which looks like no option at all. Ask again with every
    // value of the option made readable, positions unchanged: an interval now means the option was there.
    std::vector<std::string> probe = arguments;
    for (size_t at = 1; at < probe.size(); ++at) {
        if (probe[at] != "--eval-interval") continue;
        if (at + 1 < probe.size()) {
            probe[at + 1] = "1";
        } else {
            probe.emplace_back("1");
        }
    }
    if (LaunchOptions::parse(probe).evalInterval) return std::nullopt;
    return defaultInterval;
}

asio::awaitable<bool> Agent::shutDown(Evaluator& evaluator, AppTracker& tracker, bool saveStore) {
    evaluator.stop();
    const auto busy = [&evaluator] { return evaluator.isRunning() || evaluator.isThrashChecking(); };
    const double until = Clock::monotonicSeconds() + stopWait;
    while (busy() && Clock::monotonicSeconds() < until) co_await sleepFor(0.05);
    const bool idle = !busy();
    if (!idle) agentLog().error(fmt::format("agent stopping with a tick still in progress after {:g} s", stopWait));
    tracker.stop(saveStore);
    agentLog().notice("agent stopped");
    co_return idle;
}

asio::awaitable<int> Agent::serve(std::filesystem::path storeURL, double interval, AgentLock lock,
                                  asio::signal_set* signals, std::function<void(const std::string&)> error) {
    // The reasons to stop meet here. The signal handler holds it weakly: a signal that comes after this frame
    // is gone finds nothing to do.
    struct StopRequest {
        explicit StopRequest(const asio::any_io_executor& executor) : wake(executor, LoopTimer::time_point::max()) {}
        LoopTimer wake;  // never fires by itself: cancelled by the first request
        bool requested = false;
        void request() {
            requested = true;
            wake.cancel();
        }
    };
    const auto stop = std::make_shared<StopRequest>(co_await asio::this_coro::executor);
    signals->async_wait([weak = std::weak_ptr<StopRequest>(stop)](const std::error_code& failed, int signal) {
        const std::shared_ptr<StopRequest> stop = weak.lock();
        if (failed || !stop || stop->requested) return;
        agentLog().notice(fmt::format("agent stopping on signal {}", signal));
        stop->request();
    });

    // Two agents must not share the store, not even for one tick: the lock is looked at right before each
    // write into the store's folder and as each tick is due, before the tick reads anything. A deleted or
    // replaced lock file keeps no second agent out, so it is taken again then; one that another agent took
    // meanwhile makes this one give way, writing nothing more.
    std::optional<std::string> lockLost;
    std::string lastLockProblem;
    const auto keepStore = [&]() -> bool {
        if (lockLost) return false;
        std::string problem;
        switch (lock.keep(problem)) {
            case AgentLock::Hold::held:
                lastLockProblem.clear();
                return true;
            case AgentLock::Hold::retaken:
                lastLockProblem.clear();
                agentLog().notice(fmt::format("agent lock taken again for {}", storeURL.parent_path().string()));
                return true;
            case AgentLock::Hold::failed:
                // No other agent is known to hold the store; tried again at the next write, said once until it
                // changes.
                if (problem != lastLockProblem) agentLog().error(fmt::format("agent lock not kept: {}", problem));
                lastLockProblem = problem;
                return true;
            case AgentLock::Hold::heldByAnother:
                agentLog().error(fmt::format("agent stopping: {}", problem));
                lockLost = problem;
                stop->request();
                return false;
        }
        return false;
    };

    AppTracker tracker(storeURL);
    Evaluator evaluator(storeURL, interval, std::nullopt);
    AgentAlerts::install(evaluator);
    tracker.storeGate() = keepStore;
    evaluator.storeGate() = keepStore;
    tracker.start(Clock::now());
    evaluator.start();
    agentLog().notice(fmt::format("agent started store={} interval={:g}", storeURL.string(), interval));

    if (!stop->requested) {
        std::error_code cancelled;
        co_await stop->wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    signals->cancel();

    // An agent that lost the store to another leaves its last heartbeat unsaved: the store is the other's now.
    asio::awaitable<bool> stopped = shutDown(evaluator, tracker, !lockLost);
    co_await std::move(stopped);
    // A tick still in progress, or a purge's follow-ups, may outlive this frame and its lock: once the agent
    // is gone, the store is not its to write.
    evaluator.storeGate() = [] { return false; };

    int code = 0;
    if (lockLost) {
        error("vornell: " + *lockLost + "\n");
        code = 1;
    }
    if (const std::optional<std::string>& failed = tracker.saveProblem()) {
        error(fmt::format("vornell: could not save {} on the way out: {}\n", storeURL.string(), *failed));
        code = 1;
    }
    co_return code;
}

namespace {

// A free coroutine taking its inputs by value; the pointers are to objects that outlive the loop's run. An
// agent that fails with an exception says so and exits with 1 rather than leave the loop running without it.
asio::awaitable<void> serveThenStop(std::filesystem::path storeURL, double interval, AgentLock lock,
                                    asio::signal_set* signals, std::function<void(const std::string&)> error,
                                    MainLoop* loop, int* code) {
    std::string failure;
    try {
        asio::awaitable<int> serving = Agent::serve(std::move(storeURL), interval, std::move(lock), signals, error);
        *code = co_await std::move(serving);
    } catch (const std::exception& escaped) {
        failure = escaped.what();
        *code = 1;
    }
    if (!failure.empty()) error("vornell: " + failure + "\n");
    loop->context().stop();
}

}  // namespace

int Agent::run(const std::vector<std::string>& arguments, const std::function<void(const std::string&)>& error) {
    const std::optional<double> interval = evalInterval(arguments);
    if (!interval) {
        error("vornell: --eval-interval needs a number of seconds above zero, at most 1000000000\n");
        return 2;
    }
    const LaunchOptions options = LaunchOptions::parse(arguments);
    std::string problem;
    std::optional<AgentLock> lock = AgentLock::acquire(options.storeURL, problem);
    if (!lock) {
        error("vornell: " + problem + "\n");
        return 1;
    }

    // Before the loop's threads first allocate. Its threads take turns (a tick's background work runs
    // while the loop waits for it), so one arena serves them all, where one arena per thread would each keep
    // the freed pages of the largest snapshot it ever held.
    ::mallopt(M_ARENA_MAX, 1);

    MainLoop& loop = MainLoop::current();
    // The session's connections and the loop's watches on them belong to this run, not to the process.
    const SessionBackends backends;
    // Declared after the backends, so it runs before they go: no background task still uses one then.
    struct JoinPool {
        MainLoop& loop;
        ~JoinPool() { loop.stopBackground(); }
    } joinPool{loop};
    // Before anything is scheduled, so a signal that comes early still stops the agent in order.
    asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    // SIGHUP is the terminal going away: a reason to stop, not to lose the last heartbeat. Unless it was
    // ignored when the agent started ("nohup vornell &"): then the agent was asked to outlive its terminal,
    // and a handler would undo that.
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || (hangup.sa_flags & SA_SIGINFO) != 0 ||
        hangup.sa_handler != SIG_IGN) {
        signals.add(SIGHUP);
    }

    int code = 1;
    loop.spawn(serveThenStop(options.storeURL, *interval, std::move(*lock), &signals, error, &loop, &code));
    loop.context().run();
    return code;
}

}  // namespace vornell
