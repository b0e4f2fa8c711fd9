#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "VornellCore/Date.hpp"

namespace vornell {

enum class LogLevel { debug, info, default_, error, fault };

// One line of this process's log, as the diagnostic report reads it back.
struct LogLine {
    Date time;
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::default_;
    std::string text;
};

// A logger of one category under the product's subsystem. Lines go to an in-process ring buffer, to the
// systemd journal where one runs, and to any sink a test installs; never to standard output.
class Logger {
public:
    // The logger factory: subsystem "com.tarnwick.vornell", category chosen by the caller.
    static Logger vornell(std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string text) const;
    void notice(std::string text) const { log(LogLevel::default_, std::move(text)); }
    void info(std::string text) const { log(LogLevel::info, std::move(text)); }
    void debug(std::string text) const { log(LogLevel::debug, std::move(text)); }
    void error(std::string text) const { log(LogLevel::error, std::move(text)); }

    template <class... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        notice(fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        error(fmt::format(format, std::forward<Args>(args)...));
    }

    // The most recent lines of this process, oldest first (at most `ringCapacity`).
    static std::vector<LogLine> recentLines();
    static constexpr std::size_t ringCapacity = 2000;

    // Whether lines also go to the systemd journal (they do unless turned off). Test and fuzzing programs
    // turn it off, so that millions of lines from made-up inputs never reach the machine's journal.
    static void setJournal(bool enabled);

    // Extra destinations for lines; the returned id removes it again.
    using Sink = std::function<void(const LogLine&)>;
    static int addSink(Sink sink);
    static void removeSink(int id);

private:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    std::string subsystem_;
    std::string category_;
};

}  // namespace vornell
