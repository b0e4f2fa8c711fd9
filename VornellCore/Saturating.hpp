#pragma once
#include <cstdint>
#include <limits>

namespace vornell {

// Arithmetic on counters read from the kernel or from stored files: a result past the top stops there rather
// than wrapping round to a small, plausible-looking number (or, for a signed count, a negative one).

inline uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
    uint64_t result = 0;
    return __builtin_mul_overflow(a, b, &result) ? std::numeric_limits<uint64_t>::max() : result;
}

inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t result = 0;
    return __builtin_add_overflow(a, b, &result) ? std::numeric_limits<uint64_t>::max() : result;
}

// Stops at whichever end of the range the sum went past.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t result = 0;
    if (!__builtin_add_overflow(a, b, &result)) return result;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace vornell
