#include "VornellCore/DiagnosticRedactor.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

constexpr std::string_view userPlaceholder = "<user>";
constexpr std::string_view computerPlaceholder = "<computer>";

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// Texts arrive from logs and the kernel: invalid UTF-8 must neither fail a match nor be rejected, so
// patterns run in UTF mode on text decoded lossily first.
Code compile(std::string_view pattern, uint32_t options = 0) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | options,
                              &error, &offset, nullptr));
}

struct ContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using MatchContext = std::unique_ptr<pcre2_match_context, ContextFree>;

// PCRE2 gives up an attempt after ten million steps, and a rule that gives up leaves the whole text as it
// is. An attempt at an e-mail address steps back over its domain one character at a time, so a domain of
// more than ten million characters would leave every address in the text showing; the limit grows with
// the text instead. No rule takes more than a few steps a character (none starts again inside a run it scanned), so
// this lets nothing run away.
MatchContext contextFor(const std::string& text) {
    MatchContext context(pcre2_match_context_create(nullptr));
    if (context) {
        const size_t limit = std::min<size_t>(UINT32_MAX, 10'000'000 + 4 * text.size());
        pcre2_set_match_limit(context.get(), static_cast<uint32_t>(limit));
    }
    return context;
}

// Every match of `code` in `text` replaced by the literal `replacement`.
std::string replaceAll(const pcre2_code* code, const std::string& text, std::string_view replacement) {
    if (!code) return text;
    // The replacement is literal: no "$1" or "\" in it means anything.
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    const MatchContext context = contextFor(text);
    PCRE2_SIZE length = text.size() + text.size() / 2 + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string output(length, '\0');
        const int result = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                                            nullptr, context.get(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                            replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
        if (result >= 0) {
            output.resize(length);
            return output;
        }
        if (result != PCRE2_ERROR_NOMEMORY) return text;
        // `length` now holds the size the output needs.
    }
    return text;
}

// Every match of `code` in `searched` replaced by the literal `replacement` in `text`, which is as long and
// has each character at the same place. `text` as it is when the search gives up.
std::string replaceMatchesOf(const pcre2_code* code, const std::string& searched, const std::string& text,
                             std::string_view replacement) {
    if (!code || searched.size() != text.size()) return text;
    struct DataFree {
        void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    };
    const std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) return text;
    const MatchContext context = contextFor(searched);
    std::string output;
    size_t copied = 0;
    // The text is checked for valid UTF-8 once, not again at every match.
    uint32_t options = 0;
    for (size_t at = 0; at <= searched.size(); options = PCRE2_NO_UTF_CHECK) {
        const int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(searched.data()), searched.size(), at,
                                       options, data.get(), context.get());
        if (result == PCRE2_ERROR_NOMATCH) break;
        if (result < 0) return text;
        const PCRE2_SIZE* found = pcre2_get_ovector_pointer(data.get());
        if (found[1] <= found[0]) break;  // an address is never empty
        output.append(text, copied, found[0] - copied);
        output += replacement;
        copied = at = found[1];
    }
    output.append(text, copied);
    return output;
}

// A pattern that matches `text` literally.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A backslash before any ASCII character that is not a letter or digit makes it literal.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte)) out += '\\';
        out += c;
    }
    return out;
}

// Replaces a folder path wherever the next character cannot continue its last folder's name, so a home of
// "/home/al" leaves "/home/alice", "/home/al_x" and "/home/al.bak" alone but not "(/home/al)", "/home/al:"
// or the end of a sentence "/home/al.".
std::string replacePath(const std::string& text, std::string_view path, std::string_view replacement) {
    const std::string nameCharacter = R"([\p{L}\p{M}\p{N}_\-])";
    const Code code = compile(escaped(path) + "(?!" + nameCharacter + "|\\." + nameCharacter + ")");
    return replaceAll(code.get(), text, replacement);
}

// The folder `path` names, as the text of a program that resolved it would spell it: no repeated separator,
// no "." component, no trailing separator. "" stays "".
std::string normalizedFolder(const std::string& path) {
    if (path.empty()) return path;
    // The text is matched after the same lossy decoding.
    std::string normal = std::filesystem::path(Text::decodeUTF8Lossy(path)).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// The folder `path` names as it is written, without the separators and "." components it ends with, which
// the paths built from it may or may not repeat ("/srv//al/" gives "/srv//al/x" and "/srv//al//x"). ""
// stays "".
std::string writtenFolder(const std::string& path) {
    std::string written = Text::decodeUTF8Lossy(path);
    while (written.size() > 1 && (written.ends_with('/') || written.ends_with("/."))) written.pop_back();
    return written;
}

std::vector<std::string> namesLongestFirst(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return DiagnosticRedactor::characterCount(name) <= 2; });
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return DiagnosticRedactor::characterCount(a) > DiagnosticRedactor::characterCount(b);
    });
    return names;
}

// An escape sequence ends a word, as a space would, though its last character is a letter or a digit: a
// terminal's control sequence, raw or written out (ESC "[" or CSI, parameters, a final character, as in
// "\x1b[1m", "\u001b[1m", "\033[1m", "\e[1m", "\x9b1m", "\u009b1m"), a character-set designation, raw or
// written out (ESC, one of "()*+-./", a final character, as in the "\x1b(B" "tput sgr0" writes), and the
// escapes programs write out for one character ("\n", "\t", "\r", "\xHH", "\uXXXX"). Never caseless: "\N"
// or "\X41" is no escape. Parameters, intermediates and the final character are three separate ranges, so
// an attempt reads a sequence once.
constexpr std::string_view escapeSequence =
    R"((?-i:(?:\x1b|\\(?:x1[bB]|u001[bB]|033|e))(?:\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]|[()*+\-./][\x30-\x7e]))"
    R"(|(?:\x{9b}|\\(?:x9[bB]|u009[bB]))[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e])"
    R"(|\\(?:[ntr]|x[0-9A-Fa-f]{2}|u[0-9A-Fa-f]{4})))";

// An ASCII capital in small case; any other byte as it is. The text and the names go through this one fold,
// so that a name is found wherever a caseless search would find it.
char smallASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text as a caseless search for a name of ASCII characters sees it: ASCII letters in small case, and the
// two other characters PCRE2 takes in UTF mode for an ASCII letter, the Kelvin sign for "k" and the long s
// for "s", as that letter; every other byte as it is.
std::string foldedForASCIINames(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\xE2' && text.substr(at, 3) == "\xE2\x84\xAA") {
            folded += 'k';
            at += 2;
        } else if (c == '\xC5' && text.substr(at, 2) == "\xC5\xBF") {
            folded += 's';
            at += 1;
        } else {
            folded += smallASCII(c);
        }
    }
    return folded;
}

// A name of ASCII characters in small letters, as `foldedForASCIINames` would write it; none for a name with
// other characters, whose cases only PCRE2 knows.
std::optional<std::string> smallASCIIName(std::string_view name) {
    std::string small;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        small += smallASCII(c);
    }
    return small;
}

// Only an ASCII letter or digit carries a name on into a longer word: beside "é", the Kelvin sign or the
// long s it is still a name. The names are matched caseless, where [A-Za-z] takes those two for letters as
// well, so the word's edges are checked with case.
constexpr std::string_view noWordBefore = "(?-i:(?<![A-Za-z0-9]))";
constexpr std::string_view noWordAfter = "(?-i:(?![A-Za-z0-9]))";

std::string replaceNames(std::string text, const std::vector<std::string>& names, std::string_view replacement) {
    // A name starts where no letter or digit stands before it, or right after an escape sequence, which the
    // match reads and keeps (\K) so that only the name is replaced. Most texts hold no escape at all, and
    // without that alternative each place is tried in half the time.
    const bool mayHoldEscapes =
        text.find_first_of("\x1b\\") != std::string::npos || text.find("\xC2\x9B") != std::string::npos;
    const std::string start = mayHoldEscapes
                                  ? "(?:" + std::string(noWordBefore) + "|" + std::string(escapeSequence) + "\\K)"
                                  : std::string(noWordBefore);
    // Most texts hold none of the names: a plain search says so far sooner than PCRE2 trying every place.
    // Made again after a replacement, which changes the text.
    std::optional<std::string> folded;
    for (const std::string& name : names) {
        // glibc's memmem takes time in proportion to the text, whatever it holds.
        if (const std::optional<std::string> small = smallASCIIName(name)) {
            if (!folded) folded = foldedForASCIINames(text);
            if (!::memmem(folded->data(), folded->size(), small->data(), small->size())) continue;
        }
        folded.reset();
        const std::string pattern = start + escaped(name) + std::string(noWordAfter);
        // Before it tries a caseless name at a place, PCRE2 looks ahead for the name's last letter, and a case
        // of that letter the rest of the text lacks sends the look-ahead to the text's end; nothing it keeps
        // spares the next place the name's first letter stands. On a text full of the name ("alice alice
        // ...") or of a first letter that is also the last ("bob" over upper-case hexadecimal) that is time
        // in the square of the length, whether the search replaces or only asks whether the name is there.
        // So no search looks ahead: each place is tried in turn, where the look-behind fails at once inside
        // a word.
        const Code code = compile(pattern, PCRE2_CASELESS | PCRE2_NO_START_OPTIMIZE);
        text = replaceAll(code.get(), text, replacement);
    }
    return text;
}

std::optional<passwd> userEntry(std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    buffer.resize(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return entry;
}

// The "PRETTY_HOSTNAME" of the machine information file, unquoted.
std::optional<std::string> prettyHostName() {
    const auto content = Text::readFile("/etc/machine-info");
    if (!content) return std::nullopt;
    size_t start = 0;
    while (start < content->size()) {
        size_t end = content->find('\n', start);
        if (end == std::string::npos) end = content->size();
        std::string_view line(content->data() + start, end - start);
        start = end + 1;
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        std::string_view value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string text = Text::decodeUTF8Lossy(value);
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
    }
    return std::nullopt;
}

}  // namespace

size_t DiagnosticRedactor::characterCount(std::string_view text) {
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    size_t count = 0;
    Text::forEachCodePoint(text, [&](char32_t point, size_t, size_t) {
        const auto codepoint = static_cast<utf8proc_int32_t>(point);
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) ++count;
        previous = codepoint;
    });
    return count;
}

DiagnosticRedactor::DiagnosticRedactor(std::string home, std::vector<std::string> userNames,
                                       std::vector<std::string> hostNames, std::string realHome,
                                       std::string accountHome)
    : home(std::move(home)), userNames(namesLongestFirst(std::move(userNames))),
      hostNames(namesLongestFirst(std::move(hostNames))), realHome(std::move(realHome)),
      accountHome(std::move(accountHome)) {}

DiagnosticRedactor DiagnosticRedactor::current() {
    std::vector<std::string> hosts;
    char hostName[HOST_NAME_MAX + 1] = {};
    if (gethostname(hostName, sizeof hostName - 1) == 0 && hostName[0]) hosts.push_back(Text::decodeUTF8Lossy(hostName));
    if (auto pretty = prettyHostName()) hosts.push_back(*pretty);
    const size_t given = hosts.size();
    for (size_t i = 0; i < given; ++i) {
        if (hosts[i].ends_with(".local")) hosts.push_back(hosts[i].substr(0, hosts[i].size() - 6));
    }

    std::vector<std::string> users;
    std::string home;
    std::vector<char> buffer;
    if (const auto entry = userEntry(buffer)) {
        if (entry->pw_name) users.push_back(Text::decodeUTF8Lossy(entry->pw_name));
        // The full name is the first comma-separated field of the GECOS text.
        if (entry->pw_gecos) {
            std::string_view gecos = entry->pw_gecos;
            gecos = gecos.substr(0, gecos.find(','));
            if (!gecos.empty()) users.push_back(Text::decodeUTF8Lossy(gecos));
        }
        if (entry->pw_dir) home = Text::decodeUTF8Lossy(entry->pw_dir);
    }
    // The environment's home is the one this program and the tools it reports on build their paths from;
    // the database's, when it is another, is hidden too.
    std::string accountHome;
    if (const char* environmentHome = std::getenv("HOME"); environmentHome && environmentHome[0] == '/') {
        std::string given = Text::decodeUTF8Lossy(environmentHome);
        if (given != home) accountHome = std::exchange(home, std::move(given));
    }
    // Tools that resolve links (a shell's "pwd -P", a crash handler, the kernel's own paths) print the
    // home's real path, which the home text alone would not catch.
    std::string realHome;
    if (!home.empty()) {
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(home, error);
        if (!error && normalizedFolder(Text::decodeUTF8Lossy(real.string())) != normalizedFolder(home)) {
            realHome = Text::decodeUTF8Lossy(real.string());
        }
    }
    return DiagnosticRedactor(home, users, hosts, realHome, accountHome);
}

std::string DiagnosticRedactor::redact(std::string_view input) const {
    std::string text = Text::decodeUTF8Lossy(input);

    // 1. The home folders: the home, its real path and the user database's home, each in the spelling
    // tools that resolve paths print ("/home/al/", "//home/al" and "/home/./al" would match no path) and as
    // it was written, which is how the paths built from it read ("//home/al/.config"); the longer first, so
    // that one containing another is replaced whole. A home that is no absolute folder path (" ", "~",
    // "home/al") names nothing a path in the text could be: replaced, it would turn common text into "~".
    std::vector<std::string> homes;
    for (const std::string* given : {&home, &realHome, &accountHome}) {
        const std::string normal = normalizedFolder(*given);
        if (normal.empty() || normal == "/" || normal.front() != '/') continue;
        for (std::string spelling : {normal, writtenFolder(*given)}) {
            if (std::find(homes.begin(), homes.end(), spelling) == homes.end()) homes.push_back(std::move(spelling));
        }
    }
    std::stable_sort(homes.begin(), homes.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : homes) text = replacePath(text, "/private" + folder, "~");
    for (const std::string& folder : homes) text = replacePath(text, folder, "~");

    // 2. Other users' home folders.
    static const Code otherUsers = compile(R"(\/Users\/(?!Shared\/)[^\/\s"]+)");
    static const Code otherLinuxUsers = compile(R"(\/home\/[^\/\s"]+)");
    text = replaceAll(otherUsers.get(), text, "/Users/<user>");
    text = replaceAll(otherLinuxUsers.get(), text, "/home/<user>");

    // 3. Per-user temporary and runtime folders.
    static const Code temporary = compile(R"((\/private)?\/var\/folders\/[^\/\s"]+\/[^\/\s"]+)");
    static const Code runtime = compile(R"(\/run\/user\/[0-9]+)");
    static const Code userTemporary = compile(R"(\/tmp\/user\/[0-9]+)");
    text = replaceAll(temporary.get(), text, "/var/folders/<tmp>");
    text = replaceAll(runtime.get(), text, "/run/user/<uid>");
    text = replaceAll(userTemporary.get(), text, "/tmp/user/<uid>");

    // 4, 5. The computer's and the user's names, longest first.
    text = replaceNames(std::move(text), hostNames, computerPlaceholder);
    text = replaceNames(std::move(text), userNames, userPlaceholder);

    // 6. E-mail addresses. The names went first, so a name in an address now reads as its placeholder
    // ("nancy@family.example" as "<user>@family.example"). The addresses are looked for in a copy where
    // each placeholder reads as address characters ("xuserx"), so that the whole address goes, domain and
    // all, wherever in it a name stood; a text without a placeholder is searched as it is.
    // An attempt that fails inside a run of address characters fails from every later start in that run too
    // (each reaches the same end), so a match starts only where a run starts, or where the search resumes
    // after the last match: a run of n characters without an "@" is scanned once, not n times, and the
    // matches are those of the pattern without the condition.
    static const Code email =
        compile(R"((?:\G|(?<![A-Za-z0-9._%+\-]))[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
    std::string searched = text;
    for (const std::string_view placeholder : {userPlaceholder, computerPlaceholder}) {
        for (size_t at = searched.find(placeholder); at != std::string::npos;
             at = searched.find(placeholder, at + placeholder.size())) {
            searched[at] = searched[at + placeholder.size() - 1] = 'x';
        }
    }
    return replaceMatchesOf(email.get(), searched, text, "<email>");
}

}  // namespace vornell
