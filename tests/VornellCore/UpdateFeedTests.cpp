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

TEST(UpdateFeedTest, DisplayTextNeverShowsAUserNameOrPassword) {
    // Every user name below is "alice" and every password holds "s3cr".
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"https://alice:s3cret@host.example/feed", "https://<redacted>@host.example/feed"},
        {"HTTPS://alice:s3cret@host.example/feed", "HTTPS://<redacted>@host.example/feed"},
        {"https://alice@host.example/feed", "https://<redacted>@host.example/feed"},
        // No "//": nothing marks where an authority would begin.
        {"https:/alice:s3cret@host/appcast.xml", "https:/<redacted>@host/appcast.xml"},
        {"https:alice:s3cret@host", "https:<redacted>@host"},
        {"mailto:alice:s3cret@host", "mailto:<redacted>@host"},
        // Passwords holding the characters that end an authority, or an "@" of their own.
        {"https://alice:s3/cret@host/feed", "https://<redacted>@host/feed"},
        // A "?" or "#" in the password: what follows its "@" may as well be the rest of a query's or a
        // fragment's value.
        {"https://alice:s3#cret@host/feed", "https://<redacted>@<redacted>"},
        {"https://alice:s3?cret@host/feed", "https://<redacted>@<redacted>"},
        {"https://alice:s3?cr@host/feed?k=v&t=x@y", "https://<redacted>@<redacted>"},
        {"https://alice:1234/s3cr@host/feed", "https://<redacted>@host/feed"},
        {"https://alice:s3cr@t@host/feed", "https://<redacted>@host/feed"},
        {"https://alice:s3cret@host/feed?x=@y", "https://<redacted>@host/feed?x=<redacted>"},
        // A name before a ":" is no scheme unless it is one.
        {"alice:s3cret@host/feed", "<redacted>@host/feed"},
        {"alice@host", "<redacted>@host"},
        {"alice://s3cr@host", "<redacted>@host"},
        {"https//alice:s3cret@host", "<redacted>@host"},
        {" alice:s3cret@host ", "<redacted>@host "},
        {"https://alice:s3cret\n@host", "https://<redacted>@host"},
        {"https://alice:s3cret@", "https://<redacted>@"},
        {"@", "<redacted>@"},
        {"https://@alice:s3cr@", "https://<redacted>@"},
        // Nothing that reads as credentials.
        {"https://host.example/feed", "https://host.example/feed"},
        {"https:/appcast.xml", "https:/appcast.xml"},
        {"ftp//x", "ftp//x"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string shown = UpdateFeed::displayText(c.text);
        EXPECT_EQ(shown, c.expected) << c.text;
        EXPECT_EQ(shown.find("alice"), std::string::npos) << c.text;
        EXPECT_EQ(shown.find("s3cr"), std::string::npos) << c.text;
    }
}

TEST(UpdateFeedTest, DisplayTextShowsNoValueOfTheQueryOrTheFragment) {
    // Every value below holds "S3CR".
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http://feeds.example/appcast.xml?token=S3CRET", "http://feeds.example/appcast.xml?token=<redacted>"},
        {"https://feeds.example/appcast.xml?token=S3CRET", "https://feeds.example/appcast.xml?token=<redacted>"},
        {"https://feeds.example/appcast.xml#access_token=S3CRET",
         "https://feeds.example/appcast.xml#access_token=<redacted>"},
        {"https://feeds.example/a?channel=beta&token=S3CRET;sig=S3CR",
         "https://feeds.example/a?channel=<redacted>&token=<redacted>;sig=<redacted>"},
        {"https://feeds.example/a?token=S3CR=x&=S3CR", "https://feeds.example/a?token=<redacted>&=<redacted>"},
        {"https://feeds.example/a?x=1#S3CRET", "https://feeds.example/a?x=<redacted>#<redacted>"},
        {"https://feeds.example/a?S3CRET&k=v", "https://feeds.example/a?<redacted>&k=<redacted>"},
        // The fragment runs to the end, a "?" in it too; the query ends where it begins.
        {"https://feeds.example/a#x?token=S3CRET", "https://feeds.example/a#x?token=<redacted>"},
        {"https://feeds.example/a#?token=S3CRET", "https://feeds.example/a#?token=<redacted>"},
        {"https://feeds.example/a?k=S3CR#frag&token=S3CR?x=S3CR",
         "https://feeds.example/a?k=<redacted>#<redacted>&token=<redacted>"},
        {"https://feeds.example/a??token=S3CRET", "https://feeds.example/a??token=<redacted>"},
        // Escapes are not decoded: an encoded "=" or "&" hides more, not less.
        {"https://feeds.example/a?token%3DS3CRET", "https://feeds.example/a?<redacted>"},
        {"https://feeds.example/a?t%6Fken=S3CR%26x%3D1", "https://feeds.example/a?t%6Fken=<redacted>"},
        {"https://feeds.example/a?&&token=S3CR\nET&", "https://feeds.example/a?&&token=<redacted>&"},
        // With credentials too, and in a text that is no address.
        {"https://alice:pw@feeds.example/a?token=S3CRET#k=S3CR",
         "https://<redacted>@feeds.example/a?token=<redacted>#k=<redacted>"},
        // An "@" in the query or the fragment is part of a value, not the end of a user name.
        {"https://feeds.example/a?token=S3CR@x", "https://feeds.example/a?token=<redacted>"},
        {"http://feeds.example/appcast.xml?email=nancy@example.org&token=S3CRET",
         "http://feeds.example/appcast.xml?email=<redacted>&token=<redacted>"},
        {"https://feeds.example?email=S3CR@example.org&token=S3CRET",
         "https://feeds.example?email=<redacted>&token=<redacted>"},
        {"https://feeds.example/a#k=S3CR@x&t=S3CR@y", "https://feeds.example/a#k=<redacted>&t=<redacted>"},
        {"https://feeds.example/a?@S3CR&x=S3CR@", "https://feeds.example/a?<redacted>&x=<redacted>"},
        {"https://[::1]/a?k=S3CR@x", "https://[::1]/a?k=<redacted>"},
        {"https://alice:pw@feeds.example/a?k=S3CR@x#S3CR@y",
         "https://<redacted>@feeds.example/a?k=<redacted>#<redacted>"},
        // A port cannot be told from the start of a password: the authority goes too.
        {"https://feeds.example:8443/a?k=S3CR@x.org&t=S3CR", "https://<redacted>@<redacted>&t=<redacted>"},
        {"https://feeds.example:8443/a?k=v#S3CR@x&t=S3CR", "https://<redacted>@<redacted>&t=<redacted>"},
        {"?token=S3CRET", "?token=<redacted>"},
        {"#S3CRET", "#<redacted>"},
        // Keys and an empty query or fragment stay as they are.
        {"https://feeds.example/a?#", "https://feeds.example/a?#"},
        {"https://feeds.example/a?;&", "https://feeds.example/a?;&"},
    };
    for (const Case& c : cases) {
        const std::string shown = UpdateFeed::displayText(c.text);
        EXPECT_EQ(shown, c.expected) << c.text;
        EXPECT_EQ(shown.find("S3CR"), std::string::npos) << c.text;
    }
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
