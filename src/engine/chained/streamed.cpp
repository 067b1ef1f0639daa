#include "engine/chained/streamed.hpp"

#include <cmath>
#include <vector>

#include "engine/chained/cross_products.hpp"

namespace norvale::mice::chained {

Result<LinearDraw> draw_from_shifted_products(std::span<const double> shifted,
                                              std::span<const double> centres, std::size_t target,
                                              std::span<const std::size_t> predictors,
                                              std::uint64_t seed, std::uint64_t iteration,
                                              std::size_t column) {
    const std::size_t q = centres.size(), p = predictors.size() + 1, r = p + 1;
    if (shifted.size() != q * q || target == 0 || target >= q)
        return std::unexpected(Errors::invalid_operation("the products do not match their centres"));
    for (const std::size_t feature : predictors)
        if (feature == 0 || feature >= q || feature == target)
            return std::unexpected(Errors::invalid_operation("a predictor is not a feature of the products"));
    // The equations of [1, predictors, target], as normal_equations takes
    // them from the running products of an in-memory iteration.
    std::vector<std::size_t> features{0};
    features.insert(features.end(), predictors.begin(), predictors.end());
    features.push_back(target);
    NormalEquations equations;
    equations.shifted.resize(r * r);
    equations.centres.resize(r);
    for (std::size_t a = 0; a < r; ++a) {
        equations.centres[a] = centres[features[a]];
        for (std::size_t b = 0; b < r; ++b)
            equations.shifted[b * r + a] = shifted[features[b] * q + features[a]];
    }
    const double n = equations.shifted[0];
    equations.rows = static_cast<std::size_t>(std::llround(n));
    // Σ (x_a + s_a)(x_b + s_b) from the shifted sums.
    const auto unshifted = [&](std::size_t a, std::size_t b) {
        const double sa = equations.centres[a], sb = equations.centres[b];
        return equations.shifted[b * r + a] + sb * equations.shifted[a] +
               sa * equations.shifted[b * r] + sa * sb * n;
    };
    equations.xtx.resize(p * p);
    equations.xty.resize(p);
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b < p; ++b) equations.xtx[b * p + a] = unshifted(a, b);
        equations.xty[a] = unshifted(a, p);
    }
    Random random = stream(seed, iteration, column, Purpose::Parameters);
    return draw_linear(
        equations.xtx, equations.xty, equations.rows,
        [&](std::span<const double> beta) { return equations.residual_sum_of_squares(beta); }, random);
}

void value_normals(std::uint64_t seed, std::uint64_t iteration, std::size_t column,
                   std::span<double> out) {
    Random random = stream(seed, iteration, column, Purpose::Values);
    for (double& value : out) value = random.normal();
}

}  // namespace norvale::mice::chained
