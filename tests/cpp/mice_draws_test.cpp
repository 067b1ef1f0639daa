// The statistical kernels behind the proper draws of the MICE estimator:
// variates, the Bayesian regression's point estimate, donor selection and
// the multinomial logistic fit, on hand-checked inputs. Distributional checks
// of whole imputations live in tests/python/test_mice_draws.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/chained/draws.hpp"

namespace norvale::mice::chained {
namespace {

Random seeded(std::uint64_t seed) { return stream(seed, 0, 0, Purpose::Values); }

struct ChiSquareCase {
    double df;
};
class ChiSquareMoments : public testing::TestWithParam<ChiSquareCase> {};

TEST_P(ChiSquareMoments, MeanIsDfAndVarianceTwiceDf) {
    const double df = GetParam().df;
    Random random = seeded(1);
    constexpr int kDraws = 200000;
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < kDraws; ++i) {
        const double value = random.chi_square(df);
        ASSERT_GT(value, 0.0);
        sum += value;
        squares += value * value;
    }
    const double mean = sum / kDraws, variance = squares / kDraws - mean * mean;
    EXPECT_NEAR(mean, df, 5.0 * std::sqrt(2.0 * df / kDraws));
    EXPECT_NEAR(variance / (2.0 * df), 1.0, 0.03);
}

// Shapes below 1 take the boosted path; large ones the squeeze.
INSTANTIATE_TEST_SUITE_P(Shapes, ChiSquareMoments,
                         testing::Values(ChiSquareCase{0.5}, ChiSquareCase{1.0},
                                         ChiSquareCase{3.0}, ChiSquareCase{250.0}));

TEST(Streams, EqualKeysRepeatAndOtherKeysDiffer) {
    Random a = stream(5, 2, 3, Purpose::Values), b = stream(5, 2, 3, Purpose::Values);
    Random other = stream(5, 2, 3, Purpose::Parameters);
    const double first = a.uniform();
    EXPECT_EQ(first, b.uniform());
    EXPECT_NE(first, other.uniform());
}

TEST(DrawLinear, PointEstimateIsTheSlightlyPenalisedLeastSquaresFit) {
    // y = 2 + 3x exactly: only the tiny ridge leaves residuals, so σ* and
    // the spread of β* around β̂ are near zero.
    const std::vector<double> x = {1, 1, 1, 1, 0, 1, 2, 3};  // intercept, then x
    const std::vector<double> y = {2, 5, 8, 11};
    Random random = seeded(2);
    const auto draw = draw_linear({x.data(), 4, 2}, y, random);
    ASSERT_TRUE(draw);
    EXPECT_NEAR(draw->beta_hat[0], 2.0, 1e-3);
    EXPECT_NEAR(draw->beta_hat[1], 3.0, 1e-3);
    EXPECT_LT(draw->sigma_star, 1e-3);
    EXPECT_NEAR(draw->beta_star[0], draw->beta_hat[0], 1e-2);
    EXPECT_NEAR(draw->beta_star[1], draw->beta_hat[1], 1e-2);
}

TEST(DrawLinear, TwinAndEmptyColumnsStillFactor) {
    // Column 2 repeats column 1; column 3 is all zeros (a category never seen).
    const std::vector<double> x = {1, 1, 1, 0, 1, 2, 0, 1, 2, 0, 0, 0};
    const std::vector<double> y = {1, 2, 3.5};
    Random random = seeded(3);
    const auto draw = draw_linear({x.data(), 3, 4}, y, random);
    ASSERT_TRUE(draw);
    EXPECT_NEAR(draw->beta_hat[1], draw->beta_hat[2], 1e-9);
    EXPECT_EQ(draw->beta_hat[3], 0.0);
}

TEST(DrawDonor, DrawsOnlyAmongTheKNearest) {
    const std::vector<double> predictions = {0.0, 1.0, 2.0, 3.0, 10.0, 11.0};
    Random random = seeded(4);
    std::vector<int> seen(predictions.size(), 0);
    for (int i = 0; i < 2000; ++i) ++seen[draw_donor(predictions, 2.2, 3, random)];
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(seen[4] + seen[5], 0);
    for (std::size_t j = 1; j <= 3; ++j) EXPECT_GT(seen[j], 500);
}

TEST(SortPool, TiesLandInRandomOrder) {
    std::vector<int> first_is_a(2, 0);
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        std::vector<double> predictions = {1.0, 1.0, 0.0};
        std::vector<double> values = {10.0, 20.0, 30.0};
        Random random = seeded(seed);
        sort_pool(predictions, values, random);
        EXPECT_EQ(values[0], 30.0);
        ++first_is_a[values[1] == 10.0 ? 0 : 1];
    }
    EXPECT_GT(first_is_a[0], 60);
    EXPECT_GT(first_is_a[1], 60);
}

TEST(FitMultinomial, BinaryLogOddsOfTwoGroups) {
    // Group x = 0: 1 of 4 positive; group x = 1: 3 of 4. The (barely
    // penalised) fit gives log-odds log(1/3) and log(3) − log(1/3).
    const std::vector<double> x = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    const std::vector<std::size_t> labels = {1, 0, 0, 0, 1, 1, 1, 0};
    const std::vector<double> weights(8, 1.0);
    const auto theta = fit_multinomial({x.data(), 8, 2}, labels, 2, weights);
    ASSERT_TRUE(theta);
    EXPECT_EQ((*theta)[0], 0.0);  // the reference class
    EXPECT_NEAR((*theta)[2], std::log(1.0 / 3.0), 1e-2);
    EXPECT_NEAR((*theta)[3], 2.0 * std::log(3.0), 2e-2);
}

TEST(FitMultinomial, SeparatedClassesStayFinite) {
    const std::vector<double> x = {1, 1, 1, 1, 1, 1, -2, -1, 0.5, 1, 2, 3};
    const std::vector<std::size_t> labels = {0, 0, 1, 1, 2, 2};
    const std::vector<double> weights = {1, 2, 1, 1, 0, 1};
    const auto theta = fit_multinomial({x.data(), 6, 2}, labels, 3, weights);
    ASSERT_TRUE(theta);
    for (const double t : *theta) EXPECT_TRUE(std::isfinite(t));
    // Class 2 is the most likely at the largest x.
    std::vector<double> scores = {0.0, (*theta)[2] + 3 * (*theta)[3], (*theta)[4] + 3 * (*theta)[5]};
    softmax(scores);
    EXPECT_GT(scores[2], 0.5);
}

TEST(FitProportionalOdds, RecoversTheModelFromExpectedCounts) {
    // Rows weighted by the class probabilities of cuts (−1, 1) and β = 0.8 at
    // five values of x: the likelihood's maximum is the model itself.
    const std::vector<double> cuts = {-1.0, 1.0};
    const double beta = 0.8;
    std::vector<double> x;
    std::vector<std::size_t> labels;
    std::vector<double> weights;
    for (double value = -2.0; value <= 2.0; value += 1.0) {
        std::vector<double> probabilities(3);
        ordered_probabilities(cuts, beta * value, probabilities);
        for (std::size_t k = 0; k < 3; ++k) {
            x.push_back(value);
            labels.push_back(k);
            weights.push_back(10000.0 * probabilities[k]);
        }
    }
    const auto theta = fit_proportional_odds({x.data(), x.size(), 1}, labels, 3, weights);
    ASSERT_TRUE(theta);
    EXPECT_NEAR((*theta)[0], -1.0, 1e-3);
    EXPECT_NEAR((*theta)[1], 1.0, 1e-3);
    EXPECT_NEAR((*theta)[2], 0.8, 1e-3);
}

TEST(FitProportionalOdds, EmptyMiddleClassAndSeparationStayFinite) {
    // Class 1 has no weight (a bootstrap sample missed it) and x separates
    // classes 0 and 2 perfectly.
    const std::vector<double> x = {-2, -1, 0, 1, 2, 3};
    const std::vector<std::size_t> labels = {0, 0, 1, 2, 2, 2};
    const std::vector<double> weights = {1, 1, 0, 1, 1, 1};
    const auto theta = fit_proportional_odds({x.data(), 6, 1}, labels, 3, weights);
    ASSERT_TRUE(theta);
    for (const double t : *theta) EXPECT_TRUE(std::isfinite(t));
    EXPECT_LT((*theta)[0], (*theta)[1]);
    EXPECT_GT((*theta)[2], 0.0);
}

}  // namespace
}  // namespace norvale::mice::chained
