/*
 * Turns streamed, shifted cross products into a Bayesian linear draw: the feature indices are
 * checked against the q × q product matrix, normal_equations builds XᵀX, Xᵀy, the row count and a
 * residual-sum function, and draw_linear draws from them. The seeded overload and value_normals
 * build their Random from stream with the Parameters and Values purposes, so a column's parameter
 * and value draws use separate streams and repeat for equal seed, iteration and column.
 */
#include "engine/chained/streamed.hpp"

#include <vector>

#include "engine/chained/cross_products.hpp"

namespace norvale::mice::chained {

Result<LinearDraw> draw_from_shifted_products(std::span<const double> shifted,
                                              std::span<const double> centres, std::size_t target,
                                              std::span<const std::size_t> predictors, Random& random) {
    const std::size_t q = centres.size();
    // Index 0 and indices at or beyond q are rejected as targets.
    if (shifted.size() != q * q || target == 0 || target >= q)
        return std::unexpected(Errors::invalid_operation("the products do not match their centres"));
    // A predictor may not be index 0, out of range, or the target itself.
    for (const std::size_t feature : predictors)
        if (feature == 0 || feature >= q || feature == target)
            return std::unexpected(Errors::invalid_operation("a predictor is not a feature of the products"));
    const NormalEquations equations = normal_equations(centres, shifted, target, predictors);
    // The residual-sum lambda captures equations by reference; it is called only within this
    // draw_linear call.
    return draw_linear(
        equations.xtx, equations.xty, equations.rows,
        [&](std::span<const double> beta) { return equations.residual_sum_of_squares(beta); }, random);
}

Result<LinearDraw> draw_from_shifted_products(std::span<const double> shifted,
                                              std::span<const double> centres, std::size_t target,
                                              std::span<const std::size_t> predictors,
                                              std::uint64_t seed, std::uint64_t iteration,
                                              std::size_t column) {
    Random random = stream(seed, iteration, column, Purpose::Parameters);
    return draw_from_shifted_products(shifted, centres, target, predictors, random);
}

void value_normals(std::uint64_t seed, std::uint64_t iteration, std::size_t column,
                   std::span<double> out) {
    Random random = stream(seed, iteration, column, Purpose::Values);
    // The normals are drawn in order, so an equal key and output length give the same sequence.
    for (double& value : out) value = random.normal();
}

}  // namespace norvale::mice::chained
