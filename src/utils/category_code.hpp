#pragma once
// Categorical columns travel as doubles holding label codes 0, 1, ..., k - 1.
#include <cmath>
#include <cstdint>
#include <limits>

namespace norvale {

// Whether `value` is the code of one of `count` labels: a whole number in
// [0, count). NaN (a gap) is not a code; callers that allow gaps test it first.
inline bool is_category_code(double value, std::uint64_t count) {
    return value >= 0.0 && value < static_cast<double>(count) && value == std::floor(value);
}

// The code a cell's f64 stands for: truncated toward zero, saturating at 0
// and 2^64 − 1. NaN gives 0. Inline: counting and decoding call it per cell.
inline std::uint64_t saturating_code(double value) {
    constexpr double two_to_64 = 18446744073709551616.0;
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace norvale
