#pragma once
// The draws of a Norm column whose table is never held whole in memory. A
// fit over the partitions of a large table (a Dask collection) adds up each
// visit's products partition by partition and asks here for the column's
// parameter draw and for the normals of its value draw. Both come from the
// streams the in-memory iteration uses (chained.cpp, with stream() of
// draws.hpp keyed by seed, iteration, column and purpose), so the two fits
// draw the same model from the same products, to rounding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/chained/draws.hpp"
#include "utils/errors.hpp"

namespace norvale::mice::chained {

// The parameter draw of `column` in iteration `iteration` (Bayesian linear
// regression, as draw_linear) from the products over the column's observed
// rows of the features [1, x_1, …, x_{q−1}], each shifted by its centre
// (centres[0] = 0 for the ones): `shifted` is q × q, column-major, both
// triangles. `target` and `predictors` are feature indices (the ones
// feature 0 is the intercept and is not listed). The draw's weights are the
// intercept, then one per predictor in the order given.
Result<LinearDraw> draw_from_shifted_products(std::span<const double> shifted,
                                              std::span<const double> centres, std::size_t target,
                                              std::span<const std::size_t> predictors,
                                              std::uint64_t seed, std::uint64_t iteration,
                                              std::size_t column);

// The first out.size() normals of the value stream of one visit: the k-th is
// the noise a Norm column's k-th missing row (in row order) receives.
void value_normals(std::uint64_t seed, std::uint64_t iteration, std::size_t column,
                   std::span<double> out);

}  // namespace norvale::mice::chained
