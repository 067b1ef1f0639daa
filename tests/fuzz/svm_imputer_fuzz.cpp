// SVMImputer states: load (every stored model validated), round trip,
// predict the missing cells of the fixed table with the stored models, then
// refit on the table, steered by the stored kernel and column roles.
#include "fuzz_support.hpp"
#include "imputer/svm/svm_imputer.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = fuzz::load<SVMImputer>(data, size, /*canonical=*/true);
    if (!state) return 0;
    const std::size_t columns = state->models.empty() ? 3 : state->models.size();
    if (columns > fuzz::kMaxColumns) return 0;
    const Matrix table = fuzz::fixed_table(columns);
    if (state->is_fitted && state->models.size() == columns)
        if (const auto filled = fuzz::ok_or_none(state->impute(table)))
            fuzz::check_filled(table, *filled);
    // A refit on a float table: the stored roles decide the model types.
    // Odd-sized inputs refit on the table as it is, whose fractions and
    // negatives are no label codes; the others on whole non-negative values.
    Matrix refit = table;
    if (size % 2 == 0)
        for (double& cell : refit.cells())
            if (!std::isnan(cell)) cell = std::fabs(std::trunc(cell));
    if (fuzz::ok_or_false(state->fit(refit, std::nullopt))) {
        if (state->models.size() != columns) fuzz::fail("a refit left another model count");
        if (const auto filled = fuzz::ok_or_none(state->impute(refit)))
            fuzz::check_filled(refit, *filled);
    }
    return 0;
}
