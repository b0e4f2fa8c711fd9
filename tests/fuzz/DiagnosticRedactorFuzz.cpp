#include "VornellCore/DiagnosticRedactor.hpp"
#include "FuzzSupport.hpp"

// The redactor over a report text, with the names it hides taken from the input too (they come from the
// environment and the system's databases, which the user or an administrator writes). The first three lines
// are the home folder, the user's names and the computer's names (each list split at ","); the rest is the
// text.
namespace {

std::string_view takeLine(std::string_view& input) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    std::string_view input = fuzz::bytes(data, size);
    const std::string home(takeLine(input));
    const auto users = fuzz::names(takeLine(input));
    const auto hosts = fuzz::names(takeLine(input));

    const DiagnosticRedactor redactor(home, users, hosts);
    for (const auto* names : {&redactor.userNames, &redactor.hostNames}) {
        for (size_t i = 0; i < names->size(); ++i) {
            fuzz::require(DiagnosticRedactor::characterCount((*names)[i]) > 2, "short names are dropped");
            if (i > 0) {
                fuzz::require(DiagnosticRedactor::characterCount((*names)[i - 1]) >=
                                  DiagnosticRedactor::characterCount((*names)[i]),
                              "longest names first");
            }
        }
    }
    (void)redactor.redact(input);
    // The names alone, as a report holds them on lines of their own.
    (void)redactor.redact(home + "/.config/vornell\n" + (users.empty() ? "" : users.front()) + "@" +
                          (hosts.empty() ? "" : hosts.front()));
    fuzz::require(DiagnosticRedactor::characterCount(input) <= input.size(), "no more characters than bytes");
    return 0;
}
