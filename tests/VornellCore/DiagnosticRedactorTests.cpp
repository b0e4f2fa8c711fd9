#include <gtest/gtest.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryFolder.hpp"
#include "VornellCore/DiagnosticRedactor.hpp"

namespace vornell {
namespace {

TEST(DiagnosticRedactorTest, KeepsOnlyNamesLongerThanTwoCharactersLongestFirst) {
    const DiagnosticRedactor redactor("/Users/tester", {"al", "tester", "Tess Ter", "bob", "é́"},
                                      {"mac", "studio.local", "studio", "x"});
    EXPECT_EQ(redactor.userNames, (std::vector<std::string>{"Tess Ter", "tester", "bob"}));
    EXPECT_EQ(redactor.hostNames, (std::vector<std::string>{"studio.local", "studio", "mac"}));
    // Characters as the user sees them: an accented letter written with combining marks is one.
    EXPECT_EQ(DiagnosticRedactor::characterCount("e\xCC\x81\xCC\x81x"), 2u);
    EXPECT_EQ(DiagnosticRedactor::characterCount("👩‍👩‍👧"), 1u);
    const DiagnosticRedactor equalLengths("", {"abc", "xyz", "abcd"}, {});
    EXPECT_EQ(equalLengths.userNames, (std::vector<std::string>{"abcd", "abc", "xyz"}));
}

TEST(DiagnosticRedactorTest, Corpus) {
    const DiagnosticRedactor mac("/Users/tester", {"tester", "Tess Ter", "al"}, {"studio.local", "studio"});
    const DiagnosticRedactor linux("/home/al", {"al", "alice", "Alice Example"}, {"workbench", "Bench Box"});
    const DiagnosticRedactor root("/root", {"root"}, {});
    const DiagnosticRedactor named("", {"zoe", "Émile"}, {});
    struct Case {
        const char* name;
        const DiagnosticRedactor* redactor;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"home", &mac, "/Users/tester/Documents/a.txt", "~/Documents/a.txt"},
        {"private home", &mac, "at /private/Users/tester now", "at ~ now"},
        {"home in quotes", &mac, "\"/Users/tester\"", "\"~\""},
        {"another user's home", &mac, "/Users/guest/x", "/Users/<user>/x"},
        {"shared folder kept", &mac, "/Users/Shared/x", "/Users/Shared/x"},
        {"temporary folder", &mac, "/private/var/folders/ab/cdef/T/tmp.1", "/var/folders/<tmp>/T/tmp.1"},
        {"host with and without .local", &mac, "studio.local and studio", "<computer> and <computer>"},
        {"name inside a longer word kept", &mac, "testers1 tester", "testers1 <user>"},
        {"name beside punctuation, any case", &mac, "(TESTER), Tess ter.", "(<user>), <user>."},
        {"name beside non-ASCII letters", &mac, "étesterß", "é<user>ß"},
        // A caseless search takes the Kelvin sign for "k" and the long s for "s".
        {"a name spelt with the long s", &mac, "by TE\xC5\xBFTER", "by <user>"},
        {"a host spelt with the Kelvin sign", &linux, "on WOR\xE2\x84\xAA" "BENCH", "on <computer>"},
        // Only ASCII letters and digits continue a word, however the name is matched.
        {"names beside the Kelvin sign and the long s", &root,
         "\xE2\x84\xAAroot \xC5\xBFroot root\xE2\x84\xAA root\xC5\xBF",
         "\xE2\x84\xAA<user> \xC5\xBF<user> <user>\xE2\x84\xAA <user>\xC5\xBF"},
        // The plain search that passes over names the text lacks must not pass over these.
        {"an ASCII name in capitals", &named, "by ZOE", "by <user>"},
        {"a name of other letters in another case", &named, "by émile", "by <user>"},
        // An escape sequence ends a word, though it ends in a letter or a digit.
        {"name after a colour code", &mac, "\x1b[1mtester\x1b[0m", "\x1b[1m<user>\x1b[0m"},
        {"names after control sequences", &mac, "\x1b[38;5;208mStudio \x1b[?25hTess Ter \xc2\x9b" "1mtester",
         "\x1b[38;5;208m<computer> \x1b[?25h<user> \xc2\x9b" "1m<user>"},
        {"names after control sequences written out", &mac,
         "\\x1b[1mtester \\u001B[0mTESTER \\033[1mstudio \\e[1mtester \\x1B[1;31mtester",
         "\\x1b[1m<user> \\u001B[0m<user> \\033[1m<computer> \\e[1m<user> \\x1B[1;31m<user>"},
        {"names after character-set designations", &mac,
         "\x1b(Btester \x1b)0Studio \x1b*ATess Ter \x1b+Btester \x1b-Atester \x1b.Atester \x1b/Atester",
         "\x1b(B<user> \x1b)0<computer> \x1b*A<user> \x1b+B<user> \x1b-A<user> \x1b.A<user> \x1b/A<user>"},
        {"names after character-set designations written out", &mac,
         "\\x1b(Btester \\u001B)0tester \\033*Astudio \\e+Btester \\x1B/Atester",
         "\\x1b(B<user> \\u001B)0<user> \\033*A<computer> \\e+B<user> \\x1B/A<user>"},
        {"names after 8-bit control sequences written out", &mac, "\\u009b1mtester \\x9B0mstudio \\x9b?25hTester",
         "\\u009b1m<user> \\x9B0m<computer> \\x9b?25h<user>"},
        {"names after escapes written out", &mac, "\\ntester\\tTester\\rstudio\\x41tester\\u00e9tester",
         "\\n<user>\\t<user>\\r<computer>\\x41<user>\\u00e9<user>"},
        {"name inside a longer word after an escape kept", &mac, "\x1b[1mtesters \\ntester2", "\x1b[1mtesters \\ntester2"},
        {"no escape, no word's end", &mac, "[1mtester \\qtester \\x4tester \\Ntester \\u004tester \x1b" "5tester",
         "[1mtester \\qtester \\x4tester \\Ntester \\u004tester \x1b" "5tester"},
        {"e-mail", &mac, "mail tess.ter+x@example.co.uk", "mail <email>"},
        {"single-letter top level kept", &mac, "a@b.c", "a@b.c"},
        {"addresses back to back", &mac, "a@b.com.x@c.com and a@b.cc.dd-e@f.gh", "<email><email> and <email><email>"},
        // A name in an address hides the whole address, not only the name.
        {"user name as an address's local part", &mac, "mail tester@obrien-family.ie now", "mail <email> now"},
        {"names anywhere in an address", &mac, "Tess Ter <tess.ter+tester@studio.example.org>, x@mail.tester",
         "<user> <<email>>, <email>"},
        {"user and computer in a prompt stay names", &mac, "tester@studio:~$ ls", "<user>@<computer>:~$ ls"},
        {"two-letter user never replaced", &linux, "al said", "al said"},
        {"linux home", &linux, "/home/al/.local/share/Vornell", "~/.local/share/Vornell"},
        {"home prefix of another home kept whole", &linux, "/home/alice/x", "/home/<user>/x"},
        {"home at the end of the text", &linux, "cd /home/al", "cd ~"},
        {"another linux home", &linux, "/home/bob/notes", "/home/<user>/notes"},
        {"runtime folder", &linux, "/run/user/1000/bus", "/run/user/<uid>/bus"},
        {"per-user temporary folder", &linux, "/tmp/user/1000/x", "/tmp/user/<uid>/x"},
        {"full name before login", &linux, "by Alice Example", "by <user>"},
        {"pretty host name", &linux, "on Bench Box and workbench.", "on <computer> and <computer>."},
        {"root's home", &root, "/root/.local/share and /rooted", "~/.local/share and /rooted"},
        {"regular expression characters in names", &mac, "a.b*c", "a.b*c"},
        {"untouched text", &mac, "nothing personal here: 42 MB", "nothing personal here: 42 MB"},
        {"invalid UTF-8 replaced, rest redacted", &mac, std::string("\xff tester"), "\xEF\xBF\xBD <user>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.redactor->redact(c.input), c.expected) << c.name;
}

// A home outside /home: no later step catches what the home step lets through.
TEST(DiagnosticRedactorTest, TheHomeGoesWhereverTheNextCharacterCannotContinueItsName) {
    const DiagnosticRedactor redactor("/srv/people/al", {}, {});
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"(/srv/people/al)", "(~)"},
        {"/srv/people/al:/usr/bin", "~:/usr/bin"},
        {"end /srv/people/al.", "end ~."},
        {"/srv/people/al, /srv/people/al; x", "~, ~; x"},
        {"/srv/people/al\\x", "~\\x"},
        {"[/srv/people/al]=/srv/people/al!", "[~]=~!"},
        {"/srv/people/al..", "~.."},
        {"/srv/people/al.\"", "~.\""},
        {"/srv/people/al+x", "~+x"},
        {"/srv/people/al/x", "~/x"},
        {"'/srv/people/al'", "'~'"},
        {"cd /srv/people/al", "cd ~"},
        {"/srv/people/al\t/srv/people/al\n", "~\t~\n"},
        {"(/private/srv/people/al)", "(~)"},
        // Whatever continues the last folder's name makes it another folder.
        {"/srv/people/alice", "/srv/people/alice"},
        {"/srv/people/al2", "/srv/people/al2"},
        {"/srv/people/al_x", "/srv/people/al_x"},
        {"/srv/people/al-x", "/srv/people/al-x"},
        {"/srv/people/al.bak", "/srv/people/al.bak"},
        {"/srv/people/al.-x", "/srv/people/al.-x"},
        {"/srv/people/al._x", "/srv/people/al._x"},
        {"/srv/people/al.1", "/srv/people/al.1"},
        {"/srv/people/alé", "/srv/people/alé"},
        {"/srv/people/ale\xCC\x81", "/srv/people/ale\xCC\x81"},
        {"/srv/people/al\xCC\x81", "/srv/people/al\xCC\x81"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactor.redact(c.input), c.expected) << c.input;
}

TEST(DiagnosticRedactorTest, TheHomeIsMatchedInTheSpellingToolsPrint) {
    for (const char* home : {"/srv/people/al/", "/srv/people/al//", "//srv//people/al", "/srv/./people/al/.",
                             "/srv/x/../people/al"}) {
        const DiagnosticRedactor redactor(home, {}, {});
        EXPECT_EQ(redactor.redact("/srv/people/al/x (/srv/people/al)"), "~/x (~)") << home;
        EXPECT_EQ(redactor.home, home) << "kept as given";
    }
    for (const char* root : {"//", "/./", "///."}) {
        EXPECT_EQ(DiagnosticRedactor(root, {}, {}).redact("/a/b"), "/a/b") << root;
    }
}

TEST(DiagnosticRedactorTest, AHomeReachedThroughALinkHidesItsRealPathToo) {
    // Given, the longer path goes first whichever one is the home.
    const DiagnosticRedactor given("/home/al", {}, {}, "/mnt/home/al");
    EXPECT_EQ(given.redact("/mnt/home/al/x and /home/al/y"), "~/x and ~/y");
    const DiagnosticRedactor reversed("/mnt/home/al", {}, {}, "/home/al");
    EXPECT_EQ(reversed.redact("/mnt/home/al/x and /home/al/y"), "~/x and ~/y");

    // Found: the home of this process is a link into a folder outside /home.
    test::TemporaryFolder folder;
    const std::filesystem::path real = folder / "disk/people/al";
    std::filesystem::create_directories(real);
    std::filesystem::create_symlink(real, folder / "al");
    const std::string link = (folder / "al").string() + "/";
    const test::ScopedEnvironment home("HOME", link);
    const DiagnosticRedactor current = DiagnosticRedactor::current();
    EXPECT_EQ(current.home, link);
    const std::string realPath = std::filesystem::canonical(real).string();
    EXPECT_EQ(current.realHome, realPath);
    const std::string redacted = current.redact("open " + realPath + "/notes.txt: (" + realPath + ") " +
                                                (folder / "al").string() + "/x");
    EXPECT_EQ(redacted, "open ~/notes.txt: (~) ~/x");

    // A home that is no link has no other path.
    const test::ScopedEnvironment plain("HOME", std::filesystem::canonical(real).string());
    EXPECT_EQ(DiagnosticRedactor::current().realHome, "");
}

// Programs join names to the home as it was written, so their paths keep its spelling.
TEST(DiagnosticRedactorTest, TheHomeAsWrittenIsHiddenToo) {
    struct Case {
        std::string home;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/srv//people/al", "/srv//people/al/.config and /srv/people/al/x", "~/.config and ~/x"},
        {"/srv/./people/al", "open /srv/./people/al/notes (/srv/./people/al)", "open ~/notes (~)"},
        {"/srv/x/../people/al", "/srv/x/../people/al/.local/share:/srv/people/al", "~/.local/share:~"},
        {"//srv/people/al/", "//srv/people/al//.config", "~//.config"},
        {"/srv/./people/al/.", "/srv/./people/al/./x /srv/./people/al/.config", "~/./x ~/.config"},
        {"/srv//people/al", "(/srv//people/al). at /private/srv//people/al", "(~). at ~"},
        // Whatever continues the last folder's name still makes it another folder.
        {"/srv//people/al", "/srv//people/alice /srv//people/al.bak /srv//people/al-x",
         "/srv//people/alice /srv//people/al.bak /srv//people/al-x"},
    };
    for (const Case& c : cases) EXPECT_EQ(DiagnosticRedactor(c.home, {}, {}).redact(c.input), c.expected) << c.home;
}

// An app confined to a folder of its own runs with that folder as its home, often inside the user's.
TEST(DiagnosticRedactorTest, TheHomeTheUserDatabaseNamesIsHiddenToo) {
    const std::string text = "/srv/al/snap/app/12/x, /srv/al/notes, /srv//al/y and /srv/alice";
    for (const auto& [home, account] : {std::pair{"/srv/al/snap/app/12", "/srv//al"},
                                        std::pair{"/srv//al", "/srv/al/snap/app/12"}}) {
        const DiagnosticRedactor redactor(home, {}, {}, "", account);
        EXPECT_EQ(redactor.redact(text), "~/x, ~/notes, ~/y and /srv/alice") << home;
    }
}

TEST(DiagnosticRedactorTest, CurrentHidesTheHomeAsWrittenAndTheUserDatabaseHome) {
    test::TemporaryFolder folder;
    std::filesystem::create_directories(folder / "people/al");
    const std::string written = folder.path().string() + "//people/./al/";
    const test::ScopedEnvironment home("HOME", written);
    const DiagnosticRedactor current = DiagnosticRedactor::current();
    EXPECT_EQ(current.home, written);
    EXPECT_EQ(current.redact("cat " + written + ".config/vornell/x"), "cat ~/.config/vornell/x");

    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    ASSERT_EQ(getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
    ASSERT_NE(found, nullptr);
    const std::string account = entry.pw_dir ? entry.pw_dir : "";
    EXPECT_EQ(current.accountHome, account);
    // A home of "/" hides nothing.
    if (std::filesystem::path(account).lexically_normal() != "/" && !account.empty()) {
        EXPECT_EQ(current.redact("(" + account + "/notes.txt)"), "(~/notes.txt)") << account;
    }
}

// Each text below made a rule start again at every character, or search on to the text's end after every
// match: time in the square of the length, forty to a thousand times what a plain text of the same length
// takes. In time proportional to the text, each takes about as long as the plain one or less. Processor
// time of this thread, so that a busy machine counts for nothing, and a bound far from both.
TEST(DiagnosticRedactorTest, EveryRuleTakesTimeInProportionToTheText) {
    const DiagnosticRedactor redactor("/srv/people/alice", {"alice", "Alice Example"}, {"workbench"},
                                      "/mnt/people/alice");
    // Names whose first letter is also their last.
    const DiagnosticRedactor bob("", {"bob"}, {});
    const DiagnosticRedactor nancy("", {"Nancy Obrien"}, {});
    const auto repeated = [](std::string_view piece, size_t size) {
        std::string text;
        while (text.size() < size) text.append(piece.substr(0, size - text.size()));
        return text;
    };
    const auto seconds = [&](const DiagnosticRedactor& redactor, const std::string& text) {
        timespec start{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        const std::string redacted = redactor.redact(text);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        EXPECT_FALSE(redacted.empty());
        return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    };
    struct Case {
        const char* name;
        const DiagnosticRedactor* redactor;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an identifier without an @", &redactor, "com.example." + repeated("ab.c-d_e%f+g", 100'000 - 12)},
        {"a domain of dots and dashes", &redactor, "x@" + repeated("a.-b-.", 100'000 - 3) + "1"},
        {"a name in small letters only", &redactor, repeated("alice ", 2'000'000)},
        {"a name in capitals, its last letter small far behind", &redactor,
         repeated("ALICE WORKBENCH ", 2'000'000) + "eh"},
        {"upper-case hexadecimal, full of a name's first and last letter", &bob,
         repeated("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF", 400'000)},
        {"a name's start in one case over and over", &nancy, repeated("NaNcY ", 1'000'000)},
        {"escape sequences before names' starts", &redactor,
         repeated("\x1b[1;31malic\\nalic\\u0041workben\\x1b[0mAlice Exampl\\", 250'000)},
        {"a control sequence that never ends", &redactor, "\x1b[" + repeated("1;", 250'000)},
        {"a local part of names without an @", &redactor, repeated("alice.workbench+", 250'000)},
        {"a domain of names without its last label", &redactor, "x@" + repeated("alice-workbench.", 250'000)},
    };
    constexpr double bound = 10;
    for (const Case& c : cases) {
        // Each name once, so that every rule has work to do on the plain text too.
        std::string names;
        for (const auto* list : {&c.redactor->userNames, &c.redactor->hostNames}) {
            for (const std::string& name : *list) names += name + ", ";
        }
        names += ": ";
        const std::string plain =
            names + repeated("nothing personal: 42 MB for /usr/lib/app-x, ", c.text.size() - names.size());
        double plainSeconds = seconds(*c.redactor, plain);
        double hostileSeconds = seconds(*c.redactor, c.text);
        // Once more when over, in case something else held the processor's caches.
        if (hostileSeconds >= bound * plainSeconds) {
            plainSeconds = std::min(plainSeconds, seconds(*c.redactor, plain));
            hostileSeconds = std::min(hostileSeconds, seconds(*c.redactor, c.text));
        }
        EXPECT_LT(hostileSeconds, bound * plainSeconds)
            << c.name << ": " << hostileSeconds << " s against " << plainSeconds << " s for a plain text of "
            << c.text.size() << " bytes";
    }
}

// Most texts hold none of the names, and a plain search of the text with its ASCII letters in small case
// says so before PCRE2 tries every place: it must see every character a caseless search takes for an ASCII
// letter as that letter, and in UTF mode PCRE2 takes two that are not ASCII. A third, in another PCRE2, would
// let a name spelt with it show.
TEST(DiagnosticRedactorTest, OnlyTheKelvinSignAndTheLongSAreASCIILettersToACaselessSearch) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    constexpr std::string_view letters = "[a-z]";
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(letters.data()), letters.size(),
                                     PCRE2_UTF | PCRE2_CASELESS, &error, &offset, nullptr);
    ASSERT_NE(code, nullptr);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    std::vector<char32_t> found;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        utf8proc_uint8_t bytes[4];
        const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
        if (pcre2_match(code, bytes, static_cast<PCRE2_SIZE>(length), 0, 0, data, nullptr) >= 0) found.push_back(c);
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    EXPECT_EQ(found, (std::vector<char32_t>{U'\u017F', U'\u212A'}));
}

TEST(DiagnosticRedactorTest, NamesAreMatchedLiterally) {
    const DiagnosticRedactor redactor("", {"a.c", "x(y", "$1\\"}, {"h*st"});
    EXPECT_EQ(redactor.redact("abc a.c x(y $1\\ hst h*st"), "abc <user> <user> <user> hst <computer>");
}

TEST(DiagnosticRedactorTest, AHomeThatIsNoAbsoluteFolderPathLeavesTheTextAlone) {
    const std::string text = "/a/b, home/al/x, ~/x, ./x and al/ . ";
    for (const char* home : {"", "/", " ", "home/al", "~", ".", "al/", " /a"}) {
        EXPECT_EQ(DiagnosticRedactor(home, {}, {}).redact(text), text) << "'" << home << "'";
        EXPECT_EQ(DiagnosticRedactor("/srv/al", {}, {}, home, home).redact(text + "/srv/al/x"), text + "~/x")
            << "'" << home << "' as the real or the user database's home";
    }
}

TEST(DiagnosticRedactorTest, LongTextsAreRedactedWhole) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "tess@example.com /Users/tester/x ";
    const std::string redacted = DiagnosticRedactor("/Users/tester", {"tester"}, {}).redact(text);
    EXPECT_EQ(redacted.find("tester"), std::string::npos);
    EXPECT_NE(redacted.find("<email> ~/x <email>"), std::string::npos);
    // Names go before addresses, and a user name that is an address's local part leaves no part of it.
    EXPECT_EQ(DiagnosticRedactor("", {"tester"}, {}).redact("tester@example.com"), "<email>");
    // A domain longer than the ten million steps a pattern may take by default: the addresses around it
    // still go.
    const std::string huge =
        DiagnosticRedactor("", {}, {}).redact("x@y.com a@" + std::string(12'000'000, 'b') + " z@w.com");
    EXPECT_TRUE(huge.starts_with("<email> a@bbb")) << huge.substr(0, 20);
    EXPECT_TRUE(huge.ends_with("bbb <email>")) << huge.substr(huge.size() - 20);
}

TEST(DiagnosticRedactorTest, CurrentNamesThisUserAndMachine) {
    const DiagnosticRedactor redactor = DiagnosticRedactor::current();
    for (const std::string& name : redactor.userNames) EXPECT_GT(DiagnosticRedactor::characterCount(name), 2u);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        EXPECT_EQ(redactor.home, home);
    }
}

}  // namespace
}  // namespace vornell
