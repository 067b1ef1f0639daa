/*
 * Checks that SimpleImputer's means and modes skip NaN cells and that modes truncate codes, break
 * ties toward the smallest code and saturate out-of-range codes. It also checks that fit_impl puts
 * modes in place of means for categorical columns and keeps the earlier fill values when it fails,
 * and that impute fills only NaN cells.
 */
#include "imputer/simple/simple_imputer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace norvale {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Matrix column(std::vector<double> cells) {
    const std::size_t rows = cells.size();
    // The size is read before the vector is moved into the by-value argument, so the outcome does
    // not depend on the order in which arguments are evaluated.
    return Matrix(rows, 1, std::move(cells));
}

// The mode of one column of cells, counted where they lie.
Result<double> mode_of(const std::vector<double>& cells) {
    // get_modes reads columns through a span of StridedColumn plus a row count; here that is one
    // column covering the whole vector.
    const StridedColumn column = StridedColumn::of(cells);
    return SimpleImputer::get_modes({std::span(&column, 1), cells.size()}, 0);
}

TEST(Means, IgnoreMissingCells) {
    EXPECT_DOUBLE_EQ(SimpleImputer::get_means(column({1, kNaN, 3}), 0), 2.0);
    EXPECT_TRUE(std::isnan(SimpleImputer::get_means(column({kNaN, kNaN}), 0)));
    // A matrix with no rows has no observed cell, so its mean is NaN, not 0.
    EXPECT_TRUE(std::isnan(SimpleImputer::get_means(Matrix(0, 1), 0)));
}

struct ModeCase {
    const char* name;
    std::vector<double> cells;
    double mode;
};

class Modes : public testing::TestWithParam<ModeCase> {};

TEST_P(Modes, CountObservedCodesOnly) {
    const auto mode = mode_of(GetParam().cells);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, GetParam().mode);
}

// 2.9 and 2.1 both truncate to 2. In codes_saturate the negative codes clamp to 0 and 1e30 clamps
// to the largest 64-bit code, so each has two votes and the tie goes to 0. In
// huge_codes_saturate_together, 1e30 and 1e31 become the same largest code and outvote 2.
INSTANTIATE_TEST_SUITE_P(
    Columns, Modes,
    testing::Values(
        ModeCase{"most_frequent", {0, 1, 1}, 1},
        // Missing cells must not vote for code 0.
        ModeCase{"missing_cells_do_not_count", {0, 1, 1, kNaN, kNaN, kNaN}, 1},
        ModeCase{"tie_takes_smallest_code", {2, 1, 2, 1}, 1},
        ModeCase{"codes_are_truncated", {2.9, 2.1, 0}, 2},
        // Large codes are counted apart from small ones; ties still take the
        // smallest code, whichever side it is counted on.
        ModeCase{"large_code_wins", {5000, 1, 5000, 2}, 5000},
        ModeCase{"tie_small_and_large_code", {5000, 3, 5000, 3}, 3},
        ModeCase{"tie_between_large_codes", {7000, 5000, 7000, 5000}, 5000},
        ModeCase{"codes_saturate", {1e30, 2, 1e30, -4, -7}, 0},
        ModeCase{"huge_codes_saturate_together", {1e30, 1e31, 2}, 18446744073709551615.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Modes, ColumnWithoutObservedCellIsAnError) {
    const auto mode = mode_of({kNaN, kNaN});
    ASSERT_FALSE(mode.has_value());
    // The message ends with the column index, here 0.
    EXPECT_EQ(mode.error().render(), "Not a valid operation: computing mode on empty column: 0");
}

TEST(FitImpl, ModesReplaceMeansOfCategoricalColumns) {
    // Read row by row, column 0 holds 0, 1, 1 (mode 1) and column 1 holds 1, NaN, 4 (mean 2.5).
    const Matrix matrix(3, 2, std::vector<double>{0, 1, 1, kNaN, 1, 4});
    SimpleImputer imputer;
    const std::vector<std::uint64_t> categorical{0};
    ASSERT_TRUE(imputer.fit_impl(matrix, categorical).has_value());
    EXPECT_EQ(*imputer.sample_means, (std::vector<double>{1.0, 2.5}));
    // fit_impl sets the fill values but leaves is_fitted unset.
    EXPECT_FALSE(imputer.is_fitted);
}

TEST(FitImpl, FailedModeKeepsEarlierFillValues) {
    SimpleImputer imputer;
    imputer.sample_means = std::vector<double>{7.0};
    const std::vector<std::uint64_t> categorical{0};
    // An empty column has no mode, so the fit fails and the earlier value 7 survives.
    EXPECT_FALSE(imputer.fit_impl(Matrix(0, 1), categorical).has_value());
    EXPECT_EQ(*imputer.sample_means, std::vector<double>{7.0});
}

TEST(Impute, FillsOnlyMissingCells) {
    SimpleImputer imputer;
    imputer.sample_means = std::vector<double>{10.0, 20.0};
    // Read row by row, the gap in column 0 takes 10 and the gap in column 1 takes 20, while 1 and
    // 2 stay as they are.
    const Matrix input(2, 2, std::vector<double>{kNaN, 1, 2, kNaN});
    const auto filled = imputer.impute(input);
    ASSERT_TRUE(filled.has_value());
    EXPECT_EQ(*filled, Matrix(2, 2, std::vector<double>{10, 1, 2, 20}));
}

TEST(Impute, WithoutFillValuesOnlyCompleteTablesPass) {
    const SimpleImputer imputer;
    const Matrix complete(1, 2, std::vector<double>{1, 2});
    // With no fill values, a table without gaps comes back unchanged.
    EXPECT_EQ(imputer.impute(complete).value_or(Matrix()), complete);
    const auto missing = imputer.impute(column({kNaN}));
    ASSERT_FALSE(missing.has_value());
    // A table with a gap fails with the error kind at index 0.
    EXPECT_EQ(missing.error().kind_index(), 0u);
}

}  // namespace
}  // namespace norvale
