/*
 * Fits Bayesian ridge regression from centred normal equations alone. `eigen` decomposes XᵀX once
 * through LAPACK. `fit_bayesian_ridge` then rotates Xᵀy into that eigenbasis and alternates two
 * steps: solve β for the current noise precision α and weight precision λ, then re-estimate both.
 * It stops once β settles or the update limit is reached. `bayesian_ridge_with_intercept` turns
 * shifted sums of products into centred ones, runs the fit and rebuilds the intercept for the
 * unshifted columns.
 */
#include "engine/chained/bayesian_ridge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvale::mice::chained {
namespace {

// LAPACK's symmetric eigendecomposition (OpenBLAS carries LAPACK).
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                       double* w, double* work, const int* lwork, int* info);

constexpr double kPrior = 1e-6;  // shape and rate of both Gamma priors
constexpr int kMaxUpdates = 300;
constexpr double kTolerance = 1e-3;

struct Eigen {
    std::vector<double> values;   // ascending, none below 0
    std::vector<double> vectors;  // p × p, column-major
};

Result<Eigen> eigen(std::span<const double> xtx, std::size_t p) {
    // LAPACK takes its sizes as int, and the workspace it asks for grows with p, so p is kept well
    // inside int range.
    if (p > static_cast<std::size_t>(std::numeric_limits<int>::max() / 64))
        return std::unexpected(Errors::invalid_operation("too many predictors for one model"));
    // The matrix is copied because dsyev overwrites its input with the eigenvectors.
    Eigen out{std::vector<double>(p), std::vector<double>(xtx.begin(), xtx.end())};
    const int n = static_cast<int>(p);
    int info = 0;
    // An lwork of -1 is LAPACK's workspace query: the first call only writes the optimal work size
    // into `size`.
    int lwork = -1;
    double size = 0.0;
    dsyev_("V", "L", &n, out.vectors.data(), &n, out.values.data(), &size, &lwork, &info);
    lwork = std::max(1, static_cast<int>(size));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("V", "L", &n, out.vectors.data(), &n, out.values.data(), work.data(), &lwork, &info);
    if (info != 0 || !std::ranges::all_of(out.values, [](double v) { return std::isfinite(v); }))
        return std::unexpected(Errors::invalid_operation("the predictors' cross-products have no eigendecomposition"));
    // XᵀX is positive semi-definite: a negative eigenvalue is rounding.
    for (double& value : out.values) value = std::max(value, 0.0);
    return out;
}

}  // namespace

Result<BayesianRidge> fit_bayesian_ridge(std::span<const double> xtx, std::span<const double> xty,
                                         double yty, std::size_t rows) {
    const std::size_t p = xty.size();
    if (xtx.size() != p * p) return std::unexpected(Errors::invalid_operation("XᵀX must be p × p"));
    if (p == 0) return BayesianRidge{};
    NV_ASSIGN_OR_RETURN(const Eigen e, eigen(xtx, p));
    // Xᵀy in the eigenbasis: c = Vᵀ Xᵀy.
    std::vector<double> c(p, 0.0);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t k = 0; k < p; ++k) c[i] += e.vectors[i * p + k] * xty[k];
    const auto n = static_cast<double>(rows);
    const double variance = rows == 0 ? 0.0 : yty / n;
    // α starts at the inverse variance of y; epsilon keeps it finite when y is constant or there
    // are no rows.
    double alpha = 1.0 / (variance + std::numeric_limits<double>::epsilon());
    double lambda = 1.0;
    // β = V diag(1 / (e + λ/α)) c; the residual sum of squares from the
    // normal equations: yᵀy − Σ c²(e + 2r)/(e + r)² with r = λ/α.
    std::vector<double> in_basis(p);
    std::vector<double> beta(p), previous(p);
    auto update = [&] {
        const double ratio = lambda / alpha;
        double explained = 0.0;
        for (std::size_t i = 0; i < p; ++i) {
            const double denominator = e.values[i] + ratio;
            // A denominator of zero needs both a zero eigenvalue and a zero ratio; that direction
            // is then given no weight.
            in_basis[i] = denominator > 0.0 ? c[i] / denominator : 0.0;
            if (denominator > 0.0) explained += c[i] * c[i] * (e.values[i] + 2.0 * ratio) / (denominator * denominator);
        }
        std::ranges::fill(beta, 0.0);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t k = 0; k < p; ++k) beta[k] += e.vectors[i * p + k] * in_basis[i];
        // Cancellation can leave a perfect fit's sum just below zero.
        return std::max(yty - explained, 0.0);
    };
    for (int step = 0; step < kMaxUpdates; ++step) {
        const double sse = update();
        double gamma = 0.0, squares = 0.0;
        // γ is the effective number of fitted parameters. For example, eigenvalues [0, 4] with α =
        // 1 and λ = 4 give γ = 0 + 4/8 = 0.5.
        for (std::size_t i = 0; i < p; ++i) gamma += alpha * e.values[i] / (lambda + alpha * e.values[i]);
        for (const double b : beta) squares += b * b;
        lambda = (gamma + 2.0 * kPrior) / (squares + 2.0 * kPrior);
        alpha = (n - gamma + 2.0 * kPrior) / (sse + 2.0 * kPrior);
        if (!std::isfinite(alpha) || !std::isfinite(lambda))
            return std::unexpected(Errors::invalid_operation("the evidence updates did not stay finite"));
        double moved = 0.0;
        for (std::size_t k = 0; k < p; ++k) moved += std::fabs(previous[k] - beta[k]);
        // Step 0 is not tested because `previous` still holds zeros at that point.
        if (step != 0 && moved < kTolerance) break;
        previous = beta;
    }
    // β is recomputed because the loop's last pass changed α and λ after computing it.
    update();
    return BayesianRidge{beta, alpha, lambda};
}

Result<std::vector<double>> bayesian_ridge_with_intercept(std::span<const double> products,
                                                         std::span<const double> shifts) {
    const std::size_t r = shifts.size();
    if (r < 2 || products.size() != r * r)
        return std::unexpected(Errors::invalid_operation("the products must cover [1, x, y]"));
    const std::size_t p = r - 2, target = r - 1;
    // Reads row a, column b of the column-major r × r matrix. Index 0 is the ones column, so at(0,
    // 0) is the row count.
    const auto at = [&](std::size_t a, std::size_t b) { return products[b * r + a]; };
    const double n = at(0, 0);
    if (!(n >= 1.0)) return std::unexpected(Errors::invalid_operation("no rows to fit on"));
    // Centred about the rows' own means; at(a, 0) is the sum of column a.
    std::vector<double> xtx(p * p), xty(p);
    for (std::size_t a = 0; a < p; ++a) {
        // Subtracting the sums' product over n gives the centred product whatever the shifts were,
        // as long as each shift is constant.
        for (std::size_t b = 0; b < p; ++b) xtx[b * p + a] = at(a + 1, b + 1) - at(a + 1, 0) * at(b + 1, 0) / n;
        xty[a] = at(a + 1, target) - at(a + 1, 0) * at(target, 0) / n;
    }
    const double yty = at(target, target) - at(target, 0) * at(target, 0) / n;
    NV_ASSIGN_OR_RETURN(const BayesianRidge fit,
                        fit_bayesian_ridge(xtx, xty, std::max(yty, 0.0), static_cast<std::size_t>(n)));
    std::vector<double> out(p + 1);
    // The mean of y is its shift plus the mean of its shifted values. For example, shift 10 with
    // shifted sum 6 over n = 3 gives 12; β·x̄ is then subtracted from it.
    out[0] = shifts[target] + at(target, 0) / n;
    for (std::size_t k = 0; k < p; ++k) {
        out[k + 1] = fit.coefficients[k];
        out[0] -= fit.coefficients[k] * (shifts[k + 1] + at(k + 1, 0) / n);
    }
    return out;
}

}  // namespace norvale::mice::chained
