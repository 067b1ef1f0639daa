#pragma once
// Newton's method with step halving, shared by the class models.
#include <algorithm>
#include <cmath>
#include <format>
#include <string_view>
#include <vector>

#include "utils/errors.hpp"

namespace norvale::mice::chained {

inline constexpr int kNewtonSteps = 100;

// Newton's method with step halving from `theta`, for a problem with a
// convex `loss(θ)` (+∞ outside its domain) and its Newton `direction(θ)`:
// stops when a step gains less than `relative_gain` of the loss, or none
// gains at all.
template <class Problem>
Result<std::vector<double>> newton(const Problem& problem, std::vector<double> theta,
                                   std::string_view model, double relative_gain = 1e-10) {
    double loss = problem.loss(theta);
    if (!std::isfinite(loss))
        return std::unexpected(Errors::invalid_operation(std::format("the {} has no valid start", model)));
    std::vector<double> trial(theta.size());
    // The step length the halving starts from: the last one taken (twice
    // it when that needed no halving), as far from the optimum a step
    // overshoots much as the last did, and each halving costs a loss.
    double first_scale = 1.0;
    for (int step = 0; step < kNewtonSteps; ++step) {
        // A problem may bound its own work (exhausted(): no step is left).
        if constexpr (requires { problem.exhausted(); })
            if (problem.exhausted()) break;
        NV_ASSIGN_OR_RETURN(const auto delta, problem.direction(theta));
        double scale = first_scale, trial_loss = loss;
        for (int halving = 0; halving < 40; ++halving, scale /= 2.0) {
            for (std::size_t i = 0; i < theta.size(); ++i) trial[i] = theta[i] - scale * delta[i];
            trial_loss = problem.loss(trial);
            if (trial_loss <= loss) break;
        }
        if (!(trial_loss <= loss)) break;  // no descent left: at the optimum to rounding
        first_scale = scale == first_scale ? std::min(1.0, 2.0 * scale) : scale;
        const double gain = loss - trial_loss;
        theta.swap(trial);
        loss = trial_loss;
        if (gain <= relative_gain * (std::abs(loss) + 1.0)) break;
    }
    if (!std::ranges::all_of(theta, [](double t) { return std::isfinite(t); }))
        return std::unexpected(
            Errors::invalid_operation(std::format("the {} did not converge to finite weights", model)));
    return theta;
}

}  // namespace norvale::mice::chained
