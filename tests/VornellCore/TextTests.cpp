/*
 * Table-driven tests for the text helpers: the lossy UTF-8 decoder, the code-point walk that must
 * split bytes exactly as the decoder does, terminal display width, Unicode-aware trimming, and the
 * capped whole-file reader. The decoder cases fix how many replacements each malformed run yields,
 * and the walk test rebuilds the decoder's output from forEachCodePoint's offsets and lengths. The
 * file tests check the error code for each kind of non-regular file. They also check that the
 * state loaders built on the reader fall back to defaults instead of blocking, with alarm bounding
 * any test that could hang on a FIFO.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/TemporaryFolder.hpp"
#include "VornellCore/ActivityLog.hpp"
#include "VornellCore/AppTracker.hpp"
#include "VornellCore/ControlState.hpp"
#include "VornellCore/Settings.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

// The encoded replacement character the decoder writes; the walk test maps code point 0xFFFD back
// to these bytes.
const std::string fffd = "\xEF\xBF\xBD";

// Concatenates text the given number of times; zero or a negative count gives an empty string. For
// example, repeat(fffd, 3) spells three replacements.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// One decoder case: name labels failures through SCOPED_TRACE, bytes is the input, and expected is
// the exact lossy output.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

// The cases fix the maximal-subpart rule. A well-started but truncated sequence becomes one
// replacement, so the two bytes of "truncated three-byte at the end" give a single one. Overlong
// forms, surrogates, values beyond the top code point and bytes that never lead give one
// replacement per byte. The neighbours of the surrogate range and the largest code point must pass
// through untouched.
TEST(TextTest, DecodeReplacesEachMaximalInvalidSubpart) {
    const std::vector<DecodeCase> cases = {
        {"empty", "", ""},
        {"ASCII", "plain text", "plain text"},
        {"zero byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"valid multi-byte", "\xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB0 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation byte", "\x80", fffd},
        {"invalid byte between text", "a\xFF" "b", "a" + fffd + "b"},
        {"overlong two-byte", "\xC0\x80", fffd + fffd},
        {"overlong three-byte", "\xE0\x9F\x80", repeat(fffd, 3)},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", repeat(fffd, 4)},
        {"truncated two-byte at the end", "a\xC3", "a" + fffd},
        {"truncated three-byte at the end", "\xE2\x82", fffd},
        {"truncated four-byte at the end", "\xF0\x9F\x98", fffd},
        {"truncated sequence before ASCII", "\xE2\x82" "A", fffd + "A"},
        {"truncated sequence before a valid one", "\xF0\x9F\xC3\xA9", fffd + "\xC3\xA9"},
        {"extra continuation byte", "\xC3\xA9\xA9", "\xC3\xA9" + fffd},
        {"high surrogate", "\xED\xA0\x80", repeat(fffd, 3)},
        {"low surrogate", "\xED\xBF\xBF", repeat(fffd, 3)},
        {"last code point before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"first code point after the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"beyond the largest code point", "\xF4\x90\x80\x80", repeat(fffd, 4)},
        {"lead bytes that never start a sequence", "\xF5\x80\xFE", repeat(fffd, 3)},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE attaches the case name to every failure in this iteration, including the
        // idempotence check.
        SCOPED_TRACE(c.name);
        const std::string decoded = Text::decodeUTF8Lossy(c.bytes);
        EXPECT_EQ(decoded, c.expected);
        // The result is valid UTF-8, so decoding it again changes nothing.
        EXPECT_EQ(Text::decodeUTF8Lossy(decoded), decoded);
    }
}

// Input and expected output for the trimming test further down, which is its only user.
struct TrimCase {
    const char* name;
    std::string text;
    std::string expected;
};

// The cases require the walk to report a cut-off sequence as one visit covering all its bytes
// (offset 0, length 3). A surrogate must instead give three one-byte visits, the same split the
// decoder uses.
TEST(TextTest, CodePointWalkReadsTheBytesAsTheLossyDecoderDoes) {
    struct Visit {
        char32_t codePoint;
        size_t offset;
        size_t length;
        // The defaulted comparison lets whole visit lists be checked with one EXPECT_EQ.
        bool operator==(const Visit&) const = default;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Visit> visits;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"valid text of every length", "a\xC4\x9F\xE2\x82\xAC\xF0\x9F\x98\x80",
         {{U'a', 0, 1}, {U'\u011F', 1, 2}, {U'\u20AC', 3, 3}, {U'\U0001F600', 6, 4}}},
        {"zero byte", std::string("\0", 1), {{0, 0, 1}}},
        {"a stray byte", "a\xFF" "b", {{U'a', 0, 1}, {0xFFFD, 1, 1}, {U'b', 2, 1}}},
        {"a cut-off sequence is one replacement", "\xF0\x9F\x98" "A", {{0xFFFD, 0, 3}, {U'A', 3, 1}}},
        {"a surrogate is one replacement a byte", "\xED\xA0\x80", {{0xFFFD, 0, 1}, {0xFFFD, 1, 1}, {0xFFFD, 2, 1}}},
        {"a valid replacement character", "\xEF\xBF\xBD", {{0xFFFD, 0, 3}}},
        {"the largest code point", "\xF4\x8F\xBF\xBF", {{U'\U0010FFFF', 0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Visit> visits;
        std::string reencoded;
        // Each callback gets a code point with the offset and length of the bytes it came from; a
        // skipped or overlapping range would make the rebuilt text differ from the decoder's.
        Text::forEachCodePoint(c.bytes, [&](char32_t codePoint, size_t offset, size_t length) {
            visits.push_back({codePoint, offset, length});
            // Valid input walks over its own bytes, invalid input over a replacement: together, the decoder's text.
            reencoded += codePoint == 0xFFFD ? fffd : c.bytes.substr(offset, length);
        });
        EXPECT_EQ(visits, c.visits);
        // A genuine replacement character in the input also maps to fffd, so the rebuild still
        // matches in that case.
        EXPECT_EQ(reencoded, Text::decodeUTF8Lossy(c.bytes));
    }
}

// Width counts terminal columns, not bytes or code points. Combining marks, vowel signs and a
// joined emoji sequence add nothing beyond their base, wide letters and emoji take two, and each
// replacement the decoder would produce counts as one.
TEST(TextTest, DisplayWidthCountsTerminalColumns) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"Diğer", 5},
        {"e\xCC\x81", 1},                                   // e + combining acute
        {"\xE4\xB8\xAD\xE6\x96\x87", 4},                   // two CJK letters
        {"\xEF\xBC\xA1", 2},                                // fullwidth A
        {"\xF0\x9F\x98\x80", 2},                             // an emoji
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 2},  // woman + joiner + laptop: one character
        {"a\xFF" "b", 3},                                    // a stray byte counts as one
        {"\xE2\x82" "b", 2},                                 // so does a cut-off sequence, shown as one U+FFFD
        {"\xE0\xB8\x81\xE0\xB8\xB5", 1},                   // Thai consonant + vowel sign above
    };
    // Streaming the text into the failure message shows which case broke.
    for (const auto& [text, width] : cases) EXPECT_EQ(Text::displayWidth(text), width) << text;
}

// Trimming strips ASCII and Unicode white space and line separators from both ends but keeps them
// inside, and the zero-width space is not trimmed. A malformed byte at an end stops the trim, so a
// truncated space or a lone lead byte is kept, while ASCII spaces beyond a stray byte still go.
TEST(TextTest, TrimRemovesWhiteSpaceAndLineBreaksAtBothEnds) {
    const std::vector<TrimCase> cases = {
        {"empty", "", ""},
        {"only blanks", " \t \n", ""},
        {"ASCII white space and breaks", " \t\n\r\v\f a b \n", "a b"},
        {"inner white space stays", "a \xC2\xA0 b", "a \xC2\xA0 b"},
        {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
        {"next line", "x\xC2\x85", "x"},
        {"Unicode spaces and separators",
         "\xE3\x80\x80\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax"
         "\xE2\x80\x8A",
         "x"},
        {"zero-width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"multi-byte letters at the ends", " \xC3\xA9t\xC3\xA9\xC2\xA0", "\xC3\xA9t\xC3\xA9"},
        {"only Unicode spaces", "\xE3\x80\x80\xC2\xA0", ""},
        {"truncated space at the end is kept", "x \xE3\x80", "x \xE3\x80"},
        {"lone lead byte is kept", "\xC2", "\xC2"},
        {"stray continuation byte is kept", " \x80 ", "\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::trimmingWhitespace(c.text), c.expected);
    }
}

// make creates the unreadable path inside a fresh folder; error is the errno value readFile must
// report for it.
struct UnreadableCase {
    const char* name;
    std::function<std::filesystem::path(const test::TemporaryFolder&)> make;
    int error;
};

// A missing path gives ENOENT and a folder gives EISDIR. A FIFO or a link to a device is refused
// with EINVAL rather than read, and a file one byte over maximumFileBytes gives EFBIG. Both
// readFile overloads must return nullopt for each case.
TEST(TextTest, ReadFileGivesUpOnAnythingButARegularFileWithinTheCap) {
    // A reader that blocks on a FIFO would hang here: the alarm turns that into a failure.
    alarm(20);
    const std::vector<UnreadableCase> cases = {
        {"missing", [](const auto& f) { return f / "missing.json"; }, ENOENT},
        {"folder", [](const auto& f) {
             std::filesystem::create_directory(f / "folder");
             return f / "folder";
         }, EISDIR},
        {"FIFO without a writer", [](const auto& f) {
             const auto path = f / "settings.json";
             // A failing mkfifo is recorded but the path is still returned, so the case then also
             // fails on the error code.
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return path;
         }, EINVAL},
        {"link to an endless device", [](const auto& f) {
             std::filesystem::create_symlink("/dev/zero", f / "activity.json");
             return f / "activity.json";
         }, EINVAL},
        {"over the cap", [](const auto& f) {
             const auto path = f.write("activity-log.jsonl", "");
             std::filesystem::resize_file(path, Text::maximumFileBytes + 1);  // sparse: costs no disk
             return path;
         }, EFBIG},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps the fixed file names of one case from affecting the next.
        test::TemporaryFolder folder;
        const auto path = c.make(folder);
        std::error_code error;
        EXPECT_EQ(Text::readFile(path, error), std::nullopt) << c.name;
        EXPECT_EQ(error, std::error_code(c.error, std::generic_category())) << c.name << ": " << error.message();
        EXPECT_EQ(Text::readFile(path), std::nullopt) << c.name;
    }
    // Cancels the pending alarm so it cannot fire during a later test.
    alarm(0);
}

// A file of exactly maximumFileBytes is still read whole, and an empty file gives an empty string
// rather than nullopt.
TEST(TextTest, ReadFileReadsRegularFilesWholeUpToTheCap) {
    test::TemporaryFolder folder;
    std::string big(Text::maximumFileBytes, 'x');
    big.back() = '\n';
    const auto atCap = folder.write("at-cap", big);
    // Seeded with a failure so the check below proves a successful read clears it.
    std::error_code error = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(Text::readFile(atCap, error), big);
    EXPECT_FALSE(error);
    EXPECT_EQ(Text::readFile(folder.write("empty", "")), "");
    // A kernel file reports a size of 0 and is still read to its end.
    const auto status = Text::readFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// For both a FIFO and /dev/zero, each loader must return its default instead of blocking or
// reading without end. The settings and control state equal default-constructed values, the
// activity log is empty and the app tracker gives nullopt.
TEST(TextTest, StateReadersTakeAFIFOOrADeviceForAnUnreadableFile) {
    alarm(20);
    test::TemporaryFolder folder;
    const auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
        EXPECT_EQ(VornellSettings::load(path), VornellSettings()) << path;
        EXPECT_EQ(ControlState::load(path), ControlState()) << path;
        EXPECT_TRUE(ActivityLog::read(path).empty()) << path;
        EXPECT_EQ(AppTracker::load(path), std::nullopt) << path;
    }
    alarm(0);
}

}  // namespace
}  // namespace vornell
