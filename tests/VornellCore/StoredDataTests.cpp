/*
 * Exercises StoredData, which knows eleven kinds of files kept beside a usage store, lists them
 * and deletes the ones counted as usage data. inventory returns one Item per kind in allCases
 * order, holding the kind, a location derived from the store path and a byte count that is absent
 * when nothing is there. deleteUsageData removes the files of every kind whose removedByDelete
 * holds and returns a DeleteResult with the removed kinds, a message per failed kind and the bytes
 * freed. Leftover writer temporaries and ".damaged" copies count with their kind. Every test
 * builds real files in a TemporaryFolder and passes the live FileManager.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TemporaryFolder.hpp"
#include "VornellCore/PurgeLog.hpp"
#include "VornellCore/StoredData.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using Kind = StoredData::Kind;

TEST(StoredDataTest, EmptyFolderListsEveryKindWithoutSizes) {
    test::TemporaryFolder folder;
    const auto store = folder / "activity.json";
    // The store file need not exist: the other kinds are looked up in the store's folder, so an
    // empty folder still yields an item for every kind.
    const auto items = StoredData::inventory(store, FileManager::live());
    // Eleven matches allCases; inventory keeps a kind even when its file is missing.
    ASSERT_EQ(items.size(), 11u);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].kind, StoredData::allCases[i]);
        // A missing file gives an absent size rather than zero, so an empty file and no file stay
        // distinguishable.
        EXPECT_FALSE(items[i].bytes);
    }
    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    // With nothing to delete the result is the default one: no removed kinds, no failures, zero
    // bytes, and ok() holds.
    EXPECT_EQ(result, StoredData::DeleteResult{});
    EXPECT_TRUE(result.ok());
}

TEST(StoredDataTest, DeletionRemovesUsageFilesOnlyAndCountsTheirBytes) {
    test::TemporaryFolder folder;
    // The store holds 1000 bytes and runaways.json holds 2, so the expected freed total is 1000 +
    // 2 = 1002.
    const auto store = folder.write("activity.json", std::string(1000, 'a'));
    folder.write("runaways.json", "[]");
    // These three files belong to kinds that deletion keeps; each must still exist afterwards.
    for (const char* kept : {"control.json", "onboarding.json", "settings.json"}) folder.write(kept, "{}");

    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    // Only kinds that had a file are reported, with the store's kind first.
    EXPECT_EQ(result.removed, (std::vector<Kind>{Kind::appTracking, Kind::runaways}));
    EXPECT_EQ(result.freedBytes, 1002u);
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(fs::exists(store));
    for (const char* kept : {"control.json", "onboarding.json", "settings.json"}) {
        EXPECT_TRUE(fs::exists(folder / kept)) << kept;
    }
}

TEST(StoredDataTest, DeletionRemovesTemporaryCopiesThatKilledWritersLeft) {
    test::TemporaryFolder folder;
    const auto store = folder / "activity.json";
    // Writer temporaries are dot-prefixed, carry a suffix and end in ".tmp"; the first two belong
    // to usage kinds and hold 300 + 200 = 500 bytes.
    const auto copy = folder.write(".activity.json.0A1B2C3D.tmp", std::string(300, 'a'));
    const auto history = folder.write(".memory-history.json.12345678.tmp", std::string(200, 'h'));
    const auto setting = folder.write(".settings.json.12345678.tmp", "{}");
    // The store itself is absent here, so every freed byte comes from the two temporaries.
    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(history));
    EXPECT_TRUE(fs::exists(setting)) << "the settings are not usage data";
    EXPECT_EQ(result.freedBytes, 500u);
    EXPECT_TRUE(result.ok());
}

TEST(StoredDataTest, SomethingThatIsNotAFileIsReportedAndNeverRemovedRecursively) {
    test::TemporaryFolder folder;
    const auto store = folder.write("activity.json", "{}");
    // A directory stands where the leak history file belongs; deletion must report it as failed
    // rather than empty it.
    folder.write("memory-history.json/precious.txt", "keep me");
    folder.write("warnings.json", "[]");
    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_EQ(result.removed, (std::vector<Kind>{Kind::appTracking, Kind::swapWarnings}));
    ASSERT_EQ(result.failed.count(Kind::leakHistory), 1u);
    EXPECT_FALSE(result.failed.at(Kind::leakHistory).empty());
    EXPECT_FALSE(result.ok());
    // Only the two plain files go: "{}" and "[]" give 2 + 2 = 4 bytes, and the directory adds
    // nothing.
    EXPECT_EQ(result.freedBytes, 4u);
    EXPECT_EQ(test::TemporaryFolder::read(folder / "memory-history.json/precious.txt"), "keep me");
}

TEST(StoredDataTest, LinksAreRemovedNotFollowed) {
    test::TemporaryFolder folder;
    const auto target = folder.write("elsewhere/target.txt", "outside");
    const auto store = folder / "data/activity.json";
    fs::create_directories(store.parent_path());
    // The alert throttle file is a symbolic link to a file outside the store's folder.
    fs::create_symlink(target, folder / "data/alert-throttle.json");
    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_EQ(result.removed, (std::vector<Kind>{Kind::alertTimes}));
    // symlink_status looks at the link itself; exists on the plain path would follow it to the
    // surviving target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "data/alert-throttle.json")));
    // The target keeps its text, so removal never reached through the link.
    EXPECT_EQ(test::TemporaryFolder::read(target), "outside");
}

// A purge log that could not be read is moved aside before the next write; it holds the same history and
// goes when the user deletes the usage data.
TEST(StoredDataTest, ADamagedLogMovedAsideIsListedAndDeletedWithTheLog) {
    test::TemporaryFolder folder;
    const auto store = folder / "activity.json";
    const std::string damaged = "[{\"id\": damaged";
    const auto log = folder.write("purge-log.json", damaged);
    // Writing over a log that fails to parse first moves it to "purge-log.json.damaged", then
    // writes a fresh log.
    PurgeLog::write({}, log, Date(1'741'356'309));
    const auto aside = folder / "purge-log.json.damaged";
    ASSERT_TRUE(fs::exists(aside)) << "the reader moved the damaged log aside";
    // The size of the fresh log as written, whatever form the writer gives an empty one.
    const uint64_t logBytes = fs::file_size(log);

    // Still one item per kind: the copy's bytes count with the log's.
    const auto items = StoredData::inventory(store, FileManager::live());
    ASSERT_EQ(items.size(), 11u);
    // The damaged text is 15 bytes, so the purge log's item reports the fresh log plus those 15
    // while still pointing at the log, not at the copy.
    EXPECT_EQ(items[2], (StoredData::Item{Kind::purgeLog, log, logBytes + damaged.size()}));
    EXPECT_TRUE(items[2].removedByDelete());
    // The copy adds no item of its own: the next slot is still the next kind.
    EXPECT_EQ(items[3].kind, Kind::leakHistory);

    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_EQ(result.removed, (std::vector<Kind>{Kind::purgeLog}));
    EXPECT_EQ(result.freedBytes, logBytes + damaged.size());
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(aside));
    // Once both files are gone the list still holds one item per kind.
    EXPECT_EQ(StoredData::inventory(store, FileManager::live()).size(), 11u);

    // The copy alone, its log already gone, is listed and deleted all the same.
    folder.write("purge-log.json.damaged", "old");
    // A lone copy holding "old" gives the purge log's item 3 bytes, still located at the log's
    // path.
    EXPECT_EQ(StoredData::inventory(store, FileManager::live())[2], (StoredData::Item{Kind::purgeLog, log, 3u}));
    const auto alone = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_EQ(alone.removed, (std::vector<Kind>{Kind::purgeLog}));
    EXPECT_EQ(alone.freedBytes, 3u);
    EXPECT_FALSE(fs::exists(aside));
}

// The log went, its copy did not: the kind is listed both as removed and as failed, and the copy is kept.
TEST(StoredDataTest, AMovedAsideCopyThatCannotBeRemovedIsReportedBesideTheRemovedLog) {
    test::TemporaryFolder folder;
    const auto store = folder / "activity.json";
    const auto log = folder.write("purge-log.json", "[]");
    // The ".damaged" copy is a directory here, so it cannot go as a file.
    const auto kept = folder.write("purge-log.json.damaged/precious.txt", "keep me");
    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    // The log "[]" goes and frees 2 bytes, so the kind is both removed and failed and ok() turns
    // false.
    EXPECT_EQ(result.removed, (std::vector<Kind>{Kind::purgeLog}));
    ASSERT_EQ(result.failed.count(Kind::purgeLog), 1u);
    EXPECT_FALSE(result.failed.at(Kind::purgeLog).empty());
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.freedBytes, 2u);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(test::TemporaryFolder::read(kept), "keep me");
}

TEST(StoredDataTest, InventorySizesAndLocations) {
    test::TemporaryFolder folder;
    // The store's name is arbitrary; the first kind's item follows whatever path is passed, here a
    // 5-byte file.
    const auto store = folder.write("custom-store.json", "12345");
    folder.write("settings.json", "{}");
    const auto items = StoredData::inventory(store, FileManager::live());
    EXPECT_EQ(items[0].url, store) << "the store file itself, whatever its name";
    EXPECT_EQ(items[0].bytes, 5u);
    // The last kind is the settings file, found by its fixed name in the store's folder and kept
    // by deletion.
    EXPECT_EQ(items[10].kind, Kind::settings);
    EXPECT_EQ(items[10].fileName(), "settings.json");
    EXPECT_EQ(items[10].bytes, 2u);
    EXPECT_FALSE(items[10].removedByDelete());
    EXPECT_TRUE(items[1].removedByDelete());
}

TEST(StoredDataTest, SampleHasTheFixedPreviewSizes) {
    // sample reads no files: it gives fixed preview sizes, with locations still derived from the
    // store path's folder.
    const auto items = StoredData::sample("/nowhere/activity.json");
    const uint64_t expected[] = {48200, 212400, 3100, 96800, 27500, 2, 2, 410, 96, 74, 1240};
    ASSERT_EQ(items.size(), 11u);
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].bytes, expected[i]) << i;
    // The ninth kind lives at control.json beside the given store.
    EXPECT_EQ(items[8].url, fs::path("/nowhere/control.json"));
}

TEST(StoredDataTest, KindTexts) {
    // Every kind's raw text maps back to the same kind.
    for (Kind kind : StoredData::allCases) EXPECT_EQ(fromRawValue<Kind>(rawValue(kind)), kind);
    // Raw texts are not file names, so a file name is rejected.
    EXPECT_FALSE(fromRawValue<Kind>("activity.json"));
    // Eight of the eleven kinds are usage data; the other three survive deletion.
    EXPECT_EQ(StoredData::removedByDelete().size(), 8u);
}

// A store that could not be read is kept aside under its own name + ".damaged" before the tracker first
// saves over it; it holds the same usage history and goes with the store.
TEST(StoredDataTest, AnUnreadableStoreKeptAsideIsListedAndDeletedWithTheStore) {
    test::TemporaryFolder folder;
    // The store text {"version":1} is 13 bytes and its kept-aside copy 700, so the first item
    // counts 13 + 700 = 713.
    const auto store = folder.write("custom-store.json", "{\"version\":1}");
    const auto aside = folder.write("custom-store.json.damaged", std::string(700, 'v'));
    // A 3-byte purge log copy, to show that each kind counts only its own copy.
    folder.write("purge-log.json.damaged", "old");
    // asideURL appends ".damaged" to the store's own file name, whatever that name is.
    EXPECT_EQ(StoredData::asideURL(Kind::appTracking, store), aside);

    const auto items = StoredData::inventory(store, FileManager::live());
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[0], (StoredData::Item{Kind::appTracking, store, 713u}));
    EXPECT_EQ(items[2].bytes, 3u);

    const auto result = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_EQ(result.removed, (std::vector<Kind>{Kind::appTracking, Kind::purgeLog}));
    // 713 for the store and its copy plus 3 for the purge log copy gives 716.
    EXPECT_EQ(result.freedBytes, 716u);
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(fs::exists(store));
    EXPECT_FALSE(fs::exists(aside));

    // The copy alone, the store already gone, is listed and deleted all the same.
    folder.write("custom-store.json.damaged", "older");
    // "older" is 5 bytes; with the store gone the first item still points at the store path.
    EXPECT_EQ(StoredData::inventory(store, FileManager::live())[0], (StoredData::Item{Kind::appTracking, store, 5u}));
    const auto alone = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_EQ(alone.removed, (std::vector<Kind>{Kind::appTracking}));
    EXPECT_EQ(alone.freedBytes, 5u);
    EXPECT_TRUE(alone.ok());
    EXPECT_FALSE(fs::exists(aside));

    // A copy that cannot be removed is said, while the store itself goes.
    folder.write("custom-store.json", "{}");
    // A directory now stands at the copy's name, so only the 2-byte store can go.
    folder.write("custom-store.json.damaged/precious.txt", "keep me");
    const auto partly = StoredData::deleteUsageData(store, FileManager::live());
    EXPECT_EQ(partly.removed, (std::vector<Kind>{Kind::appTracking}));
    // The store's kind is both removed and failed, as the purge log was earlier.
    ASSERT_EQ(partly.failed.count(Kind::appTracking), 1u);
    EXPECT_EQ(partly.freedBytes, 2u);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(test::TemporaryFolder::read(folder / "custom-store.json.damaged/precious.txt"), "keep me");
}

}  // namespace
}  // namespace vornell
