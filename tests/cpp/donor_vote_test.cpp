// Neighbour filling with caller-fixed categorical columns: weighted means,
// weighted votes, distance weighting with exact matches, the fallback for
// rows without donors, and the input checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/knn/donor_vote.hpp"
#include "knn_fill.hpp"

namespace norvale::knn {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Matrix rows(std::size_t r, std::size_t c, std::vector<double> cells) {
    return Matrix(r, c, std::move(cells));
}

struct FillCase {
    const char* name;
    Matrix donors;      // measured and donating: column 0 position, column 1 target
    Matrix query;       // one row, target missing
    std::int64_t target_categories;
    DonorRule rule;
    double expected;
};

// Donors at positions 0, 1, 3 (distance from a query at 0: 0, 1, 3 squared
// scaled; nan_euclid measures position and target, the target missing in
// the query, so d = 2 * dx^2 and root_distance gives sqrt(2) * |dx|).
Matrix line(std::vector<double> targets) {
    return rows(3, 2, {0.5, targets[0], 1.0, targets[1], 3.0, targets[2]});
}

const std::vector<FillCase> kCases = {
    {"uniform mean of two", line({1, 3, 100}), rows(1, 2, {0.5, NaN}), 0,
     {2, Weights::Uniform, true}, 2.0},
    {"distance weighting 1/d", line({1, 3, 100}), rows(1, 2, {0.0, NaN}), 0,
     {2, Weights::Distance, true}, (1 / 0.5 * 1 + 1 / 1.0 * 3) / (1 / 0.5 + 1 / 1.0)},
    {"a donor at distance 0 takes all the weight", line({1, 3, 100}), rows(1, 2, {1.0, NaN}), 0,
     {3, Weights::Distance, true}, 3.0},
    // 1/d of a denormal distance overflows: that donor is as good as at 0.
    {"a donor at a denormal distance takes all the weight",
     rows(2, 2, {1e-160, 1e300, 1.0, 7.0}), rows(1, 2, {0.0, NaN}), 0,
     {2, Weights::Distance, false}, 1e300},
    {"vote goes to the larger summed weight", line({0, 2, 2}), rows(1, 2, {0.5, NaN}), 3,
     {3, Weights::Uniform, true}, 2.0},
    {"vote never averages codes", line({0, 2, 1}), rows(1, 2, {0.5, NaN}), 3,
     {2, Weights::Uniform, true}, 0.0},  // tie of 0 and 2 goes to the smaller code
    {"distance-weighted vote", line({0, 2, 2}), rows(1, 2, {0.5, NaN}), 3,
     {3, Weights::Distance, true}, 0.0},
    {"k above the donor count uses all", line({1, 2, 3}), rows(1, 2, {0.5, NaN}), 0,
     {10, Weights::Uniform, true}, 2.0},
};

class Fill : public testing::TestWithParam<FillCase> {};

TEST_P(Fill, GivesTheExpectedCell) {
    const FillCase& c = GetParam();
    const std::vector<std::int64_t> categories{0, c.target_categories};
    const std::vector<double> fallback{0.0, -1.0};
    const DonorTable donors{c.donors.strided(), c.donors.strided(), categories, fallback};
    Distance distance;
    const auto out = filled(c.query.strided(), c.query.strided(), donors, distance, c.rule);
    ASSERT_TRUE(out.has_value());
    EXPECT_DOUBLE_EQ((*out)(0, 1), c.expected);
    EXPECT_EQ((*out)(0, 0), c.query(0, 0));
}

INSTANTIATE_TEST_SUITE_P(DonorVote, Fill, testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(DonorVote, RowSharingNoColumnTakesTheFallback) {
    const Matrix donors = rows(2, 2, {NaN, 1.0, NaN, 3.0});
    const Matrix query = rows(1, 2, {5.0, NaN});
    const std::vector<std::int64_t> categories{0, 0};
    const std::vector<double> fallback{0.0, 42.0};
    Distance distance;
    const auto out = filled(query.strided(), query.strided(), {donors.strided(), donors.strided(), categories, fallback},
                                      distance, {5, Weights::Uniform, true});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)(0, 1), 42.0);
}

TEST(DonorVote, GrowsTheSelectionWhenNearRowsLackTheColumn) {
    // 200 near donors lack the target; the only holder is far away.
    std::vector<double> cells;
    for (int i = 0; i < 200; ++i) cells.insert(cells.end(), {0.0, NaN});
    cells.insert(cells.end(), {50.0, 7.0});
    const Matrix donors = rows(201, 2, cells);
    const Matrix query = rows(1, 2, {0.0, NaN});
    const std::vector<std::int64_t> categories{0, 0};
    const std::vector<double> fallback{0.0, 0.0};
    Distance distance;
    const auto out = filled(query.strided(), query.strided(), {donors.strided(), donors.strided(), categories, fallback},
                                      distance, {1, Weights::Uniform, true});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)(0, 1), 7.0);
}

TEST(DonorVote, RejectsCodesOutsideTheCategoriesAndShapeMismatch) {
    const Matrix donors = rows(2, 2, {0.0, 5.0, 1.0, 1.0});
    const Matrix query = rows(1, 2, {0.0, NaN});
    const std::vector<std::int64_t> categories{0, 2};
    const std::vector<double> fallback{0.0, 0.0};
    Distance distance;
    EXPECT_FALSE(filled(query.strided(), query.strided(), {donors.strided(), donors.strided(), categories, fallback}, distance,
                                  {1, Weights::Uniform, true}));
    const Matrix narrow = rows(1, 1, {0.0});
    const Matrix good = rows(2, 2, {0.0, 0.0, 1.0, 1.0});
    EXPECT_FALSE(filled(narrow.strided(), narrow.strided(), {good.strided(), good.strided(), categories, fallback}, distance,
                                  {1, Weights::Uniform, true}));
}

}  // namespace
}  // namespace norvale::knn
