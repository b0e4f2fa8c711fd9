#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vornell::Text {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD (one per maximal invalid subpart).
std::string decodeUTF8Lossy(std::string_view bytes);

// One code point as `decodeUTF8Lossy` reads it: an invalid sequence (a maximal invalid subpart) reads as
// one U+FFFD standing for all its bytes.
struct CodePoint {
    char32_t value = 0;
    size_t length = 0;  // in bytes; at least 1
};
// The code point that starts at byte `at`, which must lie inside `bytes`.
CodePoint codePointAt(std::string_view bytes, size_t at);

// Calls `visit(codePoint, byteOffset, byteLength)` for every code point of `bytes` in order, read as
// `codePointAt` reads them, so that a walk and `decodeUTF8Lossy` always agree on what the bytes hold.
template <class F>
void forEachCodePoint(std::string_view bytes, F&& visit) {
    for (size_t at = 0; at < bytes.size();) {
        const CodePoint point = codePointAt(bytes, at);
        visit(point.value, at, point.length);
        at += point.length;
    }
}

// How many terminal columns `text` takes: each character (extended grapheme cluster) as wide as its widest
// code point, so East Asian wide letters and emoji take two, combining marks and joiners none; an invalid
// sequence takes one, as the replacement character it stands for.
size_t displayWidth(std::string_view text);

// Trims white space and line breaks (ASCII and Unicode) from both ends.
std::string trimmingWhitespace(std::string_view text);

// The largest file `readFile` reads. Generous on purpose: the biggest file read whole is the journal,
// compacted at a size the user may raise well past its 2 MB default, and a large process's smaps runs to
// tens of megabytes; anything bigger is not a file this system wrote and is not worth the memory.
inline constexpr uint64_t maximumFileBytes = 64ull * 1024 * 1024;

// The whole content of a regular file of at most `maximumFileBytes`; absent when it is missing, cannot be
// opened or read, is anything but a regular file (a FIFO, a device, a folder, a socket) or is larger than
// the cap. Never blocks on the file's kind: it is opened non-blocking and checked before any read.
std::optional<std::string> readFile(const std::filesystem::path& path);
// The same, setting `error` to why nothing was read (ENOENT for a missing file, EINVAL for one
// that is not regular, EFBIG for one over the cap), or clearing it on success.
std::optional<std::string> readFile(const std::filesystem::path& path, std::error_code& error);

}  // namespace vornell::Text
