/*
 * Draws the random parts of chained imputation: seeded variates, a posterior draw of
 * linear-regression coefficients and residual scale, donor choice for predictive mean matching,
 * class draws, and a ridge-penalised proportional-odds fit. A linear draw factors the
 * cross-products with a ridge that grows until cholesky succeeds, then solve_lower and solve_upper
 * give β̂ and turn normal noise into β*. A Random keeps its generator and a cached spare normal,
 * so the same calls on one stream, in the same order, repeat its values; stream derives each
 * generator from seed, iteration, column and purpose. The ordered model hands its loss and Newton
 * direction to the shared newton routine.
 */
#include "engine/chained/draws.hpp"

#include "engine/chained/coded_design.hpp"
#include "engine/chained/newton.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <string_view>

namespace norvale::mice::chained {

// LAPACK's Cholesky factorisation (OpenBLAS carries LAPACK): blocked and
// threaded, where a loop of dot products ran at a fraction of the machine's
// rate once a column had hundreds of predictors.
extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

// In-place Cholesky factorisation a = l·lᵀ of the lower triangle; false when
// a pivot is not positive (the matrix is not numerically positive definite).
bool cholesky(std::vector<double>& a, std::size_t p) {
    // An empty matrix counts as factored, so LAPACK is never called with a zero order.
    if (p == 0) return true;
    // LAPACK takes int dimensions, so an order beyond int's range is reported as a failure rather
    // than truncated.
    if (p > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    const int n = static_cast<int>(p);
    int info = 0;
    // "L" makes LAPACK read and overwrite only the lower triangle; the strict upper triangle keeps
    // its input, which solve_lower and solve_upper never read.
    dpotrf_("L", &n, a.data(), &n, &info);
    // A negative info marks a bad argument and a positive one the first leading minor that is not
    // positive; both give false.
    if (info != 0) return false;
    // NaN slips through LAPACK's pivot test.
    for (std::size_t j = 0; j < p; ++j)
        if (!(a[j * p + j] > 0.0) || !std::isfinite(a[j * p + j])) return false;
    return true;
}

// Every diagonal entry is checked before anything is scaled, so on nullopt the matrix is
// unchanged. Example: [[4, 2], [2, 9]] gives scales 0.5 and 1/3 and off-diagonal 2·0.5/3 = 1/3.
std::optional<Equilibrated> equilibrate(std::vector<double>& a, std::size_t p) {
    Equilibrated out{std::vector<double>(p), 0.0};
    for (std::size_t k = 0; k < p; ++k) {
        if (!(a[k * p + k] > 0.0) || !std::isfinite(a[k * p + k])) return std::nullopt;
        out.scale[k] = 1.0 / std::sqrt(a[k * p + k]);
    }
    for (std::size_t l = 0; l < p; ++l) {
        double column = 0.0;
        // Each entry becomes a_lk/√(a_ll·a_kk), so the diagonal turns to 1; the norm is the
        // largest absolute column sum, which is why both triangles must be filled (4/3 in the
        // example above).
        for (std::size_t k = 0; k < p; ++k) column += std::abs(a[l * p + k] *= out.scale[k] * out.scale[l]);
        out.norm = std::max(out.norm, column);
    }
    return out;
}

// Solves l·u = b in place (l lower, from cholesky).
void solve_lower(const std::vector<double>& l, std::size_t p, std::span<double> b) {
    // Forward substitution in ascending order, since row i uses the already solved b[0..i−1];
    // l[k·p + i] is row i of column k, inside the lower triangle.
    for (std::size_t i = 0; i < p; ++i) {
        double value = b[i];
        for (std::size_t k = 0; k < i; ++k) value -= l[k * p + i] * b[k];
        b[i] = value / l[i * p + i];
    }
}

// Solves lᵀ·u = b in place.
void solve_upper(const std::vector<double>& l, std::size_t p, std::span<double> b) {
    // The loop runs i from p − 1 down to 0 without the unsigned index wrapping.
    for (std::size_t i = p; i-- > 0;) {
        double value = b[i];
        // l[i·p + k] with k > i is entry (k, i) of l, that is entry (i, k) of lᵀ, so only the
        // lower triangle is read.
        for (std::size_t k = i + 1; k < p; ++k) value -= l[i * p + k] * b[k];
        b[i] = value / l[i * p + i];
    }
}

namespace {

Errors invalid(std::string detail) { return Errors::invalid_operation(std::move(detail)); }

// A symmetric p × p matrix, column-major, lower triangle used.
using Square = std::vector<double>;

// XᵀX in the lower triangle (column-major p × p).
Square gram(ConstBlock x) {
    // The dsyrk call with beta 0 writes only the lower triangle of XᵀX; the upper triangle stays
    // zero, and a design with no rows yields the zero matrix.
    Square out(x.cols * x.cols, 0.0);
    if (x.rows > 0 && x.cols > 0)
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, static_cast<blasint>(x.cols),
                    static_cast<blasint>(x.rows), 1.0, x.data, static_cast<blasint>(x.rows), 0.0,
                    out.data(), static_cast<blasint>(x.cols));
    return out;
}

// Xᵀ·diag(a)·X, full p × p column-major.
std::vector<double> weighted_gram(ConstBlock x, std::span<const double> a) {
    const std::size_t n = x.rows, p = x.cols;
    // Builds diag(a)·X by scaling row i by a[i], so a needs one entry per row; the dgemm then
    // gives both triangles.
    std::vector<double> scaled(n * p);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) scaled[j * n + i] = a[i] * x.data[j * n + i];
    std::vector<double> out(p * p, 0.0);
    if (n > 0 && p > 0)
        cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<blasint>(p),
                    static_cast<blasint>(p), static_cast<blasint>(n), 1.0, x.data,
                    static_cast<blasint>(n), scaled.data(), static_cast<blasint>(n), 0.0, out.data(),
                    static_cast<blasint>(p));
    return out;
}

// Factorises a + ridge·diag(a) (plus a floor for empty columns), growing the
// ridge tenfold while rounding leaves the matrix indefinite.
Result<Square> factor_with_ridge(const Square& a, std::size_t p, double ridge) {
    // The floor is 1e-12 times the largest diagonal entry, but never less than 1e-12: 500 gives
    // 5e-10. It is the only thing lifting a zero column's diagonal, since the ridge term scales
    // with that diagonal.
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) largest = std::max(largest, a[j * p + j]);
    const double floor = std::max(largest, 1.0) * 1e-12;
    // Eight tries at ridge, 10·ridge, …, 10⁷·ridge; each starts from a fresh copy of a, so ridges
    // from failed tries do not pile up.
    for (int attempt = 0; attempt < 8; ++attempt, ridge *= 10.0) {
        Square factor = a;
        for (std::size_t j = 0; j < p; ++j) factor[j * p + j] += ridge * a[j * p + j] + floor;
        if (cholesky(factor, p)) return factor;
    }
    return std::unexpected(invalid("the regression's cross-products are not positive definite"));
}

}  // namespace

double Random::uniform() {
    // The top 53 bits times 2⁻⁵³ give an exact multiple of 2⁻⁵³ in [0, 1 − 2⁻⁵³].
    return static_cast<double>(generator_.next_u64() >> 11) * 0x1.0p-53;
}

double Random::normal() {
    // Every second call returns the cached value without touching the generator, so uniform draws
    // come in pairs per two normals.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    double u = 0.0, v = 0.0, s = 0.0;
    do {
        u = 2.0 * uniform() - 1.0;
        v = 2.0 * uniform() - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double scale = std::sqrt(-2.0 * std::log(s) / s);
    // The polar method yields two independent normals per accepted point; the second is held for
    // the next call.
    spare_ = v * scale;
    has_spare_ = true;
    return u * scale;
}

double Random::gamma(double shape) {
    if (shape < 1.0) {
        // Gamma(a) = Gamma(a + 1)·U^(1/a).
        const double u = 1.0 - uniform();
        return gamma(shape + 1.0) * std::pow(u, 1.0 / shape);
    }
    // d and c define v = d·(1 + c·x)³; the cube root needs 1 + c·x > 0, hence the retry loop.
    const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        double x = 0.0, v = 0.0;
        do {
            x = normal();
            v = 1.0 + c * x;
        } while (v <= 0.0);
        v = v * v * v;
        // u in (0, 1] keeps log(u) finite in the second test.
        const double u = 1.0 - uniform();
        // A cheap squeeze that accepts most draws without computing logarithms; the full log test
        // follows only when it fails.
        if (u < 1.0 - 0.0331 * x * x * x * x) return d * v;
        if (std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v;
    }
}

// df = 1 gives gamma(0.5), which goes through the boost branch.
double Random::chi_square(double df) { return 2.0 * gamma(df / 2.0); }

Random stream(std::uint64_t seed, std::uint64_t iteration, std::size_t column, Purpose purpose) {
    std::uint64_t state = seed;
    // Each key is XORed in after a splitmix64 round on the running state, so iteration, column and
    // purpose each change the final state, and equal keys always rebuild the same generator.
    state = splitmix64(state) ^ (iteration * 0xd1b54a32d192ed03ULL);
    state = splitmix64(state) ^ (static_cast<std::uint64_t>(column) * 0x8cb92ba72f3d8dd7ULL);
    state = splitmix64(state) ^ (static_cast<std::uint64_t>(purpose) * 0xa0761d6478bd642fULL);
    return Random(Xoshiro256pp::from_splitmix64(state));
}

Result<LinearDraw> draw_linear(ConstBlock x, std::span<const double> y, Random& random) {
    const std::size_t n = x.rows, p = x.cols;
    // Mismatched target length and a design without predictors are both rejected.
    if (y.size() != n || p == 0) return std::unexpected(invalid("a regression needs one target per row"));
    std::vector<double> xty(p, 0.0);
    // Xᵀy via dgemv with the transpose; with no rows it stays zero.
    if (n > 0)
        cblas_dgemv(CblasColMajor, CblasTrans, static_cast<blasint>(n), static_cast<blasint>(p),
                    1.0, x.data, static_cast<blasint>(n), y.data(), 1, 0.0, xty.data(), 1);
    // Computes ‖y − Xβ‖² from a fresh copy of y, by dgemv with alpha −1 and beta 1; the general
    // overload calls it once, with β̂.
    const auto residual_sum_of_squares = [&](std::span<const double> beta) {
        std::vector<double> residuals(y.begin(), y.end());
        if (n > 0)
            cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<blasint>(n), static_cast<blasint>(p),
                        -1.0, x.data, static_cast<blasint>(n), beta.data(), 1, 1.0,
                        residuals.data(), 1);
        double rss = 0.0;
        for (const double r : residuals) rss += r * r;
        return rss;
    };
    // The dense path reduces to the normal-equations overload, so dense and streamed designs share
    // one draw.
    return draw_linear(gram(x), xty, n, residual_sum_of_squares, random);
}

Result<LinearDraw> draw_linear(std::span<const double> xtx, std::span<const double> xty,
                               std::size_t rows,
                               const std::function<double(std::span<const double>)>& residual_sum_of_squares,
                               Random& random) {
    const std::size_t p = xty.size();
    if (p == 0 || xtx.size() != p * p)
        return std::unexpected(invalid("a regression needs one target per row"));
    // The factor is of XᵀX + kRidge·diag(XᵀX) + floor, with the ridge raised as needed; the error
    // propagates when no try succeeds.
    NV_ASSIGN_OR_RETURN(const Square factor,
                        factor_with_ridge(Square(xtx.begin(), xtx.end()), p, kRidge));
    LinearDraw out;
    out.beta_hat.assign(xty.begin(), xty.end());
    // Solving L·u = Xᵀy and then Lᵀ·β = u gives β̂.
    solve_lower(factor, p, out.beta_hat);
    solve_upper(factor, p, out.beta_hat);
    const double rss = residual_sum_of_squares(out.beta_hat);
    // Degrees of freedom n − p, or 1 when rows ≤ p so the chi-square stays defined. Example: n =
    // 50, p = 4 gives σ* = √(RSS/χ²₄₆).
    const double df = rows > p ? static_cast<double>(rows - p) : 1.0;
    // The chi-square is drawn before the p normals; reordering them would change every draw for a
    // given seed.
    out.sigma_star = std::sqrt(rss / random.chi_square(df));
    out.beta_star.resize(p);
    for (double& z : out.beta_star) z = random.normal();
    // Solving Lᵀ·u = z gives u with covariance (L·Lᵀ)⁻¹, so β̂ + σ*·u has the posterior covariance
    // σ*²(XᵀX + ridge)⁻¹.
    solve_upper(factor, p, out.beta_star);
    for (std::size_t j = 0; j < p; ++j)
        out.beta_star[j] = out.beta_hat[j] + out.sigma_star * out.beta_star[j];
    // For example, a NaN residual sum or a chi-square of 0 ends up here.
    if (!std::isfinite(out.sigma_star) ||
        !std::ranges::all_of(out.beta_star, [](double b) { return std::isfinite(b); }))
        return std::unexpected(invalid("the drawn regression is not finite"));
    return out;
}

void sort_pool(std::span<double> predictions, std::span<double> values, Random& random) {
    struct Donor {
        double prediction;
        std::uint64_t tie_break;
        double value;
    };
    const std::size_t n = predictions.size();
    // values must be at least as long as predictions; both are rewritten in sorted order.
    std::vector<Donor> donors(n);
    for (std::size_t i = 0; i < n; ++i)
        donors[i] = {predictions[i], static_cast<std::uint64_t>(random.uniform() * 0x1.0p53),
                     values[i]};
    std::ranges::sort(donors, [](const Donor& a, const Donor& b) {
        return a.prediction < b.prediction ||
               (a.prediction == b.prediction && a.tie_break < b.tie_break);
    });
    for (std::size_t i = 0; i < n; ++i) {
        predictions[i] = donors[i].prediction;
        values[i] = donors[i].value;
    }
}

// Precondition: sorted_predictions is ascending.
std::size_t draw_donor(std::span<const double> sorted_predictions, double target, std::size_t k,
                       Random& random) {
    const std::size_t n = sorted_predictions.size();
    // When k covers the pool, any donor is drawn uniformly.
    if (k >= n) return random.index_below(n);
    // left is the first prediction not below target; the window [left, right) starts empty there
    // and grows by one toward the nearer neighbour until it holds k.
    auto left = static_cast<std::size_t>(
        std::ranges::lower_bound(sorted_predictions, target) - sorted_predictions.begin());
    std::size_t right = left;
    while (right - left < k) {
        // At an edge only the other side can grow; since k < n, the window always has room.
        if (left == 0) {
            ++right;
        } else if (right == n) {
            --left;
        } else {
            const double below = target - sorted_predictions[left - 1];
            const double above = sorted_predictions[right] - target;
            // Equal distances on both sides: either neighbour, at random.
            if (below < above || (below == above && random.index_below(2) == 0))
                --left;
            else
                ++right;
        }
    }
    // Example: predictions 1, 2, 4, 7, 8, target 5, k = 2: left starts at 3, then moves to 2 (4 is
    // 1 away, 7 is 2), then right moves to 4 (7 is 2 away, 2 is 3), and one of positions 2 and 3
    // is drawn.
    return left + random.index_below(k);
}

void softmax(std::span<double> scores) {
    // Subtracting the largest score makes the biggest exponential 1, so nothing overflows and
    // total is at least 1; at least one score is needed.
    const double top = *std::ranges::max_element(scores);
    double total = 0.0;
    for (double& s : scores) total += (s = std::exp(s - top));
    for (double& s : scores) s /= total;
}

std::size_t draw_class(std::span<const double> probabilities, Random& random) {
    const double u = random.uniform();
    double cumulative = 0.0;
    // Example: probabilities 0.2, 0.5, 0.3 with u = 0.6: 0.6 ≥ 0.2, 0.6 < 0.7, so class 1. The
    // last class takes whatever is left, so rounding that leaves the sum short of 1 still yields a
    // class.
    for (std::size_t c = 0; c + 1 < probabilities.size(); ++c)
        if (u < (cumulative += probabilities[c])) return c;
    return probabilities.size() - 1;
}

namespace {

constexpr double kLogisticRidge = 1e-4;

// The ridge of the logistic models per predictor: kLogisticRidge of its
// weighted sum of squares, with a floor so an all-zero column stays solvable.
std::vector<double> ridge_penalties(ConstBlock x, std::span<const double> weights) {
    // Example: 100 rows of weight 1 and an all-zero column give squares 0, floor 1e-8·100 = 1e-6
    // and penalty 1e-10; weights need one entry per row.
    const std::size_t n = x.rows;
    double total_weight = 0.0;
    for (const double w : weights) total_weight += w;
    std::vector<double> penalty(x.cols);
    for (std::size_t j = 0; j < x.cols; ++j) {
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) squares += weights[i] * x.data[j * n + i] * x.data[j * n + i];
        penalty[j] = kLogisticRidge * std::max(squares, 1e-8 * std::max(total_weight, 1.0));
    }
    return penalty;
}

bool labels_below(std::span<const std::size_t> labels, std::size_t classes) {
    // Empty labels pass.
    return std::ranges::all_of(labels, [classes](std::size_t label) { return label < classes; });
}

// Weighted rows with a class label each (below the number of classes) and a
// ridge penalty per predictor: what both class models are fitted to.
struct LabelledRows {
    ConstBlock x;
    // The spans view the caller's data and must outlive the problem; only penalty is owned.
    std::span<const std::size_t> labels;
    std::span<const double> weights;
    std::vector<double> penalty;  // per predictor
};

}  // namespace

Result<std::vector<double>> fit_multinomial(ConstBlock x, std::span<const std::size_t> labels,
                                            std::size_t classes, std::span<const double> weights) {
    // The dense design is wrapped with CodedDesign::of and fitted by the coded-design overload.
    return fit_multinomial(CodedDesign::of(x), labels, classes, weights);
}

namespace {

double logistic(double t) {
    // Each branch takes exp only of a non-positive argument, so it never overflows, and values
    // near 0 keep their relative precision.
    if (t >= 0.0) return 1.0 / (1.0 + std::exp(-t));
    const double e = std::exp(t);
    return e / (1.0 + e);
}

// The cumulative-logit model's negative log-likelihood with its gradient and
// Hessian. θ holds the q = classes − 1 cuts, then β.
struct OrderedProblem : LabelledRows {
    std::size_t classes;

    std::size_t cuts() const { return classes - 1; }
    std::size_t parameters() const { return cuts() + x.cols; }

    // η = X·β, with β the part of θ after the q cuts; without predictors all scores are 0.
    std::vector<double> scores(std::span<const double> theta) const {
        std::vector<double> eta(x.rows, 0.0);
        if (x.cols > 0) gemv(x, false, theta.subspan(cuts()), eta);
        return eta;
    }

    // The probability of row i's own class, 0 when the cuts do not increase.
    double likelihood(std::span<const double> theta, double eta, std::size_t k) const {
        const std::size_t q = cuts();
        // P(Y = k) = F(c_k − η) − F(c_{k−1} − η), with F(c_q) = 1 and F(c_{−1}) = 0.
        const double upper = k < q ? logistic(theta[k] - eta) : 1.0;
        const double lower = k > 0 ? logistic(theta[k - 1] - eta) : 0.0;
        // The top class uses 1 − F(c − η) = F(η − c) directly, avoiding cancellation when F is
        // near 1. Example: cut 1, η 0 gives logistic(−1) ≈ 0.269.
        if (k == q && k > 0) return logistic(eta - theta[k - 1]);
        return upper - lower;
    }

    // +∞ where θ leaves the model (cuts not increasing, a row at zero probability).
    double loss(std::span<const double> theta) const {
        // The cut order is checked first; returning +∞ makes newton's step halving reject a trial
        // that swaps cuts.
        for (std::size_t j = 1; j < cuts(); ++j)
            if (!(theta[j] > theta[j - 1])) return std::numeric_limits<double>::infinity();
        const auto eta = scores(theta);
        double total = 0.0;
        for (std::size_t i = 0; i < x.rows; ++i) {
            // Zero-weight rows, such as rows left out of a bootstrap sample, add nothing and are
            // not evaluated.
            if (weights[i] == 0.0) continue;
            const double d = likelihood(theta, eta[i], labels[i]);
            // The negated test also catches a NaN probability.
            if (!(d > 0.0)) return std::numeric_limits<double>::infinity();
            total -= weights[i] * std::log(d);
        }
        // The ridge penalises only β, never the cuts.
        for (std::size_t j = 0; j < x.cols; ++j)
            total += 0.5 * penalty[j] * theta[cuts() + j] * theta[cuts() + j];
        return total;
    }

    // The Newton direction M⁻¹g of the loss at θ.
    Result<std::vector<double>> direction(std::span<const double> theta) const {
        const std::size_t q = cuts(), p = x.cols, size = parameters(), n = x.rows;
        const auto eta = scores(theta);
        std::vector<double> g(size, 0.0), beta_weights(n, 0.0);
        Square hessian(size * size, 0.0);
        // Every Hessian entry goes to the lower triangle (row ≥ column), which is the only part
        // cholesky reads.
        auto add = [&](std::size_t r, std::size_t c, double v) {
            if (r >= c) hessian[c * size + r] += v;
            else hessian[r * size + c] += v;
        };
        for (std::size_t i = 0; i < n; ++i) {
            const double w = weights[i];
            if (w == 0.0) continue;
            const std::size_t k = labels[i];
            const double d = likelihood(theta, eta[i], k);
            // gu and gl are F′/d at the upper and lower cut, the derivatives of log d in c_k and
            // −c_{k−1}; huu and hll are their second derivatives.
            double gu = 0.0, gl = 0.0, huu = 0.0, hll = 0.0;
            if (k < q) {
                const double f = logistic(theta[k] - eta[i]);
                const double density = f * (1.0 - f);
                gu = density / d;
                huu = density * (1.0 - 2.0 * f) / d - gu * gu;
            }
            if (k > 0) {
                const double f = logistic(theta[k - 1] - eta[i]);
                const double density = f * (1.0 - f);
                gl = density / d;
                hll = -density * (1.0 - 2.0 * f) / d - gl * gl;
            }
            const double hul = gu * gl;
            // Gradient and Hessian of −w·log d.
            if (k < q) {
                g[k] -= w * gu;
                add(k, k, -w * huu);
            }
            if (k > 0) {
                g[k - 1] += w * gl;
                add(k - 1, k - 1, -w * hll);
            }
            if (k < q && k > 0) add(k, k - 1, -w * hul);
            // d log d / dη = −(gu − gl), so the gradient of −w·log d in β_j is slope·x_j.
            const double slope = w * (gu - gl);
            for (std::size_t j = 0; j < p; ++j) {
                const double xj = x.data[j * n + i];
                g[q + j] += slope * xj;
                if (k < q) add(q + j, k, w * (huu + hul) * xj);
                if (k > 0) add(q + j, k - 1, w * (hll + hul) * xj);
            }
            // The row's curvature in η is collected so the β block becomes Xᵀ·diag(beta_weights)·X
            // in one weighted_gram.
            beta_weights[i] = -w * (huu + hll + 2.0 * hul);
        }
        if (p > 0) {
            const auto block = weighted_gram(x, beta_weights);
            for (std::size_t a = 0; a < p; ++a)
                for (std::size_t b = a; b < p; ++b) hessian[(q + a) * size + q + b] += block[a * p + b];
            for (std::size_t j = 0; j < p; ++j) {
                // The ridge adds penalty·β to the gradient and penalty to the β diagonal.
                g[q + j] += penalty[j] * theta[q + j];
                hessian[(q + j) * size + q + j] += penalty[j];
            }
        }
        // A small jitter on the cut diagonal, which the ridge does not cover.
        for (std::size_t j = 0; j < q; ++j) hessian[j * size + j] += 1e-10;
        if (!cholesky(hessian, size))
            return std::unexpected(invalid("the ordered model's Hessian is not positive definite"));
        // The two solves leave M⁻¹g in g; newton subtracts a scaled copy of it from θ.
        solve_lower(hessian, size, g);
        solve_upper(hessian, size, g);
        return g;
    }
};

}  // namespace

Result<std::vector<double>> fit_proportional_odds(ConstBlock x, std::span<const std::size_t> labels,
                                                  std::size_t classes,
                                                  std::span<const double> weights) {
    const std::size_t n = x.rows;
    if (labels.size() != n || weights.size() != n || classes < 2)
        return std::unexpected(invalid("an ordered model needs a label and a weight per row"));
    // Checked before class_weight is indexed by label.
    if (!labels_below(labels, classes))
        return std::unexpected(invalid("an ordered model's labels must be below its class count"));
    const OrderedProblem problem{{x, labels, weights, ridge_penalties(x, weights)}, classes};
    std::vector<double> class_weight(classes, 0.0);
    double total_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        class_weight[labels[i]] += weights[i];
        total_weight += weights[i];
    }
    // Start at β = 0 with the cuts of the (smoothed) class shares.
    std::vector<double> theta(problem.parameters(), 0.0);
    double below = 0.0;
    for (std::size_t k = 0; k + 1 < classes; ++k) {
        // Adding 0.5 per class keeps, for nonnegative weights, every share strictly inside (0, 1)
        // and the cuts strictly increasing, even for an empty class, so newton gets a finite
        // starting loss. Example: weights 10, 20, 10 give shares 10.5/41.5 and 31/41.5, cuts ≈
        // −1.083 and 1.083.
        below += class_weight[k] + 0.5;
        const double share = below / (total_weight + 0.5 * static_cast<double>(classes));
        theta[k] = std::log(share / (1.0 - share));
    }
    // Returns the q cuts followed by β.
    return newton(problem, std::move(theta), "ordered model");
}

// out needs cuts.size() + 1 entries.
void ordered_probabilities(std::span<const double> cuts, double score, std::span<double> out) {
    double previous = 0.0;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        // Taking the maximum with the previous cumulative keeps each probability nonnegative when
        // cuts fall out of order. Example: cuts −1 and 1 at score 0 give 0.269, 0.462, 0.269.
        const double cumulative = std::max(logistic(cuts[k] - score), previous);
        out[k] = cumulative - previous;
        previous = cumulative;
    }
    out[cuts.size()] = 1.0 - previous;
}

}  // namespace norvale::mice::chained
