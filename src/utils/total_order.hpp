#pragma once
// Doubles as integers in IEEE 754 totalOrder, so that sorting and ties are
// exact and NaN has a place: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
#include <bit>
#include <cstdint>

namespace norvale {

// Negative values have their magnitude bits flipped, so that a larger
// magnitude gives a smaller integer; non-negative ones keep their bits.
constexpr std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace norvale
