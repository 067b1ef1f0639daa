#pragma once
// Categorical columns travel as doubles holding label codes 0, 1, ..., k - 1.
#include <cmath>
#include <cstdint>

namespace norvale {

// Whether `value` is the code of one of `count` labels: a whole number in
// [0, count). NaN (a gap) is not a code; callers that allow gaps test it first.
inline bool is_category_code(double value, std::uint64_t count) {
    return value >= 0.0 && value < static_cast<double>(count) && value == std::floor(value);
}

}  // namespace norvale
