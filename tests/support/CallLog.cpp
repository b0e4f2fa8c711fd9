/*
 * Keeps one mutex-guarded list of events, fed by calls that are noted and, once a folder is
 * watched, by an inotify queue. Every public method first drains that queue into the list under
 * the lock, so file events already queued land before whatever is noted, read or cleared next.
 */
#include "support/CallLog.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vornell::test {

// The inotify descriptor is only opened by watchFolder, so a log that never watched has nothing to
// close.
CallLog::~CallLog() {
    if (inotify_ >= 0) ::close(inotify_);
}

void CallLog::note(std::string event) {
    std::lock_guard lock(mutex_);
    // Draining first puts file events that were already queued ahead of this call in the list.
    drainLocked();
    events_.push_back(std::move(event));
}

void CallLog::watchFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    // Opened on first use; IN_NONBLOCK makes drainLocked's read return at once on an empty queue
    // instead of waiting for the next file event.
    if (inotify_ < 0) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
    // Further folders share the one descriptor, so all their events come out of a single ordered
    // queue.
    if (::inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO) < 0) {
        throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + folder.string());
    }
}

std::vector<std::string> CallLog::events() {
    std::lock_guard lock(mutex_);
    drainLocked();
    return events_;
}

std::vector<std::string> CallLog::steps() {
    std::vector<std::string> steps;
    // Only neighbours are compared: "write a", "write a", "read a" gives "write a", "read a".
    for (std::string& event : events()) {
        if (steps.empty() || steps.back() != event) steps.push_back(std::move(event));
    }
    return steps;
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    drainLocked();
    events_.clear();
}

void CallLog::drainLocked() {
    if (inotify_ < 0) return;
    // Aligned so each record can be read in place as an inotify_event.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return;  // EAGAIN: the queue is empty
        // Records vary in length: each is the fixed header followed by event->len bytes of name,
        // padded by the kernel.
        for (const char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            // Once events have been dropped the order of the log cannot be trusted, so this fails
            // rather than return a partial log.
            if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("CallLog: the folder event queue overflowed");
            // Events for the watched folder itself carry no name (len 0); subfolders are not
            // tracked.
            if ((event->mask & IN_ISDIR) || event->len == 0) continue;
            const std::string name(event->name);
            // Hidden: the temporary file of an atomic write; "#<inode>": an unnamed O_TMPFILE file.
            if (name.starts_with(".") || name.starts_with("#")) continue;
            // Only a close without writing counts as a read; a create, a close after writing and a
            // move into the folder all count as a write.
            events_.push_back(((event->mask & IN_CLOSE_NOWRITE) ? "read " : "write ") + name);
        }
    }
}

}  // namespace vornell::test
