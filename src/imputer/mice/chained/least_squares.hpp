#pragma once
// Minimum-norm least squares with the rank cutoff numpy.linalg.lstsq uses by
// default: singular values at or below ε·max(rows, cols)·s_max count as zero
// (ε = 2^-52). Rounding-level singular values of collinear blocks (a one-hot
// block beside the intercept, twin columns) are then dropped instead of
// turning into slopes of ±10^13.
#include <cstddef>
#include <span>
#include <vector>

#include "imputer/mice/backend/linalg.hpp"
#include "utils/errors.hpp"

namespace norvale::mice::chained {

// The cutoff ratio for a rows × cols block.
double default_rcond(std::size_t rows, std::size_t cols);

// Solutions of min ‖a·w − t_j‖₂ for each of the `targets` columns of t
// (rows × targets, column-major), through DGELSD with `rcond`. Destroys `a`.
// Returns cols × targets, column-major.
Result<std::vector<double>> min_norm_solve(Block a, std::span<const double> t, std::size_t targets,
                                           double rcond);

}  // namespace norvale::mice::chained
