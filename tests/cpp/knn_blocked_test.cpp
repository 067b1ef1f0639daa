// The blocked nan_euclid search against the direct one: on tables with gaps,
// exact ties, rows far from the origin, sparse columns and rows sharing no
// column, for block shapes smaller and larger than the tables, both fill
// every cell with the same bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/knn/donor_vote.hpp"
#include "knn_fill.hpp"
#include "stored_table.hpp"

namespace norvale::knn {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A rows × cols table of draw(rng), each cell missing with probability `gaps`.
template <class Draw>
Matrix table(std::size_t rows, std::size_t cols, double gaps, std::uint32_t seed, Draw draw) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution missing(gaps);
    Matrix out(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out(i, j) = missing(rng) ? NaN : draw(rng);
    return out;
}

Matrix normal(std::size_t rows, std::size_t cols, double gaps, std::uint32_t seed) {
    std::normal_distribution<double> value(0.0, 1.0);
    return table(rows, cols, gaps, seed, [&](std::mt19937& rng) { return value(rng); });
}

// Small whole numbers: many pairs at exactly equal distances.
Matrix grid(std::size_t rows, std::size_t cols, double gaps, std::uint32_t seed) {
    std::uniform_int_distribution<int> value(0, 2);
    return table(rows, cols, gaps, seed, [&](std::mt19937& rng) { return value(rng) + 0.0; });
}

// Points a few units apart around 1e8, where |a|^2 + |b|^2 - 2ab cancels.
Matrix far(std::size_t rows, std::size_t cols, double gaps, std::uint32_t seed) {
    std::uniform_real_distribution<double> value(0.0, 4.0);
    return table(rows, cols, gaps, seed, [&](std::mt19937& rng) { return 1e8 + value(rng); });
}

// A normal table times `factor`: squares beyond float's range either way.
Matrix scaled(std::size_t rows, std::size_t cols, double gaps, std::uint32_t seed,
              double factor) {
    Matrix m = normal(rows, cols, gaps, seed);
    for (double& cell : m.cells()) cell *= factor;
    return m;
}

Matrix with_column(Matrix m, std::size_t column, double value) {
    for (std::size_t i = 0; i < m.rows(); ++i) m(i, column) = value;
    return m;
}

struct Tables {
    std::string name;
    Matrix measure, values;              // the rows to fill
    Matrix donor_measure, donor_values;  // the fitted rows
    std::vector<std::int64_t> categories;
    std::uint64_t k;
};

// Measured and filled on the same cells, the fitted table filling itself.
Tables itself(std::string name, Matrix m, std::uint64_t k) {
    std::vector<std::int64_t> categories(m.cols(), 0);
    return {std::move(name), m, m, m, m, std::move(categories), k};
}

std::vector<Tables> all_tables() {
    std::vector<Tables> out;
    out.push_back(itself("gaps", normal(37, 5, 0.2, 1), 3));
    out.push_back(itself("ties", grid(41, 4, 0.15, 2), 4));
    out.push_back(itself("far_from_origin", far(33, 3, 0.1, 3), 2));
    out.push_back(itself("k_above_donors", normal(9, 3, 0.3, 4), 20));
    // A neighbour count no table has (a restored n_neighbors): every donor.
    out.push_back(itself("k_far_above_donors", normal(9, 3, 0.3, 4), std::uint64_t{1} << 40));
    out.push_back(itself("tiny_values", scaled(30, 4, 0.2, 12, 1e-30), 3));
    out.push_back(itself("huge_values", scaled(30, 4, 0.2, 13, 1e90), 3));
    // One row a million times farther out than the rest.
    Matrix outlier = normal(40, 3, 0.1, 14);
    outlier(5, 0) = outlier(5, 1) = 1e6;
    out.push_back(itself("outlier", std::move(outlier), 3));
    // Column 2 holds one value: fewer eligible donors than k, and empty
    // cells there take the fallback.
    Matrix sparse = normal(30, 4, 0.15, 5);
    sparse = with_column(std::move(sparse), 2, NaN);
    sparse(7, 2) = 1.5;
    out.push_back(itself("sparse_column", std::move(sparse), 3));
    // Rows observed only in column 0 or only in column 1 share nothing with
    // half of the donors (infinite distance).
    Matrix halves(24, 2);
    for (std::size_t i = 0; i < 24; ++i) {
        halves(i, 0) = i % 2 ? NaN : static_cast<double>(i % 5);
        halves(i, 1) = i % 2 ? static_cast<double>(i % 7) : NaN;
    }
    out.push_back(itself("nothing_shared", std::move(halves), 2));
    // Donors without gaps; the rows to fill measured on complete columns
    // (their gaps only in the filled view), with one categorical column.
    Tables full{"no_gaps_measured", normal(20, 4, 0.0, 6), grid(20, 4, 0.3, 7),
                normal(50, 4, 0.0, 8), grid(50, 4, 0.0, 9), {0, 3, 0, 0}, 5};
    out.push_back(std::move(full));
    // Donors split between full rows and rows with gaps.
    Matrix mixed = normal(45, 6, 0.0, 10);
    const Matrix holes = normal(45, 6, 0.3, 11);
    for (std::size_t i = 20; i < 45; ++i)
        for (std::size_t j = 0; j < 6; ++j)
            if (std::isnan(holes(i, j))) mixed(i, j) = NaN;
    out.push_back(itself("full_and_gappy_donors", std::move(mixed), 3));
    return out;
}

struct Shape {
    std::size_t query_rows, donor_rows;
};

const Shape kShapes[] = {{1, 1}, {2, 3}, {5, 7}, {16, 16}, {256, 1024}};

class BlockedSearch : public testing::TestWithParam<std::tuple<std::size_t, Shape, Weights>> {};

TEST_P(BlockedSearch, FillsLikeTheDirectSearch) {
    const auto [index, shape, weights] = GetParam();
    const Tables t = all_tables()[index];
    std::vector<double> fallback(t.values.cols(), -7.0);
    const DonorTable donors{t.donor_measure.strided(), t.donor_values.strided(), t.categories,
                            fallback};
    const Distance distance{Distance::Kind::NanEuclid, {}};
    const DonorRule rule{t.k, weights, true};
    ASSERT_TRUE(blocked_search_applies(t.measure.strided(), t.donor_measure.strided()));

    const auto direct = filled(t.measure.strided(), t.values.strided(), donors, distance, rule,
                               {Search::Direct, {}});
    const auto blocked = filled(t.measure.strided(), t.values.strided(), donors, distance, rule,
                                {Search::Blocked, {shape.query_rows, shape.donor_rows}});
    ASSERT_TRUE(direct && blocked);
    for (std::size_t i = 0; i < direct->rows(); ++i)
        for (std::size_t j = 0; j < direct->cols(); ++j)
            EXPECT_EQ(std::bit_cast<std::uint64_t>((*blocked)(i, j)),
                      std::bit_cast<std::uint64_t>((*direct)(i, j)))
                << t.name << " cell (" << i << ", " << j << "): " << (*blocked)(i, j)
                << " vs " << (*direct)(i, j);
}

std::string case_name(const testing::TestParamInfo<BlockedSearch::ParamType>& info) {
    const auto& [index, shape, weights] = info.param;
    return all_tables()[index].name + "_q" + std::to_string(shape.query_rows) + "_d" +
           std::to_string(shape.donor_rows) +
           (weights == Weights::Uniform ? "_uniform" : "_distance");
}

INSTANTIATE_TEST_SUITE_P(Knn, BlockedSearch,
                         testing::Combine(testing::Range<std::size_t>(0, all_tables().size()),
                                          testing::ValuesIn(kShapes),
                                          testing::Values(Weights::Uniform, Weights::Distance)),
                         case_name);

// Every table read column-major fills with the bits of its row-major read,
// through either search.
class KnnCellOrder : public testing::TestWithParam<std::tuple<std::size_t, Search>> {};

TEST_P(KnnCellOrder, ColumnMajorTablesFillLikeRowMajorOnes) {
    const auto [index, search] = GetParam();
    const Tables t = all_tables()[index];
    const std::vector<double> fallback(t.values.cols(), -7.0);
    const Distance distance{Distance::Kind::NanEuclid, {}};
    const DonorRule rule{t.k, Weights::Distance, true};
    const SearchPlan plan{search, {5, 7}};
    const Stored measure(t.measure, Order::Columns), values(t.values, Order::Columns);
    const Stored donor_measure(t.donor_measure, Order::Columns);
    const Stored donor_values(t.donor_values, Order::Columns);
    const auto by_rows = filled(t.measure.strided(), t.values.strided(),
                                {t.donor_measure.strided(), t.donor_values.strided(), t.categories,
                                 fallback},
                                distance, rule, plan);
    Stored out(t.values, Order::Columns);
    ASSERT_TRUE(fill_from_donors(measure.table(), values.table(),
                                 {donor_measure.table(), donor_values.table(), t.categories, fallback},
                                 distance, rule, out.view<double>(out.cells.data()), plan));
    ASSERT_TRUE(by_rows);
    for (std::size_t i = 0; i < by_rows->rows(); ++i)
        for (std::size_t j = 0; j < by_rows->cols(); ++j)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out.at(i, j)),
                      std::bit_cast<std::uint64_t>((*by_rows)(i, j)))
                << t.name << " cell (" << i << ", " << j << ")";
}

std::string order_case_name(const testing::TestParamInfo<KnnCellOrder::ParamType>& info) {
    const auto& [index, search] = info.param;
    return all_tables()[index].name + (search == Search::Blocked ? "_blocked" : "_direct");
}

INSTANTIATE_TEST_SUITE_P(Knn, KnnCellOrder,
                         testing::Combine(testing::Range<std::size_t>(0, all_tables().size()),
                                          testing::Values(Search::Blocked, Search::Direct)),
                         order_case_name);

TEST(BlockedNearest, KeepsEachCellsNearestEligibleDonorsInOrder) {
    // Query (0, ?) against donors on a line; donor 1 lacks column 1, and
    // donors 2 and 3 tie at distance 2 * 2^2 (ties go to the lower row).
    const Matrix query(1, 2, {0.0, NaN});
    const Matrix donors(5, 2, {1.0, 10.0, 0.5, NaN, 2.0, 20.0, -2.0, 30.0, 9.0, 40.0});
    const auto found = nearest_donors_blocked(query.strided(), query.strided(), donors.strided(),
                                              donors.strided(), 0, 1, 3, {1, 2});
    ASSERT_EQ(found.columns, (std::vector<std::size_t>{1}));
    const auto chosen = found.of(0, 3);
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen[0].row, 0u);
    EXPECT_EQ(chosen[1].row, 2u);
    EXPECT_EQ(chosen[2].row, 3u);
    EXPECT_EQ(std::bit_cast<double>(chosen[1].key), 8.0);
}

TEST(BlockedNearest, LeavesHugeOrInfiniteValuesToTheDirectSearch) {
    const Matrix row(1, 2, {1.0, NaN}), huge(1, 2, {1e200, 0.0}), infinite(1, 2, {-INFINITY, 0.0});
    const Matrix empty(1, 0);
    const TableCells ordinary = row.strided();
    EXPECT_TRUE(blocked_search_applies(ordinary, ordinary));
    EXPECT_FALSE(blocked_search_applies(huge.strided(), ordinary));
    EXPECT_FALSE(blocked_search_applies(ordinary, infinite.strided()));
    EXPECT_FALSE(blocked_search_applies(empty.strided(), empty.strided()));
}

}  // namespace
}  // namespace norvale::knn
