#pragma once
// The draws of a linear column's model from its products. An in-memory visit
// takes the products from its running cross-products; a fit over the
// partitions of a table never held whole in memory (a Dask collection) adds
// them up partition by partition. Both ask here for the parameter draw and
// for the normals of the value draw, from the streams keyed by seed,
// iteration, column and purpose (stream() of draws.hpp), so the two fits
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

// The same draw from a parameters stream the caller holds (an in-memory
// pmm visit goes on drawing its donors' tie-breaks from it).
Result<LinearDraw> draw_from_shifted_products(std::span<const double> shifted,
                                              std::span<const double> centres, std::size_t target,
                                              std::span<const std::size_t> predictors, Random& random);

// The first out.size() normals of the value stream of one visit: the k-th is
// the noise a Norm column's k-th missing row (in row order) receives.
void value_normals(std::uint64_t seed, std::uint64_t iteration, std::size_t column,
                   std::span<double> out);

}  // namespace norvale::mice::chained
