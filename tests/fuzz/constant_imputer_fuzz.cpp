// ConstantImputer states: load, round trip, fill the fixed table.
#include "fuzz_support.hpp"
#include "imputer/constant/constant_imputer.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = fuzz::load<ConstantImputer>(data, size, /*canonical=*/true);
    // States that fail to load, are unfitted or are wider than kMaxColumns return 0 before
    // anything is imputed.
    if (!state || !state->is_fitted || state->ncols > fuzz::kMaxColumns) return 0;
    const Matrix table = fuzz::fixed_table(state->ncols);
    const Matrix filled = state->impute(table);
    fuzz::check_filled(table, filled);
    // Every cell missing in the input must hold the fitted constant afterwards, compared with
    // fuzz::same.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (std::isnan(table.cells()[i]) && !fuzz::same(filled.cells()[i], state->value))
            fuzz::fail("a missing cell does not hold the constant");
    return 0;
}
