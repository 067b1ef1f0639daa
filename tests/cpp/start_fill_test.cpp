#include "engine/start_fill.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "imputer/simple/simple_imputer.hpp"
#include "stored_table.hpp"

namespace norvale::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class EitherOrder : public testing::TestWithParam<Order> {};

// numeric, categorical (3 labels), numeric without values, categorical without codes
const std::vector<std::vector<double>> kMixed = {
    {1.0, 2.0, kNaN, kNaN},
    {kNaN, 0.0, kNaN, kNaN},
    {4.0, 0.0, kNaN, kNaN},
    {7.0, 2.0, kNaN, kNaN},
};
const std::vector<std::int64_t> kCategories = {0, 3, 0, 2};

TEST_P(EitherOrder, StartsAreMeansAndLowestMostFrequentCodes) {
    const Stored table(kMixed, GetParam());
    const auto fills = start_fills(table.table(), kCategories);
    ASSERT_TRUE(fills.has_value());
    EXPECT_EQ((*fills)[0], 4.0);
    EXPECT_EQ((*fills)[1], 0.0);  // 0 and 2 twice each: the lowest code
    EXPECT_EQ((*fills)[2], 0.0);  // a numeric column without values starts at 0
    EXPECT_TRUE(std::isnan((*fills)[3]));  // no label to give
}

TEST_P(EitherOrder, FillWritesEveryCellAndOnlyGapsChange) {
    const Stored table(kMixed, GetParam());
    Stored out(kMixed, GetParam());
    std::fill(out.cells.begin(), out.cells.end(), -1.0);
    const std::vector<double> fills = {4.0, 0.0, 0.0, kNaN};
    fill_gaps(table.table(), fills, out.view<double>(out.cells.data()));
    for (std::size_t r = 0; r < table.rows; ++r)
        for (std::size_t c = 0; c < table.cols; ++c) {
            const double expected = std::isnan(kMixed[r][c]) ? fills[c] : kMixed[r][c];
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(out.at(r, c)));
            else
                EXPECT_EQ(out.at(r, c), expected) << r << "," << c;
        }
    // In place: the output is the table itself.
    Stored same(kMixed, GetParam());
    fill_gaps(same.table(), fills, same.view<double>(same.cells.data()));
    EXPECT_EQ(same.at(1, 0), 4.0);
    EXPECT_EQ(same.at(3, 0), 7.0);
}

TEST_P(EitherOrder, LargestMagnitudesSkipGapsAndSeeInfinity) {
    const Stored table({{-3.0, kNaN, kNaN}, {2.0, -kInf, kNaN}, {kNaN, 1.0, kNaN}}, GetParam());
    const auto largest = largest_magnitudes(table.table());
    EXPECT_EQ(largest, (std::vector<double>{3.0, kInf, 0.0}));
}

TEST_P(EitherOrder, LargeFillStreamsEveryCellAtAnyAlignment) {
    // Over 8 MiB of cells (streamed past the cache), an odd number of
    // columns so that rows start at either 8-byte alignment, and a fill
    // into a fresh table as well as in place.
    std::mt19937_64 generator(3);
    std::vector<std::vector<double>> rows(75'001, std::vector<double>(15));
    for (auto& row : rows)
        for (double& cell : row) cell = generator() % 7 == 0 ? kNaN : static_cast<double>(generator() % 100);
    std::vector<double> fills(15);
    for (std::size_t c = 0; c < fills.size(); ++c) fills[c] = -1.0 - static_cast<double>(c);
    const Stored table(rows, GetParam());
    Stored fresh(rows, GetParam());
    Stored same(rows, GetParam());
    fill_gaps(table.table(), fills, fresh.view<double>(fresh.cells.data()));
    fill_gaps(same.table(), fills, same.view<double>(same.cells.data()));
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < fills.size(); ++c) {
            const double expected = std::isnan(rows[r][c]) ? fills[c] : rows[r][c];
            ASSERT_EQ(fresh.at(r, c), expected) << r << "," << c;
            ASSERT_EQ(same.at(r, c), expected) << r << "," << c;
        }
}

TEST_P(EitherOrder, TotalsCountCellsAndSkipGaps) {
    const Stored table({{-3.0, kNaN, kNaN}, {2.0, -kInf, kNaN}, {kNaN, 1.0, kNaN}}, GetParam());
    const auto totals = column_totals(table.table());
    EXPECT_EQ(totals.sums[0], -1.0);
    EXPECT_EQ(totals.sums[1], -kInf);
    EXPECT_EQ(totals.sums[2], 0.0);
    EXPECT_EQ(totals.counts, (std::vector<std::size_t>{2, 2, 0}));
    EXPECT_EQ(totals.largest, largest_magnitudes(table.table()));
    EXPECT_EQ(column_means(totals)[2], 0.0);  // no value: the mean is 0
}

INSTANTIATE_TEST_SUITE_P(Layouts, EitherOrder, testing::Values(Order::Rows, Order::Columns),
                         [](const auto& info) { return info.param == Order::Rows ? "RowMajor" : "ColumnMajor"; });

TEST(StartFills, MeansEqualTheSimpleImputersBitForBitOnEitherOrder) {
    // Many rows of values whose sum depends on the order of additions: the
    // mean adds each column in row order, whatever the layout or the pool.
    std::mt19937_64 generator(7);
    std::normal_distribution<double> value(0.0, 1e6);
    // 37 columns: groups of columns that do not divide them evenly.
    constexpr std::size_t kCols = 37;
    std::vector<std::vector<double>> rows(20'000, std::vector<double>(kCols));
    for (auto& row : rows)
        for (double& cell : row) cell = generator() % 10 == 0 ? kNaN : value(generator);
    const std::vector<std::int64_t> numeric(kCols, 0);
    const Stored by_rows(rows, Order::Rows);
    const Stored by_columns(rows, Order::Columns);
    const auto from_rows = start_fills(by_rows.table(), numeric);
    const auto from_columns = start_fills(by_columns.table(), numeric);
    ASSERT_TRUE(from_rows && from_columns);
    const Matrix matrix(by_rows.rows, by_rows.cols, by_rows.cells);
    for (std::size_t c = 0; c < kCols; ++c) {
        EXPECT_EQ((*from_rows)[c], SimpleImputer::get_means(matrix, c));
        EXPECT_EQ((*from_columns)[c], (*from_rows)[c]);
    }
}

TEST(StartFills, RefuseACellThatIsNoCode) {
    for (const double bad : {3.0, -1.0, 0.5, kInf}) {
        const Stored table(std::vector<std::vector<double>>{{0.0}, {bad}}, Order::Rows);
        const std::vector<std::int64_t> three = {3};
        const auto fills = start_fills(table.table(), three);
        ASSERT_FALSE(fills.has_value()) << bad;
        EXPECT_NE(fills.error().render().find("column 0"), std::string::npos);
    }
}

}  // namespace
}  // namespace norvale::engine
