// KnnImputer states: load, round trip, fill the fixed table from the stored
// table (any k, metric and weights a state may hold), then refit on it.
#include "fuzz_support.hpp"
#include "imputer/knn/knn_imputer.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = fuzz::load<KnnImputer>(data, size, /*canonical=*/true);
    if (!state || !state->is_fitted) return 0;
    const std::size_t columns = state->data ? state->data->cols() : 2;
    if (columns > fuzz::kMaxColumns) return 0;
    const Matrix table = fuzz::fixed_table(columns);
    if (state->data)
        if (const auto filled = fuzz::ok_or_none(state->impute(table.view())))
            fuzz::check_filled(table, *filled);
    // Refit keeps k, metric and weights from the state.
    const std::uint64_t first = 0;
    state->fit(table, columns > 0 ? std::span(&first, 1) : std::span<const std::uint64_t>());
    if (const auto filled = fuzz::ok_or_none(state->impute(table.view()))) fuzz::check_filled(table, *filled);
    return 0;
}
