#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vornell::test {

// One ordered log that several substitutes write to, so that a test can check in which order the code under
// test reached its collaborators. A substitute notes "<collaborator>.<operation>" when it is called; a watched
// folder adds "read <name>" for a file closed after reading and "write <name>" for a file created, closed
// after writing or renamed into place (the temporary files of an atomic write, hidden or unnamed, are left
// out; `steps()` folds the create and the close of one write into one). Safe to use from several threads.
//
// File events take their place among the noted calls because the log drains the kernel's queue of folder
// events before it appends a call: a file closed before a call was made is queued before the call is noted.
class CallLog {
public:
    CallLog() = default;
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    void note(std::string event);
    // Records the file events of this folder (not of its subfolders) from now on.
    void watchFolder(const std::filesystem::path& folder);
    // Everything noted so far, in order.
    std::vector<std::string> events();
    // The same with each run of one repeated event kept once: "a a b a" gives "a b a".
    std::vector<std::string> steps();
    void clear();

private:
    void drainLocked();

    std::mutex mutex_;
    std::vector<std::string> events_;
    int inotify_ = -1;
};

}  // namespace vornell::test
