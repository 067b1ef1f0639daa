// Growing trees and forests, the forest imputation loop and its stored
// state: splits a reader can check by hand, out-of-bag errors against a direct
// recomputation, results independent of the thread count, the stopping rule,
// and hostile state bytes.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "codec/state_codec.hpp"
#include "engine/forest/forest_imputation.hpp"
#include "imputer/missforest/backend/decision_tree.hpp"

namespace norvale::forest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The forest's prediction for one row, straight from its trees' leaves: the
// mean of shares divided first, kept between the lowest and highest leaf, or
// the majority vote. The blocked walk of predict_rows must give the same.
double one_row_prediction(const GrownForest& forest, std::span<const double> row) {
    if (forest.trees.empty()) return kNaN;
    if (forest.n_classes == 0) {
        const double share = 1.0 / static_cast<double>(forest.trees.size());
        double sum = 0, lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
        for (const GrownTree& tree : forest.trees) {
            const double leaf = tree.predict_row(row);
            sum += leaf * share;
            lowest = std::min(lowest, leaf);
            highest = std::max(highest, leaf);
        }
        return std::clamp(sum, lowest, highest);
    }
    std::vector<double> votes;
    for (const GrownTree& tree : forest.trees) votes.push_back(tree.predict_row(row));
    return majority(votes);
}

// The same tree in the core's pointer-linked node form. Children come after
// their parent, so building from the end up finds every subtree complete.
DecisionTree linked_form(const GrownTree& tree) {
    const std::vector<FlatNode>& nodes = tree.nodes;
    if (nodes.empty()) return DecisionTree{};
    std::vector<Node> built(nodes.size());
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const FlatNode& node = nodes[i];
        built[i] = node.is_leaf() ? Node::leaf(node.value)
                                  : Node::split(node.feature, node.value, std::move(built[node.left]),
                                                std::move(built[node.left + 1]));
    }
    return DecisionTree{std::move(built[0])};
}

// A table with the feature in column 0 and the target in column 1.
struct OneFeature {
    Matrix table;
    BinnedTable bins;
    std::vector<std::uint32_t> rows, features{0};
    std::vector<double> target;

    OneFeature(const std::vector<double>& x, const std::vector<double>& y)
        : table(pair_table(x, y)), bins(table, 256), target(y) {
        for (std::uint32_t r = 0; r < x.size(); ++r) rows.push_back(r);
    }
    static Matrix pair_table(const std::vector<double>& x, const std::vector<double>& y) {
        Matrix m(x.size(), 2);
        for (std::size_t r = 0; r < x.size(); ++r) {
            m(r, 0) = x[r];
            m(r, 1) = y[r];
        }
        return m;
    }
    TrainingSet set() const { return {&table, &bins, rows, target, features}; }
    GrownTree stump(double min_leaf, std::size_t classes) const {
        const std::vector<std::uint32_t> weights(rows.size(), 1);
        Generator generator = generator_from(1);
        return grow_tree(set(), weights, {1, 1, min_leaf, classes}, generator);
    }
};

struct StumpCase {
    const char* name;
    std::vector<double> x, y;
    double min_leaf;
    std::size_t classes;
    double threshold, left, right;
};

// Regression, x = 1..5, y = 0 0 3 4 10; summed squared deviations after a
// split at 1|2: 52.75, 2|3: 28.67, 3|4: 6 + 18 = 24, 4|5: 12.75 + 0.
// Classification, x = 1..7, classes 0 0 1 0 1 1 1; weighted Gini after
// 2|3: 0 + 5·8/25 = 1.6, 3|4: 4/3 + 1.5, 4|5: 4·3/8 + 0 = 1.5.
const StumpCase kStumps[] = {
    {"variance_best_split", {1, 2, 3, 4, 5}, {0, 0, 3, 4, 10}, 1, 0, 4.5, 1.75, 10},
    {"leaf_size_rules_out_best", {1, 2, 3, 4, 5}, {0, 0, 3, 4, 10}, 2, 0, 3.5, 1, 7},
    {"unsorted_rows", {5, 3, 1, 4, 2}, {10, 3, 0, 4, 0}, 1, 0, 4.5, 1.75, 10},
    {"gini_best_split", {1, 2, 3, 4, 5, 6, 7}, {0, 0, 1, 0, 1, 1, 1}, 1, 2, 4.5, 0, 1},
    {"gini_midpoint_between_values", {0.5, 0.7, 2.0, 2.25}, {1, 1, 0, 0}, 1, 2, 1.35, 1, 0},
};

class Stumps : public testing::TestWithParam<StumpCase> {};

TEST_P(Stumps, SplitWhereHandComputationSays) {
    const StumpCase& c = GetParam();
    const GrownTree tree = OneFeature(c.x, c.y).stump(c.min_leaf, c.classes);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.nodes[0].feature, 0u);
    EXPECT_DOUBLE_EQ(tree.nodes[0].value, c.threshold);
    EXPECT_DOUBLE_EQ(tree.nodes[tree.nodes[0].left].value, c.left);
    EXPECT_DOUBLE_EQ(tree.nodes[tree.nodes[0].left + 1].value, c.right);
}

INSTANTIATE_TEST_SUITE_P(Forest, Stumps, testing::ValuesIn(kStumps),
                         [](const auto& info) { return std::string(info.param.name); });

// A split across a run of bins a node does not hold cuts at the bin gap
// nearest the middle of the whole gap: one bin per value here, so the gap
// after bin b lies between value b and value b + 1.
TEST(ForestGrowth, SplitsCutAtTheBinGapNearestTheMiddle) {
    const OneFeature even({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::vector<double>(10, 0.0));
    const OneFeature uneven({1, 2, 3, 10, 20, 100}, std::vector<double>(6, 0.0));
    struct Case {
        const OneFeature* data;
        std::uint32_t below, above, last_left;
        double threshold;
    };
    for (const Case& c : {Case{&even, 2, 3, 2, 3.5},    // neighbours: halfway
                          Case{&even, 2, 7, 4, 5.5},    // middle 5.5 falls in a gap
                          Case{&even, 0, 3, 1, 2.5},    // middle 2.5 falls in a gap
                          Case{&uneven, 0, 5, 4, 60},   // middle 50.5: after 20
                          Case{&uneven, 1, 4, 3, 15}}) {  // middle 11: after 10
        const BinnedTable::Cut cut = c.data->bins.cut(0, c.below, c.above);
        EXPECT_EQ(cut.last_left, c.last_left) << c.below << "|" << c.above;
        EXPECT_DOUBLE_EQ(cut.threshold, c.threshold) << c.below << "|" << c.above;
    }
}

// Every row's code is the first bin whose upper edge is not below its value
// and each bin's lowest value is the least of its rows', with runs of equal
// values, more values than bins and a bin count of a power of two and of one
// more (the search halves the edges it looks at).
TEST(ForestGrowth, EveryRowFallsInTheFirstBinReachingItsValue) {
    Matrix table(600, 1);
    Generator generator = generator_from(7);
    for (std::size_t r = 0; r < table.rows(); ++r)
        table(r, 0) = static_cast<double>(generator.index_below(300)) * 0.5 - 40.0;
    for (std::size_t max_bins : {2, 3, 16, 17, 64, 299, 1024}) {
        const BinnedColumn column = bin_column(table, 0, max_bins);
        ASSERT_LE(column.bins(), max_bins);
        std::vector<double> lowest(column.bins(), std::numeric_limits<double>::infinity());
        for (std::size_t r = 0; r < table.rows(); ++r) {
            const double value = table(r, 0);
            const std::uint16_t bin = column.codes[r];
            ASSERT_LT(bin, column.bins());
            ASSERT_LE(value, column.highest[bin]) << max_bins << " row " << r;
            if (bin > 0) {
                ASSERT_LT(column.highest[bin - 1], value) << max_bins << " row " << r;
            }
            lowest[bin] = std::min(lowest[bin], value);
        }
        EXPECT_EQ(column.lowest, lowest) << max_bins;
    }
}

// missForest's node size: a node with fewer draws than min_samples_split
// stays a leaf, while a split may still leave a single draw on a side.
TEST(ForestGrowth, NodesBelowTheSplitSizeStayLeaves) {
    const OneFeature data({1, 2, 3, 4, 5, 6}, {0, 10, 10, 10, 10, 10});
    const std::vector<std::uint32_t> weights(6, 1);
    for (auto [split, nodes] : {std::pair{6.0, 3u}, std::pair{7.0, 1u}}) {
        Generator generator = generator_from(1);
        TreeSettings settings{1, 0, 1, 0};
        settings.min_samples_split = split;
        const GrownTree tree = grow_tree(data.set(), weights, settings, generator);
        ASSERT_EQ(tree.nodes.size(), nodes) << split;
        if (nodes == 3) {
            EXPECT_DOUBLE_EQ(tree.nodes[0].value, 1.5);  // one draw left of the cut
        }
    }
}

TEST(ForestGrowth, PureOrConstantNodesStayLeaves) {
    EXPECT_EQ(OneFeature({1, 2, 3, 4}, {7, 7, 7, 7}).stump(1, 0).nodes.size(), 1u);
    EXPECT_EQ(OneFeature({1, 1, 1, 1}, {1, 2, 3, 4}).stump(1, 0).nodes.size(), 1u);
    EXPECT_EQ(OneFeature({1, 2, 3, 4}, {1, 1, 1, 1}).stump(1, 2).nodes.size(), 1u);
}

// A one-column table leaves a tree no predictor: it is a single leaf holding
// the weighted mean (or the weighted majority), and every rider reaches it.
TEST(ForestGrowth, ATreeWithoutPredictorsIsOneLeaf) {
    OneFeature data({1, 2, 3, 4}, {3, 7, 3, 1});
    data.features.clear();
    const std::vector<std::uint32_t> weights{2, 1, 0, 1};
    const std::vector<std::uint32_t> riders{2, 0};
    for (auto [classes, leaf] : {std::pair{std::size_t{0}, (2 * 3 + 7 + 1) / 4.0},
                                 std::pair{std::size_t{8}, 3.0}}) {
        std::vector<double> rider_leaves(riders.size(), kNaN);
        Generator generator = generator_from(1);
        const GrownTree tree = grow_tree(data.set(), weights, {1, 0, 1, classes}, generator,
                                         riders, rider_leaves);
        ASSERT_EQ(tree.nodes.size(), 1u);
        EXPECT_DOUBLE_EQ(tree.nodes[0].value, leaf);
        EXPECT_EQ(rider_leaves, std::vector<double>(2, leaf));
    }
}

TEST(ForestGrowth, FullTreeFitsTrainingRowsAndMatchesNodeForm) {
    std::vector<double> x, y;
    for (int i = 0; i < 40; ++i) {
        x.push_back(i * 0.37);
        y.push_back(std::sin(i * 0.9) * 10);
    }
    OneFeature data(x, y);
    const std::vector<std::uint32_t> weights(x.size(), 1);
    Generator generator = generator_from(3);
    const GrownTree tree = grow_tree(data.set(), weights, {1, 0, 1, 0}, generator);
    const DecisionTree linked = linked_form(tree);
    for (std::size_t r = 0; r < x.size(); ++r) {
        EXPECT_DOUBLE_EQ(tree.predict_row(data.table.row(r)), y[r]) << r;
        EXPECT_EQ(linked.predict_row(data.table.row(r)), tree.predict_row(data.table.row(r)));
    }
}

// Columns 0..2 numeric with shared structure, column 3 categorical (3 codes);
// about a fifth of the cells missing.
Matrix mixed_table(std::size_t n, bool with_missing) {
    Generator generator = generator_from(42);
    auto uniform = [&] { return static_cast<double>(generator.next_u64() >> 11) * 0x1p-53; };
    Matrix m(n, 4);
    for (std::size_t r = 0; r < n; ++r) {
        const double z = uniform() * 4;
        m(r, 0) = z + uniform() * 0.3;
        m(r, 1) = 2 * z - 1 + uniform() * 0.3;
        m(r, 2) = z * z + uniform();
        m(r, 3) = std::floor(z * 0.75);
        if (with_missing)
            for (std::size_t c = 0; c < 4; ++c)
                if (uniform() < 0.2) m(r, c) = kNaN;
    }
    return m;
}

const std::vector<std::uint64_t> kMixedCategories{0, 0, 0, 3};

// The node a whole table row reaches.
std::uint32_t leaf_of(const GrownTree& tree, std::span<const double> row) {
    std::uint32_t at = 0;
    while (!tree.nodes[at].is_leaf()) {
        const FlatNode& split = tree.nodes[at];
        at = row[split.feature] <= split.value ? split.left : split.left + 1;
    }
    return at;
}

// A node's totals come from its parent's partition, not from a pass of its
// own: every leaf must still hold the weighted mean of the draws that reach
// it, within their range, on a deep tree of bootstrap draws over three
// predictors (target far from zero, so that the offset matters).
TEST(ForestGrowth, RegressionLeavesHoldTheMeanOfTheirDraws) {
    const Matrix table = mixed_table(400, false);
    BinnedTable bins(table, 32);
    std::vector<std::uint32_t> rows, features{0, 2, 3};
    std::vector<double> target;
    for (std::uint32_t r = 0; r < table.rows(); ++r) {
        rows.push_back(r);
        target.push_back(1000 + table(r, 1));
    }
    const TrainingSet set{&table, &bins, rows, target, features};
    for (double min_leaf : {1.0, 4.0}) {
        Generator generator = generator_from(11);
        const auto weights = bootstrap_counts(rows.size(), rows.size(), generator);
        const GrownTree tree = grow_tree(set, weights, {2, 0, min_leaf, 0}, generator);
        struct Leaf {
            double weight = 0, sum = 0, lowest = 1e300, highest = -1e300;
        };
        std::vector<Leaf> leaves(tree.nodes.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (weights[i] == 0) continue;
            Leaf& leaf = leaves[leaf_of(tree, table.row(i))];
            leaf.weight += weights[i];
            leaf.sum += weights[i] * target[i];
            leaf.lowest = std::min(leaf.lowest, target[i]);
            leaf.highest = std::max(leaf.highest, target[i]);
        }
        std::size_t checked = 0;
        for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
            if (!tree.nodes[n].is_leaf() || leaves[n].weight == 0) continue;
            const Leaf& leaf = leaves[n];
            EXPECT_NEAR(tree.nodes[n].value, leaf.sum / leaf.weight, 1e-9) << min_leaf << " " << n;
            EXPECT_GE(tree.nodes[n].value, leaf.lowest);
            EXPECT_LE(tree.nodes[n].value, leaf.highest);
            EXPECT_GE(leaf.weight, min_leaf);
            ++checked;
        }
        EXPECT_GT(checked, min_leaf == 1.0 ? 50u : 20u) << min_leaf;
    }
}

TEST(ForestGrowth, OutOfBagErrorMatchesDirectComputation) {
    // Whole bootstrap samples and samples of 40 % of the rows, every row
    // scored or 50 of the 120.
    struct Case {
        std::size_t classes;
        double share;
        std::size_t oob_rows;
    };
    for (auto [classes, share, oob_rows] :
         {Case{0, 1.0, 12'500}, Case{3, 1.0, 12'500}, Case{0, 0.4, 12'500}, Case{3, 0.4, 12'500},
          Case{0, 0.4, 50}, Case{3, 1.0, 50}}) {
        const Matrix table = mixed_table(120, false);
        BinnedTable bins(table, 64);
        const std::size_t target_column = classes == 0 ? 1 : 3;
        std::vector<std::uint32_t> rows, features;
        std::vector<double> target;
        for (std::uint32_t r = 0; r < table.rows(); ++r) {
            rows.push_back(r);
            target.push_back(table(r, target_column));
        }
        for (std::uint32_t c = 0; c < 4; ++c)
            if (c != target_column) features.push_back(c);
        const TrainingSet set{&table, &bins, rows, target, features};
        const ForestSettings settings{{2, 0, classes == 0 ? 5.0 : 1.0, classes}, 25, 99, share,
                                      oob_rows};
        const ForestGrowth growth = grow_forest(set, settings);
        const auto draws = static_cast<std::size_t>(std::ceil(share * rows.size()));
        const auto scored_rows =
            out_of_bag_scored(rows.size(), oob_rows, mix_seed(settings.seed, ~std::uint64_t{0}));
        EXPECT_EQ(std::count(scored_rows.begin(), scored_rows.end(), 1),
                  std::min<std::ptrdiff_t>(oob_rows, rows.size()));

        std::vector<std::vector<double>> votes(rows.size());
        for (std::size_t t = 0; t < settings.n_trees; ++t) {
            Generator generator = generator_from(mix_seed(settings.seed, t));
            const auto weights = bootstrap_counts(rows.size(), draws, generator);
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (weights[i] == 0 && scored_rows[i])
                    votes[i].push_back(growth.forest.trees[t].predict_row(table.row(i)));
        }
        double error = 0, mean = 0, variance = 0;
        std::size_t scored = 0;
        for (double y : target) mean += y / target.size();
        for (double y : target) variance += (y - mean) * (y - mean) / target.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (votes[i].empty()) continue;
            ++scored;
            if (classes == 0) {
                double sum = 0;
                for (double v : votes[i]) sum += v;
                error += std::pow(sum / votes[i].size() - target[i], 2);
            } else {
                error += majority(votes[i]) != target[i];
            }
        }
        const double expected =
            classes == 0 ? std::sqrt(error / scored / variance) : error / scored;
        EXPECT_NEAR(growth.oob_error, expected, 1e-12) << classes << " " << oob_rows;
        EXPECT_LT(growth.oob_error, classes == 0 ? 0.5 : 0.3);
    }
}

// Rows predicted while the forest grows (routed by their bins) and rows
// walked later in lanes and blocks, tree by tree, reach what one row alone
// reaches: over a thousand rows (several blocks, a ragged last lane group),
// for averages and for votes, with trees deep enough that many splits fall
// across runs of bins holding no training row of the node. Bins of one byte
// and, past 256 bins, of two.
TEST(ForestGrowth, PredictingManyRowsMatchesOneRowAtATime) {
    const Matrix table = mixed_table(1100, false);
    for (auto [max_bins, classes] : {std::pair{std::size_t{256}, std::size_t{0}},
                                     std::pair{std::size_t{256}, std::size_t{3}},
                                     std::pair{std::size_t{1024}, std::size_t{0}},
                                     std::pair{std::size_t{1024}, std::size_t{3}}}) {
        BinnedTable bins(table, max_bins);
        const std::size_t target_column = classes == 0 ? 1 : 3;
        std::vector<std::uint32_t> rows, features, others;
        std::vector<double> target;
        // Every third row trains; the others are predicted.
        for (std::uint32_t r = 0; r < table.rows(); ++r) {
            (r % 3 == 0 ? rows : others).push_back(r);
            if (r % 3 == 0) target.push_back(table(r, target_column));
        }
        for (std::uint32_t c = 0; c < 4; ++c)
            if (c != target_column) features.push_back(c);
        const TrainingSet set{&table, &bins, rows, target, features};
        const ForestGrowth growth = grow_forest(set, {{2, 0, 1.0, classes}, 7, 5, 1.0}, others);
        std::vector<std::uint32_t> reversed(others.rbegin(), others.rend() - 3);
        const std::vector<double> walked = growth.forest.predict_rows(table, reversed);
        ASSERT_EQ(growth.predictions.size(), others.size());
        ASSERT_EQ(walked.size(), reversed.size());
        for (std::size_t i = 0; i < others.size(); ++i)
            ASSERT_EQ(growth.predictions[i], one_row_prediction(growth.forest, table.row(others[i])))
                << max_bins << " " << classes << " " << i;
        for (std::size_t i = 0; i < reversed.size(); ++i)
            ASSERT_EQ(walked[i], one_row_prediction(growth.forest, table.row(reversed[i])))
                << max_bins << " " << classes << " " << i;
    }
}

struct FitResult {
    Matrix table;
    std::vector<std::byte> state;
};

FitResult fit_mixed(std::size_t iterations) {
    ForestOptions options;
    options.n_estimators = 20;
    options.random_state = 7;
    auto imputation = ForestImputation::start(mixed_table(80, true), kMixedCategories, options);
    EXPECT_TRUE(imputation.has_value());
    for (std::size_t it = 1; it <= iterations; ++it)
        for (std::size_t column : imputation->visiting_order())
            EXPECT_TRUE(imputation->fit_column(column, it).has_value());
    return {imputation->table(), codec::encode(imputation->model())};
}

TEST(ForestImputation, ResultsDoNotDependOnThreadCount) {
    FitResult one, two;
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = fit_mixed(2);
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
        two = fit_mixed(2);
    }
    EXPECT_EQ(one.table, two.table);
    EXPECT_EQ(one.state, two.state);
}

TEST(ForestImputation, ReleasedModelIsTheGrownOneAndGrowingStartsAfresh) {
    ForestOptions options;
    options.n_estimators = 5;
    auto imputation = ForestImputation::start(mixed_table(80, true), kMixedCategories, options);
    ASSERT_TRUE(imputation.has_value());
    const auto order = imputation->visiting_order();
    for (std::size_t column : order) ASSERT_TRUE(imputation->fit_column(column, 1).has_value());
    const auto grown = codec::encode(imputation->model());

    const ForestModel released = imputation->release_model();
    EXPECT_EQ(codec::encode(released), grown);
    for (const GrownForest& forest : imputation->model().forests) EXPECT_TRUE(forest.trees.empty());
    ASSERT_TRUE(imputation->fit_column(order.front(), 2).has_value());
    EXPECT_EQ(imputation->model().forests[order.front()].trees.size(), 5u);
    EXPECT_TRUE(imputation->change_since(imputation->table()).has_value());
}

TEST(ForestImputation, FillsMissingCellsWithValidValuesAndKeepsObserved) {
    const Matrix input = mixed_table(80, true);
    const FitResult fitted = fit_mixed(2);
    for (std::size_t r = 0; r < input.rows(); ++r)
        for (std::size_t c = 0; c < 4; ++c) {
            const double value = fitted.table(r, c);
            ASSERT_TRUE(std::isfinite(value));
            if (!std::isnan(input(r, c))) {
                EXPECT_EQ(value, input(r, c));
            }
            if (c == 3) {
                EXPECT_TRUE(value == 0 || value == 1 || value == 2) << value;
            }
        }
    auto model = codec::decode<ForestModel>(fitted.state);
    ASSERT_TRUE(model.has_value()) << model.error();
    auto again = model->impute(input, 3);
    ASSERT_TRUE(again.has_value());
    for (std::size_t r = 0; r < input.rows(); ++r)
        for (std::size_t c = 0; c < 4; ++c) ASSERT_TRUE(std::isfinite((*again)(r, c)));
}

TEST(ForestImputation, VisitsColumnsFewestMissingFirst) {
    Matrix m(4, 3, 1.0);
    m(0, 0) = m(1, 0) = m(2, 0) = kNaN;
    m(3, 2) = kNaN;
    auto imputation = ForestImputation::start(m, {0, 0, 0}, {});
    ASSERT_TRUE(imputation.has_value());
    EXPECT_EQ(imputation->visiting_order(), (std::vector<std::size_t>{2, 0}));
    EXPECT_EQ(imputation->model().order, (std::vector<std::uint64_t>{2, 0, 1}));
}

TEST(ForestImputation, RejectsUnusableInput) {
    Matrix all_missing(3, 2, 1.0);
    for (std::size_t r = 0; r < 3; ++r) all_missing(r, 1) = kNaN;
    Matrix bad_code(3, 2, 1.0);
    bad_code(0, 1) = 2.5;
    Matrix infinite(3, 2, 1.0);
    infinite(1, 0) = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(ForestImputation::start(all_missing, {0, 0}, {}).has_value());
    EXPECT_FALSE(ForestImputation::start(bad_code, {0, 3}, {}).has_value());
    EXPECT_FALSE(ForestImputation::start(infinite, {0, 0}, {}).has_value());
    EXPECT_FALSE(ForestImputation::start(Matrix(3, 2, 1.0), {0}, {}).has_value());
    for (double share : {0.0, -0.5, 1.5, kNaN}) {
        ForestOptions options;
        options.max_samples = share;
        EXPECT_FALSE(ForestImputation::start(Matrix(3, 2, 1.0), {0, 0}, options).has_value());
    }
}

struct ChangeCase {
    const char* name;
    Change now, before;
    bool improved;
};

const ChangeCase kChanges[] = {
    {"first_iteration", {0.5, kNaN}, {INFINITY, INFINITY}, true},
    {"numeric_fell", {0.1, kNaN}, {0.2, kNaN}, true},
    {"numeric_grew", {0.3, kNaN}, {0.2, kNaN}, false},
    {"numeric_unchanged", {0.2, kNaN}, {0.2, kNaN}, false},
    {"either_part_falling_continues", {0.3, 0.1}, {0.2, 0.2}, true},
    {"both_grew", {0.3, 0.3}, {0.2, 0.2}, false},
    {"categorical_only", {kNaN, 0.0}, {kNaN, 0.0}, false},
};

class StoppingRule : public testing::TestWithParam<ChangeCase> {};

TEST_P(StoppingRule, ContinuesOnlyWhileAPartFalls) {
    EXPECT_EQ(improved(GetParam().now, GetParam().before), GetParam().improved);
}

INSTANTIATE_TEST_SUITE_P(Forest, StoppingRule, testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ForestImputation, ChangeComparesMissingCellsOnly) {
    // Column 0 numeric, missing in rows 0 and 1; column 1 categorical,
    // missing in rows 0..2.
    Matrix before(3, 2), after(3, 2);
    const double b[] = {1, 0, 2, 1, 5, 2}, a[] = {2, 0, 2, 2, 5, 2};
    for (std::size_t i = 0; i < 6; ++i) {
        before.cells()[i] = b[i];
        after.cells()[i] = a[i];
    }
    const Change change = change_between(before, after, {{0, 1}, {0, 1, 2}}, {0, 3});
    EXPECT_DOUBLE_EQ(change.numeric, 1.0 / (4 + 4 + 25));  // (2−1)² over Σ after²
    EXPECT_DOUBLE_EQ(change.categorical, 1.0 / 3);
}

TEST(ForestImputation, TransformSweepsUntilNothingChanges) {
    // Column 1 starts at its mode 0; the first sweep moves the cell to 1,
    // the second leaves it (change 0), the third cannot fall below 0 and
    // ends the sweeps with the cell at 1.
    ForestModel model;
    model.n_categories = {0, 2};
    model.start = {0.0, 0.0};
    model.order = {1, 0};
    model.forests.resize(2);
    model.forests[1].n_classes = 2;
    GrownTree flip;
    flip.nodes = {{0.5, 0, 1}, {1.0, FlatNode::kLeaf, 0}, {0.0, FlatNode::kLeaf, 0}};
    model.forests[1].trees.push_back(flip);
    Matrix table(2, 2, 0.0);
    table(0, 1) = kNaN;
    auto filled = model.impute(table, 10);
    ASSERT_TRUE(filled.has_value());
    EXPECT_EQ((*filled)(0, 1), 1.0);
}

// ---- hostile states ----

std::vector<std::byte> valid_state() { return fit_mixed(1).state; }

using Corruption = void (*)(ForestModel&);
struct HostileCase {
    const char* name;
    Corruption corrupt;
};

FlatNode& first_split(ForestModel& m) {
    for (auto& node : m.forests[1].trees[0].nodes)
        if (!node.is_leaf()) return node;
    throw std::logic_error("no split");
}
FlatNode& first_leaf(ForestModel& m, std::size_t column) {
    for (auto& node : m.forests[column].trees[0].nodes)
        if (node.is_leaf()) return node;
    throw std::logic_error("no leaf");
}

const HostileCase kHostile[] = {
    {"feature_past_table", [](ForestModel& m) { first_split(m).feature = 4; }},
    {"feature_is_own_column", [](ForestModel& m) { first_split(m).feature = 1; }},
    {"child_loops_back", [](ForestModel& m) { first_split(m).left = 0; }},
    {"child_past_end",
     [](ForestModel& m) {
         first_split(m).left = static_cast<std::uint32_t>(m.forests[1].trees[0].nodes.size() - 1);
     }},
    {"threshold_nan", [](ForestModel& m) { first_split(m).value = kNaN; }},
    {"leaf_infinite", [](ForestModel& m) { first_leaf(m, 0).value = INFINITY; }},
    {"class_label_out_of_range", [](ForestModel& m) { first_leaf(m, 3).value = 3; }},
    {"class_label_fractional", [](ForestModel& m) { first_leaf(m, 3).value = 0.5; }},
    {"empty_tree", [](ForestModel& m) { m.forests[0].trees[0].nodes.clear(); }},
    {"class_count_differs", [](ForestModel& m) { m.forests[3].n_classes = 4; }},
    {"order_repeats_column", [](ForestModel& m) { m.order[0] = m.order[1]; }},
    {"order_short", [](ForestModel& m) { m.order.pop_back(); }},
    {"start_not_a_code", [](ForestModel& m) { m.start[3] = 7; }},
    {"start_nan", [](ForestModel& m) { m.start[0] = kNaN; }},
    {"no_columns", [](ForestModel& m) { m = ForestModel{}; }},
};

class HostileState : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileState, IsRefusedWhenRead) {
    auto model = codec::decode<ForestModel>(valid_state());
    ASSERT_TRUE(model.has_value());
    GetParam().corrupt(*model);
    EXPECT_FALSE(codec::decode<ForestModel>(codec::encode(*model)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Forest, HostileState, testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ForestState, TruncatedOrFlippedBytesNeverMisbehave) {
    const std::vector<std::byte> state = valid_state();
    ASSERT_TRUE(codec::decode<ForestModel>(state).has_value());
    for (std::size_t length = 0; length < state.size(); length += 1 + length / 7)
        EXPECT_FALSE(codec::decode<ForestModel>(std::span(state).first(length)).has_value());
    const Matrix input = mixed_table(30, true);
    Generator generator = generator_from(5);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::byte> bytes = state;
        for (int flips = 0; flips < 3; ++flips)
            bytes[generator.index_below(bytes.size())] ^=
                static_cast<std::byte>(1u << generator.index_below(8));
        auto model = codec::decode<ForestModel>(bytes);
        if (!model) continue;
        auto filled = model->impute(input, 2);
        ASSERT_TRUE(filled.has_value());
    }
}

}  // namespace
}  // namespace norvale::forest
