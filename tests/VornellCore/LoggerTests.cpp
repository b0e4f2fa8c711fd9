/*
 * Checks the logger through its public calls: each line written through a category logger must
 * carry the subsystem, category, level, virtual wall time and formatted text, and it must also
 * land in a process-wide ring that keeps only the newest ringCapacity lines. Sinks registered with
 * addSink must get every line until removeSink takes them out. LogCapture collects lines and
 * VirtualTime fixes the clock. The ring and the sink list are shared by all tests, so each test
 * reads only the tail of the ring and removes the sinks it added. The last two tests require that
 * a sink can log and remove itself while being called, and that removeSink waits for a call
 * already under way on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.hpp"
#include "support/VirtualTime.hpp"
#include "VornellCore/Logger.hpp"

namespace vornell {
namespace {

// One row of the table: a label for SCOPED_TRACE, a function that writes through the logger, and
// the level and text the captured line must show.
struct LevelCase {
    const char* name;
    void (*write)(const Logger&);
    LogLevel level;
    std::string text;
};

TEST(LoggerTest, LinesCarrySubsystemCategoryLevelTimeAndText) {
    // Fixes the wall clock at 1'800'000'123.5 seconds since 1970, so each line's time can be
    // compared exactly with EXPECT_DOUBLE_EQ below.
    test::VirtualTime time(Date(1'800'000'123.5));
    // In the formatted row, 1.25 is exactly representable, so {:.1f} rounds it to the even digit
    // and gives 1.2.
    const std::vector<LevelCase> cases = {
        {"notice", [](const Logger& l) { l.notice("plain"); }, LogLevel::default_, "plain"},
        {"formatted notice", [](const Logger& l) { l.notice("{} apps, {:.1f} GB", 3, 1.25); }, LogLevel::default_,
         "3 apps, 1.2 GB"},
        {"error", [](const Logger& l) { l.error("save failed: {}", "disk full"); }, LogLevel::error,
         "save failed: disk full"},
        {"info", [](const Logger& l) { l.info("i"); }, LogLevel::info, "i"},
        {"debug", [](const Logger& l) { l.debug("d"); }, LogLevel::debug, "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each row, so each row sees only its own single line.
        test::LogCapture capture;
        const Logger logger = Logger::vornell("census");
        EXPECT_EQ(logger.subsystem(), "com.tarnwick.vornell");
        EXPECT_EQ(logger.category(), "census");
        c.write(logger);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].subsystem, "com.tarnwick.vornell");
        EXPECT_EQ(lines[0].category, "census");
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_DOUBLE_EQ(lines[0].time.secondsSince1970(), 1'800'000'123.5);
        // The ring is shared with the other tests, so only its newest entry is checked.
        EXPECT_EQ(Logger::recentLines().back().text, c.text);
    }
}

TEST(LoggerTest, RingKeepsOnlyTheNewestLinesOldestFirst) {
    const Logger logger = Logger::vornell("ring");
    const size_t extra = 5;
    for (size_t i = 0; i < Logger::ringCapacity + extra; ++i) logger.notice("line " + std::to_string(i));
    const auto lines = Logger::recentLines();
    ASSERT_EQ(lines.size(), Logger::ringCapacity);
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].text, "line " + std::to_string(i + extra)) << "at " << i;
    }
}

TEST(LoggerTest, SinksReceiveLinesUntilRemoved) {
    const Logger logger = Logger::vornell("sinks");
    std::vector<std::string> first, second;
    const int firstId = Logger::addSink([&](const LogLine& line) { first.push_back(line.text); });
    const int secondId = Logger::addSink([&](const LogLine& line) { second.push_back(line.text); });
    EXPECT_NE(firstId, secondId);
    logger.notice("both");
    Logger::removeSink(firstId);
    logger.notice("second only");
    Logger::removeSink(secondId);
    logger.notice("nobody");
    // Removing an id that is no longer registered must not fail.
    Logger::removeSink(secondId);  // removing twice is harmless

    EXPECT_EQ(first, (std::vector<std::string>{"both"}));
    EXPECT_EQ(second, (std::vector<std::string>{"both", "second only"}));
    // A line that no sink takes still reaches the ring.
    EXPECT_EQ(Logger::recentLines().back().text, "nobody");
}

TEST(LoggerTest, SinkMayLogAndRemoveItselfFromInsideACall) {
    const Logger logger = Logger::vornell("reentrant");
    std::vector<std::string> seen;
    int id = 0;
    // id is captured by reference and assigned before any line is written, so the sink can remove
    // itself by the id that addSink returned.
    id = Logger::addSink([&](const LogLine& line) {
        seen.push_back(line.text);
        if (line.text == "outer") {
            logger.notice("inner");
            Logger::removeSink(id);
        }
    });
    // "outer" makes the sink log "inner" from inside its own call and then remove itself; "inner"
    // still reaches it because it is registered at that moment, and "after" must not.
    logger.notice("outer");
    logger.notice("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(LoggerTest, RemovalWaitsForACallAlreadyUnderWay) {
    // A line from another thread is being handed to the sinks when the owner of one of them removes it
    // and goes away: once removeSink has returned, that sink must never be called again.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> removed{false}, calledAfterRemoval{false};
    // Holds the worker's delivery of its line until release is set, leaving a window in which
    // removeSink runs on another thread.
    const int blocker = Logger::addSink([&, releaseFuture](const LogLine& line) {
        if (line.text != "from the worker") return;
        entered.set_value();
        releaseFuture.wait();
    });
    // Records whether it is still called with the worker's line after removeSink has returned on
    // the remover thread.
    const int watched = Logger::addSink([&](const LogLine& line) {
        if (line.text == "from the worker" && removed.load()) calledAfterRemoval = true;
    });

    std::thread worker([] { Logger::vornell("worker").notice("from the worker"); });
    entered.get_future().wait();  // the worker holds the list with both sinks in it
    std::thread remover([&] {
        Logger::removeSink(watched);
        removed = true;
    });
    // Give a removal that does not wait the chance to return before the call reaches the watched sink.
    for (int i = 0; i < 100 && !removed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Lets the worker's delivery go on; if removeSink had returned without waiting, the watched
    // sink would now run with removed already set.
    release.set_value();
    worker.join();
    remover.join();
    // The blocker is removed only after the worker has finished calling it.
    Logger::removeSink(blocker);
    EXPECT_FALSE(calledAfterRemoval.load());
    EXPECT_TRUE(removed.load());
}

}  // namespace
}  // namespace vornell
