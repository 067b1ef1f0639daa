#pragma once
// Bayesian ridge regression: the ridge penalty and the noise level are
// estimated from the column's own data by MacKay's evidence updates, so a
// column with little noise is barely shrunk and a noisy one is shrunk more,
// where a fixed penalty shrinks every column alike. The updates and their
// defaults are scikit-learn's BayesianRidge (Gamma(1e-6, 1e-6) priors on
// both precisions, at most 300 updates, stop when the coefficients move by
// less than 1e-3 in sum), so that IterativeImputer's default model gives
// scikit-learn's fills. Everything comes from the centred normal equations:
// one eigendecomposition of XᵀX, no pass over the rows per update.
#include <cstddef>
#include <span>
#include <vector>

#include "utils/errors.hpp"

namespace norvale::mice::chained {

struct BayesianRidge {
    std::vector<double> coefficients;  // of the centred predictors
    double noise_precision = 0.0;      // α
    double weight_precision = 0.0;     // λ
};

// Fits y on x from x's centred cross-products xtx (p × p, column-major, the
// lower triangle read), x's centred products with y (p) and y's centred sum
// of squares, over `rows` rows. The intercept is the caller's: ȳ − x̄·β.
Result<BayesianRidge> fit_bayesian_ridge(std::span<const double> xtx, std::span<const double> xty,
                                         double yty, std::size_t rows);

// The same fit from the sums of products of the columns [1, x_1 … x_p, y]
// over the rows (r × r, column-major, r = p + 2), each column shifted by
// shifts[a] (0 for the ones column; a shift near the column's mean keeps the
// sums well-conditioned). Returns [intercept, β_1 … β_p] for the columns as
// they are.
Result<std::vector<double>> bayesian_ridge_with_intercept(std::span<const double> products,
                                                         std::span<const double> shifts);

}  // namespace norvale::mice::chained
