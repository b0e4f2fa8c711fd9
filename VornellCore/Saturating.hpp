#pragma once
#include <cstdint>
#include <limits>

namespace vornell {

// Arithmetic on counters read from the kernel: a result past the top stops there rather than wrapping round
// to a small, plausible-looking number.

inline uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
    uint64_t result = 0;
    return __builtin_mul_overflow(a, b, &result) ? std::numeric_limits<uint64_t>::max() : result;
}

inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t result = 0;
    return __builtin_add_overflow(a, b, &result) ? std::numeric_limits<uint64_t>::max() : result;
}

}  // namespace vornell
