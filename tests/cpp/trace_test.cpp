#include "engine/trace.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 4 rows: a numeric column imputed at rows 1 and 3, a categorical one (3
// labels) at rows 0 and 2, a column with nothing imputed.
const std::vector<std::vector<double>> kRows = {
    {5.0, 1.0, 0.5},
    {2.0, 0.0, 0.5},
    {9.0, 2.0, 0.5},
    {4.0, 1.0, 0.5},
};
const std::vector<std::int64_t> kRowsImputed = {1, 3, 0, 2};
const std::vector<std::int64_t> kOffsets = {0, 2, 4, 4};
const std::vector<std::int64_t> kCategories = {0, 3, 0};
const std::vector<double> kShift = {3.0, 0.0, 0.0};

class TraceCellOrder : public testing::TestWithParam<bool> {};

TEST_P(TraceCellOrder, RecordsMeanSdAndChangeThenRemembersTheCells) {
    const bool row_major = GetParam();
    std::vector<double> cells(12);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 3; ++c) cells[row_major ? r * 3 + c : c * 4 + r] = kRows[r][c];
    const TableCells table{cells.data(), 4, 3, row_major ? 3 : 1, row_major ? 1 : 4};
    std::vector<double> previous = {1.0, 4.0, 1.0, 0.0};
    std::vector<double> out(9);

    record_trace(table, {kRowsImputed, kOffsets, previous}, kShift, kCategories, out);

    // Numeric: cells 2 and 4 about 3 give mean 3 and sd 1; they moved by 1 and 0.
    EXPECT_DOUBLE_EQ(out[0], 3.0);
    EXPECT_DOUBLE_EQ(out[1], 1.0);
    EXPECT_DOUBLE_EQ(out[2], std::sqrt(0.5));
    // Categorical: no mean or sd; one code of two changed.
    EXPECT_TRUE(std::isnan(out[3]) && std::isnan(out[4]));
    EXPECT_DOUBLE_EQ(out[5], 0.5);
    for (std::size_t k = 6; k < 9; ++k) EXPECT_TRUE(std::isnan(out[k]));
    EXPECT_EQ(previous, (std::vector<double>{2.0, 4.0, 1.0, 2.0}));

    record_trace(table, {kRowsImputed, kOffsets, previous}, kShift, kCategories, out);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(out[5], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceCellOrder, testing::Bool());

}  // namespace
}  // namespace norvale::engine
