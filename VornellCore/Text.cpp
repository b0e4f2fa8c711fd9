#include "VornellCore/Text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vornell::Text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `at`, or 0 when the bytes there do not start one.
size_t validSequenceLength(std::string_view bytes, size_t at, size_t& invalidLength) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const uint8_t lead = byte(at);
    invalidLength = 1;
    if (lead < 0x80) return 1;
    size_t length;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) return 0;
        const uint8_t b = byte(at + i);
        const uint8_t lo = i == 1 ? low : 0x80;
        const uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return 0;
        invalidLength = i + 1;  // the maximal subpart so far is replaced as one
    }
    return length;
}

// Length of a white-space or line-break code point at `at` (0 when there is none).
size_t whitespaceAt(std::string_view text, size_t at) {
    const auto b = [&](size_t i) { return at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : 0; };
    const uint8_t c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        size_t invalidLength = 1;
        const size_t length = validSequenceLength(bytes, at, invalidLength);
        if (length == 0) {
            out += replacement;
            at += invalidLength;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}

CodePoint codePointAt(std::string_view bytes, size_t at) {
    size_t invalidLength = 1;
    const size_t length = validSequenceLength(bytes, at, invalidLength);
    if (length == 0) return {0xFFFD, invalidLength};
    // The sequence is valid: the lead's free bits, then six from every continuation byte.
    static constexpr uint8_t leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<uint8_t>(bytes[at]) & leadMask[length];
    for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<uint8_t>(bytes[at + i]) & 0x3F);
    return {value, length};
}

size_t displayWidth(std::string_view text) {
    size_t width = 0;
    size_t cluster = 0;  // the widest code point of the character being read
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    forEachCodePoint(text, [&](char32_t point, size_t, size_t) {
        const auto codepoint = static_cast<utf8proc_int32_t>(point);
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            width += cluster;
            cluster = 0;
        }
        previous = codepoint;
        cluster = std::max(cluster, static_cast<size_t>(std::max(0, utf8proc_charwidth(codepoint))));
    });
    return width + cluster;
}

std::string trimmingWhitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = whitespaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point and test it.
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const size_t n = whitespaceAt(text, start);
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> readFile(const std::filesystem::path& path, std::error_code& error) {
    const auto fail = [&error](int code) -> std::optional<std::string> {
        error = std::error_code(code, std::generic_category());
        return std::nullopt;
    };
    // Non-blocking, so that opening a FIFO planted at a state file's name returns at once instead of
    // waiting for a writer that never comes; the kind is checked before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno);
    if (!S_ISREG(info.st_mode)) return fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    if (static_cast<uint64_t>(info.st_size) > maximumFileBytes) return fail(EFBIG);

    std::string content;
    // Kernel files report a size of 0 and are read to their end; the cap still bounds what they yield.
    content.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (content.size() + static_cast<size_t>(n) > maximumFileBytes) return fail(EFBIG);
        content.append(buffer, static_cast<size_t>(n));
    }
    error.clear();
    return content;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::error_code error;
    return readFile(path, error);
}

}  // namespace vornell::Text
