#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VornellCore/UpdateFeed.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

// 32 bytes, and 31 and 33, in standard Base64.
const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
const std::string key33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

InfoDictionary info(std::optional<std::string> feed, std::optional<std::string> key) {
    InfoDictionary dictionary;
    if (feed) dictionary["VornellFeedURL"] = *feed;
    if (key) dictionary["SUPublicEDKey"] = *key;
    return dictionary;
}

TEST(UpdateFeedTest, StatusTable) {
    using S = UpdateFeed::Status;
    const std::string feed = "https://updates.example.com/appcast.xml";
    struct Case {
        const char* name;
        std::optional<InfoDictionary> info;
        std::optional<std::string> override_;
        S expected;
    };
    const std::vector<Case> cases = {
        {"bundle feed and key", info(feed, key32), std::nullopt, S::ready(feed)},
        {"override trimmed and used", info(feed, key32), " \n https://mirror.example.org/feed\t\n",
         S::ready("https://mirror.example.org/feed")},
        {"unexpanded override falls through", info(feed, key32), "$(FEED_URL)", S::ready(feed)},
        {"http override judged alone", info(feed, key32), "http://mirror.example.org/feed",
         S::invalidFeed("http://mirror.example.org/feed")},
        {"scheme in capitals", info("HTTPS://updates.example.com/a", key32), std::nullopt,
         S::ready("HTTPS://updates.example.com/a")},
        {"scheme without host", info("https:/appcast.xml", key32), std::nullopt, S::invalidFeed("https:/appcast.xml")},
        {"empty host", info("https:///appcast.xml", key32), std::nullopt, S::invalidFeed("https:///appcast.xml")},
        {"no scheme", info("updates.example.com/a", key32), std::nullopt, S::invalidFeed("updates.example.com/a")},
        {"not a URL", info("https://exa mple.com/", key32), std::nullopt, S::invalidFeed("https://exa mple.com/")},
        {"key of 31 bytes", info(feed, key31), std::nullopt, S::missingKey()},
        {"key of 33 bytes", info(feed, key33), std::nullopt, S::missingKey()},
        {"key with a line break inside", info(feed, key32.substr(0, 20) + "\n" + key32.substr(20)), std::nullopt,
         S::missingKey()},
        {"key padded with spaces is trimmed", info(feed, "  " + key32 + "\n"), std::nullopt, S::ready(feed)},
        {"unexpanded key", info(feed, "$(PUBLIC_KEY)"), std::nullopt, S::missingKey()},
        {"no key", info(feed, std::nullopt), std::nullopt, S::missingKey()},
        {"feed not a text", InfoDictionary{{"VornellFeedURL", int64_t{1}}, {"SUPublicEDKey", key32}}, std::nullopt,
         S::missingFeed()},
        {"key not a text", InfoDictionary{{"VornellFeedURL", feed}, {"SUPublicEDKey", true}}, std::nullopt,
         S::missingKey()},
        {"nothing at all", std::nullopt, std::nullopt, S::missingFeed()},
        {"only an override", std::nullopt, feed, S::missingKey()},
        {"blank everything", info("  ", key32), "\n", S::missingFeed()},
    };
    for (const Case& c : cases) {
        const S status = UpdateFeed::status(c.info, c.override_);
        EXPECT_EQ(status, c.expected) << c.name << ": " << status.name();
        EXPECT_EQ(status.isReady(), c.expected.isReady()) << c.name;
    }
    EXPECT_EQ(S::ready(feed).name(), "ready");
    EXPECT_EQ(S::invalidFeed("x").name(), "invalidFeed");
    EXPECT_EQ(S::missingFeed().name(), "missingFeed");
    EXPECT_EQ(S::missingKey().name(), "missingKey");
}

TEST(UpdateFeedTest, PublicKeyTest) {
    EXPECT_TRUE(UpdateFeed::isValidPublicKey(key32));
    for (const std::optional<std::string>& bad :
         std::vector<std::optional<std::string>>{std::nullopt, "", "   ", "$(KEY)", key31, key33, key32 + "=", "@" + key32.substr(1),
                                                 key32.substr(0, key32.size() - 1), "AAEC=AwQ"}) {
        EXPECT_FALSE(UpdateFeed::isValidPublicKey(bad)) << bad.value_or("<none>");
    }
}

TEST(UpdateFeedTest, DisplayTextHidesCredentials) {
    EXPECT_EQ(UpdateFeed::displayText("https://user:secret@host.example/feed"), "https://<redacted>@host.example/feed");
    EXPECT_EQ(UpdateFeed::displayText("https://a@b@host/feed?x=@y"), "https://<redacted>@host/feed?x=@y");
    EXPECT_EQ(UpdateFeed::displayText("https://host.example/feed?mail=a@b"), "https://host.example/feed?mail=a@b");
    EXPECT_EQ(UpdateFeed::displayText("not a url"), "not a url");
}

TEST(UserDefaultsTest, ReadsTextsFromTheDefaultsFileAndNothingFromADamagedOne) {
    test::TemporaryFolder folder;
    JSONFileUserDefaults defaults(folder / "vornell/defaults.json");
    EXPECT_EQ(defaults.string("VornellFeedURL"), std::nullopt);
    folder.write("vornell/defaults.json", R"({"VornellFeedURL":"https://x.example/f","Other":1})");
    EXPECT_EQ(defaults.string("VornellFeedURL"), "https://x.example/f");
    EXPECT_EQ(defaults.string("Other"), std::nullopt);
    folder.write("vornell/defaults.json", "{broken");
    EXPECT_EQ(defaults.string("VornellFeedURL"), std::nullopt);
    folder.write("vornell/defaults.json", R"(["VornellFeedURL"])");
    EXPECT_EQ(defaults.string("VornellFeedURL"), std::nullopt);
}

}  // namespace
}  // namespace vornell
