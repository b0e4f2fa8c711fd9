#include <gtest/gtest.h>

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
        {"e-mail", &mac, "mail tess.ter+x@example.co.uk", "mail <email>"},
        {"single-letter top level kept", &mac, "a@b.c", "a@b.c"},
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

TEST(DiagnosticRedactorTest, NamesAreMatchedLiterally) {
    const DiagnosticRedactor redactor("", {"a.c", "x(y", "$1\\"}, {"h*st"});
    EXPECT_EQ(redactor.redact("abc a.c x(y $1\\ hst h*st"), "abc <user> <user> <user> hst <computer>");
}

TEST(DiagnosticRedactorTest, AnEmptyOrRootHomeLeavesPathsAlone) {
    EXPECT_EQ(DiagnosticRedactor("", {}, {}).redact("/a/b"), "/a/b");
    EXPECT_EQ(DiagnosticRedactor("/", {}, {}).redact("/a/b"), "/a/b");
}

TEST(DiagnosticRedactorTest, LongTextsAreRedactedWhole) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "tess@example.com /Users/tester/x ";
    const std::string redacted = DiagnosticRedactor("/Users/tester", {"tester"}, {}).redact(text);
    EXPECT_EQ(redacted.find("tester"), std::string::npos);
    EXPECT_NE(redacted.find("<email> ~/x <email>"), std::string::npos);
    // Names go before addresses: a user name that is an address's local part leaves the rest unmatched.
    EXPECT_EQ(DiagnosticRedactor("", {"tester"}, {}).redact("tester@example.com"), "<user>@example.com");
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
