#pragma once
// The statistical draws of multiple imputation: a column's model is drawn
// from its posterior (or a bootstrap) before its missing cells are drawn from
// the model, so that m completed tables differ by both the uncertainty of the
// parameters and the noise around the predictions (Rubin's "proper"
// imputations). The formulas follow van Buuren's Flexible Imputation of
// Missing Data (2018), algorithms 3.1 (Bayesian linear regression), 3.3
// (predictive mean matching, type-1 matching) and the bootstrap variant of
// 3.4 for categorical columns.
//
// Every function here works on raw column-major blocks and spans; the
// chained iteration (chained.cpp) gathers the designs and writes the cells.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "imputer/mice/backend/linalg.hpp"
#include "utils/errors.hpp"
#include "utils/xoshiro.hpp"

namespace norvale::mice::chained {

// Uniform, normal and chi-square variates from one xoshiro256++ stream.
class Random {
public:
    explicit Random(Xoshiro256pp generator) : generator_(generator) {}

    // Uniform on [0, 1) with 53 random bits.
    double uniform();
    // Standard normal (Marsaglia's polar method; the spare value is kept).
    double normal();
    // Chi-square with `df` > 0 degrees of freedom: twice a Gamma(df / 2)
    // variate (Marsaglia and Tsang, with the boost for shapes below 1).
    double chi_square(double df);
    std::size_t index_below(std::size_t n) { return generator_.index_below(n); }

private:
    double gamma(double shape);

    Xoshiro256pp generator_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// What one random stream is for: a column's parameters, the values of its
// missing cells, the starting fill.
enum class Purpose : std::uint64_t { Parameters = 1, Values = 2 };

// The stream of one purpose in one iteration's visit of one column; equal
// keys give equal streams, whatever the thread count.
Random stream(std::uint64_t seed, std::uint64_t iteration, std::size_t column, Purpose purpose);

// The ridge that keeps XᵀX invertible, relative to its diagonal, as R's mice
// uses for its Bayesian linear regression.
inline constexpr double kRidge = 1e-5;

// Bayesian linear regression of y on the columns of x (intercept included by
// the caller): β̂ = (XᵀX + κ·diag(XᵀX))⁻¹Xᵀy, σ*² = RSS / χ²(max(n − p, 1)),
// β* = β̂ + σ*·R⁻ᵀz with RRᵀ the Cholesky factorisation of XᵀX + κ·diag, so
// β* ~ N(β̂, σ*²(XᵀX + κ·diag)⁻¹).
struct LinearDraw {
    std::vector<double> beta_hat;
    std::vector<double> beta_star;
    double sigma_star = 0.0;
};
Result<LinearDraw> draw_linear(ConstBlock x, std::span<const double> y, Random& random);
// The same draw from the normal equations of the design: XᵀX (p × p,
// column-major, lower triangle used), Xᵀy, the row count and the residual
// sum of squares of any β.
Result<LinearDraw> draw_linear(std::span<const double> xtx, std::span<const double> xty,
                               std::size_t rows,
                               const std::function<double(std::span<const double>)>& residual_sum_of_squares,
                               Random& random);

// A symmetric p × p matrix (column-major, both triangles) scaled in place to
// a unit diagonal, so that a condition estimate measures collinearity and not
// the columns' units: each column's scale and the scaled matrix's 1-norm;
// nothing when a diagonal entry is not positive and finite.
struct Equilibrated {
    std::vector<double> scale;
    double norm = 0.0;
};
std::optional<Equilibrated> equilibrate(std::vector<double>& a, std::size_t p);

// In-place Cholesky factorisation a = l·lᵀ of the lower triangle of a p × p
// column-major matrix; false when a pivot is not positive (the matrix is not
// numerically positive definite).
bool cholesky(std::vector<double>& a, std::size_t p);
// Solves l·u = b (solve_lower) or lᵀ·u = b (solve_upper) in place for l
// from cholesky.
void solve_lower(const std::vector<double>& l, std::size_t p, std::span<double> b);
void solve_upper(const std::vector<double>& l, std::size_t p, std::span<double> b);

// Predictive mean matching pool: the observed values sorted by their
// predictions, ties between equal predictions put in random order so that a
// tie never favours one donor.
void sort_pool(std::span<double> predictions, std::span<double> values, Random& random);

// The position of one donor drawn uniformly among the k observed rows whose
// predictions lie nearest to `target` (sorted_predictions ascending).
std::size_t draw_donor(std::span<const double> sorted_predictions, double target, std::size_t k,
                       Random& random);

// Multinomial logistic regression with `classes` ≥ 2 outcomes coded
// 0..classes−1 on the dense design x, fitted on rows weighted by `weights`
// (the counts of a bootstrap sample) as fit_multinomial of a coded design
// (coded_design.hpp) does. A small ridge, relative to the diagonal of XᵀX,
// keeps the estimate finite under (quasi-)separation. Returns the
// coefficients p × classes, column-major, class 0 all zero.
Result<std::vector<double>> fit_multinomial(ConstBlock x, std::span<const std::size_t> labels,
                                            std::size_t classes, std::span<const double> weights);

// Proportional-odds (cumulative logit) regression for `classes` ≥ 2 ordered
// outcomes 0..classes−1: P(Y < k | x) = logistic(c_k − x·β) for the cuts
// c_1 < … < c_{classes−1}. `x` holds the predictors without an intercept.
// Fitted by Newton's method on rows weighted by `weights`, with the same
// small ridge on β as the multinomial model. Returns the cuts, then β.
Result<std::vector<double>> fit_proportional_odds(ConstBlock x, std::span<const std::size_t> labels,
                                                  std::size_t classes,
                                                  std::span<const double> weights);

// The class probabilities of a proportional-odds model for the score x·β.
void ordered_probabilities(std::span<const double> cuts, double score, std::span<double> out);

// Class probabilities from a linear score per class (softmax, in place).
void softmax(std::span<double> scores);

// A class drawn from `probabilities` (summing to 1).
std::size_t draw_class(std::span<const double> probabilities, Random& random);

}  // namespace norvale::mice::chained
