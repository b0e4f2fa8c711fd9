#include "VornellCore/Logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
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

void appendField(std::string& datagram, std::string_view name, std::string_view value) {
    // The journal's binary field form carries any bytes, newlines included.
    datagram.append(name);
    datagram.push_back('\n');
    uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) datagram.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    datagram.append(value);
    datagram.push_back('\n');
}

// Writes to the native journal socket when systemd-journald runs; silently does nothing elsewhere.
void sendToJournal(const LogLine& line) {
    static const int fd = [] {
        if (access("/run/systemd/journal/socket", W_OK) != 0) return -1;
        return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }();
    if (fd < 0) return;
    std::string datagram;
    appendField(datagram, "MESSAGE", line.text);
    appendField(datagram, "PRIORITY", std::to_string(syslogPriority(line.level)));
    appendField(datagram, "SYSLOG_IDENTIFIER", "vornell");
    appendField(datagram, "VORNELL_SUBSYSTEM", line.subsystem);
    appendField(datagram, "VORNELL_CATEGORY", line.category);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/run/systemd/journal/socket", sizeof(address.sun_path) - 1);
    (void)sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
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
    sendToJournal(line);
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
