// What the process benchmarks share: paired rounds against a peer measured in the same run, the verdict on a
// goal, and a crowd of sleeping children to measure with.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vornell::bench {

// The peer's time divided by ours, over several rounds.
struct Ratios {
    double min = 0;
    double median = 0;
};

inline double secondsPerCall(const std::function<void()>& work, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Each round times ours and the peer back to back (alternating which goes first), so both see the same
// machine; a burst of noise then spoils one round's ratio, not the comparison.
inline Ratios pairedRounds(const std::function<void()>& ours, const std::function<void()>& peer, int rounds,
                           int calls) {
    ours();  // warm caches and lazy set-up before timing
    peer();
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double mine = 0, theirs = 0;
        if (round % 2 == 0) {
            mine = secondsPerCall(ours, calls);
            theirs = secondsPerCall(peer, calls);
        } else {
            theirs = secondsPerCall(peer, calls);
            mine = secondsPerCall(ours, calls);
        }
        ratios.push_back(mine > 0 ? theirs / mine : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    return {ratios.front(), ratios[ratios.size() / 2]};
}

// Prints the ratios against the goal ("at least `goal` times as fast as the peer") and says whether the goal
// is missed by a wide margin: the median below the goal divided by `slack`. A goal of 0 only prints.
inline bool verdict(const std::string& what, const Ratios& ratios, double goal, double slack = 1.5) {
    if (goal <= 0) {
        std::printf("%-72s min %6.2fx  median %6.2fx\n", what.c_str(), ratios.min, ratios.median);
        std::fflush(stdout);
        return true;
    }
    const bool met = ratios.median >= goal;
    const bool farOff = ratios.median < goal / slack;
    std::printf("%-72s min %6.2fx  median %6.2fx  goal >= %.2fx  %s\n", what.c_str(), ratios.min, ratios.median, goal,
                met ? "met" : farOff ? "MISSED" : "near (noise?)");
    std::fflush(stdout);
    return !farOff;
}

// The floor under any reader of per-process files: opening and reading `files` of every process in /proc
// (and, with `link`, reading its executable link), with nothing parsed or kept. The kernel's work per file
// dominates a scan, so the peer's time over this one is the most any such reader can gain on this machine.
inline void readProcFiles(std::initializer_list<const char*> files, bool link) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    const int proc = ::dirfd(dir);
    char buffer[16384];
    char path[sizeof(dirent::d_name) + 16];
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        for (const char* file : files) {
            std::snprintf(path, sizeof path, "%s/%s", entry->d_name, file);
            const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            [[maybe_unused]] const ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
        }
        if (link) {
            std::snprintf(path, sizeof path, "%s/exe", entry->d_name);
            [[maybe_unused]] const ssize_t n = ::readlinkat(proc, path, buffer, sizeof buffer);
        }
    }
    ::closedir(dir);
}

// Children of this process (each a sleep program) that sleep until they are killed, so a measurement sees a crowded process table.
// They die with the benchmark even when it is killed.
class SleepingChildren {
public:
    explicit SleepingChildren(int count) {
        const pid_t parent = ::getpid();
        pids_.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The sleeper replaces this copy at once, so the benchmark's own pages are not left shared with
                // two thousand children (every later write would then fault to copy them).
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                char program[] = "sleep";
                char duration[] = "infinity";
                char* const argv[] = {program, duration, nullptr};
                ::execv("/bin/sleep", argv);
                ::_exit(127);
            }
            if (pid < 0) break;
            pids_.push_back(pid);
        }
    }
    ~SleepingChildren() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    SleepingChildren(const SleepingChildren&) = delete;
    SleepingChildren& operator=(const SleepingChildren&) = delete;
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The build folder's program next to the benchmarks' folder.
inline std::filesystem::path builtProgram(const char* name) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / name;
}

}  // namespace vornell::bench
