/*
 * Tests for PurgeRecorder. For each run it takes a memory sample, calls the purge helper, and
 * takes one immediate sample when the reply has status 0. It then stores and logs a PurgeRecord in
 * the purge log beside the store. Later follow-up samples are scheduled at fixed offsets from the
 * start and appended to the stored record. The fixture drives a virtual loop clock, and fakes
 * script the helper's reply, error and duration and the sequence of free-byte readings. The tests
 * also cover the guard against a second run, failures, missing measurements, damaged or deleted
 * logs, and an optional gate that stops all writing.
 */
#include "VornellCore/PurgeRecorder.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Clock.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using Trigger = SmartPurgeDecision::Trigger;

// The helper as the test wants it: a reply or an error, after `seconds` of loop time.
class FakePurgeCaller final : public PurgeCalling {
public:
    // By default the helper succeeds at once with status 0 and no output. Setting error makes it
    // throw instead.
    std::optional<PurgeReply> reply = PurgeReply{0, ""};
    std::optional<PurgeClientError> error;
    double seconds = 0;
    int calls = 0;

    // calls counts every attempt, including ones that throw. The sleep uses loop time, so the
    // helper's duration shows up in the after sample's offset.
    asio::awaitable<PurgeReply> purge() override {
        ++calls;
        if (seconds > 0) co_await sleepFor(seconds);
        if (error) throw *error;
        co_return *reply;
    }
};

// A memory measurement whose free bytes come from a script (the last value repeats); every call noted with
// its loop time.
struct FakeMeasure {
    // Each call uses the next scripted value, and the last one repeats. With {1'000, 3'000}, the
    // before sample reads 1'000 and every later sample reads 3'000.
    std::vector<uint64_t> freeBytes;
    bool available = true;
    // A time is recorded even when no snapshot is returned, so the tests can count attempts as
    // well as successes.
    std::vector<double> calledAt;  // monotonic seconds

    PurgeRecorder::Measure function() {
        return [this]() -> std::optional<MemorySnapshot> {
            calledAt.push_back(Clock::monotonicSeconds());
            if (!available) return std::nullopt;
            const size_t index = std::min(calledAt.size() - 1, freeBytes.size() - 1);
            MemorySnapshot snapshot;
            snapshot.freeBytes = freeBytes[index];
            snapshot.pressureLevel = 2;
            return snapshot;
        };
    }
};

// Shared with the spawned coroutine, which fills it in after start has returned.
struct RunResult {
    bool done = false;
    std::optional<PurgeRecord> record;
};

asio::awaitable<void> runInto(PurgeRecorder& recorder, Trigger trigger, bool wait, std::shared_ptr<RunResult> result) {
    result->record = co_await recorder.run(trigger, wait);
    result->done = true;
}

class PurgeRecorderTest : public testing::Test {
protected:
    // runReady carries the run to its first suspension. A run that never suspends, such as a
    // refused second run, is already done when this returns.
    std::shared_ptr<RunResult> start(PurgeRecorder& recorder, Trigger trigger = Trigger::manual, bool wait = false) {
        auto result = std::make_shared<RunResult>();
        time_.loop().spawn(runInto(recorder, trigger, wait, result));
        time_.runReady();
        return result;
    }

    // Runs to the end of `run` and returns its result.
    std::optional<PurgeRecord> runToEnd(PurgeRecorder& recorder, Trigger trigger = Trigger::manual, bool wait = false) {
        auto result = start(recorder, trigger, wait);
        // Fails the test if advancing loop time by the given amounts never sees the run finish.
        EXPECT_TRUE(time_.advanceUntil([&] { return result->done; }, 3600, 0.01));
        return result->record;
    }

    std::vector<PurgeRecord> stored() const { return PurgeLog::read(logURL_); }

    // The default follow-up offsets are the recorder's own; the tests below show them as 60 s and
    // 600 s from the start.
    PurgeRecorder recorder(std::vector<double> followUps = PurgeRecorder::followUpOffsets) {
        return PurgeRecorder(store_, caller_, measure_.function(), std::move(followUps));
    }

    test::VirtualTime time_;
    test::TemporaryFolder folder_;
    test::LogCapture logs_;
    // The data folder is not created in advance. The recorder has to create it next to the store
    // when it writes the log.
    fs::path store_ = folder_ / "data" / "activity.json";
    fs::path logURL_ = folder_ / "data" / "purge-log.json";
    std::shared_ptr<FakePurgeCaller> caller_ = std::make_shared<FakePurgeCaller>();
    // 1'000 before and 3'000 after gives the freedBytes of 2'000 that several tests expect.
    FakeMeasure measure_{.freeBytes = {1'000, 3'000}, .available = true, .calledAt = {}};
};

TEST_F(PurgeRecorderTest, LogsBesideTheStore) { EXPECT_EQ(recorder().logURL(), logURL_); }

TEST_F(PurgeRecorderTest, SuccessfulPurgeIsRecordedWithItsImmediateSampleAndLogged) {
    caller_->seconds = 2.0;
    const Date start = time_.wall().now();
    PurgeRecorder purge = recorder();
    const std::optional<PurgeRecord> record = runToEnd(purge, Trigger::smart);

    ASSERT_TRUE(record.has_value());
    // at is the wall time when the run began, not when the helper replied two seconds later.
    EXPECT_EQ(record->at, start);
    EXPECT_EQ(record->trigger, Trigger::smart);
    EXPECT_EQ(record->status, 0);
    ASSERT_TRUE(record->before.has_value());
    EXPECT_EQ(record->before->offsetSeconds, 0.0);
    EXPECT_EQ(record->before->freeBytes, 1'000u);
    ASSERT_EQ(record->after.size(), 1u);
    EXPECT_NEAR(record->after[0].offsetSeconds, 2.0, 0.02);  // the purge's own duration is in the offset
    EXPECT_EQ(record->freedBytes(), 2'000);
    EXPECT_EQ(stored(), std::vector<PurgeRecord>{*record});
    // The log line has the form "purge <trigger> status=<n> freed=<bytes>".
    EXPECT_EQ(logs_.texts("purge"), std::vector<std::string>{"purge smart status=0 freed=2000"});
    EXPECT_FALSE(purge.running());
}

TEST_F(PurgeRecorderTest, FollowUpsAreAddedToTheStoredRecordAtTheirOffsetsFromTheStart) {
    caller_->seconds = 5.0;
    // Readings in order: before 1'000, immediate 9'000, the 60 s follow-up 8'000, the 600 s
    // follow-up 4'000.
    measure_.freeBytes = {1'000, 9'000, 8'000, 4'000};
    PurgeRecorder purge = recorder();
    const double startedAt = Clock::monotonicSeconds();
    const std::optional<PurgeRecord> record = runToEnd(purge);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(purge.running());  // not held by the pending follow-ups

    // The reply came at 5 s, so 54 s more is 59 s after the start, still short of the 60 s
    // follow-up. The next 1.1 s passes it.
    time_.advance(54.0);
    EXPECT_EQ(stored()[0].after.size(), 1u);  // the first follow-up is due 60 s after the start, not the reply
    time_.advance(1.1);
    ASSERT_EQ(stored()[0].after.size(), 2u);
    EXPECT_NEAR(stored()[0].after[1].offsetSeconds, 60.0, 0.02);
    EXPECT_EQ(stored()[0].after[1].freeBytes, 8'000u);

    // 601.1 s after the start, the 600 s follow-up has run. A further hour adds no measurement, so
    // the schedule ends there.
    time_.advance(541.0);
    ASSERT_EQ(stored()[0].after.size(), 3u);
    EXPECT_NEAR(stored()[0].after[2].offsetSeconds, 600.0, 0.02);
    EXPECT_EQ(stored()[0].after[2].freeBytes, 4'000u);
    ASSERT_EQ(measure_.calledAt.size(), 4u);
    EXPECT_NEAR(measure_.calledAt[3] - startedAt, 600.0, 0.02);

    time_.advance(3600.0);
    EXPECT_EQ(measure_.calledAt.size(), 4u);
    // The caller's copy is a snapshot taken at return; follow-ups change only the stored record.
    EXPECT_EQ(record->after.size(), 1u);  // the returned record never grows
    EXPECT_EQ(stored()[0].id, record->id);
}

TEST_F(PurgeRecorderTest, PassedOffsetsAreMeasuredAtOnce) {
    // Offsets already passed when the reply arrives are measured straight away, giving one
    // immediate sample plus two follow-ups.
    PurgeRecorder purge = recorder({0.0, 0.0});
    runToEnd(purge);
    time_.runReady();
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].after.size(), 3u);
}

TEST_F(PurgeRecorderTest, WaitingForFollowUpsReturnsAfterTheLastOneWasWritten) {
    PurgeRecorder purge = recorder({60.0, 600.0});
    // With wait set, run returns only once the last follow-up is written, and running() stays true
    // until then.
    auto result = start(purge, Trigger::scheduled, true);
    time_.advance(599.0);
    EXPECT_FALSE(result->done);
    EXPECT_TRUE(purge.running());
    ASSERT_TRUE(time_.advanceUntil([&] { return result->done; }, 5, 0.01));
    EXPECT_EQ(stored()[0].after.size(), 3u);
    ASSERT_TRUE(result->record.has_value());
    EXPECT_EQ(result->record->after.size(), 1u);
    EXPECT_FALSE(purge.running());
}

TEST_F(PurgeRecorderTest, ASecondRunWhileOneIsInProgressDoesNothing) {
    caller_->seconds = 10.0;
    PurgeRecorder purge = recorder();
    // The first run is held in the helper for 10 s, so the second run arrives while it is still in
    // progress.
    auto first = start(purge);
    EXPECT_TRUE(purge.running());
    auto second = start(purge);
    // The second run returns nullopt at once, without calling the helper or creating the log.
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(second->record.has_value());
    EXPECT_EQ(caller_->calls, 1);
    EXPECT_FALSE(fs::exists(logURL_));

    ASSERT_TRUE(time_.advanceUntil([&] { return first->done; }, 20, 0.01));
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(logs_.texts("purge").size(), 1u);

    // Once it ended, the next run goes ahead even though its follow-ups are pending.
    ASSERT_TRUE(runToEnd(purge).has_value());
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(PurgeRecorderTest, AFailedCallIsRecordedWithItsErrorTextAndNoFollowUps) {
    struct Case {
        PurgeClientError error;
        std::string output;
    };
    // A thrown helper error is recorded as status −1 with the error's text. Only the before sample
    // is taken, and no follow-ups are scheduled, so calledAt stays at 1 after 700 s.
    for (const Case& c : {Case{PurgeClientError::timeout(), PurgeClientError::timeout().text()},
                          Case{PurgeClientError::connection("no socket"),
                               PurgeClientError::connection("no socket").text()}}) {
        fs::remove(logURL_);
        measure_.calledAt.clear();
        caller_->error = c.error;
        PurgeRecorder purge = recorder();
        const std::optional<PurgeRecord> record = runToEnd(purge);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->status, -1);
        EXPECT_EQ(record->output, c.output);
        EXPECT_TRUE(record->before.has_value());
        EXPECT_TRUE(record->after.empty());
        time_.advance(700.0);
        EXPECT_EQ(measure_.calledAt.size(), 1u);
        EXPECT_EQ(stored(), std::vector<PurgeRecord>{*record});
    }
    EXPECT_EQ(PurgeClientError::timeout().text(), "timeout");
}

TEST_F(PurgeRecorderTest, HelperRefusalsAndFailingCommandsAreRecordedAsTheyCame) {
    // Negative refusals and a positive command failure are both stored unchanged, including
    // non-ASCII output. Neither gets an after sample or follow-ups.
    for (const PurgeReply& reply : {PurgeReply{-2, "rate limited"}, PurgeReply{-1, "purge başlatılamadı: EACCES"},
                                    PurgeReply{3, "write error"}}) {
        measure_.calledAt.clear();
        caller_->reply = reply;
        PurgeRecorder purge = recorder();
        const std::optional<PurgeRecord> record = runToEnd(purge, Trigger::smart);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->status, reply.status);
        EXPECT_EQ(record->output, reply.output);
        EXPECT_TRUE(record->after.empty());
        time_.advance(700.0);
        EXPECT_EQ(measure_.calledAt.size(), 1u) << reply.output;
        EXPECT_EQ(stored().back(), *record);
    }
    // With no after sample the log shows freed=0, rather than leaving the value out.
    EXPECT_EQ(logs_.texts("purge").back(), "purge smart status=3 freed=0");
}

TEST_F(PurgeRecorderTest, WithoutMeasurementsTheRecordIsStillWrittenAndFollowUpsWriteNothing) {
    // Every measurement fails, but the record is still written once. The follow-ups keep trying
    // and add nothing.
    measure_.available = false;
    PurgeRecorder purge = recorder({0.0, 60.0});
    const std::optional<PurgeRecord> record = runToEnd(purge);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->before.has_value());
    EXPECT_TRUE(record->after.empty());
    time_.advance(61.0);
    EXPECT_EQ(measure_.calledAt.size(), 4u);  // before, after, and both follow-ups tried
    EXPECT_EQ(stored(), std::vector<PurgeRecord>{*record});
    EXPECT_EQ(logs_.texts("purge").back(), "purge manual status=0 freed=0");
}

TEST_F(PurgeRecorderTest, AFollowUpDoesNotRecreateADeletedLog) {
    PurgeRecorder purge = recorder();
    runToEnd(purge);
    ASSERT_TRUE(fs::exists(logURL_));
    fs::remove(logURL_);
    time_.advance(700.0);
    EXPECT_FALSE(fs::exists(logURL_));
    // The 60 s follow-up finds no log and writes nothing; that ends the chain, so the 600 s
    // measurement is never taken.
    EXPECT_EQ(measure_.calledAt.size(), 3u);  // the 600-second follow-up is never taken
}

TEST_F(PurgeRecorderTest, AFollowUpLeavesALogDamagedMeanwhileAlone) {
    PurgeRecorder purge = recorder();
    runToEnd(purge);
    // Overwritten with undecodable text after the run; the follow-ups neither rewrite it nor move
    // it aside.
    folder_.write("data/purge-log.json", "[{\"damaged\"");
    time_.advance(700.0);
    EXPECT_EQ(test::TemporaryFolder::read(logURL_), "[{\"damaged\"");
}

TEST_F(PurgeRecorderTest, AWriteFailureIsIgnored) {
    // A file named data blocks the log's folder, yet the run still returns its record and logs its
    // line.
    folder_.write("data", "a file where the store's folder should be");
    PurgeRecorder purge = recorder();
    const std::optional<PurgeRecord> record = runToEnd(purge);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, 0);
    EXPECT_EQ(logs_.texts("purge"), std::vector<std::string>{"purge manual status=0 freed=2000"});
    time_.advance(700.0);  // the follow-ups find no record and end quietly
    EXPECT_FALSE(purge.running());
}

TEST_F(PurgeRecorderTest, FollowUpsOutliveTheRecorder) {
    {
        PurgeRecorder purge = recorder();
        runToEnd(purge);
    }
    time_.advance(601.0);
    EXPECT_EQ(stored()[0].after.size(), 3u);
}

// The log may stop being this recorder's to write (another agent took the store): from then on neither the
// record of a run nor a follow-up is written, though the purge itself has been made.
TEST_F(PurgeRecorderTest, NothingIsWrittenWhileTheGateIsClosed) {
    bool open = true;
    // The last argument is the gate: while it returns false, nothing is written to the log.
    PurgeRecorder purge(store_, caller_, measure_.function(), PurgeRecorder::followUpOffsets, [&open] { return open; });
    ASSERT_TRUE(runToEnd(purge));
    const std::vector<PurgeRecord> written = stored();
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(written[0].after.size(), 1u);

    open = false;
    // Closing the gate stops the pending follow-ups. A new run still calls the helper and returns
    // a record, but stores nothing.
    time_.advance(601.0);
    EXPECT_EQ(stored(), written) << "a follow-up was written after the gate closed";
    const std::optional<PurgeRecord> unrecorded = runToEnd(purge);
    ASSERT_TRUE(unrecorded);
    EXPECT_EQ(unrecorded->status, 0);
    EXPECT_EQ(caller_->calls, 2);
    time_.advance(601.0);
    EXPECT_EQ(stored(), written);
}

}  // namespace
}  // namespace vornell
