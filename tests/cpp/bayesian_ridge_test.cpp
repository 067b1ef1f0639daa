/*
 * Checks fit_bayesian_ridge against reference fits from scikit-learn's BayesianRidge. Each case
 * builds a fixed table from sines, with a known weighting plus optional noise. It centres x and y
 * and sums the centred cross-products into the normal equations the fit takes. The intercept is
 * then rebuilt from the means. A last test checks that a table with no predictors still gives a
 * fit, with no coefficients.
 */
#include "engine/chained/bayesian_ridge.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::mice::chained {
namespace {

// A table every side can build: x_ij = sin(1 + 0.7 i (j + 1)), y = x·w with
// w_j = (j + 1) / 2, plus noise·cos(3i).
struct Case {
    std::size_t rows, cols;
    double noise;
    // Alpha and lambda are checked against the fit's noise_precision and weight_precision.
    std::vector<double> coefficients;  // scikit-learn's BayesianRidge().fit(x, y).coef_
    double intercept, alpha, lambda;
};

const Case kCases[] = {
    {40, 3, 0.1, {0.5021315703979679, 1.0014665350371623, 1.4960844330397827}, 0.00024260195450778732,
     200.3409416010344, 0.8585941016786225},
    // Fewer rows than predictors.
    {5, 8, 0.1,
     {0.8318083247022234, 2.0580957793839976, 2.1520952480355007, 2.6580348195380474, 2.7216294916664716,
      2.8902361387573348, 2.7203497243088863, 2.7337426321399265},
     -0.5445605958208437, 500001.0134702282, 0.08464051823154478},
    // No noise: the noise precision is held by its prior, not infinite.
    {30, 4, 0.0, {0.4999999989422079, 0.9999999976428495, 1.4999999962427075, 1.9999999946293299},
     2.694592882157565e-10, 13000001.000319036, 0.5333334590624809},
    // Mostly noise: shrunk hard.
    {50, 2, 5.0, {0.10774632127519969, 0.1566052882551589}, 0.03445494289481787, 0.07120994702683257,
     9.057104199533395},
};

class BayesianRidgeCases : public testing::TestWithParam<Case> {};

TEST_P(BayesianRidgeCases, GivesScikitLearnsFitFromTheNormalEquations) {
    const Case& c = GetParam();
    const std::size_t n = c.rows, p = c.cols;
    // x is row-major, n by p. The means are built up by adding each cell divided by n.
    std::vector<double> x(n * p), y(n, 0.0), x_mean(p, 0.0);
    double y_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            x[i * p + j] = std::sin(1.0 + static_cast<double>(i * (j + 1)) * 0.7);
            // The weights are 0.5 (j + 1), so the first case's coefficients come out near 0.5, 1.0
            // and 1.5.
            y[i] += x[i * p + j] * 0.5 * static_cast<double>(j + 1);
            x_mean[j] += x[i * p + j] / static_cast<double>(n);
        }
        y[i] += c.noise * std::cos(3.0 * static_cast<double>(i));
        y_mean += y[i] / static_cast<double>(n);
    }
    // These are centred sums: xtx is p by p and row-major, xty pairs each column with y, and yty
    // is y's sum of squares.
    std::vector<double> xtx(p * p, 0.0), xty(p, 0.0);
    double yty = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dy = y[i] - y_mean;
        yty += dy * dy;
        for (std::size_t a = 0; a < p; ++a) {
            const double da = x[i * p + a] - x_mean[a];
            xty[a] += da * dy;
            for (std::size_t b = 0; b < p; ++b) xtx[a * p + b] += da * (x[i * p + b] - x_mean[b]);
        }
    }

    const auto fit = fit_bayesian_ridge(xtx, xty, yty, n);

    ASSERT_TRUE(fit.has_value());
    // The fit only sees centred data, so intercept = y_mean − Σ x_mean_j · coef_j.
    double intercept = y_mean;
    for (std::size_t j = 0; j < p; ++j) {
        EXPECT_NEAR(fit->coefficients[j], c.coefficients[j], 1e-7 * (1.0 + std::fabs(c.coefficients[j])));
        intercept -= x_mean[j] * fit->coefficients[j];
    }
    EXPECT_NEAR(intercept, c.intercept, 1e-7);
    // These are compared as ratios because they range from about 0.07 to 1.3e7.
    EXPECT_NEAR(fit->noise_precision / c.alpha, 1.0, 1e-6);
    EXPECT_NEAR(fit->weight_precision / c.lambda, 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Tables, BayesianRidgeCases, testing::ValuesIn(kCases));

TEST(BayesianRidge, WithoutPredictorsFitsNothing) {
    // Empty xtx and xty, with yty 3 and n 4.
    const auto fit = fit_bayesian_ridge({}, {}, 3.0, 4);
    ASSERT_TRUE(fit.has_value());
    EXPECT_TRUE(fit->coefficients.empty());
}

}  // namespace
}  // namespace norvale::mice::chained
