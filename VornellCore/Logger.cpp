#include "VornellCore/Logger.hpp"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

#include "Platform/Clock.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {
namespace {

struct LogState {
    std::mutex mutex;
    std::deque<LogLine> ring;
    std::map<int, Logger::Sink> sinks;
    int nextSinkId = 1;
    // Held while sinks are called, so that `removeSink` can wait out a call in flight: once it returns, the
    // sink is never called again and its owner may go away. Recursive, so a sink may log or remove itself.
    std::recursive_mutex calling;
    std::atomic<size_t> sinkCount{0};
    std::atomic<bool> journal{true};
};

LogState& state() {
    static LogState shared;
    return shared;
}

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return 7;
        case LogLevel::info: return 6;
        case LogLevel::default_: return 5;
        case LogLevel::error: return 3;
        case LogLevel::fault: return 2;
    }
    return 5;
}

// Hands the line to systemd-journald where it runs; does nothing elsewhere. Fields go as byte ranges, so
// any text (newlines and NULs included) arrives whole; the library passes messages too large for one
// datagram through a sealed memory file.
void sendToJournal(const LogLine& line) {
    const std::string fields[] = {
        "MESSAGE=" + line.text,
        "PRIORITY=" + std::to_string(syslogPriority(line.level)),
        "SYSLOG_IDENTIFIER=vornell",
        "VORNELL_SUBSYSTEM=" + line.subsystem,
        "VORNELL_CATEGORY=" + line.category,
    };
    iovec vectors[std::size(fields)];
    for (size_t i = 0; i < std::size(fields); ++i) {
        vectors[i].iov_base = const_cast<char*>(fields[i].data());
        vectors[i].iov_len = fields[i].size();
    }
    (void)sd_journal_sendv(vectors, static_cast<int>(std::size(fields)));
}

}  // namespace

Logger Logger::vornell(std::string category) { return Logger(VornellInfo::subsystem, std::move(category)); }

void Logger::log(LogLevel level, std::string text) const {
    LogLine line{Clock::now(), subsystem_, category_, level, std::move(text)};
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.ring.size() == ringCapacity) s.ring.pop_front();
        s.ring.push_back(line);
    }
    if (s.journal.load(std::memory_order_relaxed)) sendToJournal(line);
    if (s.sinkCount.load(std::memory_order_acquire) == 0) return;
    // The list is copied under `calling`, so a sink removed before the copy is skipped and one removed
    // after it is waited for.
    std::lock_guard calling(s.calling);
    std::vector<Sink> sinks;
    {
        std::lock_guard lock(s.mutex);
        for (auto& [id, sink] : s.sinks) sinks.push_back(sink);
    }
    for (auto& sink : sinks) sink(line);
}

std::vector<LogLine> Logger::recentLines() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return {s.ring.begin(), s.ring.end()};
}

void Logger::setJournal(bool enabled) { state().journal.store(enabled, std::memory_order_relaxed); }

int Logger::addSink(Sink sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const int id = s.nextSinkId++;
    s.sinks.emplace(id, std::move(sink));
    s.sinkCount.store(s.sinks.size(), std::memory_order_release);
    return id;
}

void Logger::removeSink(int id) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.sinks.erase(id);
        s.sinkCount.store(s.sinks.size(), std::memory_order_release);
    }
    // Wait for a call that copied the list before the removal to finish.
    std::lock_guard calling(s.calling);
}

}  // namespace vornell
