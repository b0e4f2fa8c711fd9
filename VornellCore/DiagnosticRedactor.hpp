#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vornell {

// Removes personal details from a diagnostic text before the user shares it: the home folder, other users'
// home folders, per-user temporary and runtime folders, the computer's names, the user's names and e-mail
// addresses. A plain value: the names are gathered once, the replacement is pure text work.
struct DiagnosticRedactor {
    // Shown as "~", both as it is written ("/srv//al/", as programs that join names to it print their
    // paths) and as tools that resolve it print it ("/srv/al"); kept as given. "", "/" or a text that is no
    // absolute path hides nothing, here and in the two homes below.
    std::string home;
    std::vector<std::string> userNames;  // shown as "<user>", longest first
    std::vector<std::string> hostNames;  // shown as "<computer>", longest first
    // The home's real path when the home is reached through a link (programs that resolve links print this
    // one); also shown as "~". Empty when there is no other path.
    std::string realHome;
    // The home the user database names when it is another than `home` (an app confined to a folder of its
    // own runs with that folder as its home); also shown as "~", in both spellings. Empty when there is none.
    std::string accountHome;

    // Drops names of two characters or fewer (characters as the user sees them) and orders each list by
    // length, longest first, equal lengths in the order given.
    DiagnosticRedactor(std::string home, std::vector<std::string> userNames, std::vector<std::string> hostNames,
                       std::string realHome = {}, std::string accountHome = {});

    // The redactor for this machine and user.
    static DiagnosticRedactor current();

    // Pure and total: a name whose expression cannot be built is passed over.
    std::string redact(std::string_view text) const;

    // The number of user-perceived characters (grapheme clusters) of UTF-8 text.
    static size_t characterCount(std::string_view text);
};

}  // namespace vornell
