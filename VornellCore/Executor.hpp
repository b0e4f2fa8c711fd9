#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "VornellCore/ControlState.hpp"
#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Logger.hpp"
#include "VornellCore/RuleEngine.hpp"
#include "VornellCore/Settings.hpp"

namespace vornell {

// How apps are asked to quit.
class AppTerminating {
public:
    virtual ~AppTerminating() = default;
    // Asks the app to quit, politely; true when the request was accepted.
    virtual bool requestTerminate(int32_t pid) = 0;
    // Whether a process with this identifier still exists.
    virtual bool isRunning(int32_t pid) = 0;
};

// The live terminator. There is no polite, save-prompting way to close a desktop app here yet: a
// terminate signal makes most toolkits quit without asking to save, so every request is refused.
class LiveTerminator final : public AppTerminating {
public:
    // Notes the process's start time, so that a later look can tell it from a successor under its pid.
    bool requestTerminate(int32_t pid) override;
    // From the process record: a zombie is not running, and neither is a process that started at another
    // time than the one a terminate request was made to.
    bool isRunning(int32_t pid) override;

private:
    std::unordered_map<int32_t, std::optional<uint64_t>> requested_;
};

// One carried-out or recorded decision; one line of the activity journal.
struct ExecutionOutcome {
    enum class Kind {
        wouldClose,
        wouldAsk,
        closed,
        refused,
        aborted,
        askDeferred,
        asked,
        userClosed,
        userSnoozed,
        userKeptAlways,
        userRestarted,
    };

    Date at;
    std::string bundleID;
    std::string name;
    int32_t pid = 0;
    Kind kind = Kind::wouldClose;
    Decision::Reason reason = Decision::Reason::idleTimeout;
    std::optional<Decision::Reason> abortReason;
    uint64_t footprintBytes = 0;
    std::optional<uint64_t> freedBytes;
    std::optional<double> waitedSeconds;

    bool operator==(const ExecutionOutcome&) const = default;

    // Strict: every required key, known kind and reason texts; throws json::DecodeError.
    static ExecutionOutcome fromJSON(const json::Json& object, json::DateEncoding dates);
};

std::string_view rawValue(ExecutionOutcome::Kind kind);
template <>
std::optional<ExecutionOutcome::Kind> fromRawValue<ExecutionOutcome::Kind>(std::string_view text);

// Field order; absent optionals left out. Throws json::EncodeError for a non-finite time or wait.
json::OrderedJson toJSON(const ExecutionOutcome& outcome, json::DateEncoding dates);

// Carries out one tick's decisions, one app after the other; a main-loop object that lives for one run.
class Executor {
public:
    using Recheck =
        std::function<std::optional<Decision>(const Decision&, const VornellSettings&, const ControlState&)>;
    using Asker = std::function<asio::awaitable<bool>(Decision)>;
    using Sink = std::function<void(const ExecutionOutcome&)>;

    static constexpr double refusalSkipSeconds = 86400;
    static constexpr double pollInterval = 0.1;
    // The longest the Executor waits for the asker to say whether it put the question; a question that
    // could not be put in that time counts as deferred, so one stuck callback cannot stall every later run.
    static constexpr double askTimeLimit = 60;

    // `recheck` runs on the loop's background pool, on copies of its arguments: it must not touch
    // main-thread objects.
    Executor(AppTerminating& terminator, ControlState control, std::optional<std::filesystem::path> controlURL,
             double terminateWait, Recheck recheck, std::optional<Asker> asker = std::nullopt,
             Sink sink = [](const ExecutionOutcome&) {});

    // One outcome per decision that is not keep, in decision order; every outcome carries `now`.
    asio::awaitable<std::vector<ExecutionOutcome>> run(std::vector<Decision> decisions, VornellSettings settings,
                                                       Date now);

    const ControlState& control() const { return control_; }
    double terminateWait() const { return terminateWait_; }
    void setTerminateWait(double seconds) { terminateWait_ = seconds; }
    // Asked right before the control file is written; false: the file is not this run's to write (another
    // agent holds the store), and a refusal's skip holds in memory only. None: it always is.
    void setControlGate(std::function<bool()> mayWrite) { controlGate_ = std::move(mayWrite); }

    // The live re-check: a fresh snapshot of the app against the activity store at `storeURL`, decided anew.
    static Recheck liveRecheck(std::filesystem::path storeURL);

private:
    static asio::awaitable<bool> ask(Asker asker, Decision decision);
    static asio::awaitable<std::optional<Decision>> recheckOffLoop(Recheck recheck, Decision decision,
                                                                   VornellSettings settings, ControlState control);
    asio::awaitable<ExecutionOutcome> execute(Decision decision, const VornellSettings& settings, Date now);
    ExecutionOutcome refused(const Decision& decision, Date now, double waited);

    double terminateWait_;
    ControlState control_;
    std::optional<std::filesystem::path> controlURL_;
    AppTerminating& terminator_;
    Recheck recheck_;
    Sink sink_;
    std::optional<Asker> asker_;
    std::function<bool()> controlGate_;
    Logger log_ = Logger::vornell("executor");
    // The skips this run added, re-applied to the file's current content at every refusal.
    std::map<std::string, Date> runSkips_;
};

}  // namespace vornell
