#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornell::Text {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD (one per maximal invalid subpart).
std::string decodeUTF8Lossy(std::string_view bytes);

// How many terminal columns `text` takes: each character (extended grapheme cluster) as wide as its widest
// code point, so East Asian wide letters and emoji take two, combining marks and joiners none; an invalid
// byte takes one, as the replacement character it stands for.
size_t displayWidth(std::string_view text);

// Trims white space and line breaks (ASCII and Unicode) from both ends.
std::string trimmingWhitespace(std::string_view text);

// The whole content of a file; absent when it cannot be opened or read (missing, no permission, a folder).
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace vornell::Text
