#include "VornellCore/UUID.hpp"

#include <cstring>

#include <uuid/uuid.h>

namespace vornell {

UUID UUID::random() {
    UUID result;
    uuid_generate_random(result.bytes_.data());
    return result;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    // uuid_parse wants a terminated string and checks the length, the hyphens and every digit itself.
    if (text.size() != 36) return std::nullopt;
    char terminated[37];
    std::memcpy(terminated, text.data(), 36);
    terminated[36] = '\0';
    UUID result;
    if (uuid_parse(terminated, result.bytes_.data()) != 0) return std::nullopt;
    return result;
}

std::string UUID::uuidString() const {
    char text[37];
    uuid_unparse_upper(bytes_.data(), text);
    return std::string(text, 36);
}

}  // namespace vornell
