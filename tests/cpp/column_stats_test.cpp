// Row-major statistics and fills against their column-at-a-time references.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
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
    // A fixed seed makes every call build the same table, so the bit-for-bit comparisons are
    // repeatable from run to run.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    Matrix table(rows, cols);
    for (double& cell : table.cells()) {
        // Each cell is missing with probability missing_share; otherwise it is a normal draw
        // scaled by ten to a normal power times six, so an exponent draw of 1 scales the cell by a
        // million and one of -1 by a millionth.
        cell = unit(random) < missing_share ? kNaN : normal(random) * std::pow(10.0, normal(random) * 6);
    }
    return table;
}

// This compares representations rather than using ==, so two NaN means with the same bits count as
// equal, while +0 and -0 count as different.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class ColumnMeans : public testing::TestWithParam<std::size_t> {};

TEST_P(ColumnMeans, EqualTheColumnWalkBitForBit) {
    const Matrix table = rough_table(997, GetParam(), 0.2);
    // The row-major pass over all columns must give exactly what get_means computes for one column
    // at a time.
    const auto means = SimpleImputer::column_means(MatrixColumns(table.view()).view());
    // With zero columns the result is empty and the loop below checks nothing.
    ASSERT_EQ(means.size(), table.cols());
    for (std::size_t col = 0; col < table.cols(); ++col)
        EXPECT_TRUE(same_bits(means[col], SimpleImputer::get_means(table, col))) << "column " << col;
}

// Column counts around the width of one task's column range.
INSTANTIATE_TEST_SUITE_P(Widths, ColumnMeans, testing::Values(0, 1, 7, 8, 9, 19, 33));

TEST(ColumnMeans, WithoutObservedCellsAreNaN) {
    // Column 0 holds only NaN, so it has no observed cell; column 1 averages (1 + 3) / 2 = 2.
    const Matrix table(2, 2, std::vector<double>{kNaN, 1.0, kNaN, 3.0});
    const auto means = SimpleImputer::column_means(MatrixColumns(table.view()).view());
    EXPECT_TRUE(std::isnan(means[0]));
    EXPECT_EQ(means[1], 2.0);
    // With zero rows even a plain column has no observed cell, and its mean is NaN rather than 0.
    EXPECT_TRUE(std::isnan(SimpleImputer::column_means(MatrixColumns(Matrix(0, 1).view()).view())[0]));
}

TEST(ImputeInto, FillsInPlaceLikeACopy) {
    SimpleImputer imputer;
    // Setting sample_means directly stands in for a fit.
    imputer.sample_means = std::vector<double>{10.0, 20.0};
    Matrix table(2, 2, std::vector<double>{kNaN, 1, 2, kNaN});
    // The copy is taken before the in-place fill, so it still reflects the original gaps.
    const auto copy = imputer.impute(table);
    ASSERT_TRUE(copy.has_value());
    // The output may be the input's own cells.
    ASSERT_TRUE(imputer.impute_into(table.view(), table.cells()).has_value());
    EXPECT_EQ(table, *copy);
    // Cells are row-major: (0,0) takes column 0's mean 10 and (1,1) takes column 1's mean 20.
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
        // Observed cells pass through unchanged, and only NaN cells become the constant.
        EXPECT_EQ(out[i], std::isnan(cell) ? -1.0 : cell);
    }
}

// The same f64 cells through a reader of their own, which the fill and
// statistics passes take a tile at a time rather than in place.
void read_through_tiles(const char* base, std::ptrdiff_t stride, std::size_t first,
                        std::size_t last, double* out, std::size_t step) {
    // The reader is the same, but it is a different function address, so code that compares read
    // pointers treats this column as a tiled one.
    StridedColumn::read_f64(base, stride, first, last, out, step);
}

// Columns of `table` in three kinds of place: the first half where they lie
// in the matrix (side by side in each row), the rest in copies of their
// own, read in place or through tiles in turn.
struct PlacedColumns {
    std::vector<std::vector<double>> copies;
    std::vector<StridedColumn> columns;

    explicit PlacedColumns(const Matrix& table) {
        // This is the byte distance between two cells of one column in row-major storage; with 5
        // columns it is 40.
        const auto row_step = static_cast<std::ptrdiff_t>(table.cols() * sizeof(double));
        copies.reserve(table.cols());
        for (std::size_t col = 0; col < table.cols(); ++col) {
            // With 5 columns, columns 0 and 1 stay in the matrix, and columns 2, 3 and 4 are
            // copied.
            if (col < table.cols() / 2) {
                const char* base = reinterpret_cast<const char*>(table.cells().data() + col);
                // Each column starts col doubles into the first row and steps a whole row each
                // time.
                columns.push_back({base, row_step, &StridedColumn::read_f64});
                continue;
            }
            auto& copy = copies.emplace_back(table.rows());
            for (std::size_t row = 0; row < table.rows(); ++row) copy[row] = table(row, col);
            auto column = StridedColumn::of(copy);
            // Among the copied columns, even ones are read through tiles and odd ones in place;
            // with 5 columns that is 2 and 4 tiled, and 3 in place.
            if (col % 2 == 0) column.read = &read_through_tiles;
            columns.push_back(column);
        }
    }
    // The view borrows columns and their storage, so this object and the source matrix must
    // outlive it.
    StridedColumnsView view(std::size_t rows) const { return {columns, rows}; }
};

struct ShapeCase {
    std::size_t rows;
    std::size_t cols;
};

class PlacedColumnsFit : public testing::TestWithParam<ShapeCase> {};

TEST_P(PlacedColumnsFit, LearnsAndFillsAsTheMatrixBitForBit) {
    const Matrix table = rough_table(GetParam().rows, GetParam().cols, 0.2);
    const PlacedColumns placed(table);
    const auto view = placed.view(table.rows());
    std::vector<std::uint64_t> categorical;
    // The guard avoids cols() - 1 wrapping around on a zero-column table; for one column both
    // entries are 0.
    if (table.cols() > 0) categorical = {0, table.cols() - 1};

    SimpleImputer by_matrix, by_columns;
    const auto matrix_fit = by_matrix.fit_impl(table.view(), categorical);
    const auto columns_fit = by_columns.fit_impl(view, categorical);
    // Both fits must either succeed or fail together.
    ASSERT_EQ(matrix_fit.has_value(), columns_fit.has_value());
    EXPECT_EQ(tabseam::all_empty_column(view), tabseam::all_empty_column(table.view()));
    if (!matrix_fit) return;
    for (std::size_t col = 0; col < table.cols(); ++col)
        EXPECT_TRUE(same_bits((*by_columns.sample_means)[col], (*by_matrix.sample_means)[col]))
            << "column " << col;

    std::vector<double> from_matrix(table.size()), from_columns(table.size());
    ASSERT_TRUE(by_matrix.impute_into(table.view(), from_matrix).has_value());
    // by_matrix's means serve both fills, so any difference can only come from reading the placed
    // columns.
    ASSERT_TRUE(by_matrix.impute_into(view, from_columns).has_value());
    EXPECT_EQ(from_columns, from_matrix);
}

// Row counts around the tile and fill-task heights, column counts around
// the pool's width.
INSTANTIATE_TEST_SUITE_P(Shapes, PlacedColumnsFit,
                         testing::Values(ShapeCase{0, 3}, ShapeCase{1, 1}, ShapeCase{997, 0},
                                         ShapeCase{997, 5}, ShapeCase{4097, 3},
                                         ShapeCase{300, 19}),
                         [](const auto& info) {
                             // Produces names such as rows997_cols5.
                             return "rows" + std::to_string(info.param.rows) + "_cols" +
                                    std::to_string(info.param.cols);
                         });

TEST(PlacedColumnsFit, UnfittedFillPassesOnlyCompleteTables) {
    // A default imputer has learned no means.
    const SimpleImputer imputer;
    const Matrix complete(2, 2, std::vector<double>{1, 2, 3, 4});
    const PlacedColumns placed(complete);
    std::vector<double> out(4);
    // A table with no gap needs no means and is copied unchanged.
    ASSERT_TRUE(imputer.impute_into(placed.view(2), out).has_value());
    EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 4}));
    const Matrix missing(1, 2, std::vector<double>{1, kNaN});
    const PlacedColumns gap(missing);
    // A gap with nothing to fill it from must fail; the first two cells of out are enough for a
    // 1x2 table.
    EXPECT_FALSE(imputer.impute_into(gap.view(1), std::span(out).first(2)).has_value());
}

struct EmptyCase {
    const char* name;
    std::size_t rows;
    std::size_t cols;
    std::vector<double> cells;
    // These are the indices of the columns that hold no number at all.
    std::vector<std::uint64_t> empty;
};

class EmptyColumns : public testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyColumns, AreFoundWhereverTheFirstNumberIs) {
    const auto& param = GetParam();
    const Matrix table(param.rows, param.cols, param.cells);
    EXPECT_EQ(tabseam::all_empty_column(table.view()), param.empty);
    const PlacedColumns placed(table);
    // The placed view must report the same empty columns as the matrix, whichever kind of place a
    // column has.
    EXPECT_EQ(tabseam::all_empty_column(placed.view(param.rows)), param.empty);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, EmptyColumns,
    testing::Values(EmptyCase{"no_rows", 0, 3, {}, {0, 1, 2}},
                    EmptyCase{"first_row_settles_all", 2, 2, {1, 2, kNaN, kNaN}, {}},
                    EmptyCase{"number_only_in_last_row", 3, 2, {kNaN, 1, kNaN, kNaN, 5, kNaN}, {}},
                    EmptyCase{"two_empty", 2, 3, {kNaN, 1, kNaN, kNaN, 2, kNaN}, {0, 2}},
                    // Beyond the first short look of a placed column.
                    EmptyCase{"number_after_many_gaps", 20, 1,
                              {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN,
                               kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 3, kNaN},
                              {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvale
