#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace oxio::internal {

// Converts a double to the integer type T by truncation toward zero without undefined
// behaviour, the way the target's conversion instructions do it: the value is first
// converted to the 32-bit (64-bit for 8-byte T) integer of T's signedness, saturating at
// its limits (NaN gives 0), and then narrowed to T by keeping the low bits.
template <typename T>
T truncateSaturated(double value)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using Wide = std::conditional_t<(sizeof(T) > 4),
                                    std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>,
                                    std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>>;
    if (std::isnan(value)) {
        return 0;
    }
    // Both limits as doubles: the minimum is exact (0 or -2^(n-1)), the upper bound is 2^n
    // or 2^(n-1), exact as well; anything at or above it saturates.
    constexpr double lowest = static_cast<double>(std::numeric_limits<Wide>::min());
    constexpr double above = static_cast<double>(std::numeric_limits<Wide>::max() / 2 + 1) * 2.0;
    Wide wide;
    if (value <= lowest) {
        wide = std::numeric_limits<Wide>::min();
    } else if (value >= above) {
        wide = std::numeric_limits<Wide>::max();
    } else {
        wide = static_cast<Wide>(value);
    }
    return static_cast<T>(wide);
}

} // namespace oxio::internal
