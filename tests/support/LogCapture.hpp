/*
 * Adds a logger sink for its own lifetime and keeps every line it receives. Readers get copies
 * taken under the lock, so lines may arrive from any thread while a test reads them.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "VornellCore/Logger.hpp"

namespace vornell::test {

// Collects every log line written while it exists.
class LogCapture {
public:
    LogCapture() : id_(Logger::addSink([this](const LogLine& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    })) {}
    // Removing the sink here stops later callbacks into this destroyed object.
    ~LogCapture() { Logger::removeSink(id_); }

    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines of one category, text only.
    std::vector<std::string> texts(const std::string& category) const {
        std::vector<std::string> result;
        // Copies all lines first, then filters the copy without holding the lock.
        for (const auto& line : lines()) {
            if (line.category == category) result.push_back(line.text);
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    int id_;
};

}  // namespace vornell::test
