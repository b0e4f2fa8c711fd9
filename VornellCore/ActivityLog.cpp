#include "VornellCore/ActivityLog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "Platform/Clock.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/StoredData.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

using Kind = ExecutionOutcome::Kind;

bool isDeduped(Kind kind) {
    return kind == Kind::wouldClose || kind == Kind::wouldAsk || kind == Kind::askDeferred || kind == Kind::aborted ||
           kind == Kind::asked;
}

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Appends to the journal open at `fd`. A file whose last byte is not a line feed (a torn last line) gets
// one first, so the torn line cannot swallow the new one; reads at most that one byte. A write that fails
// part-way (a full disk) is cut back off, so it leaves no half line, unless another writer has appended
// after it meanwhile.
void appendLine(int fd, const std::string& line) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throwErrno("fstat");
    std::string data;
    if (info.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, info.st_size - 1) != 1) throwErrno("read");
        if (last != '\n') data.push_back('\n');
    }
    data += line;
    std::string_view rest = data;
    off_t start = -1;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            if (start >= 0 && ::fstat(fd, &info) == 0 &&
                info.st_size == start + static_cast<off_t>(data.size() - rest.size())) {
                (void)::ftruncate(fd, start);
            }
            errno = error;
            throwErrno("write");
        }
        rest.remove_prefix(static_cast<size_t>(written));
        // Where this append began: the position after the first write, less what it wrote.
        if (start < 0) start = ::lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(data.size() - rest.size());
    }
}

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// Whether the open file is still the one at `path` (a compaction renames a new journal over the old one).
bool isStillAt(int fd, const std::filesystem::path& path) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The journal at `path` opened for appending and locked against every other writer of it (appenders and
// compactions, in any process); -1 with errno set when it cannot be opened, ENOENT when there is none, EINVAL
// when what was opened is not a regular file. Callers look at the path first; the open still waits on nothing
// and keeps nothing but a file, should a FIFO or a device have been put there since.
int openLocked(const std::filesystem::path& path, int flags) {
    for (;;) {
        const int fd = StoredData::openFile(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | flags, 0644);
        if (fd < 0) return -1;
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        // A journal replaced while this writer waited is opened afresh: lines written to the old one are lost.
        if (locked != 0 || isStillAt(fd, path)) return fd;
        ::close(fd);
    }
}

// Appends the line to the journal, creating it when there is none. The first line arrives atomically with
// the file, and creation never replaces a journal that another writer (the agent, a run-once) made in the
// meantime: then the line is appended to theirs.
void appendOrCreate(const std::filesystem::path& path, const std::string& line) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = openLocked(path, 0);
        if (fd >= 0) {
            Closer closer{fd};
            appendLine(fd, line);
            return;
        }
        if (errno != ENOENT) throwErrno("open");
        if (SafeWrite::create(line, path)) return;
        std::error_code error;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
            // A link whose target is gone: the journal is created where it points.
            const int created = openLocked(path, O_CREAT);
            if (created < 0) throwErrno("open");
            Closer closer{created};
            appendLine(created, line);
            return;
        }
        // Another writer created the journal between the two calls: append to it.
    }
    throw std::system_error(EAGAIN, std::generic_category(), "open");
}

}  // namespace

json::OrderedJson toJSON(const DailySummary& s) {
    json::OrderedJson object;
    object["day"] = s.day;
    object["closed"] = s.closed;
    object["freedBytes"] = s.freedBytes;
    object["wouldClose"] = s.wouldClose;
    object["wouldFreeBytes"] = s.wouldFreeBytes;
    object["refused"] = s.refused;
    object["aborted"] = s.aborted;
    object["asked"] = s.asked;
    object["apps"] = s.apps;
    return object;
}

DailySummary DailySummary::fromJSON(const json::Json& object) {
    DailySummary s;
    s.day = json::require<std::string>(object, "day");
    s.closed = json::require<int64_t>(object, "closed");
    s.freedBytes = json::require<uint64_t>(object, "freedBytes");
    s.wouldClose = json::require<int64_t>(object, "wouldClose");
    s.wouldFreeBytes = json::require<uint64_t>(object, "wouldFreeBytes");
    s.refused = json::require<int64_t>(object, "refused");
    s.aborted = json::require<int64_t>(object, "aborted");
    s.asked = json::require<int64_t>(object, "asked");
    s.apps = json::readArray<std::string>(json::member(object, "apps"),
                                          [](const json::Json& v) { return json::read<std::string>(v); });
    return s;
}

ActivityLog::ActivityLog(std::filesystem::path url, int64_t maxBytes) : url_(std::move(url)), maxBytes_(maxBytes) {
    const Date cutoff = Clock::now() - dedupeWindow;
    for (const ExecutionOutcome& entry : read(url_)) {
        if (!(entry.at > cutoff)) continue;
        auto [it, inserted] = recentKeys_.try_emplace(key(entry), entry.at);
        if (!inserted && entry.at > it->second) it->second = entry.at;
    }
}

std::string ActivityLog::key(const ExecutionOutcome& o) {
    return std::to_string(o.pid) + "|" + o.bundleID + "|" + std::string(rawValue(o.kind));
}

std::string ActivityLog::encodeLine(const ExecutionOutcome& outcome) {
    return json::write(json::sorted(toJSON(outcome, json::DateEncoding::secondsSince1970)));
}

bool ActivityLog::append(const ExecutionOutcome& outcome) {
    const std::string outcomeKey = key(outcome);
    if (isDeduped(outcome.kind)) {
        auto it = recentKeys_.find(outcomeKey);
        if (it != recentKeys_.end() && outcome.at - it->second < dedupeWindow) return false;
    }
    recentKeys_[outcomeKey] = outcome.at;

    // A folder, a FIFO, a socket or a device at the journal's name (or at the end of a link there) is no
    // journal: a line written into it would be lost, or reach a device. Only looked at, never opened; said
    // once while it stays there, not at every tick.
    if (const std::optional<std::string> what = StoredData::notAFile(url_)) {
        const std::string problem =
            fmt::format("{} is {}, not a regular file: no line is written to it", url_.string(), *what);
        if (notAFileProblem_ != problem) log_.error("append failed: {}", problem);
        notAFileProblem_ = problem;
        return false;
    }
    try {
        std::filesystem::create_directories(url_.parent_path());
        appendOrCreate(url_, encodeLine(outcome) + "\n");
    } catch (const std::exception& error) {
        log_.error("append failed: {}", error.what());
        return false;
    }
    notAFileProblem_.reset();

    std::error_code error;
    const auto size = std::filesystem::file_size(url_, error);
    if (!error && size > static_cast<uintmax_t>(std::max<int64_t>(maxBytes_, 0))) compact(outcome.at);
    return true;
}

void ActivityLog::compact(Date now) {
    // What is not a regular file is neither read back nor replaced, and a device there is not even opened.
    if (StoredData::notAFile(url_)) return;
    // Held across the read and the rename, so no appender writes a line into the journal being replaced.
    const int lock = openLocked(url_, 0);
    if (lock < 0) return;
    Closer closer{lock};
    const Date cutoff = now - retentionDays * 86400.0;
    std::vector<std::string> lines;
    for (const ExecutionOutcome& entry : read(url_)) {
        if (!(entry.at > cutoff)) continue;
        try {
            lines.push_back(encodeLine(entry));
        } catch (const json::EncodeError&) {
            // dropped: it cannot be written back
        }
    }
    int64_t total = 0;
    for (const auto& line : lines) total += static_cast<int64_t>(line.size()) + 1;
    size_t first = 0;
    while (total > maxBytes_ / 2) {
        const size_t left = lines.size() - first;
        if (left == 0) break;
        const size_t drop = left < 10 ? 1 : left / 10;
        for (size_t i = first; i < first + drop; ++i) total -= static_cast<int64_t>(lines[i].size()) + 1;
        first += drop;
    }
    std::string content;
    content.reserve(static_cast<size_t>(std::max<int64_t>(total, 0)));
    for (size_t i = first; i < lines.size(); ++i) {
        content += lines[i];
        content += '\n';
    }
    try {
        SafeWrite::write(content, url_);
    } catch (const std::exception&) {
        // the previous file stays as it was
    }
}

std::filesystem::path ActivityLog::url(const std::filesystem::path& forStore) {
    return forStore.parent_path() / "activity-log.jsonl";
}

std::vector<ExecutionOutcome> ActivityLog::read(const std::filesystem::path& from) {
    const auto bytes = Text::readFile(from);
    return bytes ? parse(*bytes) : std::vector<ExecutionOutcome>{};
}

std::vector<ExecutionOutcome> ActivityLog::parse(std::string_view bytes) {
    std::vector<ExecutionOutcome> entries;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        const auto document = json::parse(line);
        if (!document) continue;
        try {
            entries.push_back(ExecutionOutcome::fromJSON(*document, json::DateEncoding::secondsSince1970));
        } catch (const json::DecodeError&) {
        }
    }
    return entries;
}

std::vector<ExecutionOutcome> ActivityLog::recent(const std::vector<ExecutionOutcome>& entries, int limit) {
    if (limit <= 0) return {};
    std::vector<ExecutionOutcome> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ExecutionOutcome& a, const ExecutionOutcome& b) { return a.at > b.at; });
    if (sorted.size() > static_cast<size_t>(limit)) sorted.resize(static_cast<size_t>(limit));
    return sorted;
}

std::vector<DailySummary> ActivityLog::daily(const std::vector<ExecutionOutcome>& entries, Date now, int days) {
    std::map<std::string, std::vector<const ExecutionOutcome*>> groups;
    for (const ExecutionOutcome& entry : entries) groups[Calendar::dayKey(entry.at)].push_back(&entry);

    std::vector<DailySummary> result;
    for (int offset = 0; offset < days; ++offset) {
        DailySummary summary;
        summary.day = Calendar::dayKey(Calendar::addingDays(now, -offset));
        std::vector<const ExecutionOutcome*> closedEntries, wouldCloseEntries;
        if (auto group = groups.find(summary.day); group != groups.end()) {
            for (const ExecutionOutcome* e : group->second) {
                switch (e->kind) {
                    case Kind::closed:
                    case Kind::userClosed:
                        ++summary.closed;
                        summary.freedBytes += e->freedBytes.value_or(0);
                        closedEntries.push_back(e);
                        break;
                    case Kind::wouldClose:
                        ++summary.wouldClose;
                        summary.wouldFreeBytes += e->footprintBytes;
                        wouldCloseEntries.push_back(e);
                        break;
                    case Kind::refused: ++summary.refused; break;
                    case Kind::aborted: ++summary.aborted; break;
                    case Kind::wouldAsk:
                    case Kind::askDeferred:
                    case Kind::asked: ++summary.asked; break;
                    default: break;
                }
            }
        }
        std::vector<const ExecutionOutcome*> named = closedEntries;
        named.insert(named.end(), wouldCloseEntries.begin(), wouldCloseEntries.end());
        std::stable_sort(named.begin(), named.end(), [](const ExecutionOutcome* a, const ExecutionOutcome* b) {
            return a->footprintBytes > b->footprintBytes;
        });
        std::set<std::string> seen;
        for (const ExecutionOutcome* e : named) {
            if (seen.insert(e->name).second) summary.apps.push_back(e->name);
        }
        result.push_back(std::move(summary));
    }
    return result;
}

}  // namespace vornell
