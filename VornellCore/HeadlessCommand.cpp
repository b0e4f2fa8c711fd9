/*
 * Carries out the library's headless commands and the one-shot run-once pass, handing every output
 * back as bytes or an exit pair instead of printing it. run parses the arguments and dispatches to
 * the first of diagnostics, census, swap and report that is present. Each of these gathers live
 * data, then either encodes JSON or renders text. runOnce loads settings, captures a snapshot
 * (limited to the actionable "--only-pid" set when one is given) and lets the rule engine decide.
 * The executor then acts, watch-only unless "--real", each outcome is journaled, and the encoded
 * RunOnceResult is returned. toJSON and RunOnceResult::fromJSON are the two directions of that
 * document's JSON form.
 */
#include "VornellCore/HeadlessCommand.hpp"

#include <exception>
#include <fstream>
#include <set>
#include <sstream>

#include "Platform/Clock.hpp"
#include "Platform/ProcessSource.hpp"
#include "Platform/Workspace.hpp"
#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/CensusReport.hpp"
#include "VornellCore/ControlState.hpp"
#include "VornellCore/DiagnosticRedactor.hpp"
#include "VornellCore/DiagnosticReport.hpp"
#include "VornellCore/MenuContent.hpp"
#include "VornellCore/Monitor.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/ProcessCensus.hpp"
#include "VornellCore/Report.hpp"
#include "VornellCore/Settings.hpp"
#include "VornellCore/Snapshot.hpp"
#include "VornellCore/Subprocess.hpp"
#include "VornellCore/SwapBreakdown.hpp"
#include "VornellCore/SwapProbe.hpp"
#include "VornellCore/SwapReport.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

using Exit = std::pair<int32_t, std::string>;

// ---- Census and swap ----------------------------------------------------------------------------------

ProcessCensusReport census(double interval) {
    const ProcessCensus::ThreadSource threads = ProcessCensus::defaultThreads();
    // A first pass that is followed by a second only has to supply the comparison point for the growth
    // rate, so it leaves out the slow parts (thread count, wired probe).
    const bool single = !(interval > 0);
    auto [report, history] = ProcessCensus::capture(std::nullopt, Monitor::snapshot(), single, single, threads);
    if (single) return report;
    BlockingSleep::wait(interval);
    // The history from the first capture is what lets the second capture compute growth over the
    // waited interval; the second capture's own history is dropped.
    return ProcessCensus::capture(history, Monitor::snapshot(), true, true, threads).first;
}

SwapOverview swap() {
    const std::optional<MemorySnapshot> first = Monitor::snapshot();
    // Timing starts after the first snapshot, so the span used for the rate covers both the probe
    // and the padding.
    const double start = Clock::monotonicSeconds();
    SwapOverview overview =
        SwapProbe::capture(HeadlessCommand::swapMinFootprint, HeadlessCommand::swapMaxProcesses, first);
    // The swap-in rate needs a span of a few seconds; a quick measurement is padded out to it.
    BlockingSleep::wait(HeadlessCommand::swapPacing - (Clock::monotonicSeconds() - start));
    // Without a first sample, or when the second sample fails, swapInBytesPerMinute keeps whatever
    // SwapProbe::capture set.
    if (first) {
        if (const std::optional<MemorySnapshot> second = Monitor::snapshot()) {
            // The span is measured again rather than assumed to be swapPacing, so a probe that
            // overran the pacing still yields a rate over the real elapsed time.
            const double span = Clock::monotonicSeconds() - start;
            overview.swapInBytesPerMinute =
                SwapBreakdownBuilder::swapInRate(first->counters, second->counters, span, second->pageSize);
        }
    }
    return overview;
}

// The JSON document followed by one line feed, or the text exactly as rendered. A document that cannot be
// encoded outputs nothing.
int32_t output(const LaunchOptions& options, const HeadlessCommand::Writer& write,
               const std::function<std::string(bool pretty)>& encode, const std::function<std::string()>& render) {
    // Only encode is wrapped in try; an exception from render reaches the caller.
    if (!options.json) {
        write(render());
        return 0;
    }
    std::string document;
    try {
        // "--compact" turns pretty printing off; output is pretty by default.
        document = encode(!options.compact);
    } catch (const std::exception&) {
        // An encoding failure returns 1 without calling write, so the caller receives no partial
        // document.
        return 1;
    }
    write(document + "\n");
    return 0;
}

int32_t runCensus(const LaunchOptions& options, const HeadlessCommand::Writer& write) {
    // The census interval is waited out here, before any output is produced.
    const ProcessCensusReport report = census(options.censusInterval);
    return output(
        options, write, [&report](bool pretty) { return ProcessCensus::encode(report, pretty); },
        [&report] { return CensusTextReport::render(report, Locale::current()); });
}

int32_t runSwap(const LaunchOptions& options, const HeadlessCommand::Writer& write) {
    const SwapOverview overview = swap();
    return output(
        options, write,
        [&overview](bool pretty) {
            const JSONEncoder encoder = ReportBuilder::encoder(pretty);
            // Going through json::sorted orders the swap document's keys alphabetically, whatever
            // order toJSON inserted them in.
            return encoder.encode(json::sorted(toJSON(overview, encoder.dateEncoding)));
        },
        [&overview] { return SwapTextReport::render(overview, Locale::current()); });
}

// ---- Report and diagnostics ---------------------------------------------------------------------------

int32_t runReport(const LaunchOptions& options, const HeadlessCommand::Writer& write) {
    // An explicit "--settings" path takes precedence over the settings file beside the store.
    // Unlike run-once, which refuses an unreadable "--settings" file, this command goes through
    // load.
    const VornellSettings settings =
        VornellSettings::load(options.settingsURL.value_or(VornellSettings::url(options.storeURL)));
    const Report report = ReportBuilder::make(Clock::now(), settings, options.storeURL, std::nullopt);
    std::string document;
    try {
        document = ReportBuilder::encode(report, !options.compact);
    } catch (const std::exception& error) {
        // Unlike output(), a failed report encoding writes an error message, so the caller still
        // receives exactly one write.
        write(std::string("report error: ") + error.what() + "\n");
        return 1;
    }
    write(document + "\n");
    return 0;
}

int32_t runDiagnostics(const LaunchOptions& options, const std::filesystem::path& target,
                       const HeadlessCommand::Writer& write) {
    const DiagnosticInput input =
        DiagnosticReport::liveInput(options.storeURL, options.settingsURL, true, false, Clock::now());
    const std::string text = DiagnosticReport::render(input, DiagnosticRedactor::current());
    try {
        // Only the file write is guarded. On success, the target path alone is written back so
        // that the caller learns where the diagnostics went.
        SafeWrite::write(text, target);
    } catch (const std::exception& error) {
        write(std::string("diagnostics error: ") + error.what() + "\n");
        return 1;
    }
    write(target.string() + "\n");
    return 0;
}

// ---- Run-once -----------------------------------------------------------------------------------------

// The settings in a file named on the command line; absent when it cannot be read or decoded.
std::optional<VornellSettings> namedSettings(const std::filesystem::path& url) {
    // Any failure to read, parse or decode collapses into nullopt, which runOnce turns into exit
    // code 2.
    try {
        const std::optional<std::string> bytes = Text::readFile(url);
        if (!bytes) return std::nullopt;
        const std::optional<json::Json> document = json::parse(*bytes);
        if (!document) return std::nullopt;
        return VornellSettings::fromJSON(*document);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The "--only-pid" list without identifiers that must never be acted on: the kernel's own processes (0
// and 1, and nonsense below them) and this process.
std::set<int32_t> actionablePids(const std::vector<int32_t>& onlyPids) {
    const int32_t self = Platform::get<ProcessSource>().currentPid();
    std::set<int32_t> pids;
    for (const int32_t pid : onlyPids) {
        // For example, "--only-pid 0 1 -5 4321" plus this process's own id leaves {4321}; the set
        // also removes duplicates.
        if (pid > 1 && pid != self) pids.insert(pid);
    }
    return pids;
}

// The executor's re-check: the one app decided afresh, against the activity store the pass was given
// (the executor's default re-check reads the default store).
}  // namespace

// The order of these checks sets priority: with both "--census" and "--report" present, only the
// census runs.
std::optional<int32_t> HeadlessCommand::run(const std::vector<std::string>& arguments, const Writer& write) {
    const LaunchOptions options = LaunchOptions::parse(arguments);
    if (options.diagnosticsURL) return runDiagnostics(options, *options.diagnosticsURL, write);
    if (options.census) return runCensus(options, write);
    if (options.swap) return runSwap(options, write);
    if (options.report) return runReport(options, write);
    return std::nullopt;
}

asio::awaitable<std::pair<int32_t, std::string>> HeadlessCommand::runOnce(LaunchOptions options) {
    // store refers into options, which the coroutine holds by value in its frame, so the reference
    // stays valid across the co_await below.
    const std::filesystem::path& store = options.storeURL;

    VornellSettings settings;
    if (options.settingsURL) {
        std::optional<VornellSettings> named = namedSettings(*options.settingsURL);
        // Unlike the report command, a named settings file that cannot be read stops the pass
        // before anything is captured or decided.
        if (!named) co_return Exit{2, "ayar dosyası okunamadı: " + options.settingsURL->string() + "\n"};
        settings = std::move(*named);
    } else {
        settings = VornellSettings::load(VornellSettings::url(store));
    }

    // This check comes after settings loading, so when both problems are present the unreadable
    // "--settings" file is the one reported.
    if (options.real && options.onlyPids.empty()) co_return Exit{2, "--real yalnız --only-pid ile çalışır\n"};
    // This overrides any dryRun value from the settings file: only "--real" turns acting on.
    settings.dryRun = !options.real;

    // Without "--control", the control file is the one in the store's directory.
    const std::filesystem::path controlURL = options.controlURL.value_or(store.parent_path() / "control.json");
    const ControlState control = ControlState::load(controlURL);

    std::optional<std::set<int32_t>> only;
    if (!options.onlyPids.empty()) only = actionablePids(options.onlyPids);
    const LiveSnapshot snapshot = SnapshotBuilder::capture(Clock::now(), store, only);
    const std::vector<Decision> decisions =
        RuleEngine::decide(SnapshotBuilder::engineInput(snapshot, settings, control));

    LiveTerminator terminator;
    // The outcome callback does nothing; outcomes are journaled below, once the whole pass has
    // returned.
    Executor executor(terminator, control, controlURL, options.terminateWait.value_or(defaultTerminateWait),
                      Executor::liveRecheck(store), std::nullopt, [](const ExecutionOutcome&) {});
    // The journal sits at the store's activity log path, with journalMaxBytes as its size limit.
    ActivityLog journal(ActivityLog::url(store), journalMaxBytes);

    // Made in a statement of its own (see AwaitSafe).
    asio::awaitable<std::vector<ExecutionOutcome>> pass = executor.run(decisions, settings, Clock::now());
    const std::vector<ExecutionOutcome> outcomes = co_await std::move(pass);
    // Outcomes are appended in the order the executor returned them.
    for (const ExecutionOutcome& outcome : outcomes) journal.append(outcome);

    // accessibilityTrusted comes from the snapshot, so it reflects the state at capture time.
    const RunOnceResult result{settings.dryRun, snapshot.accessibilityTrusted, decisions, outcomes};
    try {
        const JSONEncoder encoder = ReportBuilder::encoder(!options.compact);
        // json::sorted puts the members in alphabetical order rather than the order toJSON writes
        // them.
        co_return Exit{0, encoder.encode(json::sorted(toJSON(result, encoder.dateEncoding))) + "\n"};
    } catch (const std::exception& error) {
        // Reached when a decision or outcome cannot be encoded, for example because it holds a
        // non-finite number; by then the pass has already acted and journaled.
        co_return Exit{1, std::string("run-once error: ") + error.what() + "\n"};
    }
}

std::optional<std::string> HeadlessCommand::runOnceNotice() {
    if (Platform::get<Workspace>().seesApps()) return std::nullopt;
    return std::string(
        "vornell: no app units of this user were found on a cgroup v2 hierarchy, so no app is considered\n");
}

// ---- JSON -----------------------------------------------------------------------------------------------

json::OrderedJson toJSON(const HeadlessCommand::RunOnceResult& result, json::DateEncoding dates) {
    // OrderedJson keeps insertion order, so this object lists fields in declaration order until
    // json::sorted reorders it.
    json::OrderedJson object = json::OrderedJson::object();
    object["dryRun"] = result.dryRun;
    object["accessibilityTrusted"] = result.accessibilityTrusted;
    json::OrderedJson decisions = json::OrderedJson::array();
    for (const Decision& decision : result.decisions) decisions.push_back(toJSON(decision));
    object["decisions"] = std::move(decisions);
    json::OrderedJson outcomes = json::OrderedJson::array();
    for (const ExecutionOutcome& outcome : result.outcomes) outcomes.push_back(toJSON(outcome, dates));
    object["outcomes"] = std::move(outcomes);
    return object;
}

HeadlessCommand::RunOnceResult HeadlessCommand::RunOnceResult::fromJSON(const json::Json& value,
                                                                        json::DateEncoding dates) {
    // object throws DecodeError for anything but an object, so every later lookup works on an
    // object.
    const json::Json& object = json::object(value);
    RunOnceResult result;
    result.dryRun = json::require<bool>(object, "dryRun");
    result.accessibilityTrusted = json::require<bool>(object, "accessibilityTrusted");
    // member throws when the key is missing, and readArray decodes each element with the given
    // function.
    result.decisions = json::readArray<Decision>(json::member(object, "decisions"),
                                                 [](const json::Json& item) { return Decision::fromJSON(item); });
    // Outcome times must be read with the same date encoding they were written with; otherwise
    // they fail to decode or come out wrong.
    result.outcomes = json::readArray<ExecutionOutcome>(
        json::member(object, "outcomes"),
        [dates](const json::Json& item) { return ExecutionOutcome::fromJSON(item, dates); });
    return result;
}

}  // namespace vornell
