/*
 * Tests for PurgeLog and PurgeRecord, working against a temporary folder. PurgeLog encodes a list
 * of PurgeRecord as one line of compact JSON with sorted keys, and decodes it back. Any damage
 * makes the whole file read as an empty list. Writes drop records that are sixty days old or
 * older, and upsert and updateExisting do their pruning against the current time. Undecodable logs
 * are moved to a ".damaged" copy before a write, and writes refuse anything at either name that is
 * not a regular file. The last tests cover freedBytes and building a MemorySample from a snapshot.
 */
#include "VornellCore/PurgeLog.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "support/SpecialFiles.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"
#include "VornellCore/Monitor.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using Trigger = SmartPurgeDecision::Trigger;

// A fixed instant, so that the pruning boundaries computed below from it are exact. Tests that let
// PurgeLog read the clock start a VirtualTime at this same value.
const Date now(1'800'000'000.0);

// The optional is dereferenced unchecked, so it is only given well-formed UUID literals.
UUID uuid(const char* text) { return *UUID::fromString(text); }

// A minimal record: smart trigger, empty output, no before sample and no after samples. The status
// defaults to 0 unless a test needs another.
PurgeRecord record(const char* id, Date at, int32_t status = 0) {
    return PurgeRecord(uuid(id), at, Trigger::smart, status, "", std::nullopt, {});
}

// These ids differ only in their last digit and are already upper case, so their text appears
// unchanged in encoded output.
const char* const idA = "00000000-0000-4000-8000-00000000000A";
const char* const idB = "00000000-0000-4000-8000-00000000000B";
const char* const idC = "00000000-0000-4000-8000-00000000000C";

// Reduces records to their ids in file order, so tests can check both which records survived and
// their order.
std::vector<UUID> ids(const std::vector<PurgeRecord>& records) {
    std::vector<UUID> result;
    for (const PurgeRecord& r : records) result.push_back(r.id);
    return result;
}

// ---- File form ------------------------------------------------------------------------------------

TEST(PurgeLog, WritesOneCompactSortedLineWithEscapedSlashes) {
    // Every field is set here: a fractional date, a negative status, output with quotes and a
    // slash, a before sample and one after sample.
    PurgeRecord full(uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), Date(1'700'000'000.5), Trigger::scheduled, -1,
                     "connection(\"a/b\")", MemorySample(0, 10, 20, 30, 40, 1), {MemorySample(2.25, 11, 21, 31, 41, 2)});
    // Keys are sorted at every level, there is no whitespace, '/' is written as "\/", and the
    // lowercase input UUID comes out upper case.
    EXPECT_EQ(PurgeLog::encode({full}),
              R"([{"after":[{"compressedBytes":31,"freeBytes":11,"inactiveBytes":21,"offsetSeconds":2.25,)"
              R"("pressureLevel":2,"swapUsedBytes":41}],"at":1700000000.5,"before":{"compressedBytes":30,)"
              R"("freeBytes":10,"inactiveBytes":20,"offsetSeconds":0,"pressureLevel":1,"swapUsedBytes":40},)"
              R"j("id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","output":"connection(\"a\/b\")","status":-1,)j"
              R"("trigger":"scheduled"}])");
    // Decoding the encoded text gives back an equal record, so nothing is lost by the sorting or
    // escaping.
    EXPECT_EQ(PurgeLog::decode(PurgeLog::encode({full})), std::vector<PurgeRecord>{full});

    // No "before" key without a before sample; "after" is there even when empty.
    EXPECT_EQ(PurgeLog::encode({record(idA, Date(5))}),
              R"([{"after":[],"at":5,"id":")" + std::string(idA) + R"(","output":"","status":0,"trigger":"smart"}])");
}

// Decoding accepts a lowercase id, a missing "before" key and a key it does not know.
TEST(PurgeLog, ReadsRecordsWithoutBeforeAndIgnoresUnknownKeys) {
    const std::string text = R"([{"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","at":12.5,"trigger":"manual",)"
                             R"("status":-2,"output":"rate limited","after":[],"extra":true}])";
    const std::vector<PurgeRecord> records = PurgeLog::decode(text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id.uuidString(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(records[0].at, Date(12.5));
    EXPECT_EQ(records[0].trigger, Trigger::manual);
    EXPECT_EQ(records[0].status, -2);
    EXPECT_FALSE(records[0].before.has_value());
}

// Every way a file can be unreadable gives an empty list, and never throws.
TEST(PurgeLog, DamagedEmptyOrMissingFileReadsAsEmpty) {
    test::TemporaryFolder folder;
    const std::string good = PurgeLog::encode({record(idA, now), record(idB, now)});
    // Cuts out the first record's object, from just after '[' up to and including its closing '}'.
    // This lets a case put a good record beside a bad one.
    const std::string goodRecord = good.substr(1, good.find("},{") + 1 - 1);
    // Each case is wrong in exactly one way. The first case with a good record shows that one bad
    // record rejects the whole file rather than being skipped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"not JSON", "[{"},
        {"an object", "{}"},
        {"one record without after", "[" + goodRecord + R"(,{"id":"00000000-0000-4000-8000-00000000000C",)"
                                          R"("at":1,"trigger":"smart","status":0,"output":""}])"},
        {"unknown trigger", R"([{"id":")" + std::string(idA) + R"(","at":1,"trigger":"weekly","status":0,"output":"","after":[]}])"},
        {"id not a UUID", R"([{"id":"42","at":1,"trigger":"smart","status":0,"output":"","after":[]}])"},
        {"status with a fraction", R"([{"id":")" + std::string(idA) + R"(","at":1,"trigger":"smart","status":0.5,"output":"","after":[]}])"},
        {"negative free bytes", R"([{"id":")" + std::string(idA) + R"(","at":1,"trigger":"smart","status":0,"output":"",)"
                                R"("after":[{"compressedBytes":0,"freeBytes":-1,"inactiveBytes":0,"offsetSeconds":1,"pressureLevel":1,"swapUsedBytes":0}]}])"},
        {"invalid UTF-8", "[\xff]"},
    };
    // folder.write returns the path it wrote, so each case reads back its own file.
    for (const auto& [name, content] : cases) {
        const fs::path file = folder.write(name + ".json", content);
        EXPECT_TRUE(PurgeLog::read(file).empty()) << name;
    }
    EXPECT_TRUE(PurgeLog::read(folder / "missing.json").empty());
    // A directory at the path is also treated as no log, rather than as an error.
    EXPECT_TRUE(PurgeLog::read(folder.path()).empty());  // a folder, not a file
    EXPECT_EQ(PurgeLog::read(folder.write("good.json", good)).size(), 2u);
}

// url swaps the store's file name for purge-log.json and keeps the folder.
TEST(PurgeLog, URLLiesBesideTheStore) {
    EXPECT_EQ(PurgeLog::url("/home/u/.local/share/vornell/activity.json"),
              fs::path("/home/u/.local/share/vornell/purge-log.json"));
}

// ---- Writing --------------------------------------------------------------------------------------

TEST(PurgeLog, WriteKeepsOnlyRecordsLaterThanSixtyDaysAgo) {
    // 5'184'000 s is 60 × 86'400. A record exactly sixty days old is dropped, one a millisecond
    // younger is kept, and a future one is kept, so the cutoff is strict.
    test::TemporaryFolder folder;
    const fs::path file = folder / "purge-log.json";
    PurgeLog::write({record(idA, now - 5'184'000.0), record(idB, now - 5'184'000.0 + 0.001), record(idC, now + 3600)},
                    file, now);
    EXPECT_EQ(ids(PurgeLog::read(file)), (std::vector<UUID>{uuid(idB), uuid(idC)}));
}

TEST(PurgeLog, UpsertCreatesTheFolderThenAppendsOrReplacesInPlace) {
    test::VirtualTime time(now);
    test::TemporaryFolder folder;
    // Neither a nor b exists yet, so the first upsert must create both folders.
    const fs::path file = folder / "a" / "b" / "purge-log.json";

    PurgeLog::upsert(record(idA, now), file);
    ASSERT_EQ(PurgeLog::read(file).size(), 1u);

    PurgeLog::upsert(record(idB, now), file);
    PurgeLog::upsert(record(idC, now), file);
    PurgeRecord changed = record(idA, now, 7);
    changed.output = "changed";
    // Upserting idA again replaces the record in its first position rather than appending a second
    // copy.
    PurgeLog::upsert(changed, file);

    const std::vector<PurgeRecord> records = PurgeLog::read(file);
    EXPECT_EQ(ids(records), (std::vector<UUID>{uuid(idA), uuid(idB), uuid(idC)}));
    EXPECT_EQ(records[0], changed);
}

TEST(PurgeLog, UpsertPrunesWithTheCurrentTime) {
    test::VirtualTime time(now);
    test::TemporaryFolder folder;
    const fs::path file = folder / "purge-log.json";
    // The record is 59 days old when written. Advancing the clock one day makes it exactly sixty,
    // so upsert drops it only because it prunes against the clock's time, not the time passed in.
    PurgeLog::write({record(idA, now - 86'400.0 * 59)}, file, now);
    time.wall().advance(86'400.0);
    PurgeLog::upsert(record(idB, now), file);
    EXPECT_EQ(ids(PurgeLog::read(file)), std::vector<UUID>{uuid(idB)});
}

TEST(PurgeLog, UpdateExistingWithAnUnknownIdLeavesTheFileUntouched) {
    test::VirtualTime time(now);
    test::TemporaryFolder folder;
    const fs::path file = folder / "purge-log.json";
    // An old record that any write would prune.
    const std::string old = PurgeLog::encode({record(idA, now - 86'400.0 * 90)});
    folder.write("purge-log.json", old);

    // With no matching id there is no write at all: the file stays byte for byte the same, even
    // though it holds a record that a write would prune.
    EXPECT_FALSE(PurgeLog::updateExisting(record(idB, now), file));
    EXPECT_EQ(test::TemporaryFolder::read(file), old);

    // When the id matches, the record is written and then pruned in the same write, because it is
    // ninety days old, so the file ends up empty.
    PurgeRecord changed = record(idA, now - 86'400.0 * 90, 3);
    EXPECT_TRUE(PurgeLog::updateExisting(changed, file));
    EXPECT_TRUE(PurgeLog::read(file).empty());  // written, and pruned on the way
}

TEST(PurgeLog, AWriteFailureIsThrownAndLeavesTheFile) {
    test::TemporaryFolder folder;
    // A regular file stands where a parent folder is needed, so the write cannot create its path
    // and throws.
    folder.write("blocker", "a file where a folder should be");
    EXPECT_THROW(PurgeLog::write({record(idA, now)}, folder / "blocker" / "purge-log.json", now), std::exception);

    const fs::path file = folder / "purge-log.json";
    PurgeLog::write({record(idA, now)}, file, now);
    const std::string before = test::TemporaryFolder::read(file);
    PurgeRecord notFinite = record(idB, now);
    // An infinite offset cannot be encoded. The throw comes before the existing file is touched,
    // which the byte comparison below checks.
    notFinite.after.push_back(MemorySample(std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 1));
    EXPECT_THROW(PurgeLog::write({notFinite}, file, now), std::exception);
    EXPECT_EQ(test::TemporaryFolder::read(file), before);
}

// A log that cannot be decoded is history nobody can see, not no history: it is kept aside before the
// first write replaces it.
TEST(PurgeLog, DamagedFileIsMovedAsideBeforeAnUpsertReplacesIt) {
    test::VirtualTime time(now);
    test::TemporaryFolder folder;
    test::LogCapture logs;
    const fs::path file = folder / "purge-log.json";
    const fs::path aside = folder / "purge-log.json.damaged";
    // An older copy already sits at the aside name; the check below shows it is replaced by the
    // newly damaged text.
    folder.write("purge-log.json.damaged", "an older damaged log");
    // Cutting the encoded text at 150 characters leaves JSON that cannot be decoded, so the file
    // counts as damaged rather than empty.
    const std::string damaged = PurgeLog::encode({record(idA, now), record(idB, now)}).substr(0, 150);
    folder.write("purge-log.json", damaged);

    PurgeLog::upsert(record(idC, now), file);

    EXPECT_EQ(ids(PurgeLog::read(file)), std::vector<UUID>{uuid(idC)});
    EXPECT_EQ(test::TemporaryFolder::read(aside), damaged);
    // Exactly one "purge" log line is expected, and it names the aside path.
    ASSERT_EQ(logs.texts("purge").size(), 1u);
    EXPECT_NE(logs.texts("purge")[0].find("purge-log.json.damaged"), std::string::npos);

    // A good file is simply rewritten, and so is an empty one: neither leaves anything aside.
    fs::remove(aside);
    PurgeLog::upsert(record(idA, now), file);
    folder.write("purge-log.json", "");
    PurgeLog::upsert(record(idB, now), file);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(ids(PurgeLog::read(file)), std::vector<UUID>{uuid(idB)});
}

// The plain write also moves a damaged file aside; this is not only done by upsert.
TEST(PurgeLog, DamagedFileIsMovedAsideBeforeAPlainWrite) {
    test::TemporaryFolder folder;
    const fs::path file = folder.write("purge-log.json", "[{\"id\":");
    PurgeLog::write({record(idA, now)}, file, now);
    EXPECT_EQ(test::TemporaryFolder::read(folder / "purge-log.json.damaged"), "[{\"id\":");
    EXPECT_EQ(PurgeLog::read(file).size(), 1u);
}

// A folder, a device, a FIFO or a socket at the log's name or at its copy's, or a link to one, is not a log:
// it is neither moved nor replaced, and no log is written in its place. The write fails, saying why once.
TEST(PurgeLog, SomethingOtherThanAFileAtTheLogOrItsCopysNameIsNeitherMovedNorWrittenOver) {
    test::TemporaryFolder targets;
    const std::string damaged = "[{\"id\":";
    // Each special file is made in turn at the log's name, then at the copy's name, in a fresh
    // folder with its own log capture.
    for (const test::SpecialFile& special : test::specialFiles(targets.path())) {
        for (const bool atTheCopy : {false, true}) {
            SCOPED_TRACE(special.name + (atTheCopy ? " at the copy's name" : " at the log's name"));
            test::TemporaryFolder folder;
            test::LogCapture logs;
            const fs::path file = folder / "purge-log.json";
            const fs::path aside = folder / "purge-log.json.damaged";
            const fs::path planted = atTheCopy ? aside : file;
            // In the copy case the log itself is damaged, which is what makes the write try to
            // move it aside onto the special file.
            if (atTheCopy) folder.write("purge-log.json", damaged);
            special.make(planted);
            // A recorded identity of the planted entry, compared after the writes to show it was
            // neither moved nor replaced.
            const std::string before = test::identity(planted);

            // Both entry points fail with std::system_error, not just some std::exception.
            EXPECT_THROW(PurgeLog::upsert(record(idA, now), file), std::system_error);
            EXPECT_THROW(PurgeLog::write({record(idB, now)}, file, now), std::system_error);

            EXPECT_EQ(test::identity(planted), before);
            if (atTheCopy) {
                EXPECT_EQ(test::TemporaryFolder::read(file), damaged);
            }
            // Listing the folder shows that no other file, such as a new log or a leftover, was
            // left beside the planted entries.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (atTheCopy ? std::vector<std::string>{"purge-log.json", "purge-log.json.damaged"}
                                        : std::vector<std::string>{"purge-log.json"}));
            // The message differs by where the special file sits. One is logged per failing call,
            // so two calls give two identical lines.
            const std::string reason =
                atTheCopy ? "purge log " + file.string() + " could not be read and could not be kept as " +
                                aside.string() + ": that is " + special.name + ", not a regular file"
                          : "purge log " + file.string() + " is " + special.name +
                                ", not a regular file: it is neither kept aside nor saved over";
            EXPECT_EQ(logs.texts("purge"), (std::vector<std::string>{reason, reason})) << "once for each write";
        }
    }
}

// ---- Record and sample ----------------------------------------------------------------------------

TEST(PurgeRecord, FreedBytesUsesTheFirstSampleUnderFiveSeconds) {
    // After samples are checked in list order. With before at 500, 7.0 s is skipped and 3.0 s
    // gives 700 − 500 = 200.
    PurgeRecord r = record(idA, now);
    r.after = {MemorySample(7.0, 900, 0, 0, 0, 1), MemorySample(3.0, 700, 0, 0, 0, 1)};
    EXPECT_EQ(r.freedBytes(), std::nullopt);  // no before sample
    r.before = MemorySample(0, 500, 0, 0, 0, 1);
    EXPECT_EQ(r.freedBytes(), 200);

    // The limit is strict: a sample at exactly 5.0 s is not used. At 4.999 s the result can be
    // negative, 100 − 500 = −400. An empty list gives nullopt.
    r.after = {MemorySample(5.0, 900, 0, 0, 0, 1)};
    EXPECT_EQ(r.freedBytes(), std::nullopt);
    r.after = {MemorySample(4.999, 100, 0, 0, 0, 1)};
    EXPECT_EQ(r.freedBytes(), -400);
    r.after = {};
    EXPECT_EQ(r.freedBytes(), std::nullopt);
}

// 1000 inactive pages × a 16'384-byte page size = 16'384'000 bytes. The free, compressed, swap and
// pressure values are carried over unchanged.
TEST(MemorySample, FromSnapshotMultipliesInactivePagesByPageSize) {
    VMPageCounts pages;
    pages.inactive = 1000;
    const MemorySnapshot snapshot(16'384, 16ull << 30, pages, VMCounters{}, 0, 3'000, 0, 4, std::nullopt);
    const MemorySample sample(snapshot, 2.5);
    EXPECT_EQ(sample.offsetSeconds, 2.5);
    EXPECT_EQ(sample.inactiveBytes, 16'384'000u);
    EXPECT_EQ(sample.freeBytes, snapshot.freeBytes);
    EXPECT_EQ(sample.compressedBytes, snapshot.compressedBytes);
    EXPECT_EQ(sample.swapUsedBytes, 3'000u);
    EXPECT_EQ(sample.pressureLevel, 4);
}

}  // namespace
}  // namespace vornell
