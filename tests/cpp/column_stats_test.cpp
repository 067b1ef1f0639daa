// Row-major statistics and fills against their column-at-a-time references.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "imputer/constant/constant_imputer.hpp"
#include "imputer/simple/simple_imputer.hpp"
#include "lib/columns.hpp"

namespace norvale {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Magnitudes far apart, so that a sum taken in any other order than row
// order differs in its last bits.
Matrix rough_table(std::size_t rows, std::size_t cols, double missing_share) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    Matrix table(rows, cols);
    for (double& cell : table.cells()) {
        cell = unit(random) < missing_share ? kNaN : normal(random) * std::pow(10.0, normal(random) * 6);
    }
    return table;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class ColumnMeans : public testing::TestWithParam<std::size_t> {};

TEST_P(ColumnMeans, EqualTheColumnWalkBitForBit) {
    const Matrix table = rough_table(997, GetParam(), 0.2);
    const auto means = SimpleImputer::column_means(table.view());
    ASSERT_EQ(means.size(), table.cols());
    for (std::size_t col = 0; col < table.cols(); ++col)
        EXPECT_TRUE(same_bits(means[col], SimpleImputer::get_means(table, col))) << "column " << col;
}

// Column counts around the width of one task's column range.
INSTANTIATE_TEST_SUITE_P(Widths, ColumnMeans, testing::Values(0, 1, 7, 8, 9, 19, 33));

TEST(ColumnMeans, WithoutObservedCellsAreNaN) {
    const Matrix table(2, 2, std::vector<double>{kNaN, 1.0, kNaN, 3.0});
    const auto means = SimpleImputer::column_means(table.view());
    EXPECT_TRUE(std::isnan(means[0]));
    EXPECT_EQ(means[1], 2.0);
    EXPECT_TRUE(std::isnan(SimpleImputer::column_means(Matrix(0, 1).view())[0]));
}

TEST(ImputeInto, FillsInPlaceLikeACopy) {
    SimpleImputer imputer;
    imputer.sample_means = std::vector<double>{10.0, 20.0};
    Matrix table(2, 2, std::vector<double>{kNaN, 1, 2, kNaN});
    const auto copy = imputer.impute(table);
    ASSERT_TRUE(copy.has_value());
    // The output may be the input's own cells.
    ASSERT_TRUE(imputer.impute_into(table.view(), table.cells()).has_value());
    EXPECT_EQ(table, *copy);
    EXPECT_EQ(table, Matrix(2, 2, std::vector<double>{10, 1, 2, 20}));
}

TEST(ImputeInto, ConstantFillReplacesOnlyMissingCells) {
    const Matrix table = rough_table(300, 5, 0.3);
    ConstantImputer imputer;
    imputer.value = -1.0;
    std::vector<double> out(table.size());
    imputer.impute_into(table.view(), out);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double cell = table.cells()[i];
        EXPECT_EQ(out[i], std::isnan(cell) ? -1.0 : cell);
    }
}

struct EmptyCase {
    const char* name;
    std::size_t rows;
    std::size_t cols;
    std::vector<double> cells;
    std::vector<std::uint64_t> empty;
};

class EmptyColumns : public testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyColumns, AreFoundWhereverTheFirstNumberIs) {
    const auto& param = GetParam();
    const Matrix table(param.rows, param.cols, param.cells);
    EXPECT_EQ(tabseam::all_empty_column(table.view()), param.empty);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, EmptyColumns,
    testing::Values(EmptyCase{"no_rows", 0, 3, {}, {0, 1, 2}},
                    EmptyCase{"first_row_settles_all", 2, 2, {1, 2, kNaN, kNaN}, {}},
                    EmptyCase{"number_only_in_last_row", 3, 2, {kNaN, 1, kNaN, kNaN, 5, kNaN}, {}},
                    EmptyCase{"two_empty", 2, 3, {kNaN, 1, kNaN, kNaN, 2, kNaN}, {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvale
