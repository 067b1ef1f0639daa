#pragma once
// A forest of grown trees for one column: regression forests average their
// trees, classification forests take the majority vote (lowest class code on
// a tie). Trees grow in parallel, each from its own generator seeded by the
// forest seed and its index, so a forest depends only on its seed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "engine/forest/grown_tree.hpp"
#include "engine/forest/tree_growth.hpp"

namespace norvale::forest {

struct GrownForest {
    std::uint64_t n_classes = 0;  // 0: regression
    std::vector<GrownTree> trees;

    // The forest's prediction for rows `rows` of `table`: the mean of the
    // trees' leaves, kept between the lowest and highest leaf (regression),
    // or their majority vote; NaN for a forest without trees. Blocks of rows
    // go through one tree at a time, which keeps the tree in cache.
    std::vector<double> predict_rows(const Matrix& table, std::span<const std::uint32_t> rows) const;

    static auto fields(auto& self) { return std::tie(self.n_classes, self.trees); }
    friend bool operator==(const GrownForest&, const GrownForest&) = default;
};

struct ForestSettings {
    TreeSettings tree;
    std::size_t n_trees = 100;
    std::uint64_t seed = 0;
    double sample_share = 1.0;  // bootstrap draws over training rows, in (0, 1]
    // Training rows scored out of bag, at most: a larger column is scored on
    // a random subset. With small bootstrap samples every row is left out of
    // most trees, and routing all of them down every tree cost as much as
    // growing the trees; a mean square over 12,500 rows has a relative
    // standard error of about 1 %.
    std::size_t oob_rows = 12'500;
};

struct ForestGrowth {
    GrownForest forest;
    // Out-of-bag error: RMSE over the standard deviation of the training
    // targets (regression) or the share of misclassified rows
    // (classification), over the scored training rows left out of at least
    // one tree; NaN when no such row.
    double oob_error;
    // The forest's prediction for each row asked for, as predict_rows gives it.
    std::vector<double> predictions;
};

// Grows the forest and predicts the table rows `to_predict` on the way.
ForestGrowth grow_forest(const TrainingSet& set, const ForestSettings& settings,
                         std::span<const std::uint32_t> to_predict = {});

// Which of n training rows are scored out of bag (1) when at most `most`
// may be: all, or `most` of them picked at random from `seed`'s stream.
std::vector<std::uint8_t> out_of_bag_scored(std::size_t n, std::size_t most, std::uint64_t seed);

// The most frequent value of `labels` (sorted in place); the lowest on a tie.
double majority(std::span<double> labels);

}  // namespace norvale::forest
