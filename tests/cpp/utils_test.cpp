// The small shared helpers of src/utils: generators, total order, codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "utils/category_code.hpp"
#include "utils/total_order.hpp"
#include "utils/xoshiro.hpp"

namespace norvale {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Negating this quiet NaN sets its sign bit, which gives the -kNaN that the ordering test places
// below -kInf.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Splitmix64, FirstOutputsFromZero) {
    // The reference outputs of Vigna's splitmix64.c from state 0.
    std::uint64_t state = 0;
    // The loop works only because each splitmix64 call advances state, so the four checks see four
    // successive outputs of one sequence.
    for (const std::uint64_t expected : {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                         0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL})
        EXPECT_EQ(splitmix64(state), expected);
}

// from_splitmix64(42) must fill the four state words in order with the first four splitmix64
// outputs from state 42.
TEST(Xoshiro, SeededBySplitmix64TakesItsFirstFourOutputs) {
    std::uint64_t state = 42;
    Xoshiro256pp::State words{};
    for (auto& word : words) word = splitmix64(state);
    EXPECT_EQ(Xoshiro256pp::from_splitmix64(42).state(), words);
}

// A default-constructed generator starts from its initial state, so these four values pin both
// that state and the next_u64 step.
TEST(Xoshiro, FirstOutputsFromTheInitialState) {
    // Computed with Python integers from the reference step (the same
    // generator drives the draws checked in tests/python/test_mice.py).
    Xoshiro256pp generator;
    for (const std::uint64_t expected : {0xd0764d4f4476689fULL, 0x519e4174576f3791ULL,
                                         0xfbe07cfb0c24ed8cULL, 0xb37d9f600cd835b8ULL})
        EXPECT_EQ(generator.next_u64(), expected);
}

// index_below(1) has only one possible answer, 0, yet must still advance the generator by exactly
// one next_u64. That way the number of draws does not depend on how many donors there are.
TEST(Xoshiro, SingleDonorStillConsumesAnOutput) {
    Xoshiro256pp counted, reference;
    EXPECT_EQ(counted.index_below(1), 0u);
    reference.next_u64();
    EXPECT_EQ(counted.state(), reference.state());
    // Indices stay in range on both the 32- and the 64-bit path.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(counted.index_below(3), 3u);
        EXPECT_LT(counted.index_below((std::uint64_t{1} << 40) + 7), (std::uint64_t{1} << 40) + 7);
    }
}

TEST(TotalOrderKey, OrdersEveryKindOfDouble) {
    const double denormal = std::numeric_limits<double>::denorm_min();
    const std::vector<double> ascending = {-kNaN, -kInf, -1e300, -1.0, -denormal, -0.0,
                                           0.0,   denormal, 1.0,  1e300, kInf,     kNaN};
    // Without the sign bit on the first value, the first pair would not test a negative NaN at
    // all.
    ASSERT_TRUE(std::signbit(ascending.front()));
    // Each adjacent pair must give strictly increasing keys. So -0.0 keys below 0.0, and NaNs key
    // at the ends according to their sign.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
        EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1]))
            << ascending[i] << " vs " << ascending[i + 1];
    EXPECT_EQ(total_order_key(2.5), total_order_key(2.5));
}

// One table row holds a candidate value, the category count, and whether is_category_code should
// accept that pair.
struct CodeCase {
    double value;
    std::uint64_t count;
    bool expected;
};

class CategoryCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CategoryCode, AcceptsWholeNumbersBelowTheCount) {
    const CodeCase c = GetParam();
    EXPECT_EQ(is_category_code(c.value, c.count), c.expected) << c.value << " of " << c.count;
}

// Only whole numbers in [0, count) are accepted, -0.0 included. A count of 0 admits nothing, and
// fractions, NaN and both infinities are refused.
INSTANTIATE_TEST_SUITE_P(Table, CategoryCode,
                         ::testing::Values(CodeCase{0.0, 3, true}, CodeCase{2.0, 3, true},
                                           CodeCase{-0.0, 3, true}, CodeCase{3.0, 3, false},
                                           CodeCase{-1.0, 3, false}, CodeCase{1.5, 3, false},
                                           CodeCase{0.0, 0, false}, CodeCase{kNaN, 3, false},
                                           CodeCase{kInf, 3, false}, CodeCase{-kInf, 3, false}));

}  // namespace
}  // namespace norvale
