// SimpleImputer states: load, round trip, fill the fixed table with the
// stored values, then refit on it.
#include "fuzz_support.hpp"
#include "imputer/simple/simple_imputer.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = fuzz::load<SimpleImputer>(data, size, /*canonical=*/true);
    if (!state || !state->is_fitted || !state->sample_means) return 0;
    const std::size_t columns = state->sample_means->size();
    if (columns > fuzz::kMaxColumns) return 0;
    const Matrix table = fuzz::fixed_table(columns);
    if (const auto filled = fuzz::ok_or_none(state->impute(table))) {
        fuzz::check_filled(table, *filled);
        for (std::size_t r = 0; r < table.rows(); ++r)
            for (std::size_t c = 0; c < columns; ++c)
                if (std::isnan(table(r, c)) && !fuzz::same((*filled)(r, c), (*state->sample_means)[c]))
                    fuzz::fail("a missing cell does not hold its column's fill value");
    }
    // Refit on the table with its first column taken as label codes.
    const std::uint64_t first = 0;
    if (columns > 0 && fuzz::ok_or_false(state->fit_impl(table, std::span(&first, 1))))
        if (const auto filled = fuzz::ok_or_none(state->impute(table)))
            fuzz::check_filled(table, *filled);
    return 0;
}
