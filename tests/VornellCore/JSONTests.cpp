/*
 * Checks the json helpers against literal inputs and outputs. Reading starts with json::parse,
 * which gives an empty result on bad input. Then read, require, optional, requireDate or readEnum
 * decode the value and throw DecodeError for a wrong kind or an out-of-range value. Writing goes
 * through json::write or writeDate, which give compact or pretty text and throw EncodeError for a
 * non-finite number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VornellCore/JSON.hpp"

namespace vornell {
namespace {

using json::Json;

// An integer read succeeds only for a whole number that fits the target type: 3.0 counts as whole,
// 3.5 does not, and a text or boolean never reads. The bounds are exact. 18446744073709551615 fits
// uint64_t but one more does not, and 2147483648 fits uint64_t yet is one past the int32_t
// maximum.
TEST(JSONReadTest, IntegersAreStrict) {
    struct Case {
        const char* text;
        bool asUInt64;
        bool asInt32;
    };
    const Case cases[] = {
        {"0", true, true},
        {"3.0", true, true},
        {"-1", false, true},
        {"3.5", false, false},
        {"18446744073709551615", true, false},
        {"18446744073709551616", false, false},
        {"2147483648", true, false},
        {"-2147483649", false, false},
        {"\"3\"", false, false},
        {"true", false, false},
        {"1e300", false, false},
    };
    for (const auto& c : cases) {
        // Each case text must parse, since the optional result is dereferenced without a check.
        const Json value = *json::parse(c.text);
        // Each lambda turns DecodeError into false, so the expectation compares success rather
        // than the value read; any other exception escapes and fails the test.
        EXPECT_EQ(c.asUInt64, [&] {
            try { json::read<uint64_t>(value); return true; } catch (const json::DecodeError&) { return false; }
        }()) << c.text;
        EXPECT_EQ(c.asInt32, [&] {
            try { json::read<int32_t>(value); return true; } catch (const json::DecodeError&) { return false; }
        }()) << c.text;
    }
    // The table only checks that the read succeeds, so the top of the range is also checked by
    // value.
    EXPECT_EQ(json::read<uint64_t>(*json::parse("18446744073709551615")), std::numeric_limits<uint64_t>::max());
}

// optional gives empty for both a missing member and a null one, but still throws on a wrong kind.
// A non-object target makes require throw even before the member is looked up.
TEST(JSONReadTest, RequiredAndOptionalMembers) {
    const Json object = *json::parse(R"({"a": 1, "n": null, "s": "x"})");
    EXPECT_EQ(json::require<int64_t>(object, "a"), 1);
    EXPECT_THROW(json::require<int64_t>(object, "missing"), json::DecodeError);
    EXPECT_THROW(json::require<int64_t>(object, "s"), json::DecodeError);
    EXPECT_FALSE(json::optional<int64_t>(object, "missing"));
    EXPECT_FALSE(json::optional<int64_t>(object, "n"));
    EXPECT_THROW(json::optional<int64_t>(object, "s"), json::DecodeError);
    EXPECT_THROW(json::require<int64_t>(*json::parse("[1]"), "a"), json::DecodeError);
}

// 0 under secondsSince2001 lands on Date(978307200), so the 2001 reference is that many seconds
// after 1970. The ISO text shown and 1700000000 are the same instant, and a text that is not ISO
// 8601 throws rather than reading as empty.
TEST(JSONReadTest, DatesInEachEncoding) {
    const Json object = *json::parse(R"({"a": 1700000000.5, "b": 0, "c": "2023-11-14T22:13:20Z", "d": "soon"})");
    EXPECT_EQ(json::requireDate(object, "a", json::DateEncoding::secondsSince1970), Date(1700000000.5));
    EXPECT_EQ(json::requireDate(object, "b", json::DateEncoding::secondsSince2001), Date(978307200));
    EXPECT_EQ(json::requireDate(object, "c", json::DateEncoding::iso8601), Date(1700000000));
    EXPECT_THROW(json::requireDate(object, "d", json::DateEncoding::iso8601), json::DecodeError);
}

// readEnum passes the text to the supplied mapping and throws DecodeError when that mapping gives
// nullopt.
TEST(JSONReadTest, UnknownEnumerationTextFails) {
    auto fromText = [](const std::string& t) -> std::optional<int> {
        if (t == "one") return 1;
        return std::nullopt;
    };
    EXPECT_EQ(json::readEnum<int>(Json("one"), fromText), 1);
    EXPECT_THROW(json::readEnum<int>(Json("two"), fromText), json::DecodeError);
}

// Truncated syntax and an invalid UTF-8 byte inside a string both give an empty parse result
// rather than an exception.
TEST(JSONReadTest, SyntaxErrorsAndInvalidUTF8AreUnreadable) {
    EXPECT_FALSE(json::parse("{"));
    EXPECT_FALSE(json::parse("{\"a\": \"\xff\"}"));
    EXPECT_TRUE(json::parse("{}"));
}

// Json keeps object keys sorted, so "b" set first is still written second. Slashes stay unescaped
// unless escapeSlashes is set. OrderedJson keeps insertion order instead.
TEST(JSONWriteTest, CompactSortedAndFieldOrdered) {
    Json sorted;
    sorted["b"] = 1;
    sorted["a"] = "x/y";
    EXPECT_EQ(json::write(sorted), R"({"a":"x/y","b":1})");
    EXPECT_EQ(json::write(sorted, {.pretty = false, .escapeSlashes = true}), R"({"a":"x\/y","b":1})");

    json::OrderedJson ordered;
    ordered["b"] = 1;
    ordered["a"] = json::OrderedJson::array({1, 2});
    EXPECT_EQ(json::write(ordered), R"({"b":1,"a":[1,2]})");
}

// Pretty output indents by two spaces, puts a space on both sides of each colon, and writes an
// empty object as {} on its own line.
TEST(JSONWriteTest, PrettyLayout) {
    Json doc;
    doc["list"] = Json::array({1, Json::object()});
    doc["name"] = "n";
    EXPECT_EQ(json::write(doc, {.pretty = true}),
              "{\n  \"list\" : [\n    1,\n    {}\n  ],\n  \"name\" : \"n\"\n}");
}

// Each bound is tested at its edge: Date::endSeconds itself is refused while half a second before
// it reads, and Date::earliestSeconds reads while one second earlier does not. Under
// secondsSince2001 the end moves down by Date::referenceDateOffset.
TEST(JSONReadTest, DatesOutsideTheRepresentableSpanDoNotRead) {
    using json::DateEncoding;
    struct Case {
        Json value;
        DateEncoding encoding;
        bool reads;
    };
    const Case cases[] = {
        {1e300, DateEncoding::secondsSince1970, false},
        {-1e300, DateEncoding::secondsSince1970, false},
        {1e300, DateEncoding::secondsSince2001, false},
        {Date::endSeconds, DateEncoding::secondsSince1970, false},
        {Date::endSeconds - 0.5, DateEncoding::secondsSince1970, true},
        {Date::earliestSeconds, DateEncoding::secondsSince1970, true},
        {Date::earliestSeconds - 1, DateEncoding::secondsSince1970, false},
        {Date::endSeconds - Date::referenceDateOffset, DateEncoding::secondsSince2001, false},
        {Date::endSeconds - Date::referenceDateOffset - 1, DateEncoding::secondsSince2001, true},
    };
    for (const Case& c : cases) {
        // Wrapping each value as member "at" exercises requireDate's member lookup as well.
        const Json object = {{"at", c.value}};
        if (c.reads) {
            EXPECT_NO_THROW(json::requireDate(object, "at", c.encoding)) << c.value;
        } else {
            EXPECT_THROW(json::requireDate(object, "at", c.encoding), json::DecodeError) << c.value;
        }
    }
}

// Whole doubles are written without a fraction (3.0 as 3), and the uint64_t maximum is written
// exactly. NaN and infinity throw even inside an array. Date(978307260) under secondsSince2001 is
// 978307260 - 978307200 = 60.
TEST(JSONWriteTest, NumbersAndDates) {
    EXPECT_EQ(json::write(Json(3.0)), "3");
    EXPECT_EQ(json::write(Json(1700000000.5)), "1700000000.5");
    EXPECT_EQ(json::write(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_THROW(json::write(Json(std::nan(""))), json::EncodeError);
    EXPECT_THROW(json::write(Json::array({std::numeric_limits<double>::infinity()})), json::EncodeError);
    EXPECT_THROW(json::writeDate(Date(INFINITY), json::DateEncoding::iso8601), json::EncodeError);
    EXPECT_EQ(json::writeDate(Date(978307260), json::DateEncoding::secondsSince2001), Json(60.0));
    EXPECT_EQ(json::writeDate(Date(0), json::DateEncoding::iso8601), Json("1970-01-01T00:00:00Z"));
}

// The invalid byte is written as the three bytes shown rather than dropped, whereas parse refuses
// such input outright.
TEST(JSONWriteTest, InvalidUTF8IsReplaced) {
    EXPECT_EQ(json::write(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vornell
