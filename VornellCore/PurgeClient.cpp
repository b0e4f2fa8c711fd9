#include "VornellCore/PurgeClient.hpp"

#include <fmt/format.h>

namespace vornell {

namespace {

// The text written as a quoted string literal: quotes and backslashes escaped, control characters as
// escapes, so a record's output stays one readable line whatever the platform's wording.
std::string quotedLiteral(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:X}}}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string PurgeClientError::text() const {
    if (isTimeout()) {
        return "timeout";
    }
    return "connection(" + quotedLiteral(std::get<Connection>(kind_).text) + ")";
}

}  // namespace vornell
