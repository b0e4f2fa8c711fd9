/*
 * Tests for UUID: parsing accepts only the canonical hyphenated form in either letter case,
 * printing gives upper case, and random() gives distinct version 4 identifiers.
 */
#include "VornellCore/UUID.hpp"

#include <set>

#include <gtest/gtest.h>

namespace vornell {
namespace {

TEST(UUID, ReadsEitherCaseAndWritesUpperCase) {
    const std::optional<UUID> id = UUID::fromString("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->uuidString(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(UUID::fromString(id->uuidString()), id);
    // bytes() holds the parsed hex pairs in text order, first to last.
    EXPECT_EQ(id->bytes()[0], 0x0a);
    EXPECT_EQ(id->bytes()[15], 0x4d);
}

TEST(UUID, RejectsEveryOtherText) {
    for (const char* text : {"", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4",
                             "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D0", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G",
                             "0A1B2C3D_4E5F-4A6B-8C7D-9E0F1A2B3C4D", " 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4"}) {
        EXPECT_FALSE(UUID::fromString(text).has_value()) << '"' << text << '"';
    }
    // A terminator inside the text does not cut it short.
    EXPECT_FALSE(UUID::fromString(std::string_view("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\0", 37)).has_value());
    EXPECT_FALSE(UUID::fromString(std::string_view("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3\0" "4D", 36)).has_value());
}

TEST(UUID, RandomIdentifiersAreVersionFourAndDistinct) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const UUID id = UUID::random();
        // Index 14 is the first digit of the third group, the version digit.
        EXPECT_EQ(id.uuidString()[14], '4');
        seen.insert(id);
    }
    // std::set keeps only distinct values, so a size of 1000 means no identifier repeated.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vornell
