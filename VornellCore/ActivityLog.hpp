#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/Executor.hpp"
#include "VornellCore/JSON.hpp"
#include "VornellCore/Logger.hpp"

namespace vornell {

// One calendar day's tally of the journal.
struct DailySummary {
    std::string day;
    int64_t closed = 0;
    uint64_t freedBytes = 0;
    int64_t wouldClose = 0;
    uint64_t wouldFreeBytes = 0;
    int64_t refused = 0;
    int64_t aborted = 0;
    int64_t asked = 0;
    std::vector<std::string> apps;

    bool operator==(const DailySummary&) const = default;
    static DailySummary fromJSON(const json::Json& object);
};

json::OrderedJson toJSON(const DailySummary& summary);

// The activity journal "activity-log.jsonl": one outcome per line, appended to; repeats of a recorded
// outcome are suppressed for six hours and the file is compacted when it grows past its limit. A
// main-loop object.
class ActivityLog {
public:
    static constexpr int64_t defaultMaxBytes = 2'000'000;
    static constexpr int retentionDays = 30;
    static constexpr double dedupeWindow = 21600;

    // Rebuilds the repeat memory from the file's last six hours; does not create the file.
    ActivityLog(std::filesystem::path url, int64_t maxBytes);

    // True when a line was written; false when suppressed as a repeat or the write failed (logged). Only a
    // regular file, or a link to one or to nothing, is written: a folder, a FIFO, a socket or a device there,
    // or a link to one, is left as it is, and why is logged once while it stays.
    bool append(const ExecutionOutcome& outcome);
    // Rewrites the file within the retention and size limits counted from `now`; failures are silent.
    void compact(Date now);
    void forgetRecent() { recentKeys_.clear(); }

    const std::filesystem::path& url() const { return url_; }
    int64_t maxBytes() const { return maxBytes_; }

    static std::filesystem::path url(const std::filesystem::path& forStore);
    // Every readable entry in file order; an unreadable file reads as empty, a bad line is skipped.
    static std::vector<ExecutionOutcome> read(const std::filesystem::path& from);
    // The outcomes of a journal's bytes, one JSON object a line; lines that do not decode are skipped.
    static std::vector<ExecutionOutcome> parse(std::string_view bytes);
    // The `limit` newest entries, newest first (a stable sort keeps one tick's order). A negative limit
    // gives an empty list.
    static std::vector<ExecutionOutcome> recent(const std::vector<ExecutionOutcome>& entries, int limit);
    // One summary per local calendar day, the day of `now` first. A negative `days` gives an empty list.
    static std::vector<DailySummary> daily(const std::vector<ExecutionOutcome>& entries, Date now, int days);

    // One journal line without its line feed: keys sorted, compact, dates as seconds since 1970.
    static std::string encodeLine(const ExecutionOutcome& outcome);

private:
    static std::string key(const ExecutionOutcome& outcome);

    std::filesystem::path url_;
    int64_t maxBytes_;
    std::map<std::string, Date> recentKeys_;
    // Why the last append found no file to write to; cleared by the next line written.
    std::optional<std::string> notAFileProblem_;
    Logger log_ = Logger::vornell("activity");
};

}  // namespace vornell
