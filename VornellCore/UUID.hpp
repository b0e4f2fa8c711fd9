#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornell {

// A 128-bit universally unique identifier. Written in the standard 36-character form with upper-case
// hexadecimal digits; read in either case.
class UUID {
public:
    // All zero bits.
    UUID() = default;

    // A fresh random (version 4) identifier.
    static UUID random();
    // The identifier of "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; absent for any other text.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const UUID&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace vornell
