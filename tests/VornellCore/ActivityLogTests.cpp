/*
 * Tests ActivityLog, a journal of ExecutionOutcome records kept as one JSON object per line. They
 * check how a line is encoded and how repeats are suppressed for six hours, with the memory of
 * recent lines rebuilt from the file when it is reopened. They check that appends stay whole
 * across torn lines, concurrent processes, partial writes, links and things at the journal's name
 * that are not regular files. They also check compaction by size and age, tolerant reading, and
 * the recent and daily summaries built from read entries. Most tests pin the clock with
 * VirtualTime and work in a throwaway TemporaryFolder.
 */
#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.hpp"
#include "support/SpecialFiles.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"
#include "support/Watchdog.hpp"
#include "VornellCore/ActivityLog.hpp"

namespace vornell {
namespace {

using Kind = ExecutionOutcome::Kind;
namespace fs = std::filesystem;

// Builds an outcome that differs between calls only in time, kind, process identifier and bundle.
// Optional fields such as abortReason, freedBytes and waitedSeconds stay unset, so encodeLine
// leaves them out.
ExecutionOutcome outcome(Date at, Kind kind, int32_t pid = 4242, std::string bundleID = "com.example.editor") {
    ExecutionOutcome o;
    o.at = at;
    o.bundleID = std::move(bundleID);
    o.name = "Editor";
    o.pid = pid;
    o.kind = kind;
    o.reason = Decision::Reason::idleTimeout;
    o.footprintBytes = 1000;
    return o;
}

// Counts line feeds, so a torn last line without its terminator is not counted; the result is the
// number of complete lines.
size_t lineCount(const fs::path& file) {
    const std::string text = test::TemporaryFolder::read(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

using test::ScopedTimeZone;

// Keys come out in alphabetical order with no spaces, and the time is written as fractional
// seconds since 1970.
TEST(ActivityLogTest, LineFormatIsSortedCompactWithSecondsSince1970) {
    auto o = outcome(Date(1700000000.5), Kind::wouldClose);
    EXPECT_EQ(ActivityLog::encodeLine(o),
              R"({"at":1700000000.5,"bundleID":"com.example.editor","footprintBytes":1000,"kind":"wouldClose",)"
              R"("name":"Editor","pid":4242,"reason":"idleTimeout"})");
    // Set optional fields take their alphabetical places (abortReason first, waitedSeconds last),
    // and a field set to zero is still written.
    o.abortReason = Decision::Reason::frontmost;
    o.freedBytes = 7;
    o.waitedSeconds = 0;
    EXPECT_EQ(ActivityLog::encodeLine(o),
              R"({"abortReason":"frontmost","at":1700000000.5,"bundleID":"com.example.editor","footprintBytes":1000,)"
              R"("freedBytes":7,"kind":"wouldClose","name":"Editor","pid":4242,"reason":"idleTimeout","waitedSeconds":0})");
}

// The window is 21600 seconds. Minute ticks 1 to 359 reach 21540 seconds and are all dropped, and
// so is 21599. At 21600 a line is written again, which moves the window's start.
TEST(ActivityLogTest, RepeatsAreSuppressedForSixHours) {
    test::VirtualTime time(Date(1'000'000));
    test::TemporaryFolder folder;
    // The nested folder does not exist yet; the first append has to create it.
    const auto url = folder / "nested/activity-log.jsonl";
    ActivityLog log(url, ActivityLog::defaultMaxBytes);
    const Date first(1'000'000);
    EXPECT_TRUE(log.append(outcome(first, Kind::wouldClose)));
    int written = 0;
    for (int tick = 1; tick <= 359; ++tick) written += log.append(outcome(first + tick * 60.0, Kind::wouldClose));
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(log.append(outcome(first + 21599, Kind::wouldClose)));
    // A time before the remembered one gives a negative gap, which is still under six hours.
    EXPECT_FALSE(log.append(outcome(first - 10, Kind::wouldClose))) << "an earlier time counts as a repeat";
    EXPECT_TRUE(log.append(outcome(first + 21600, Kind::wouldClose)));
    // Only one second after the line written at 21600, because the window now runs from that later
    // write.
    EXPECT_FALSE(log.append(outcome(first + 21601, Kind::wouldClose)));
    EXPECT_EQ(lineCount(url), 2u);
}

// The process identifier and the kind both take part in the repeat key. Some kinds are never
// suppressed; others are held back within six hours.
TEST(ActivityLogTest, KeysAndKindsDecideWhatIsARepeat) {
    test::VirtualTime time(Date(1'000'000));
    test::TemporaryFolder folder;
    ActivityLog log(folder / "activity-log.jsonl", ActivityLog::defaultMaxBytes);
    const Date t(1'000'000);
    EXPECT_TRUE(log.append(outcome(t, Kind::wouldClose, 1)));
    EXPECT_TRUE(log.append(outcome(t, Kind::wouldClose, 2))) << "new process identifier";
    EXPECT_TRUE(log.append(outcome(t, Kind::aborted, 1))) << "different kind";
    // These kinds are written every time, even half a second apart with the same process
    // identifier.
    for (Kind kind : {Kind::closed, Kind::refused, Kind::userClosed, Kind::userSnoozed, Kind::userKeptAlways,
                      Kind::userRestarted}) {
        EXPECT_TRUE(log.append(outcome(t, kind, 3)));
        EXPECT_TRUE(log.append(outcome(t + 0.5, kind, 3))) << rawValue(kind);
    }
    // The three asking kinds count as repeats one second later.
    for (Kind kind : {Kind::wouldAsk, Kind::askDeferred, Kind::asked}) {
        EXPECT_TRUE(log.append(outcome(t, kind, 4)));
        EXPECT_FALSE(log.append(outcome(t + 1, kind, 4))) << rawValue(kind);
    }
    EXPECT_FALSE(log.append(outcome(t + 1, Kind::aborted, 1))) << "aborted is a repeat within six hours";
    EXPECT_TRUE(log.append(outcome(t + 21600, Kind::aborted, 1)));
    // forgetRecent clears the memory, so a wouldClose for process 1 that would otherwise repeat
    // within the window is written.
    log.forgetRecent();
    EXPECT_TRUE(log.append(outcome(t + 2, Kind::wouldClose, 1)));
}

// A reopened log rebuilds its memory from lines younger than six hours. The entry two hours old
// still suppresses process 1; the one seven hours old no longer holds back process 2.
TEST(ActivityLogTest, RepeatMemoryIsRebuiltFromTheLastSixHours) {
    test::VirtualTime time(Date(1'000'000));
    test::TemporaryFolder folder;
    const auto url = folder / "activity-log.jsonl";
    const Date now = Clock::now();
    {
        ActivityLog writer(url, ActivityLog::defaultMaxBytes);
        writer.append(outcome(now - 2 * 3600, Kind::wouldAsk, 1));
        writer.append(outcome(now - 7 * 3600, Kind::wouldAsk, 2));
    }
    ActivityLog reopened(url, ActivityLog::defaultMaxBytes);
    EXPECT_FALSE(reopened.append(outcome(now, Kind::wouldAsk, 1)));
    EXPECT_TRUE(reopened.append(outcome(now, Kind::wouldAsk, 2)));
}

TEST(ActivityLogTest, ReopeningRemembersTheLatestTimeOfEachKey) {
    test::VirtualTime time(Date(1'000'000));
    test::TemporaryFolder folder;
    const Date now = Clock::now();
    // Lines out of time order: the memory keeps the later time, wherever it stands in the file.
    const auto url = folder.write("activity-log.jsonl",
                                  ActivityLog::encodeLine(outcome(now - 5 * 3600, Kind::wouldClose, 1)) + "\n" +
                                      ActivityLog::encodeLine(outcome(now - 1 * 3600, Kind::wouldClose, 1)) + "\n" +
                                      ActivityLog::encodeLine(outcome(now - 4 * 3600, Kind::wouldClose, 1)) + "\n");
    ActivityLog reopened(url, ActivityLog::defaultMaxBytes);
    // The latest line is at now minus one hour. 21599 seconds after it is still a repeat, and
    // exactly 21600 is not; the earlier lines at five and four hours would have ended the window
    // sooner.
    EXPECT_FALSE(reopened.append(outcome(now - 3600 + 21599, Kind::wouldClose, 1)));
    EXPECT_TRUE(reopened.append(outcome(now - 3600 + 21600, Kind::wouldClose, 1)));
}

// The folders a and b appear only on the first append, not on construction.
TEST(ActivityLogTest, AppendingCreatesFolderAndFileWithOneTerminatedLine) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const auto url = folder / "a/b/activity-log.jsonl";
    ActivityLog log(url, ActivityLog::defaultMaxBytes);
    EXPECT_FALSE(fs::exists(url)) << "opening does not create the file";
    ASSERT_TRUE(log.append(outcome(Date(5), Kind::closed)));
    const std::string text = test::TemporaryFolder::read(url);
    EXPECT_EQ(text, ActivityLog::encodeLine(outcome(Date(5), Kind::closed)) + "\n");
}

// The file ends in a fragment with no line feed. The new line must not be glued to it, so read
// still finds the closed and the refused entries and skips the fragment.
TEST(ActivityLogTest, TornLastLineDoesNotSwallowTheNextOne) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const auto url = folder.write("activity-log.jsonl",
                                  ActivityLog::encodeLine(outcome(Date(1), Kind::closed)) + "\n{\"at\":2,\"bund");
    ActivityLog log(url, ActivityLog::defaultMaxBytes);
    ASSERT_TRUE(log.append(outcome(Date(3), Kind::refused)));
    const auto entries = ActivityLog::read(url);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, Kind::closed);
    EXPECT_EQ(entries[1].kind, Kind::refused);
}

// A regular file stands where a folder is needed, so the journal cannot be created and the append
// fails.
TEST(ActivityLogTest, FailedAppendIsLoggedAndStillRemembered) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    test::LogCapture logs;
    const auto blocker = folder.write("blocker", "x");
    ActivityLog log(blocker / "activity-log.jsonl", ActivityLog::defaultMaxBytes);
    EXPECT_FALSE(log.append(outcome(Date(10), Kind::wouldClose)));
    // The failure is logged once, at error level, under the activity category.
    ASSERT_EQ(logs.texts("activity").size(), 1u);
    EXPECT_TRUE(logs.texts("activity")[0].starts_with("append failed: "));
    EXPECT_EQ(logs.lines()[0].level, LogLevel::error);
    // The failed line was still remembered, so a second append at 11 is suppressed as a repeat and
    // logs nothing more.
    EXPECT_FALSE(log.append(outcome(Date(11), Kind::wouldClose))) << "suppressed as a repeat";
    EXPECT_EQ(logs.texts("activity").size(), 1u);
}

// Four forked processes each append 300 closed lines to the same path. Process identifiers w * 300
// + i are unique, from 0 to 1199, so any lost or merged line shows up as a missing identifier.
// Eight rounds give the race more chances to appear.
TEST(ActivityLogTest, ConcurrentWritersLoseNoLine) {
    // The agent and a run-once append to one journal; the first of them creates it.
    constexpr int writers = 4, appends = 300;
    for (int round = 0; round < 8; ++round) {
        test::TemporaryFolder folder;
        const auto url = folder / "activity-log.jsonl";
        // The pipe is a start gate: children block on reading it until every write end is closed.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < writers; ++w) {
            const pid_t pid = ::fork();
            // In the child; it opens its own ActivityLog, so the processes share nothing but the
            // file.
            if (pid == 0) {
                ::close(go[1]);
                // The child's inherited write end is closed first; otherwise its own copy would
                // keep the pipe open and the read would never see end of file.
                char byte;
                (void)!::read(go[0], &byte, 1);  // all start together
                ActivityLog log(url, ActivityLog::defaultMaxBytes);
                int failed = 0;
                for (int i = 0; i < appends; ++i) {
                    // Every append has to succeed, since closed lines with distinct identifiers
                    // are never repeats.
                    failed += !log.append(outcome(Date(1000 + i), Kind::closed, w * appends + i));
                }
                ::_exit(failed == 0 ? 0 : 1);
            }
            // Only the parent reaches this; each child leaves through _exit, which skips the test
            // framework's teardown.
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);  // end of file releases every writer at once
        // A child exits with 0 only if none of its 300 appends failed.
        for (const pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // The set of identifiers and the raw line count must both equal 1200.
        std::set<int32_t> pids;
        for (const auto& entry : ActivityLog::read(url)) pids.insert(entry.pid);
        ASSERT_EQ(pids.size(), static_cast<size_t>(writers * appends)) << "round " << round;
        EXPECT_EQ(lineCount(url), static_cast<size_t>(writers * appends)) << "round " << round;
    }
}

// A child process limits the file size so that writing the new line fails partway. The file must
// then hold exactly what it held before, and a later append must follow it cleanly.
TEST(ActivityLogTest, AppendThatFailsPartWayLeavesNoHalfLine) {
    test::TemporaryFolder folder;
    const std::string before = ActivityLog::encodeLine(outcome(Date(1), Kind::closed)) + "\n";
    const auto url = folder.write("activity-log.jsonl", before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A disk that fills up after a few bytes of the new line.
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit lets through only 20 bytes beyond the existing content, fewer than any encoded
        // line needs. With SIGXFSZ ignored, the write that crosses it returns an error instead of
        // killing the child.
        const rlimit limit{before.size() + 20, before.size() + 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Exit status 0 means the append returned false, so the partial write was reported as a
        // failure.
        test::VirtualTime time;
        ActivityLog log(url, ActivityLog::defaultMaxBytes);
        ::_exit(log.append(outcome(Date(2), Kind::closed, 7)) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported";
    EXPECT_EQ(test::TemporaryFolder::read(url), before);

    // The parent had no virtual clock of its own until now; the child's ended with that process.
    test::VirtualTime time;
    ActivityLog log(url, ActivityLog::defaultMaxBytes);
    ASSERT_TRUE(log.append(outcome(Date(3), Kind::closed, 8)));
    EXPECT_EQ(test::TemporaryFolder::read(url),
              before + ActivityLog::encodeLine(outcome(Date(3), Kind::closed, 8)) + "\n");
}

// The journal's name is a link to a file that does not exist yet. Appends create the target
// through it and leave the link in place.
TEST(ActivityLogTest, DanglingLinkAtTheJournalsNameIsWrittenThrough) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const auto url = folder / "activity-log.jsonl";
    const auto target = folder / "elsewhere.jsonl";
    fs::create_symlink(target, url);
    ActivityLog log(url, ActivityLog::defaultMaxBytes);
    ASSERT_TRUE(log.append(outcome(Date(5), Kind::closed, 1)));
    ASSERT_TRUE(log.append(outcome(Date(6), Kind::closed, 2)));
    EXPECT_TRUE(fs::is_symlink(url));
    EXPECT_EQ(ActivityLog::read(target).size(), 2u);
}

// A folder, a FIFO, a socket or a device at the journal's name, or a link to one, is no journal: neither an
// append nor a compaction writes into it or replaces it. Every line counts as not written, and the reason is
// said once while the thing stays there; once it is gone, the journal is written again.
TEST(ActivityLogTest, SomethingOtherThanAFileAtTheJournalsNameIsNeitherWrittenNorReplaced) {
    // Each kind of special thing is planted in turn, and the log is pointed at it.
    test::VirtualTime time;
    // An open for writing that waited for a FIFO's reader would hold the suite until the runner's time-out.
    const test::Watchdog watchdog(std::chrono::seconds(60), "appending to what is not a journal");
    test::TemporaryFolder targets;
    // The planted links point into this folder. Its entries are snapshotted so the last loop can
    // show that nothing behind a link was changed.
    const std::vector<test::SpecialFile> specials = test::specialFiles(targets.path());
    std::map<std::string, std::string> targetsBefore;
    for (const auto& entry : fs::directory_iterator(targets.path())) {
        targetsBefore[entry.path().filename()] = test::identity(entry.path());
    }
    for (const test::SpecialFile& special : specials) {
        SCOPED_TRACE(special.name);
        test::TemporaryFolder folder;
        test::LogCapture logs;
        const fs::path url = folder / "activity-log.jsonl";
        special.make(url);
        // The identity taken now is compared afterwards, to prove the thing was not replaced.
        const std::string planted = test::identity(url);
        // Held open for reading, a FIFO keeps whatever is written into it until it is read here.
        const bool fifo = special.name.ends_with("FIFO");
        // Opened non-blocking so the open does not wait for a writer.
        const int reader = fifo ? ::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        // A reader must exist for the FIFO case and only for it.
        ASSERT_EQ(reader >= 0, fifo);

        ActivityLog log(url, ActivityLog::defaultMaxBytes);
        // Every append fails, and a compaction follows; neither may touch the planted thing.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(log.append(outcome(Date(100 + i), Kind::closed, i))) << i;
        log.compact(Date(200));

        EXPECT_EQ(test::identity(url), planted);
        if (fifo) {
            char byte = 0;
            // A read returning 0 means no byte was ever written into the FIFO.
            EXPECT_EQ(::read(reader, &byte, 1), 0) << "written into the FIFO";
            ::close(reader);
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
        // A compaction that wrote a temporary file or copy would leave a second name here.
        EXPECT_EQ(names, std::vector<std::string>{"activity-log.jsonl"}) << "no temporary file, no copy";
        // Three failed appends and a compaction produce exactly one message.
        EXPECT_EQ(logs.texts("activity"),
                  std::vector<std::string>{"append failed: " + url.string() + " is " + special.name +
                                           ", not a regular file: no line is written to it"});

        // With the thing removed, an append creates a regular file holding one line.
        fs::remove(url);
        EXPECT_TRUE(log.append(outcome(Date(103), Kind::closed, 3)));
        EXPECT_EQ(test::TemporaryFolder::read(url),
                  ActivityLog::encodeLine(outcome(Date(103), Kind::closed, 3)) + "\n");
    }
    // Everything the links pointed at is unchanged.
    for (const auto& [name, before] : targetsBefore) EXPECT_EQ(test::identity(targets / name), before) << name;
}

// The lines are dated within the last 100 seconds, so age removes none of them; only size does.
TEST(ActivityLogTest, CompactionKeepsRecentLinesWithinHalfTheLimit) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const auto url = folder / "activity-log.jsonl";
    const Date now(10'000'000);
    std::string content;
    std::vector<std::string> lines;
    for (int i = 0; i < 15; ++i) {
        // Bundle "b" and an empty name give the shortest line, which sets how much padding the
        // name needs.
        auto o = outcome(now - 100 + i, Kind::closed, 1000 + i, "b");
        o.name = "";
        std::string line = ActivityLog::encodeLine(o);
        ASSERT_LT(line.size(), 119u);
        // Pad the name so every line is exactly 119 bytes (120 with its line feed).
        o.name += std::string(119 - line.size(), 'x');
        line = ActivityLog::encodeLine(o);
        ASSERT_EQ(line.size(), 119u);
        lines.push_back(line);
        content += line + "\n";
    }
    folder.write("activity-log.jsonl", content);
    // 1800 bytes against a limit of 1200: one line at a time goes until at most 600 bytes are left.
    ActivityLog log(url, 1200);
    // Ten lines go and the newest five stay: 600 bytes, exactly half the limit.
    log.compact(now);
    std::string expected;
    for (int i = 10; i < 15; ++i) expected += lines[static_cast<size_t>(i)] + "\n";
    EXPECT_EQ(test::TemporaryFolder::read(url), expected);
}

// The dropping starts from the oldest lines in the file, and each step removes a tenth of those
// that remain.
TEST(ActivityLogTest, CompactionDropsATenthOfTheRemainingLinesAtATime) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const auto url = folder / "activity-log.jsonl";
    const Date now(10'000'000);
    std::string content;
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) {
        auto o = outcome(now - 100 + i, Kind::closed, 1000 + i, "b");
        o.name = "";
        // The padding is computed from the line with an empty name.
        o.name = std::string(119 - ActivityLog::encodeLine(o).size(), 'x');
        lines.push_back(ActivityLog::encodeLine(o));
        ASSERT_EQ(lines.back().size(), 119u);
        content += lines.back() + "\n";
    }
    folder.write("activity-log.jsonl", content);
    // 6,000 bytes against 3,050: dropping 5, 4, 4, 3, 3, 3, 2 and 2 lines leaves the newest 24.
    ActivityLog log(url, 6100);
    log.compact(now);
    std::string expected;
    for (size_t i = 26; i < 50; ++i) expected += lines[i] + "\n";
    EXPECT_EQ(test::TemporaryFolder::read(url), expected);
}

TEST(ActivityLogTest, CompactionDropsOldAndUndecodableLines) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const Date now(10'000'000);
    // 2592000 seconds is 30 days. A line exactly that old goes, one a second younger stays, and
    // the non-JSON line goes.
    const auto url = folder.write(
        "activity-log.jsonl",
        ActivityLog::encodeLine(outcome(now - 2592000, Kind::closed, 1)) + "\nnot json\n" +
            ActivityLog::encodeLine(outcome(now - 2591999, Kind::closed, 2)) + "\n");
    ActivityLog log(url, ActivityLog::defaultMaxBytes);
    log.compact(now);
    const auto entries = ActivityLog::read(url);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].pid, 2);

    // Ten days later the surviving line is 40 days old and is dropped; the file stays, with size
    // zero.
    log.compact(now + 10 * 86400.0);
    EXPECT_EQ(fs::file_size(url), 0u) << "everything older than thirty days";
}

// Each line is far larger than 2000 / 30 bytes, so the appends pass the limit and must compact
// along the way.
TEST(ActivityLogTest, AppendCompactsWhenOverTheLimit) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const auto url = folder / "activity-log.jsonl";
    ActivityLog log(url, 2000);
    // Every append must succeed even while it compacts.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(log.append(outcome(Date(1'000'000 + i), Kind::closed, i)));
    EXPECT_LE(fs::file_size(url), 2000u);
    const auto entries = ActivityLog::read(url);
    ASSERT_FALSE(entries.empty());
    // Compaction drops the oldest lines, so process 29 is still the last line.
    EXPECT_EQ(entries.back().pid, 29) << "the newest entries survive";
}

// Leading and inner blank lines and a broken object are skipped, and the entries stay in file
// order.
TEST(ActivityLogTest, ReadSkipsEmptyAndBadLines) {
    test::TemporaryFolder folder;
    const auto url = folder.write("activity-log.jsonl",
                                  "\n" + ActivityLog::encodeLine(outcome(Date(1), Kind::closed, 1)) + "\n{oops\n\n" +
                                      ActivityLog::encodeLine(outcome(Date(2), Kind::refused, 2)) + "\n");
    const auto entries = ActivityLog::read(url);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].pid, 1);
    EXPECT_EQ(entries[1].pid, 2);
    // A missing file reads as no entries, not as an error.
    EXPECT_TRUE(ActivityLog::read(folder / "missing.jsonl").empty());
}

// Sorted by time, newest first; equal times keep their input order, so process 2 comes before
// process 3.
TEST(ActivityLogTest, RecentIsNewestFirstAndStable) {
    const std::vector<ExecutionOutcome> entries{outcome(Date(1), Kind::closed, 1), outcome(Date(3), Kind::closed, 2),
                                                outcome(Date(3), Kind::closed, 3), outcome(Date(2), Kind::closed, 4)};
    EXPECT_TRUE(ActivityLog::recent(entries, 0).empty());
    const auto top = ActivityLog::recent(entries, 3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].pid, 2);
    EXPECT_EQ(top[1].pid, 3);
    EXPECT_EQ(top[2].pid, 4);
    // Asking for more than exist returns all four.
    EXPECT_EQ(ActivityLog::recent(entries, 10).size(), 4u);
}

TEST(ActivityLogTest, DailySummaries) {
    // Days are counted in this local zone, which switches to summer time on the last Sunday of
    // March. Both dated moments fall after the switch, on 30 and 29 March local time.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const Date now = *Date::fromISO8601("2026-03-30T10:00:00Z");
    const Date today = now - 3600;
    const Date yesterday = *Date::fromISO8601("2026-03-29T08:00:00Z");

    auto userClosed = outcome(today, Kind::userClosed, 1);
    userClosed.name = "Mail";
    userClosed.footprintBytes = 50;
    auto closed = outcome(today, Kind::closed, 2);
    closed.name = "Photos";
    closed.footprintBytes = 300;
    closed.freedBytes = 300;
    auto would1 = outcome(today, Kind::wouldClose, 3);
    would1.name = "Editor";
    would1.footprintBytes = 100;
    auto would2 = outcome(today, Kind::wouldClose, 4);
    would2.name = "Editor";
    would2.footprintBytes = 400;
    // One entry of each kind for today, plus a refused entry for yesterday.
    const std::vector<ExecutionOutcome> entries{
        userClosed, closed, would1, would2, outcome(today, Kind::refused), outcome(today, Kind::aborted),
        outcome(today, Kind::wouldAsk), outcome(today, Kind::askDeferred), outcome(today, Kind::asked),
        outcome(today, Kind::userRestarted), outcome(today, Kind::userSnoozed), outcome(yesterday, Kind::refused)};

    const auto days = ActivityLog::daily(entries, now, 7);
    ASSERT_EQ(days.size(), 7u);
    // closed counts userClosed and closed. freedBytes comes only from the entry that set it.
    // wouldFreeBytes sums the two wouldClose footprints, 100 + 400. asked counts wouldAsk,
    // askDeferred and asked. The snoozed and restarted entries appear in none of these counts.
    DailySummary expected;
    expected.day = "2026-03-30";
    expected.closed = 2;
    expected.freedBytes = 300;
    expected.wouldClose = 2;
    expected.wouldFreeBytes = 500;
    expected.refused = 1;
    expected.aborted = 1;
    expected.asked = 3;
    // The order is Editor, Photos, Mail, which follows their byte totals of 500, 300 and 50 and
    // not the order of the entries.
    expected.apps = {"Editor", "Photos", "Mail"};
    EXPECT_EQ(days[0], expected);
    // The days run backwards from today, seven in all.
    EXPECT_EQ(days[1].day, "2026-03-29");
    EXPECT_EQ(days[1].refused, 1);
    EXPECT_EQ(days[6].day, "2026-03-24");
    // A day with no entries equals a default summary carrying only its date.
    DailySummary empty;
    empty.day = "2026-03-24";
    EXPECT_EQ(days[6], empty);
    // A count of zero or below yields no days.
    EXPECT_TRUE(ActivityLog::daily(entries, now, 0).empty());
    EXPECT_TRUE(ActivityLog::daily(entries, now, -1).empty());
}

// The journal sits beside the store file, under a name of its own.
TEST(ActivityLogTest, UrlForStore) {
    EXPECT_EQ(ActivityLog::url(fs::path("/data/Vornell/activity.json")), fs::path("/data/Vornell/activity-log.jsonl"));
}

}  // namespace
}  // namespace vornell
