/*
 * Checks the settings record, its JSON file, the store that saves edits and notifies observers,
 * and the ranking of main program suggestions. The helpers fullFile, fullSettings and fullJSON
 * describe the same non-default settings in text, record and document form. That lets load, save
 * and the store be compared against one known value. Each test works in its own TemporaryFolder.
 * The store tests pass in a counting writer that records each write attempt and can throw a chosen
 * error code. That is how they check when update writes, how failures are classified, and when
 * observers are told.
 */
#include "VornellCore/Settings.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VornellCore/AppActivityState.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A file with every field set away from its default.
constexpr const char* fullFile = R"({
  "protectedBundleIDs" : ["com.example.keep", "com.example.also"],
  "idleHours" : 2.5,
  "perAppIdleHours" : {"com.example.slow" : 0.5, "com.example.never" : 0},
  "scope" : "untouched",
  "trigger" : "onlyUnderPressure",
  "mode" : "quiet",
  "purge" : "smart",
  "purgeFixedHour" : 3,
  "dryRun" : false,
  "alwaysAskBundleIDs" : ["com.example.careful"],
  "somethingNew" : {"ignored" : true}
})";

// Built with the memberwise constructor, which leaves purgeFixedHour absent, so the hour is set
// afterwards to match the 3 in fullFile; without that step loading fullFile would not compare
// equal to this record.
VornellSettings fullSettings() {
    VornellSettings settings({"com.example.keep", "com.example.also"}, 2.5,
                             {{"com.example.slow", 0.5}, {"com.example.never", 0}}, VornellSettings::Scope::untouched,
                             VornellSettings::Trigger::onlyUnderPressure, VornellSettings::Mode::quiet,
                             VornellSettings::Purge::smart, false, {"com.example.careful"});
    settings.purgeFixedHour = 3;
    return settings;
}

// Returns a new document on each call, so every case can erase or replace keys without affecting
// the others.
json::Json fullJSON() { return *json::parse(fullFile); }

// ---- The record -----------------------------------------------------------------------------------

TEST(VornellSettings, DefaultsOnlyWatch) {
    // These defaults are the values that a missing, damaged or folder path falls back to in the
    // file and store tests below, so changing one here changes what those tests expect.
    const VornellSettings settings;
    EXPECT_EQ(settings.protectedBundleIDs, VornellSettings::defaultProtected());
    EXPECT_EQ(settings.idleHours, 4.0);
    EXPECT_THAT(settings.perAppIdleHours, IsEmpty());
    EXPECT_EQ(settings.scope, VornellSettings::Scope::neverUsed);
    EXPECT_EQ(settings.trigger, VornellSettings::Trigger::onTimeout);
    EXPECT_EQ(settings.mode, VornellSettings::Mode::ask);
    EXPECT_EQ(settings.purge, VornellSettings::Purge::off);
    EXPECT_EQ(settings.purgeFixedHour, std::nullopt);
    EXPECT_TRUE(settings.dryRun);
    EXPECT_THAT(settings.alwaysAskBundleIDs, IsEmpty());
}

TEST(VornellSettings, BuiltInSets) {
    const auto& protectedSet = VornellSettings::defaultProtected();
    // The set must hold exactly ten members, while the loop checks only the nine it names.
    EXPECT_EQ(protectedSet.size(), 10u);
    for (const char* id : {"com.apple.finder", "com.tarnwick.vornell", "com.apple.Terminal", "com.googlecode.iterm2",
                           "dev.warp.Warp-Stable", "com.apple.dt.Xcode", "com.todesktop.230313mzl4w4u92",
                           "com.microsoft.VSCode", "com.anthropic.claudefordesktop"}) {
        EXPECT_TRUE(protectedSet.contains(id)) << id;
    }
    // The input tools form their own set and must not overlap the protected set; the saved default
    // file is later checked to contain none of them.
    EXPECT_THAT(VornellSettings::inputTools(),
                testing::UnorderedElementsAre("com.logi.optionsplus", "com.logi.cp-dev-mgr", "com.logitech.logitune",
                                              "org.pqrs.Karabiner-Elements.Settings"));
    for (const std::string& tool : VornellSettings::inputTools()) EXPECT_FALSE(protectedSet.contains(tool));
}

TEST(VornellSettings, MemberwiseInitLeavesTheFixedHourAbsent) {
    // The argument order is protected IDs, idle hours, per-app hours, scope, trigger, mode, purge,
    // dryRun and always-ask IDs; there is no parameter for the fixed hour, which is why it must
    // read back as absent.
    const VornellSettings settings({"a"}, 1.0, {{"b", 2.0}}, VornellSettings::Scope::untouched,
                                   VornellSettings::Trigger::onlyUnderPressure, VornellSettings::Mode::quiet,
                                   VornellSettings::Purge::manualOnly, false, {"c"});
    EXPECT_EQ(settings.protectedBundleIDs, std::set<std::string>{"a"});
    EXPECT_EQ(settings.idleHours, 1.0);
    EXPECT_EQ(settings.perAppIdleHours.at("b"), 2.0);
    EXPECT_EQ(settings.purge, VornellSettings::Purge::manualOnly);
    EXPECT_FALSE(settings.dryRun);
    EXPECT_EQ(settings.alwaysAskBundleIDs, std::set<std::string>{"c"});
    EXPECT_EQ(settings.purgeFixedHour, std::nullopt);
}

// Round-trips each case through rawValue and fromRawValue. It then upper-cases the first letter
// and expects no match, which shows names compare case-sensitively, so "quiet" parses but "Quiet"
// does not. The text must be non-empty, since its first character is indexed; the empty string is
// checked once on its own and also yields nullopt.
template <class E>
void expectCases(const std::vector<std::pair<E, std::string>>& cases) {
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(rawValue(value), text);
        EXPECT_EQ(fromRawValue<E>(text), value) << text;
        std::string capital = text;
        capital[0] = static_cast<char>(std::toupper(capital[0]));
        EXPECT_EQ(fromRawValue<E>(capital), std::nullopt) << capital;
    }
    EXPECT_EQ(fromRawValue<E>(""), std::nullopt);
}

TEST(VornellSettings, EnumerationsAreStoredAsTheirCaseNames) {
    using S = VornellSettings;
    expectCases<S::Scope>({{S::Scope::neverUsed, "neverUsed"}, {S::Scope::untouched, "untouched"}});
    expectCases<S::Trigger>(
        {{S::Trigger::onTimeout, "onTimeout"}, {S::Trigger::onlyUnderPressure, "onlyUnderPressure"}});
    expectCases<S::Mode>({{S::Mode::quiet, "quiet"}, {S::Mode::ask, "ask"}});
    expectCases<S::Purge>({{S::Purge::off, "off"}, {S::Purge::smart, "smart"}, {S::Purge::manualOnly, "manualOnly"}});
}

// idleThreshold returns seconds: the per-app hours times 3600 when the ID is listed, else
// idleHours times 3600. So "half" 0.5 h gives 1800 s and "other" falls back to the default 4 h,
// giving 14400 s. A listed zero gives 0 rather than the fallback. Raising idleHours to 1.5 moves
// only the unlisted ID, to 5400 s.
TEST(VornellSettings, IdleThreshold) {
    VornellSettings settings;
    settings.perAppIdleHours = {{"half", 0.5}, {"zero", 0.0}, {"long", 48.0}};
    const std::pair<const char*, double> cases[] = {
        {"half", 1800}, {"zero", 0}, {"long", 172800}, {"other", 14400}};
    for (const auto& [id, seconds] : cases) EXPECT_EQ(settings.idleThreshold(id), seconds) << id;
    settings.idleHours = 1.5;
    EXPECT_EQ(settings.idleThreshold("other"), 5400);
    EXPECT_EQ(settings.idleThreshold("half"), 1800);
}

// The action is close only when the mode is quiet and the ID is not in alwaysAskBundleIDs; every
// other combination yields ask.
TEST(VornellSettings, CandidateAction) {
    const struct {
        VornellSettings::Mode mode;
        const char* id;
        Decision::Action expected;
    } cases[] = {
        {VornellSettings::Mode::quiet, "plain", Decision::Action::close},
        {VornellSettings::Mode::quiet, "careful", Decision::Action::ask},
        {VornellSettings::Mode::ask, "plain", Decision::Action::ask},
        {VornellSettings::Mode::ask, "careful", Decision::Action::ask},
    };
    for (const auto& c : cases) {
        VornellSettings settings;
        settings.mode = c.mode;
        settings.alwaysAskBundleIDs = {"careful"};
        EXPECT_EQ(settings.candidateAction(c.id), c.expected) << rawValue(c.mode) << " " << c.id;
    }
}

// Inserting adds to the set and removing deletes from it; removing an absent ID does nothing. The
// final comparison with fullSettings, whose set is cleared, shows no other field was touched.
TEST(VornellSettings, SetAlwaysAskChangesOnlyThatSet) {
    VornellSettings settings = fullSettings();
    settings.setAlwaysAsk(true, "com.example.new");
    EXPECT_EQ(settings.alwaysAskBundleIDs, (std::set<std::string>{"com.example.careful", "com.example.new"}));
    settings.setAlwaysAsk(false, "com.example.careful");
    settings.setAlwaysAsk(false, "com.example.absent");
    EXPECT_EQ(settings.alwaysAskBundleIDs, std::set<std::string>{"com.example.new"});
    settings.setAlwaysAsk(false, "com.example.new");
    VornellSettings expected = fullSettings();
    expected.alwaysAskBundleIDs.clear();
    EXPECT_EQ(settings, expected);
}

// The copy must equal its source for both the full and the default record.
TEST(VornellSettings, EffectiveForMenuAppIsAnUnchangedCopy) {
    EXPECT_EQ(fullSettings().effectiveForMenuApp(), fullSettings());
    EXPECT_EQ(VornellSettings().effectiveForMenuApp(), VornellSettings());
}

TEST(VornellSettings, URLIsBesideTheStore) {
    // The settings file name replaces the store's file name in the same folder.
    EXPECT_EQ(VornellSettings::url("/data/Vornell/activity.json"), "/data/Vornell/settings.json");
}

// ---- The file -------------------------------------------------------------------------------------

TEST(VornellSettingsFile, LoadsEveryField) {
    test::TemporaryFolder folder;
    // folder.write returns the written path. The extra "somethingNew" key in fullFile must not
    // stop the load or change any field.
    EXPECT_EQ(VornellSettings::load(folder.write("settings.json", fullFile)), fullSettings());
}

// Only alwaysAskBundleIDs and purgeFixedHour may be left out or set to null; either form reads as
// an empty set and an absent hour. Leaving out any other key gives the full defaults, as the
// damaged-file test shows.
TEST(VornellSettingsFile, OptionalKeysMayBeMissingOrNull) {
    test::TemporaryFolder folder;
    json::Json document = fullJSON();
    document.erase("alwaysAskBundleIDs");
    document.erase("purgeFixedHour");
    VornellSettings expected = fullSettings();
    expected.alwaysAskBundleIDs.clear();
    expected.purgeFixedHour.reset();
    EXPECT_EQ(VornellSettings::load(folder.write("a.json", document.dump())), expected);

    document["alwaysAskBundleIDs"] = nullptr;
    document["purgeFixedHour"] = nullptr;
    EXPECT_EQ(VornellSettings::load(folder.write("b.json", document.dump())), expected);
}

// The hour is kept as any 64-bit integer with no range check: values beyond 32 bits, a negative
// value and INT64_MAX must load unchanged. After save they must load back equal again. The same
// file name is overwritten on each pass.
TEST(VornellSettingsFile, FixedHourIsASixtyFourBitInteger) {
    test::TemporaryFolder folder;
    for (const int64_t hour : {int64_t{5'000'000'000}, int64_t{-5'000'000'000}, INT64_MAX}) {
        json::Json document = fullJSON();
        document["purgeFixedHour"] = hour;
        VornellSettings expected = fullSettings();
        expected.purgeFixedHour = hour;
        const auto path = folder.write("hour.json", document.dump());
        EXPECT_EQ(VornellSettings::load(path), expected) << hour;
        expected.save(path);
        EXPECT_EQ(VornellSettings::load(path), expected) << hour << " written back";
    }
}

// Any fault in the file gives the whole default record, never a partial merge of the fields that
// did parse. The file is never rewritten. Cases come in three groups: whole-file faults, each
// required key removed, and single keys given a wrong type or an unknown case name.
TEST(VornellSettingsFile, DamagedFilesReadAsTheFullDefaults) {
    test::TemporaryFolder folder;
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"not JSON", "{\"idleHours\": "},
        {"array", "[]"},
        {"text", "\"settings\""},
    };
    // These are the eight keys that must be present; the two optional keys are left out because
    // removing them is allowed.
    for (const char* key : {"protectedBundleIDs", "idleHours", "perAppIdleHours", "scope", "trigger", "mode", "purge",
                            "dryRun"}) {
        json::Json document = fullJSON();
        document.erase(key);
        cases.emplace_back(std::string("without ") + key, document.dump());
    }
    // Case names are case-sensitive ("OnTimeout"), numbers and booleans given as strings are
    // rejected, 0 is not taken as false, 3.5 is not an integer hour, and null is accepted only as
    // a whole optional value, not as an element inside the always-ask array.
    const std::vector<std::pair<const char*, json::Json>> wrongValues = {
        {"scope", "everything"},
        {"trigger", "OnTimeout"},
        {"mode", "loud"},
        {"purge", "always"},
        {"idleHours", "4"},
        {"idleHours", nullptr},
        {"dryRun", "false"},
        {"dryRun", 0},
        {"purgeFixedHour", 3.5},
        {"purgeFixedHour", "3"},
        {"protectedBundleIDs", json::Json::array({"a", 1})},
        {"protectedBundleIDs", "com.apple.finder"},
        {"perAppIdleHours", json::Json::object({{"a", "1"}})},
        {"perAppIdleHours", json::Json::array()},
        {"alwaysAskBundleIDs", json::Json::array({nullptr})},
    };
    for (const auto& [key, value] : wrongValues) {
        json::Json document = fullJSON();
        document[key] = value;
        cases.emplace_back(std::string(key) + " = " + value.dump(), document.dump());
    }
    int index = 0;
    // The index gives each case its own file, so no case can read another case's content.
    for (const auto& [name, content] : cases) {
        const auto path = folder.write("case" + std::to_string(index++) + ".json", content);
        EXPECT_EQ(VornellSettings::load(path), VornellSettings()) << name;
        // Comparing the bytes on disk shows that load never repairs or replaces a damaged file.
        EXPECT_EQ(test::TemporaryFolder::read(path), content) << name << ": a damaged file is left as it is";
    }
    // A path that does not exist and a path naming a folder both load as the defaults, without
    // throwing.
    EXPECT_EQ(VornellSettings::load(folder / "missing.json"), VornellSettings());
    EXPECT_EQ(VornellSettings::load(folder.path()), VornellSettings()) << "a folder";
}

TEST(VornellSettingsFile, SaveWritesSortedPrettyJSONThatLoadsBack) {
    test::TemporaryFolder folder;
    // The two intermediate folders do not exist yet, so save must create them.
    const auto path = folder / "deep/er/settings.json";
    fullSettings().save(path);
    EXPECT_EQ(VornellSettings::load(path), fullSettings());

    const std::string text = test::TemporaryFolder::read(path);
    const json::Json document = *json::parse(text);
    // Every key present, in sorted order in the file itself.
    const std::vector<std::string> sortedKeys = {"alwaysAskBundleIDs", "dryRun",         "idleHours", "mode",
                                                 "perAppIdleHours",    "protectedBundleIDs", "purge",
                                                 "purgeFixedHour",     "scope",          "trigger"};
    // Exactly ten keys, so the saved file holds every field and nothing else.
    EXPECT_EQ(document.size(), sortedKeys.size());
    // The search pattern includes the space before the colon, matching the pretty layout. Because
    // the comparison is strict, every key must sit after the previous one; the first key passes
    // since the opening brace comes before it.
    size_t previous = 0;
    for (const std::string& key : sortedKeys) {
        const size_t position = text.find("\"" + key + "\" :");
        ASSERT_NE(position, std::string::npos) << key;
        EXPECT_GT(position, previous) << key;
        previous = position;
    }
    // Keys inside the per-app object are sorted too: "never" comes before "slow" even though the
    // record was built with "slow" first.
    EXPECT_LT(text.find("\"com.example.never\""), text.find("\"com.example.slow\""));
    // Top-level keys are indented by two spaces, and the boolean is written as a literal, not as a
    // string.
    EXPECT_NE(text.find("\n  \"dryRun\" : false"), std::string::npos) << text;
    EXPECT_EQ(document["idleHours"], 2.5);
    // The hour is written as the integer 3, which is what the loader requires, since 3.5 and "3"
    // count as damage.
    EXPECT_EQ(document["purgeFixedHour"], 3);
}

// An absent hour writes no key, but an empty always-ask set is still written. The default
// protected set is saved without any input tool ID, and the file loads back as the defaults.
TEST(VornellSettingsFile, AbsentFixedHourWritesNoKey) {
    test::TemporaryFolder folder;
    const auto path = folder / "settings.json";
    VornellSettings().save(path);
    const json::Json document = *json::parse(test::TemporaryFolder::read(path));
    EXPECT_FALSE(document.contains("purgeFixedHour"));
    EXPECT_TRUE(document.contains("alwaysAskBundleIDs"));
    for (const std::string& tool : VornellSettings::inputTools()) {
        EXPECT_EQ(test::TemporaryFolder::read(path).find(tool), std::string::npos);
    }
    EXPECT_EQ(VornellSettings::load(path), VornellSettings());
}

// The parent path is a regular file, so creating the folder fails with not_a_directory; that code
// is classified as other. The blocking file keeps its content.
TEST(VornellSettingsFile, FolderThatCannotBeMadeThrowsAndWritesNothing) {
    test::TemporaryFolder folder;
    folder.write("blocker", "a file where a folder should be");
    try {
        fullSettings().save(folder / "blocker/settings.json");
        FAIL() << "expected a throw";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
        EXPECT_EQ(SaveFailure::classify(error), SaveFailure::other);
    }
    EXPECT_EQ(test::TemporaryFolder::read(folder / "blocker"), "a file where a folder should be");
}

// Infinity cannot be encoded as JSON, so save throws json::EncodeError. The old file keeps its
// bytes, and the folder still holds exactly one entry afterwards.
TEST(VornellSettingsFile, UnencodableSettingsThrowAndLeaveTheFileAlone) {
    test::TemporaryFolder folder;
    const auto path = folder.write("settings.json", fullFile);
    VornellSettings settings;
    settings.perAppIdleHours["x"] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(settings.save(path), json::EncodeError);
    EXPECT_EQ(test::TemporaryFolder::read(path), fullFile);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "no temporary file left";
}

// ---- The store ------------------------------------------------------------------------------------

struct Writes {
    // Counts every call to the writer, including calls that then throw.
    int count = 0;
    // When set, the writer throws a filesystem_error with this code instead of saving.
    std::optional<std::error_code> failWith;
};

// The lambda holds writes by reference, so the Writes object must outlive the store that owns the
// writer. The count goes up before the throw, so failed attempts are counted too.
SettingsStore::Writer countingWriter(Writes& writes) {
    return [&writes](const VornellSettings& settings, const std::filesystem::path& url) {
        ++writes.count;
        if (writes.failWith) throw std::filesystem::filesystem_error("write", url, *writes.failWith);
        settings.save(url);
    };
}

// Opening a store only reads: it neither creates the missing parent folder nor rewrites a damaged
// file, and both error fields start absent.
TEST(SettingsStore, StartsFromTheFileAndWritesNothing) {
    test::TemporaryFolder folder;
    const auto path = folder.write("settings.json", fullFile);
    SettingsStore store(path);
    EXPECT_EQ(store.url(), path);
    EXPECT_EQ(store.settings(), fullSettings());
    EXPECT_EQ(store.lastError(), std::nullopt);
    EXPECT_EQ(store.lastFailure(), std::nullopt);

    const auto missing = folder / "other/settings.json";
    SettingsStore fresh(missing);
    EXPECT_EQ(fresh.settings(), VornellSettings());
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

    const auto damaged = folder.write("damaged.json", "{\"dryRun\": false}");
    EXPECT_EQ(SettingsStore(damaged).settings(), VornellSettings());
    EXPECT_EQ(test::TemporaryFolder::read(damaged), "{\"dryRun\": false}");
}

// Setting idleHours to its default of 4.0 and an edit that does nothing both leave the record
// equal, so the writer is not called and no file appears; only the change to 6.0 writes.
TEST(SettingsStore, AChangingEditIsWrittenAndAnEmptyOneIsNot) {
    test::TemporaryFolder folder;
    const auto path = folder / "settings.json";
    Writes writes;
    SettingsStore store(path, countingWriter(writes));

    store.update([](VornellSettings& s) { s.idleHours = 4.0; });
    store.update([](VornellSettings&) {});
    EXPECT_EQ(writes.count, 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    store.update([](VornellSettings& s) { s.idleHours = 6.0; });
    EXPECT_EQ(writes.count, 1);
    EXPECT_EQ(store.settings().idleHours, 6.0);
    EXPECT_EQ(VornellSettings::load(path).idleHours, 6.0);
}

TEST(SettingsStore, AnEditOfAnyOneFieldIsWrittenAndAnEditBackToTheSameValueIsNot) {
    test::TemporaryFolder folder;
    // Each edit changes exactly one field of fullSettings. The idleHours edit differs by only
    // 1e-7, which checks that equality is exact rather than within a tolerance.
    const std::vector<std::pair<const char*, void (*)(VornellSettings&)>> edits = {
        {"protected", [](VornellSettings& s) { s.protectedBundleIDs.insert("x"); }},
        {"idleHours", [](VornellSettings& s) { s.idleHours = 2.5000001; }},
        {"perApp", [](VornellSettings& s) { s.perAppIdleHours["com.example.slow"] = 0.25; }},
        {"scope", [](VornellSettings& s) { s.scope = VornellSettings::Scope::neverUsed; }},
        {"trigger", [](VornellSettings& s) { s.trigger = VornellSettings::Trigger::onTimeout; }},
        {"mode", [](VornellSettings& s) { s.mode = VornellSettings::Mode::ask; }},
        {"purge", [](VornellSettings& s) { s.purge = VornellSettings::Purge::off; }},
        {"fixedHour absent", [](VornellSettings& s) { s.purgeFixedHour.reset(); }},
        {"fixedHour other", [](VornellSettings& s) { s.purgeFixedHour = 4; }},
        {"dryRun", [](VornellSettings& s) { s.dryRun = true; }},
        {"alwaysAsk", [](VornellSettings& s) { s.alwaysAskBundleIDs.clear(); }},
    };
    int index = 0;
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        // Each edit gets a fresh copy of fullFile under its own name, so edits do not build on
        // each other.
        const auto path = folder.write("settings-" + std::to_string(index++) + ".json", fullFile);
        Writes writes;
        SettingsStore store(path, countingWriter(writes));
        ASSERT_EQ(store.settings(), fullSettings());
        store.update(edit);
        EXPECT_EQ(writes.count, 1);
        VornellSettings expected = fullSettings();
        // Running the same edit on a fresh record gives the value that both memory and the file
        // must then hold.
        edit(expected);
        EXPECT_EQ(store.settings(), expected);
        EXPECT_EQ(VornellSettings::load(path), expected);
    }

    const auto path = folder.write("settings.json", fullFile);
    Writes writes;
    SettingsStore store(path, countingWriter(writes));
    // Only the record after the whole edit is compared with the one before it: 5.0 / 2.0 is
    // exactly 2.5, and dryRun is flipped twice. So nothing changes, no write happens, and the file
    // keeps its original bytes.
    store.update([](VornellSettings& s) {
        s.idleHours = 4.0;
        s.idleHours = 5.0 / 2.0;
        s.dryRun = !s.dryRun;
        s.dryRun = !s.dryRun;
    });
    EXPECT_EQ(writes.count, 0);
    EXPECT_EQ(test::TemporaryFolder::read(path), fullFile);
}

TEST(SettingsStore, FailedWriteKeepsTheEditAndTheFailureUntilASuccessfulWrite) {
    test::TemporaryFolder folder;
    const auto path = folder / "settings.json";
    Writes writes;
    SettingsStore store(path, countingWriter(writes));

    // ENOSPC maps to diskFull, EACCES and EROFS both map to noPermission, and EIO maps to other.
    const struct {
        std::error_code code;
        SaveFailure expected;
    } failures[] = {
        {{ENOSPC, std::generic_category()}, SaveFailure::diskFull},
        {{EACCES, std::generic_category()}, SaveFailure::noPermission},
        {{EROFS, std::generic_category()}, SaveFailure::noPermission},
        {{EIO, std::generic_category()}, SaveFailure::other},
    };
    double hours = 10;
    // Each pass makes a new edit (10 through 13 hours), so each one changes the record and tries
    // to write. The edit stays in memory even though the write throws, and lastError holds the
    // thrown error's what() text.
    for (const auto& failure : failures) {
        writes.failWith = failure.code;
        store.update([hours](VornellSettings& s) { s.idleHours = hours; });
        EXPECT_EQ(store.settings().idleHours, hours);
        ASSERT_TRUE(store.lastError().has_value());
        EXPECT_EQ(*store.lastError(), std::filesystem::filesystem_error("write", path, failure.code).what());
        EXPECT_EQ(store.lastFailure(), failure.expected) << failure.code.message();
        hours += 1;
    }
    // The writer throws before calling save, so no file was ever made.
    EXPECT_FALSE(std::filesystem::exists(path));

    // An edit that changes nothing neither writes nor clears the failure.
    writes.failWith.reset();
    const int before = writes.count;
    store.update([](VornellSettings&) {});
    EXPECT_EQ(writes.count, before);
    EXPECT_EQ(store.lastFailure(), SaveFailure::other);
    EXPECT_TRUE(store.lastError().has_value());

    // dryRun defaults to true, so setting it false is a real change. That write succeeds and
    // clears both fields, and the file then holds the 13 hours from the last failed edit.
    store.update([](VornellSettings& s) { s.dryRun = false; });
    EXPECT_EQ(store.lastError(), std::nullopt);
    EXPECT_EQ(store.lastFailure(), std::nullopt);
    EXPECT_EQ(VornellSettings::load(path), store.settings());
    EXPECT_EQ(store.settings().idleHours, 13);
}

TEST(SettingsStore, RealWriteFailureIsRecorded) {
    test::TemporaryFolder folder;
    folder.write("blocker", "x");
    // No writer is passed, so the store does a real save; the file named blocker makes folder
    // creation fail, which is classified as other. The message includes the path.
    SettingsStore store(folder / "blocker/settings.json");
    store.update([](VornellSettings& s) { s.mode = VornellSettings::Mode::quiet; });
    EXPECT_EQ(store.settings().mode, VornellSettings::Mode::quiet);
    EXPECT_EQ(store.lastFailure(), SaveFailure::other);
    ASSERT_TRUE(store.lastError().has_value());
    EXPECT_NE(store.lastError()->find("blocker"), std::string::npos) << *store.lastError();

    // Settings that cannot be encoded fail the same way, and the new value stays in memory.
    store.update([](VornellSettings& s) { s.idleHours = std::numeric_limits<double>::quiet_NaN(); });
    EXPECT_TRUE(std::isnan(store.settings().idleHours));
    EXPECT_EQ(store.lastFailure(), SaveFailure::other);
}

// Reload replaces the record from the file but leaves lastError and lastFailure as they were. A
// broken file reloads as the defaults and is not rewritten, and the writer count staying at 1
// shows reload never writes.
TEST(SettingsStore, ReloadReadsTheFileAndKeepsTheFailure) {
    test::TemporaryFolder folder;
    const auto path = folder / "settings.json";
    Writes writes{.failWith = std::error_code(ENOSPC, std::generic_category())};
    SettingsStore store(path, countingWriter(writes));
    store.update([](VornellSettings& s) { s.dryRun = false; });
    ASSERT_EQ(store.lastFailure(), SaveFailure::diskFull);

    fullSettings().save(path);
    store.reload();
    EXPECT_EQ(store.settings(), fullSettings());
    EXPECT_EQ(store.lastFailure(), SaveFailure::diskFull);
    EXPECT_TRUE(store.lastError().has_value());

    folder.write("settings.json", "{broken");
    store.reload();
    EXPECT_EQ(store.settings(), VornellSettings());
    EXPECT_EQ(test::TemporaryFolder::read(path), "{broken");
    EXPECT_EQ(writes.count, 1);
}

// setSettings replaces the record in memory only; the writer is never called and no file is
// created.
TEST(SettingsStore, DirectAssignmentWritesNoFile) {
    test::TemporaryFolder folder;
    Writes writes;
    SettingsStore store(folder / "settings.json", countingWriter(writes));
    store.setSettings(fullSettings());
    EXPECT_EQ(store.settings(), fullSettings());
    EXPECT_EQ(writes.count, 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));
}

// ---- Observers ------------------------------------------------------------------------------------

struct Heard {
    // Each vector keeps every value its observer received, in the order received.
    std::vector<VornellSettings> settings;
    std::vector<std::optional<std::string>> errors;
    std::vector<std::optional<SaveFailure>> failures;
};

struct Observed {
    Heard heard;
    // The three observations live in members, so they stay registered as long as this object does.
    // They are declared after heard, so they are destroyed before it.
    SettingsStore::Observation a, b, c;
    // The callbacks capture this, so an Observed must stay where it was built while its
    // observations are registered.
    explicit Observed(SettingsStore& store)
        : a(store.observeSettings([this](const VornellSettings& s) { heard.settings.push_back(s); })),
          b(store.observeLastError([this](const std::optional<std::string>& e) { heard.errors.push_back(e); })),
          c(store.observeLastFailure([this](std::optional<SaveFailure> f) { heard.failures.push_back(f); })) {}
};

// Observers hear only changes of value. The settings notifications are 5, 6, 7, 8 and 9 hours,
// then fullSettings, for a count of six. The two ENOSPC failures give one error and one failure
// notification, because both the text and the kind repeat. EACCES adds a second, and the
// successful write adds a third with both values cleared.
TEST(SettingsStoreObservers, HearOnlyRealChanges) {
    test::TemporaryFolder folder;
    Writes writes;
    SettingsStore store(folder / "settings.json", countingWriter(writes));
    Observed observed(store);
    const Heard& heard = observed.heard;

    store.setSettings(VornellSettings());                          // equal: silent
    store.update([](VornellSettings& s) { s.idleHours = 4.0; });  // no change: silent
    store.reload();                                                // missing file, still the defaults: silent
    EXPECT_THAT(heard.settings, IsEmpty());

    store.update([](VornellSettings& s) { s.idleHours = 5.0; });  // written fine; failures stay absent
    ASSERT_EQ(heard.settings.size(), 1u);
    EXPECT_EQ(heard.settings[0].idleHours, 5.0);
    EXPECT_THAT(heard.errors, IsEmpty());
    EXPECT_THAT(heard.failures, IsEmpty());

    writes.failWith = std::error_code(ENOSPC, std::generic_category());
    store.update([](VornellSettings& s) { s.idleHours = 6.0; });
    store.update([](VornellSettings& s) { s.idleHours = 7.0; });  // the same failure again
    EXPECT_EQ(heard.settings.size(), 3u);
    EXPECT_EQ(heard.errors.size(), 1u) << "the same description twice is no change";
    ASSERT_EQ(heard.failures.size(), 1u);
    EXPECT_EQ(heard.failures[0], SaveFailure::diskFull);

    writes.failWith = std::error_code(EACCES, std::generic_category());
    store.update([](VornellSettings& s) { s.idleHours = 8.0; });
    EXPECT_EQ(heard.errors.size(), 2u);
    ASSERT_EQ(heard.failures.size(), 2u);
    EXPECT_EQ(heard.failures[1], SaveFailure::noPermission);

    writes.failWith.reset();
    store.update([](VornellSettings& s) { s.idleHours = 9.0; });
    ASSERT_EQ(heard.errors.size(), 3u);
    EXPECT_EQ(heard.errors[2], std::nullopt);
    ASSERT_EQ(heard.failures.size(), 3u);
    EXPECT_EQ(heard.failures[2], std::nullopt);

    store.reload();  // the file holds 9 hours: no change
    EXPECT_EQ(heard.settings.size(), 5u);
    store.setSettings(fullSettings());
    EXPECT_EQ(heard.settings.size(), 6u);
    EXPECT_EQ(heard.settings.back(), fullSettings());
}

TEST(SettingsStoreObservers, ObserverSeesTheNewValueInTheStore) {
    test::TemporaryFolder folder;
    SettingsStore store(folder / "settings.json");
    std::vector<double> seen;
    // The callback ignores its argument and reads the store, so seeing 2.0 shows the store holds
    // the new value before observers run.
    auto observation = store.observeSettings([&](const VornellSettings&) { seen.push_back(store.settings().idleHours); });
    store.update([](VornellSettings& s) { s.idleHours = 2.0; });
    EXPECT_THAT(seen, ElementsAre(2.0));
}

TEST(SettingsStoreObservers, CancelledOrDestroyedObservationsHearNothing) {
    test::TemporaryFolder folder;
    SettingsStore store(folder / "settings.json");
    // first counts the change to fullSettings and the change back to defaults, and then a is
    // cancelled. second hears only the first change, because b is destroyed when its scope ends.
    int first = 0, second = 0;
    auto a = store.observeSettings([&](const VornellSettings&) { ++first; });
    {
        auto b = store.observeSettings([&](const VornellSettings&) { ++second; });
        store.setSettings(fullSettings());
    }
    store.setSettings(VornellSettings());
    a.cancel();
    store.setSettings(fullSettings());
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);

    // Moving an observation moves the registration, not a copy of it.
    int moved = 0;
    // The moved-from source is destroyed at the end of its scope without ending the registration
    // that target now holds, so the one change after that is heard once.
    SettingsStore::Observation target;
    {
        auto source = store.observeSettings([&](const VornellSettings&) { ++moved; });
        target = std::move(source);
    }
    store.setSettings(VornellSettings());
    EXPECT_EQ(moved, 1);
}

TEST(SettingsStoreObservers, ObserverMayCancelObserversWhileBeingNotified) {
    test::TemporaryFolder folder;
    SettingsStore store(folder / "settings.json");
    int selfCalls = 0, laterCalls = 0;
    // Both observations are declared before the callback that captures them by reference. self is
    // registered first, so it runs first and cancels later within the same round of notifications.
    // later never runs, and self is not heard from again.
    SettingsStore::Observation self, later;
    self = store.observeSettings([&](const VornellSettings&) {
        ++selfCalls;
        self.cancel();
        later.cancel();
    });
    later = store.observeSettings([&](const VornellSettings&) { ++laterCalls; });
    store.setSettings(fullSettings());
    store.setSettings(VornellSettings());
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(laterCalls, 0);
}

// The observation outlives its store, and a new store for the same path does not reach it.
// Cancelling after the store is gone does nothing, so calls stays at the single change made while
// the store was alive.
TEST(SettingsStoreObservers, ObservationMayOutliveTheStore) {
    test::TemporaryFolder folder;
    int calls = 0;
    SettingsStore::Observation observation;
    {
        SettingsStore store(folder / "settings.json");
        observation = store.observeSettings([&](const VornellSettings&) { ++calls; });
        store.setSettings(fullSettings());
    }
    SettingsStore next(folder / "settings.json");
    next.setSettings(fullSettings());
    observation.cancel();  // its store is gone: nothing left to touch
    EXPECT_EQ(calls, 1);
}

// ---- Suggestions ----------------------------------------------------------------------------------

TEST(MainProgramSuggestions, FiltersAndCuts) {
    const Date now = Date::fromSecondsSince1970(1'800'000'000);
    AppActivityState activity;
    activity.foregroundByDay[AppActivityState::dayKey(now)] = {
        {"com.example.editor", 5000}, {"com.tarnwick.vornell", 9000}, {"com.example.protected", 8000},
        {"com.example.browser", 3000}, {"com.example.exact", 900},    {"com.example.short", 899},
        {"com.example.mail", 1200},
    };
    const std::set<std::string> protectedIDs = {"com.example.protected"};
    using S = MainProgramSuggestions::Suggestion;

    EXPECT_THAT(MainProgramSuggestions::make(activity, protectedIDs, now, 10, 7),
                ElementsAre(S{"com.example.editor", 5000}, S{"com.example.browser", 3000}, S{"com.example.mail", 1200},
                            S{"com.example.exact", 900}));
    EXPECT_THAT(MainProgramSuggestions::make(activity, protectedIDs, now, 2, 7),
                ElementsAre(S{"com.example.editor", 5000}, S{"com.example.browser", 3000}));
    EXPECT_THAT(MainProgramSuggestions::make(activity, protectedIDs, now, 0, 7), IsEmpty());
    // The app itself is left out even when the caller's set does not name it.
    EXPECT_THAT(MainProgramSuggestions::make(activity, {}, now, 2, 7),
                ElementsAre(S{"com.example.protected", 8000}, S{"com.example.editor", 5000}));
    EXPECT_EQ(MainProgramSuggestions::minimumSeconds, 900);
}

}  // namespace
}  // namespace vornell
