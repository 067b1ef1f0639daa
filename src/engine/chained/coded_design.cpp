#include "engine/chained/coded_design.hpp"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "engine/chained/draws.hpp"
#include "engine/chained/newton.hpp"
#include "utils/parallel.hpp"
#include "utils/simd_clones.hpp"

namespace norvale::mice::chained {

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm,
             double* rcond, double* work, int* iwork, int* info);
}

namespace {

Errors invalid(std::string detail) { return Errors::invalid_operation(std::move(detail)); }

// Below this reciprocal condition number of the (equilibrated) normal
// equations, their solution could lose more than about eight digits: the
// rows are solved instead.
constexpr double kNormalEquationsRcond = 1e-8;

constexpr double kLogisticRidge = 1e-4;
// Conjugate-gradient steps per Newton step, and the largest residual
// (relative to the gradient) at which a Newton step is solved well enough.
// A step solved further than ten products gains little: far from the
// optimum the Hessian has moved on by the next step, and with the same
// products more and looser Newton steps reach a far lower loss.
constexpr int kConjugateSteps = 10;
constexpr double kConjugateTolerance = 0.1;
// The Newton steps stop when one gains less than this share of the loss
// (nnet's reltol, which R's mice fits its polytomous models with), or once
// the fit has taken kHessianProducts products with the Hessian (each two
// passes over the rows, as one of nnet's quasi-Newton iterations takes).
// As nnet's maxit = 100 caps R mice's fits, the cap stops a model with more weights
// than its rows can pin down on its way to (quasi-)separation, where its
// weights grow without bound as the ridge allows and its draws degenerate;
// a model the rows determine converges long before (a few Newton steps of
// a few products each). Forty products in steps of at most ten take a fit
// of many labels to a lower loss than a hundred in steps of fifty, and
// its draws get as many missing labels right.
constexpr double kRelativeGain = 1e-8;
constexpr int kHessianProducts = 40;
// The class blocks are factorised for the preconditioner while they take at
// most this many cells in all (their factorisations cost classes × width³);
// beyond, their diagonals precondition.
constexpr std::size_t kKeptFactorCells = std::size_t{1} << 18;

int as_int(std::size_t value) { return static_cast<int>(value); }

// Cell (a, b) of the lower triangle of a p × p column-major matrix.
std::size_t lower(std::size_t a, std::size_t b, std::size_t p) {
    return a < b ? a * p + b : b * p + a;
}

void mirror_lower(SymmetricMatrix& g, std::size_t p) {
    for (std::size_t c = 0; c < p; ++c)
        for (std::size_t r = c + 1; r < p; ++r) g[r * p + c] = g[c * p + r];
}

// Factorises a p × p symmetric matrix in place (lower triangle); false when
// it is not numerically positive definite.
bool factor(std::vector<double>& a, std::size_t p) {
    if (p == 0) return true;
    int info = 0;
    const int n = as_int(p);
    dpotrf_("L", &n, a.data(), &n, &info);
    if (info != 0) return false;
    for (std::size_t j = 0; j < p; ++j)
        if (!(a[j * p + j] > 0.0) || !std::isfinite(a[j * p + j])) return false;
    return true;
}

// Solves (L·Lᵀ)·X = B in place for k right-hand sides (p × k).
void solve_factored(const std::vector<double>& l, std::size_t p, double* b, std::size_t k) {
    if (p == 0 || k == 0) return;
    int info = 0;
    const int n = as_int(p), nrhs = as_int(k);
    dpotrs_("L", &n, &nrhs, l.data(), &n, b, &n, &info);
}

}  // namespace

CodedDesign CodedDesign::of(ConstBlock x) {
    CodedDesign out;
    out.rows = x.rows;
    out.width = x.cols;
    for (std::size_t j = 0; j < x.cols; ++j) out.dense.push_back(j);
    out.values.assign(x.data, x.data + x.rows * x.cols);
    return out;
}

SymmetricMatrix weighted_gram(const CodedDesign& x, std::span<const double> weights) {
    const std::size_t n = x.rows, p = x.width, d = x.dense.size(), m = x.groups();
    SymmetricMatrix g(p * p, 0.0);
    if (n == 0 || p == 0) return g;
    if (d > 0) {
        std::vector<double> scaled(n * d), block(d * d, 0.0);
        for (std::size_t j = 0; j < d; ++j)
            for (std::size_t i = 0; i < n; ++i)
                scaled[j * n + i] = std::sqrt(weights[i]) * x.values[j * n + i];
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, static_cast<blasint>(d),
                    static_cast<blasint>(n), 1.0, scaled.data(), static_cast<blasint>(n), 0.0,
                    block.data(), static_cast<blasint>(d));
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = a; b < d; ++b)
                g[lower(x.dense[a], x.dense[b], p)] = block[a * d + b];
    }
    // Each row adds its weight to the pairs of its labels and its weighted
    // values to the pairs of a label and a dense feature.
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights[i];
        if (w == 0.0) continue;
        const std::uint32_t* const labels = x.active.data() + i * m;
        for (std::size_t a = 0; a < m; ++a) {
            const std::size_t fa = labels[a];
            for (std::size_t b = 0; b <= a; ++b) g[lower(fa, labels[b], p)] += w;
            for (std::size_t j = 0; j < d; ++j) g[lower(fa, x.dense[j], p)] += w * x.values[j * n + i];
        }
    }
    mirror_lower(g, p);
    return g;
}

void times(const CodedDesign& x, const double* b, std::size_t k, double* out) {
    const std::size_t n = x.rows, p = x.width, d = x.dense.size(), m = x.groups();
    if (n == 0) return;
    std::fill(out, out + n * k, 0.0);
    if (k == 0) return;
    if (d > 0) {
        std::vector<double> rows_of_b(d * k);
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t j = 0; j < d; ++j) rows_of_b[c * d + j] = b[c * p + x.dense[j]];
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(n),
                    static_cast<blasint>(k), static_cast<blasint>(d), 1.0, x.values.data(),
                    static_cast<blasint>(n), rows_of_b.data(), static_cast<blasint>(d), 0.0, out,
                    static_cast<blasint>(n));
    }
    for (std::size_t c = 0; c < k; ++c) {
        const double* const column = b + c * p;
        double* const target = out + c * n;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t a = 0; a < m; ++a) target[i] += column[x.active[i * m + a]];
    }
}

void transpose_times(const CodedDesign& x, const double* r, std::size_t k, double* out) {
    const std::size_t n = x.rows, p = x.width, d = x.dense.size(), m = x.groups();
    std::fill(out, out + p * k, 0.0);
    if (n == 0 || k == 0) return;
    if (d > 0) {
        std::vector<double> dense_out(d * k);
        cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<blasint>(d),
                    static_cast<blasint>(k), static_cast<blasint>(n), 1.0, x.values.data(),
                    static_cast<blasint>(n), r, static_cast<blasint>(n), 0.0, dense_out.data(),
                    static_cast<blasint>(d));
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t j = 0; j < d; ++j) out[c * p + x.dense[j]] = dense_out[c * d + j];
    }
    for (std::size_t c = 0; c < k; ++c) {
        const double* const column = r + c * n;
        double* const target = out + c * p;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t a = 0; a < m; ++a) target[x.active[i * m + a]] += column[i];
    }
}

std::vector<double> weighted_squares(const CodedDesign& x, std::span<const double> weights) {
    const std::size_t n = x.rows, m = x.groups();
    std::vector<double> out(x.width, 0.0);
    for (std::size_t j = 0; j < x.dense.size(); ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += weights[i] * x.values[j * n + i] * x.values[j * n + i];
        out[x.dense[j]] = sum;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < m; ++a) out[x.active[i * m + a]] += weights[i];
    return out;
}

std::optional<std::vector<double>> minimum_norm_least_squares(const CodedDesign& x,
                                                             std::span<const double> t,
                                                             std::size_t k) {
    const std::size_t n = x.rows, p = x.width;
    if (n == 0 || p == 0 || x.dense.empty() || x.dense[0] != 0 || t.size() != n * k) return std::nullopt;
    SymmetricMatrix a = weighted_gram(x, std::vector<double>(n, 1.0));
    // The null directions of the design: per group, the intercept up and
    // its present labels down (penalised at about the curvature of the
    // intercept), and every label absent from the rows.
    for (std::size_t g = 0; g < x.groups(); ++g) {
        std::vector<std::size_t> present;
        for (std::size_t f = x.group_first[g]; f < x.group_first[g] + x.group_width[g]; ++f) {
            if (a[f * p + f] > 0.0)
                present.push_back(f);
            else
                a[f * p + f] = 1.0;
        }
        const double s = static_cast<double>(n) / static_cast<double>(present.size() + 1);
        a[0] += s;
        for (const std::size_t f : present) {
            a[f] -= s;
            a[f * p] -= s;
            for (const std::size_t h : present) a[f * p + h] += s;
        }
    }
    auto scaled = equilibrate(a, p);
    if (!scaled) return std::nullopt;
    const std::vector<double>& scale = scaled->scale;
    double& norm = scaled->norm;
    if (!factor(a, p)) return std::nullopt;
    double rcond = 0.0;
    int info = 0;
    const int size = as_int(p);
    std::vector<double> work(3 * p);
    std::vector<int> iwork(p);
    dpocon_("L", &size, a.data(), &size, &norm, &rcond, work.data(), iwork.data(), &info);
    if (info != 0 || !(rcond >= kNormalEquationsRcond)) return std::nullopt;
    std::vector<double> solution(p * k);
    transpose_times(x, t.data(), k, solution.data());
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t f = 0; f < p; ++f) solution[c * p + f] *= scale[f];
    solve_factored(a, p, solution.data(), k);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t f = 0; f < p; ++f) solution[c * p + f] *= scale[f];
    if (!std::ranges::all_of(solution, [](double v) { return std::isfinite(v); })) return std::nullopt;
    return solution;
}

std::optional<std::vector<double>> centred_ridge(const CodedDesign& x, std::span<const double> y,
                                                 double alpha) {
    const std::size_t n = x.rows, p = x.width;
    if (n == 0 || p == 0 || x.dense.empty() || x.dense[0] != 0 || y.size() != n) return std::nullopt;
    // The dense features centred before their products are formed: no
    // cancellation between large sums; the indicators' means are taken out
    // of the products below.
    CodedDesign centred = x;
    std::vector<double> means(p, 0.0);
    for (std::size_t j = 1; j < x.dense.size(); ++j) {
        double* const column = centred.values.data() + j * n;
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += column[i];
        means[x.dense[j]] = sum / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) column[i] -= means[x.dense[j]];
    }
    const SymmetricMatrix g = weighted_gram(centred, std::vector<double>(n, 1.0));
    const std::size_t q = p - 1;
    const double rows = static_cast<double>(n);
    std::vector<double> a(q * q);
    for (std::size_t c = 0; c < q; ++c)
        for (std::size_t r = 0; r < q; ++r)
            a[c * q + r] = g[(c + 1) * p + r + 1] - g[c + 1] * g[r + 1] / rows;
    for (std::size_t f = 0; f < q; ++f) a[f * q + f] += alpha;
    if (!factor(a, q)) return std::nullopt;
    std::vector<double> products(p);
    transpose_times(centred, y.data(), 1, products.data());
    const double y_mean = products[0] / rows;
    std::vector<double> w(q);
    for (std::size_t f = 0; f < q; ++f) w[f] = products[f + 1] - g[f + 1] * y_mean;
    solve_factored(a, q, w.data(), 1);
    std::vector<double> out(p);
    out[0] = y_mean;
    for (std::size_t f = 0; f < q; ++f) {
        // x̄ of an indicator is its share of the rows; of a dense feature,
        // its mean before centring.
        const double mean = g[f + 1] / rows + means[f + 1];
        out[0] -= mean * w[f];
        out[f + 1] = w[f];
    }
    if (!std::ranges::all_of(out, [](double v) { return std::isfinite(v); })) return std::nullopt;
    return out;
}

namespace {

// Rows per task of the passes over the rows: fewer would cost more in task
// switches than their few hundred products per row save.
constexpr std::size_t kRowsPerTask = 64;

// A fit whose passes over the rows take fewer terms than this (stored
// nonzeros × free classes; about half a millisecond in float) runs them on
// the calling thread: a pass that small gains no wall time from a second
// core, while waking the pool for each of its passes, and the pool's
// workers spinning through the serial steps between them, about double the
// CPU time it takes. The sums are the same bits either way.
constexpr std::size_t kSerialPassTerms = std::size_t{1} << 22;

// Runs body(i) for every i in [0, n), on the pool unless `serial`.
template <class Body>
void for_each_index(bool serial, std::size_t n, Body&& body) {
    if (!serial) return parallel_for_each(n, body);
    for (std::size_t i = 0; i < n; ++i) body(i);
}

// Runs body(first, last) over [0, n) in blocks of kRowsPerTask, on the pool
// unless `serial`.
template <class Body>
void for_row_blocks(bool serial, std::size_t n, Body&& body) {
    for_each_index(serial, (n + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t block) {
        body(block * kRowsPerTask, std::min(n, (block + 1) * kRowsPerTask));
    });
}

// The design by feature: each feature's rows, in row order, with their
// values (1 for a label). A pass back through Xᵀ then runs feature by
// feature on the pool and still adds each feature's terms in row order: the
// serial sums, bit for bit, whatever the thread count.
struct FeatureRows {
    std::vector<std::size_t> start;  // width + 1 offsets into rows/values
    std::vector<std::size_t> rows;
    std::vector<double> values;

    static FeatureRows of(const CodedDesign& x) {
        const std::size_t n = x.rows, m = x.groups();
        FeatureRows out;
        out.start.assign(x.width + 1, 0);
        for (std::size_t j = 0; j < x.dense.size(); ++j) out.start[x.dense[j] + 1] += n;
        for (const std::uint32_t feature : x.active) ++out.start[std::size_t{feature} + 1];
        for (std::size_t f = 0; f < x.width; ++f) out.start[f + 1] += out.start[f];
        out.rows.resize(out.start.back());
        out.values.resize(out.start.back());
        std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < x.dense.size(); ++j) {
                const std::size_t at = next[x.dense[j]]++;
                out.rows[at] = i;
                out.values[at] = x.values[j * n + i];
            }
            for (std::size_t g = 0; g < m; ++g) {
                const std::size_t at = next[x.active[i * m + g]]++;
                out.rows[at] = i;
                out.values[at] = 1.0;
            }
        }
        return out;
    }
};

// The inner loops of the multinomial passes run over a row's classes side
// by side, built for AVX2 as well.

// The row passes run over the classes in blocks of 128 bytes whose running
// sums stay in registers (four AVX2 vectors) while the row's features or
// the feature's rows go by: each sum still adds its terms in the same order.
template <class Real>
constexpr std::size_t kClassBlock = 128 / sizeof(Real);

// The width of a block known to the compiler: a full one, or the last one
// of a row padded to a whole number of eight classes (see FloatCurvature),
// whose sums then stay in registers as well.
template <std::size_t width>
using Width = std::integral_constant<std::size_t, width>;
template <class Real>
using FullBlock = Width<kClassBlock<Real>>;

// row[k0, k0 + width) = the scores of row i of x under θ for those classes.
template <class Real, class Width>
[[gnu::always_inline]] inline void score_block(const CodedDesign& x, std::size_t q, std::size_t i,
                                               const Real* theta, Real* row, std::size_t k0, Width width) {
    const std::size_t n = x.rows, m = x.groups();
    Real sums[kClassBlock<Real>] = {};
    for (std::size_t j = 0; j < x.dense.size(); ++j) {
        const auto value = static_cast<Real>(x.values[j * n + i]);
        const Real* const t = theta + x.dense[j] * q + k0;
        for (std::size_t k = 0; k < width; ++k) sums[k] += value * t[k];
    }
    for (std::size_t g = 0; g < m; ++g) {
        const Real* const t = theta + std::size_t{x.active[i * m + g]} * q + k0;
        for (std::size_t k = 0; k < width; ++k) sums[k] += t[k];
    }
    for (std::size_t k = 0; k < width; ++k) row[k0 + k] = sums[k];
}

// row (q values) = the scores of row i of x under θ (width × q, row-major),
// in double for the loss and gradient, in float for the Hessian products.
template <class Real>
NV_AVX2_CLONES void score_row(const CodedDesign& x, std::size_t q, std::size_t i, const Real* theta,
                              Real* row) {
    std::size_t k0 = 0;
    for (; k0 + kClassBlock<Real> <= q; k0 += kClassBlock<Real>) score_block(x, q, i, theta, row, k0, FullBlock<Real>{});
    switch (q - k0) {
        case 0: break;
        case 8: score_block(x, q, i, theta, row, k0, Width<8>{}); break;
        case 16: score_block(x, q, i, theta, row, k0, Width<16>{}); break;
        case 24: score_block(x, q, i, theta, row, k0, Width<24>{}); break;
        default: score_block(x, q, i, theta, row, k0, q - k0);
    }
}

// out[k0, k0 + width) += Σ over feature f's rows of value^power · r's row.
template <int power, class Real, class Width>
[[gnu::always_inline]] inline void add_feature_block(const FeatureRows& by_feature, std::size_t f, std::size_t q,
                                                     const Real* r, Real* out, std::size_t k0, Width width) {
    Real sums[kClassBlock<Real>];
    for (std::size_t k = 0; k < width; ++k) sums[k] = out[k0 + k];
    for (std::size_t e = by_feature.start[f]; e < by_feature.start[f + 1]; ++e) {
        const auto value = static_cast<Real>(by_feature.values[e]);
        const Real* const row = r + by_feature.rows[e] * q + k0;
        if constexpr (power == 1)
            for (std::size_t k = 0; k < width; ++k) sums[k] += value * row[k];
        else
            for (std::size_t k = 0; k < width; ++k) sums[k] += row[k] * value * value;
    }
    for (std::size_t k = 0; k < width; ++k) out[k0 + k] = sums[k];
}

// out (q values) += Σ over feature f's rows of value^power · r's row, in row
// order (power 1: a pass back through Xᵀ; 2: a diagonal of XᵀWX).
template <int power, class Real>
NV_AVX2_CLONES void add_feature_rows(const FeatureRows& by_feature, std::size_t f, std::size_t q,
                                     const Real* r, Real* out) {
    std::size_t k0 = 0;
    for (; k0 + kClassBlock<Real> <= q; k0 += kClassBlock<Real>)
        add_feature_block<power>(by_feature, f, q, r, out, k0, FullBlock<Real>{});
    switch (q - k0) {
        case 0: break;
        case 8: add_feature_block<power>(by_feature, f, q, r, out, k0, Width<8>{}); break;
        case 16: add_feature_block<power>(by_feature, f, q, r, out, k0, Width<16>{}); break;
        case 24: add_feature_block<power>(by_feature, f, q, r, out, k0, Width<24>{}); break;
        default: add_feature_block<power>(by_feature, f, q, r, out, k0, q - k0);
    }
}

// row = w·π ⊙ (s − π·s) for the scores s of row i under v: row i's share
// of a Hessian product before the pass back through Xᵀ (q classes, rows of
// probabilities, v and row padded to `stride`).
NV_AVX2_CLONES void curve_row(const CodedDesign& x, std::size_t q, std::size_t stride, std::size_t i,
                              const float* probabilities, float w, const float* v, float* row) {
    const float* const pi = probabilities + i * stride;
    score_row(x, stride, i, v, row);
    // π·s in eight running sums, added in a fixed order.
    float lanes[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= q; k += 8)
        for (std::size_t lane = 0; lane < 8; ++lane) lanes[lane] += pi[k + lane] * row[k + lane];
    for (; k < q; ++k) lanes[0] += pi[k] * row[k];
    const float mean =
        ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (std::size_t j = 0; j < stride; ++j) row[j] = w * pi[j] * (row[j] - mean);
}

}  // namespace

// e^x of every x ≤ 0 in v, in place: 2^k·e^r with k the nearest integer
// to x/ln 2 and e^r (|r| ≤ ln 2 / 2) its Taylor polynomial to r¹² (within
// four ulps). Unlike the C library's exp it runs over a row of values
// side by side, and its plain products and sums give the same bits on
// every build. Arguments below −708 give e^−708, far below any share
// that could matter beside the row's largest, which is 1.
NV_AVX2_CLONES void exp_nonpositive(double* v, std::size_t n) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2High = 0.693147180369123816490;  // ln 2 in 32 bits: k·high is exact
    constexpr double kLn2Low = 1.90821492927058770002e-10;
    constexpr double kShifter = 6755399441055744.0;       // 1.5·2^52: adding it rounds to an integer
    constexpr std::int64_t kShifterBits = 0x4338000000000000;
    // The clamp a loop of its own: beside the rest it leaves a branch that
    // keeps the loop from running over several values at a time.
    for (std::size_t j = 0; j < n; ++j) v[j] = std::max(v[j], -708.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double x = v[j];
        const double shifted = x * kLog2e + kShifter;
        const double k = shifted - kShifter;
        const double r = (x - k * kLn2High) - k * kLn2Low;
        double e = 1.0 / 479001600.0;  // 1/12!
        e = e * r + 1.0 / 39916800.0;
        e = e * r + 1.0 / 3628800.0;
        e = e * r + 1.0 / 362880.0;
        e = e * r + 1.0 / 40320.0;
        e = e * r + 1.0 / 5040.0;
        e = e * r + 1.0 / 720.0;
        e = e * r + 1.0 / 120.0;
        e = e * r + 1.0 / 24.0;
        e = e * r + 1.0 / 6.0;
        e = e * r + 0.5;
        e = e * r + 1.0;
        e = e * r + 1.0;
        const std::int64_t power = (std::bit_cast<std::int64_t>(shifted) - kShifterBits + 1023) << 52;
        v[j] = e * std::bit_cast<double>(power);
    }
}

namespace {

// A row of scores beside a class that scores 0 turned into the free
// classes' probabilities, in place; returns log(e⁰ + Σ e^score), the row's
// log-normaliser.
NV_AVX2_CLONES double softmax_beside_zero(double* row, std::size_t q) {
    double top = 0.0;  // the zero class's score
    for (std::size_t k = 0; k < q; ++k) top = std::max(top, row[k]);
    for (std::size_t k = 0; k < q; ++k) row[k] -= top;
    exp_nonpositive(row, q);
    double lanes[4] = {};
    std::size_t k = 0;
    for (; k + 4 <= q; k += 4)
        for (std::size_t lane = 0; lane < 4; ++lane) lanes[lane] += row[k + lane];
    for (; k < q; ++k) lanes[0] += row[k];
    const double total = std::exp(-top) + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
    const double inverse = 1.0 / total;
    for (std::size_t j = 0; j < q; ++j) row[j] *= inverse;
    return top + std::log(total);
}

// Σ a·b in eight running sums added in a fixed order: a long sum that
// does not wait on each addition, with the same bits on every build.
NV_AVX2_CLONES double dot(const double* a, const double* b, std::size_t n) {
    double lanes[8] = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (std::size_t lane = 0; lane < 8; ++lane) lanes[lane] += a[j + lane] * b[j + lane];
    for (; j < n; ++j) lanes[0] += a[j] * b[j];
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// One conjugate-gradient update: step += length·search, residual −=
// length·h; returns the residual's squared norm (summed as dot sums).
NV_AVX2_CLONES double conjugate_update(double length, const double* search, const double* h, double* step,
                                       double* residual, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        step[j] += length * search[j];
        residual[j] -= length * h[j];
    }
    return dot(residual, residual, n);
}

// One Newton step's curvature in single precision: the Hessian products
// inside the conjugate gradients need far fewer digits than the loose
// tolerance they are solved to throws away, and in float a pass over the
// rows moves half the bytes and runs twice the classes per instruction.
// Its rows are padded with classes of probability 0 to a whole number of
// eight, so that the last block of a row's classes is one whose width the
// compiler knows, its sums kept in registers; the padding adds zeros
// alone, so the products are the same bits as unpadded.
struct FloatCurvature {
    std::size_t stride = 0;            // free classes, padded
    std::vector<float> probabilities;  // rows × stride
    std::vector<float> weights;        // per row
    std::vector<float> v, u;           // scratch: width × stride, rows × stride
};

// The buffers of a thread's multinomial fits, kept from one fit to the next
// (a column's bootstrap fits take the same sizes every iteration): fresh
// ones cost a many-label fit about a tenth of its time in page faults.
struct Workspace {
    std::vector<double> theta, probabilities;  // the last loss's θ, and rows × free
    std::vector<double> rows;                  // rows × free scratch
    std::vector<double> residual, z, search, h;
    FloatCurvature single;
    bool busy = false;

    std::size_t bytes() const {
        const std::size_t doubles = theta.capacity() + probabilities.capacity() + rows.capacity() +
                                    residual.capacity() + z.capacity() + search.capacity() + h.capacity();
        const std::size_t floats = single.probabilities.capacity() + single.weights.capacity() +
                                   single.v.capacity() + single.u.capacity();
        return 8 * doubles + 4 * floats;
    }
};

// Buffers beyond this size are given back after the fit that took them.
constexpr std::size_t kKeptWorkspaceBytes = std::size_t{64} << 20;

// This thread's workspace for one fit, or one of its own when a fit on the
// thread already holds it (a thread waiting on the pool may run another
// fit's task); the kept one is given back when it has grown too large.
class HeldWorkspace {
public:
    HeldWorkspace() : held_(kept().busy ? own_ : kept()) {
        held_.busy = true;
        held_.theta.clear();  // no loss taken yet in this fit
    }
    ~HeldWorkspace() {
        held_.busy = false;
        if (&held_ == &kept() && held_.bytes() > kKeptWorkspaceBytes) held_ = Workspace{};
    }
    HeldWorkspace(const HeldWorkspace&) = delete;
    HeldWorkspace& operator=(const HeldWorkspace&) = delete;
    Workspace& get() { return held_; }

private:
    static Workspace& kept() {
        thread_local Workspace workspace;
        return workspace;
    }
    Workspace own_;
    Workspace& held_;
};

// The multinomial model's penalised negative log-likelihood, its gradient,
// Hessian products and Newton direction. Per row the free classes' values
// lie side by side (θ: width × free, probabilities: rows × free, both
// row-major), so that every pass over the rows adds whole class vectors:
// a pass costs rows × (nonzeros per row) × classes. Class `reference`
// scores 0.
struct CodedMultinomial {
    const CodedDesign& x;
    std::span<const std::size_t> labels;
    std::span<const double> weights;
    std::vector<double> penalty;
    std::size_t classes;
    std::size_t reference;
    // Per feature, whether its weights stay at zero: one label of each
    // categorical predictor (its most frequent), so that the one-hot
    // blocks beside the intercept leave no direction the likelihood does
    // not see (the same predictions, a far better conditioned Hessian).
    std::vector<char> fixed;
    // Hessian products left to this fit (see kHessianProducts).
    mutable int products_left;
    FeatureRows by_feature;
    // Whether the passes over the rows run on the calling thread (see
    // kSerialPassTerms).
    bool serial;
    // The θ of the last loss taken and its probabilities, and the buffers
    // each Newton step reuses.
    Workspace& work;

    bool exhausted() const { return products_left <= 0; }

    std::size_t free_classes() const { return classes - 1; }
    std::size_t parameters() const { return free_classes() * x.width; }

    void clear_fixed(std::vector<double>& v) const {
        const std::size_t q = free_classes();
        for (std::size_t f = 0; f < x.width; ++f)
            if (fixed[f]) std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(f * q), q, 0.0);
    }
    // The free class of a label (the reference has none).
    std::size_t slot(std::size_t label) const { return label < reference ? label : label - 1; }

    // The free classes padded to a whole number of eight: the stride of the
    // rows that the passes back through Xᵀ read, so that the last block of
    // a row's classes has a width the compiler knows (see FloatCurvature).
    std::size_t padded_classes() const { return (free_classes() + 7) / 8 * 8; }

    // Rows of padded_classes() values cut to rows of free_classes(), in place.
    void unpad(std::vector<double>& v, std::size_t rows) const {
        const std::size_t q = free_classes(), s = padded_classes();
        // Row f moves down to f·q ≤ f·s: in row order nothing is read after
        // it is overwritten.
        for (std::size_t f = 0; f < rows; ++f)
            for (std::size_t k = 0; k < q; ++k) v[f * q + k] = v[f * s + k];
        v.resize(rows * q);
    }

    // out (width × free) = Xᵀ·r + penalty ⊙ θ for r rows × padded classes.
    void back(const double* r, std::span<const double> theta, std::vector<double>& out) const {
        const std::size_t q = free_classes(), s = padded_classes();
        out.assign(x.width * s, 0.0);
        for_each_index(serial, x.width, [&](std::size_t f) {
            double* const t = &out[f * s];
            for (std::size_t k = 0; k < q; ++k) t[k] = penalty[f] * theta[f * q + k];
            add_feature_rows<1>(by_feature, f, s, r, t);
        });
        unpad(out, x.width);
    }

    // The free classes' probabilities of every row, and the loss.
    double evaluate(std::span<const double> theta, std::vector<double>& probabilities) const {
        const std::size_t n = x.rows, p = x.width, q = free_classes();
        probabilities.resize(n * q);
        std::vector<double> terms(n);
        for_row_blocks(serial, n, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                double* const row = &probabilities[i * q];
                score_row(x, q, i, theta.data(), row);
                const double chosen = labels[i] == reference ? 0.0 : row[slot(labels[i])];
                terms[i] = weights[i] * (chosen - softmax_beside_zero(row, q));
            }
        });
        // Added in row order: the same loss on any pool.
        double loss = 0.0;
        for (const double term : terms) loss -= term;
        for (std::size_t f = 0; f < p; ++f)
            for (std::size_t k = 0; k < q; ++k) loss += 0.5 * penalty[f] * theta[f * q + k] * theta[f * q + k];
        return loss;
    }

    // The loss at θ; the probabilities of the last θ it was asked for are
    // kept, as Newton's method asks for the direction where its line search
    // last stopped.
    double loss(std::span<const double> theta) const {
        const double out = evaluate(theta, work.probabilities);
        work.theta.assign(theta.begin(), theta.end());
        return out;
    }

    // The probabilities at θ: those of the last loss when it was taken
    // there (they stay the caller's until its next call of loss).
    const std::vector<double>& probabilities_at(std::span<const double> theta) const {
        if (!std::ranges::equal(theta, work.theta)) loss(theta);
        return work.probabilities;
    }

    std::vector<double> gradient(std::span<const double> theta,
                                 const std::vector<double>& probabilities) const {
        const std::size_t n = x.rows, q = free_classes(), s = padded_classes();
        std::vector<double>& residuals = work.rows;
        residuals.assign(n * s, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < q; ++k) residuals[i * s + k] = weights[i] * probabilities[i * q + k];
        for (std::size_t i = 0; i < n; ++i)
            if (labels[i] != reference) residuals[i * s + slot(labels[i])] -= weights[i];
        std::vector<double> out;
        back(residuals.data(), theta, out);
        clear_fixed(out);
        return out;
    }

    // The single-precision copies a Newton step's Hessian products read
    // (in buffers kept from step to step).
    FloatCurvature& float_curvature(const std::vector<double>& probabilities) const {
        const std::size_t n = x.rows, q = free_classes(), stride = (q + 7) / 8 * 8;
        FloatCurvature& out = work.single;
        out.stride = stride;
        out.probabilities.assign(n * stride, 0.0f);
        for (std::size_t i = 0; i < n; ++i)
            std::ranges::copy(std::span(probabilities).subspan(i * q, q), out.probabilities.begin() + i * stride);
        out.weights.assign(weights.begin(), weights.end());
        out.v.assign(x.width * stride, 0.0f);
        out.u.resize(n * stride);
        return out;
    }

    // out = H·v: per row (diag(π) − ππᵀ) of the scores X·v, back through
    // Xᵀ, in float (see FloatCurvature); the ridge's share in double.
    void hessian_times(FloatCurvature& curvature, std::span<const double> v, std::vector<double>& out) const {
        const std::size_t n = x.rows, q = free_classes(), stride = curvature.stride;
        for (std::size_t f = 0; f < x.width; ++f) {
            float* const row = &curvature.v[f * stride];
            std::ranges::copy(v.subspan(f * q, q), row);
            std::fill(row + q, row + stride, 0.0f);
        }
        out.resize(parameters());
        for_row_blocks(serial, n, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i)
                curve_row(x, q, stride, i, curvature.probabilities.data(), curvature.weights[i],
                          curvature.v.data(), &curvature.u[i * stride]);
        });
        const float* const u = curvature.u.data();
        for_each_index(serial, x.width, [&](std::size_t f) {
            float* const sum = &curvature.v[f * stride];  // v's row f is read no more
            std::fill_n(sum, stride, 0.0f);
            add_feature_rows<1>(by_feature, f, stride, u, sum);
            for (std::size_t k = 0; k < q; ++k)
                out[f * q + k] = penalty[f] * v[f * q + k] + static_cast<double>(sum[k]);
        });
        clear_fixed(out);
    }

    // Σ w·π_k(1 − π_k) per row and free class: the weights of the class
    // blocks (rows × padded classes).
    const std::vector<double>& block_weights(const std::vector<double>& probabilities) const {
        std::vector<double>& out = work.rows;
        const std::size_t q = free_classes(), s = padded_classes();
        out.assign(x.rows * s, 0.0);
        for (std::size_t i = 0; i < x.rows; ++i)
            for (std::size_t k = 0; k < q; ++k) {
                const double pk = probabilities[i * q + k];
                out[i * s + k] = weights[i] * pk * (1.0 - pk);
            }
        return out;
    }

    // The preconditioner of the Newton system: the Hessian's class blocks
    // XᵀW_kX (+ the ridge) factorised while they are small, else their
    // diagonals, applied to vectors laid out as θ.
    class Preconditioner {
    public:
        static Result<Preconditioner> of(const CodedMultinomial& model,
                                         const std::vector<double>& probabilities) {
            const std::size_t n = model.x.rows, p = model.x.width, q = model.free_classes(),
                              s = model.padded_classes();
            Preconditioner out;
            out.p_ = p;
            out.q_ = q;
            const std::vector<double>& a = model.block_weights(probabilities);
            if (q * p * p <= kKeptFactorCells) {
                std::vector<double> column(n);
                for (std::size_t k = 0; k < q; ++k) {
                    for (std::size_t i = 0; i < n; ++i) column[i] = a[i * s + k];
                    std::vector<double> block = weighted_gram(model.x, column);
                    for (std::size_t f = 0; f < p; ++f) {
                        block[f * p + f] += model.penalty[f];
                        if (!model.fixed[f]) continue;
                        for (std::size_t h = 0; h < p; ++h) block[f * p + h] = block[h * p + f] = 0.0;
                        block[f * p + f] = 1.0;
                    }
                    if (!factor(block, p))
                        return std::unexpected(invalid("the logistic model's Hessian is not positive definite"));
                    out.factors_.push_back(std::move(block));
                }
                return out;
            }
            // diag(XᵀW_kX)[f] = Σ w·π_k(1 − π_k)·x_f², one pass over the rows.
            out.diagonal_.assign(p * s, 0.0);
            for_each_index(model.serial, p, [&](std::size_t f) {
                add_feature_rows<2>(model.by_feature, f, s, a.data(), &out.diagonal_[f * s]);
            });
            model.unpad(out.diagonal_, p);
            for (std::size_t f = 0; f < p; ++f)
                for (std::size_t k = 0; k < q; ++k) out.diagonal_[f * q + k] += model.penalty[f];
            out.inverse_.resize(p * q);
            for (std::size_t j = 0; j < p * q; ++j) out.inverse_[j] = 1.0 / out.diagonal_[j];
            return out;
        }

        // out = M⁻¹·v.
        void apply(const std::vector<double>& v, std::vector<double>& out) const {
            out.resize(v.size());
            if (factors_.empty()) {
                for (std::size_t j = 0; j < v.size(); ++j) out[j] = v[j] * inverse_[j];
                return;
            }
            std::ranges::copy(v, out.begin());
            std::vector<double> part(p_);
            for (std::size_t k = 0; k < q_; ++k) {
                for (std::size_t f = 0; f < p_; ++f) part[f] = out[f * q_ + k];
                solve_factored(factors_[k], p_, part.data(), 1);
                for (std::size_t f = 0; f < p_; ++f) out[f * q_ + k] = part[f];
            }
        }

    private:
        std::size_t p_ = 0, q_ = 0;
        std::vector<std::vector<double>> factors_;
        std::vector<double> diagonal_, inverse_;
    };

    // The Newton direction H⁻¹g by preconditioned conjugate gradients from 0
    // (for two classes the block is the whole Hessian: one exact step).
    Result<std::vector<double>> direction(std::span<const double> theta) const {
        const std::vector<double>& probabilities = probabilities_at(theta);
        const std::vector<double> g = gradient(theta, probabilities);
        NV_ASSIGN_OR_RETURN(const Preconditioner preconditioner, Preconditioner::of(*this, probabilities));
        const std::size_t size = g.size();
        std::vector<double> step(size, 0.0);
        std::vector<double>& residual = work.residual;
        std::vector<double>& z = work.z;
        std::vector<double>& search = work.search;
        std::vector<double>& h = work.h;
        residual.assign(g.begin(), g.end());
        preconditioner.apply(residual, z);
        search.assign(z.begin(), z.end());
        double rz = dot(residual.data(), z.data(), size);
        const double g_norm = dot(g.data(), g.data(), size);
        // Solved loosely far from the optimum, tightly near it (a
        // superlinear inexact Newton method).
        const double forcing = std::min(kConjugateTolerance, std::sqrt(std::sqrt(g_norm)));
        FloatCurvature& single = float_curvature(probabilities);
        for (int iteration = 0; iteration < kConjugateSteps && products_left > 0; ++iteration) {
            --products_left;
            hessian_times(single, search, h);
            const double curvature = dot(search.data(), h.data(), size);
            if (!(curvature > 0.0)) break;
            const double length = rz / curvature;
            const double r_norm = conjugate_update(length, search.data(), h.data(), step.data(), residual.data(), size);
            if (r_norm <= forcing * forcing * g_norm) break;
            preconditioner.apply(residual, z);
            const double next = dot(residual.data(), z.data(), size);
            const double ratio = next / rz;
            for (std::size_t j = 0; j < size; ++j) search[j] = z[j] + ratio * search[j];
            rz = next;
        }
        return step;
    }
};

}  // namespace

Result<std::vector<double>> fit_multinomial(const CodedDesign& x, std::span<const std::size_t> labels,
                                            std::size_t classes, std::span<const double> weights) {
    const std::size_t n = x.rows, p = x.width;
    if (labels.size() != n || weights.size() != n || classes < 2 || p == 0)
        return std::unexpected(invalid("a logistic model needs a label and a weight per row"));
    if (!std::ranges::all_of(labels, [classes](std::size_t label) { return label < classes; }))
        return std::unexpected(invalid("a logistic model's labels must be below its class count"));
    // The most frequent class is the reference: the class blocks then
    // leave out little of the Hessian, and the steps converge quickly.
    std::vector<double> class_weight(classes, 0.0);
    double total_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        class_weight[labels[i]] += weights[i];
        total_weight += weights[i];
    }
    const auto reference =
        static_cast<std::size_t>(std::ranges::max_element(class_weight) - class_weight.begin());
    std::vector<double> penalty = weighted_squares(x, weights);
    for (double& value : penalty) value = kLogisticRidge * std::max(value, 1e-8 * std::max(total_weight, 1.0));
    std::vector<char> fixed(p, 0);
    for (std::size_t g = 0; g < x.groups(); ++g) {
        const auto first = penalty.begin() + static_cast<std::ptrdiff_t>(x.group_first[g]);
        fixed[static_cast<std::size_t>(std::max_element(first, first + static_cast<std::ptrdiff_t>(x.group_width[g])) -
                                       penalty.begin())] = 1;
    }
    HeldWorkspace workspace;
    FeatureRows by_feature = FeatureRows::of(x);
    const bool serial = by_feature.rows.size() * (classes - 1) < kSerialPassTerms;
    const CodedMultinomial problem{x,        labels,           weights,          std::move(penalty), classes,
                                   reference, std::move(fixed), kHessianProducts, std::move(by_feature),
                                   serial,    workspace.get()};
    NV_ASSIGN_OR_RETURN(const auto theta, newton(problem, std::vector<double>(problem.parameters(), 0.0), "logistic model",
                                                 kRelativeGain));
    // Class weights in class order (width × classes, column-major), shifted
    // so that class 0 scores zero: the same probabilities for every row.
    const std::size_t q = problem.free_classes();
    std::vector<double> out(p * classes, 0.0);
    for (std::size_t c = 0; c < classes; ++c)
        if (c != reference)
            for (std::size_t f = 0; f < p; ++f) out[c * p + f] = theta[f * q + problem.slot(c)];
    for (std::size_t c = classes; c-- > 0;)
        for (std::size_t f = 0; f < p; ++f) out[c * p + f] -= out[f];
    return out;
}

}  // namespace norvale::mice::chained
