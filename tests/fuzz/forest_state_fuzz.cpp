// Grown-forest states: load (every node checked), round trip, fill the fixed
// table. A state that loads must never read outside a row, loop, or put a
// non-finite value or an out-of-range class code into a missing cell.
#include "engine/forest/forest_imputation.hpp"
#include "fuzz_support.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = fuzz::load<forest::ForestModel>(data, size, /*canonical=*/true);
    if (!state || state->cols() > fuzz::kMaxColumns) return 0;
    const Matrix table = fuzz::fixed_table(state->cols());
    const auto filled = fuzz::ok_or_none(state->impute(table, 3));
    if (!filled) return 0;
    fuzz::check_filled(table, *filled);
    for (std::size_t r = 0; r < table.rows(); ++r)
        for (std::size_t c = 0; c < table.cols(); ++c) {
            if (!std::isnan(table(r, c))) continue;
            const double value = (*filled)(r, c);
            const std::uint64_t k = state->n_categories[c];
            if (!std::isfinite(value)) fuzz::fail("a filled cell is not finite");
            if (k > 0 && !(value >= 0 && value < static_cast<double>(k) && value == std::floor(value)))
                fuzz::fail("a categorical cell holds no valid code");
        }
    return 0;
}
