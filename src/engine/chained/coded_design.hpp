#pragma once
// A design whose categorical predictors stay category codes. One-hot
// encoded, a table of eight 60-label columns is 480 features wide, yet each
// row has only one nonzero feature per categorical predictor: its
// cross-products cost rows × (nonzeros per row)² to form, whatever the
// number of labels, where the dense design costs rows × features².
//
// Features are numbered as in the dense design (column-major, the
// intercept's ones first when the caller puts them there): dense features
// hold a value per row, each group of indicator features (one categorical
// predictor) holds the feature of each row's label.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imputer/mice/backend/linalg.hpp"
#include "utils/errors.hpp"

namespace norvale::mice::chained {

struct CodedDesign {
    std::size_t rows = 0;
    std::size_t width = 0;                 // features in all
    std::vector<std::size_t> dense;        // feature of each dense column
    std::vector<double> values;            // rows × dense.size(), column-major
    std::vector<std::uint32_t> active;     // rows × groups, row-major: the feature of each row's label
    std::vector<std::size_t> group_first;  // first feature of each group
    std::vector<std::size_t> group_width;  // its features (labels)

    std::size_t groups() const { return group_first.size(); }

    // Every column of a dense block as a dense feature.
    static CodedDesign of(ConstBlock x);
};

// A symmetric width × width matrix, column-major, both triangles filled.
using SymmetricMatrix = std::vector<double>;

// Xᵀ·diag(w)·X for weights w ≥ 0 (the dense part through BLAS syrk on the
// rows scaled by √w).
SymmetricMatrix weighted_gram(const CodedDesign& x, std::span<const double> weights);

// X·B for B (width × k, column-major): rows × k, column-major.
void times(const CodedDesign& x, const double* b, std::size_t k, double* out);
// Xᵀ·R for R (rows × k, column-major): width × k, column-major.
void transpose_times(const CodedDesign& x, const double* r, std::size_t k, double* out);

// Σ w·x² of every feature.
std::vector<double> weighted_squares(const CodedDesign& x, std::span<const double> weights);

// The minimum-norm least-squares solutions (width × k, column-major) of
// min ‖X·b − t‖ for the k target columns of t (rows × k, column-major),
// with feature 0 the intercept's ones. One-hot groups beside the intercept
// leave X rank-deficient in known directions (the intercept up, a group's
// present labels down; a label absent from the rows); the normal equations
// are solved with those directions penalised, which changes nothing in the
// row space, so the solution is the minimum-norm one. nullopt when the
// design is too ill-conditioned for the normal equations (another
// dependency among the features): the caller then solves on the rows.
std::optional<std::vector<double>> minimum_norm_least_squares(const CodedDesign& x,
                                                             std::span<const double> t,
                                                             std::size_t k);

// Ridge regression with an unpenalised intercept (feature 0, the ones) on
// centred features, as the dense solver's centred SVD computes it:
// w = (XcᵀXc + α·I)⁻¹·Xcᵀy, b = ȳ − x̄·w. nullopt when the factorisation
// fails.
std::optional<std::vector<double>> centred_ridge(const CodedDesign& x, std::span<const double> y,
                                                 double alpha);

// e^x in place for every x ≤ 0 of v[0..n), within four ulps of std::exp
// (below −708: e^−708), the same bits on every processor; the probabilities
// of the multinomial fit take it over a row of classes at a time.
void exp_nonpositive(double* v, std::size_t n);

// Multinomial logistic regression with `classes` ≥ 2 outcomes coded
// 0..classes−1 on rows weighted by `weights`, with a small ridge relative to
// each feature's weighted sum of squares. Newton's method whose steps are
// solved by conjugate gradients preconditioned with the Hessian's class
// blocks XᵀW_kX, so that a step costs a multiple of the class count, not of
// its square (the Hessian products inside run in float); the most frequent
// class is the reference of the fit, so that the class blocks leave out
// little of the Hessian. Returns the
// coefficients width × classes, column-major, shifted so that class 0 is
// all zero.
Result<std::vector<double>> fit_multinomial(const CodedDesign& x, std::span<const std::size_t> labels,
                                            std::size_t classes, std::span<const double> weights);

}  // namespace norvale::mice::chained
