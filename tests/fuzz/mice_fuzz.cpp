// Mice states: load, round trip, run the stored models' prediction passes
// over the fixed table, then refit on it with the stored options.
#include <algorithm>

#include "fuzz_support.hpp"
#include "imputer/mice/model/mice.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = fuzz::load<mice::Mice>(data, size, /*canonical=*/true);
    if (!state) return 0;
    const std::size_t columns = state->models.empty() ? 3 : state->models.size();
    if (columns > fuzz::kMaxColumns) return 0;
    // Loading bounds the iteration count (kMaxRestoredIterations), but that
    // many would still take seconds per input; every iteration runs the
    // same code, so a few show what many would.
    state->max_iter = std::min<std::uint64_t>(state->max_iter, 3);
    const Matrix table = fuzz::fixed_table(columns);
    if (state->is_fitted)
        if (const auto filled = fuzz::ok_or_none(state->impute(table)))
            fuzz::check_filled(table, *filled);
    // The first column is taken as label codes when the state encodes labels.
    Matrix codes = table;
    std::optional<std::vector<std::uint64_t>> categorical;
    if (state->string_encoding) {
        categorical = std::vector<std::uint64_t>{0};
        for (std::size_t r = 0; r < codes.rows(); ++r)
            if (!std::isnan(codes(r, 0))) codes(r, 0) = std::fabs(std::trunc(codes(r, 0)));
    }
    if (const auto fitted = fuzz::ok_or_none(state->fit_impl(codes, categorical))) {
        fuzz::check_filled(codes, *fitted);
        if (const auto filled = fuzz::ok_or_none(state->impute(codes)))
            fuzz::check_filled(codes, *filled);
    }
    return 0;
}
