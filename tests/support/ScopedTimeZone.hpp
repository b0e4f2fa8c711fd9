#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vornell::test {

// Sets TZ for one test and restores it afterwards; POSIX rule strings such as "CET-1CEST,M3.5.0,M10.5.0/3"
// need no time-zone database.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace vornell::test
