#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vornell::test {

// Ends the test program with a message when its scope lasts longer than `limit`: a wait that never ends
// then fails the test instead of holding the suite until the runner's own time-out. Real time, by design:
// what it guards against is a real wait on a real server. `beforeAbort` runs first, for what the test's
// own teardown can no longer do (stopping a server it started).
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what, std::function<void()> beforeAbort = {})
        : thread_([this, limit, what = std::move(what), beforeAbort = std::move(beforeAbort)] {
              std::unique_lock lock(mutex_);
              if (!disarmed_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  if (beforeAbort) beforeAbort();
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        disarmed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable disarmed_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members it reads exist
};

}  // namespace vornell::test
