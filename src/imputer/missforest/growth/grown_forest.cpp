/*
 * Grows a forest of decision trees in parallel and scores it on the rows each tree never saw. Each
 * tree gets its own generator, seeded from the settings' seed mixed with the tree's index. The
 * tree draws a bootstrap sample from that generator, grows on it, and predicts every row it left
 * out. After all trees finish, those out-of-bag predictions are pooled per row. Regression
 * (n_classes 0) averages them into a relative RMSE; classification takes a majority vote and gives
 * a misclassification rate. The trees are then moved into the returned forest.
 */
#include "imputer/missforest/growth/grown_forest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/parallel.hpp"

namespace norvale::forest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TreeResult {
    GrownTree tree;
    // (training row, prediction) for the rows this tree did not draw.
    std::vector<std::pair<std::uint32_t, double>> out_of_bag;
};

TreeResult grow_one(const TrainingSet& set, const ForestSettings& settings, std::size_t index) {
    // Seeding from the tree index alone makes each tree's sample and splits independent of which
    // thread grows it.
    Generator generator = generator_from(mix_seed(settings.seed, index));
    const std::size_t n = set.rows.size();
    // At least one draw, so that a tiny share still grows a tree.
    const auto draws = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(settings.sample_share * static_cast<double>(n))),
        std::min<std::size_t>(n, 1), n);
    // Example: n = 10 and sample_share 0.63 give ceil(6.3) = 7 draws with replacement, so some
    // rows carry weight 2 and at least three carry weight 0.
    const std::vector<std::uint32_t> weights = bootstrap_counts(n, draws, generator);
    TreeResult result{grow_tree(set, weights, settings.tree, generator), {}};
    // i is the row's position in set.rows, the same index used for set.target, not the table row.
    for (std::uint32_t i = 0; i < weights.size(); ++i)
        if (weights[i] == 0)
            result.out_of_bag.emplace_back(i, result.tree.predict_row(set.table->row(set.rows[i])));
    return result;
}

// Out-of-bag RMSE divided by the target's population standard deviation over all n rows; rows that
// no tree left out are skipped. Example: targets {1, 3} have mean 2 and variance 1, and mean
// predictions {2, 2} give squared error 1 and a result of 1.
double regression_oob(const TrainingSet& set, const std::vector<TreeResult>& results) {
    const std::size_t n = set.rows.size();
    std::vector<double> sums(n, 0.0);
    std::vector<std::uint32_t> votes(n, 0);
    for (const TreeResult& result : results)  // tree order: the sums do not depend on threads
        for (auto [i, prediction] : result.out_of_bag) {
            sums[i] += prediction;
            ++votes[i];
        }
    double mean = 0;
    for (double y : set.target) mean += y;
    mean /= static_cast<double>(n);
    double variance = 0, squared_error = 0;
    std::size_t scored = 0;
    for (std::size_t i = 0; i < n; ++i) {
        variance += (set.target[i] - mean) * (set.target[i] - mean);
        if (votes[i] == 0) continue;
        const double error = sums[i] / votes[i] - set.target[i];
        squared_error += error * error;
        ++scored;
    }
    if (scored == 0) return kNaN;
    variance /= static_cast<double>(n);
    squared_error /= static_cast<double>(scored);
    // A constant target leaves no spread to compare against, so only a perfect fit scores 0.
    if (variance == 0) return squared_error == 0 ? 0.0 : kNaN;
    return std::sqrt(squared_error / variance);
}

// Fraction of scored rows whose majority out-of-bag label differs from the target; NaN when no row
// was left out by any tree.
double classification_oob(const TrainingSet& set, const std::vector<TreeResult>& results) {
    const std::size_t n = set.rows.size();
    // Votes grouped by row (counting sort), in tree order within a row.
    std::vector<std::size_t> start(n + 1, 0);
    for (const TreeResult& result : results)
        for (auto [i, label] : result.out_of_bag) ++start[i + 1];
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<double> labels(start[n]);
    // One write cursor per row, starting at that row's offset in labels.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const TreeResult& result : results)
        for (auto [i, label] : result.out_of_bag) labels[next[i]++] = label;
    std::size_t scored = 0, wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (start[i] == start[i + 1]) continue;
        ++scored;
        // The span is mutable because majority sorts the votes in place.
        std::span<double> row_votes(labels.data() + start[i], start[i + 1] - start[i]);
        if (majority(row_votes) != set.target[i]) ++wrong;
    }
    return scored == 0 ? kNaN : static_cast<double>(wrong) / static_cast<double>(scored);
}

}  // namespace

// Sorts in place and returns the value of the longest run; the strict comparison keeps the
// smallest label on a tie. Example: {2, 1, 2, 1} sorts to {1, 1, 2, 2} and returns 1. An empty
// span gives NaN.
double majority(std::span<double> labels) {
    std::sort(labels.begin(), labels.end());
    double best = kNaN;
    std::size_t best_run = 0;
    for (std::size_t a = 0; a < labels.size();) {
        std::size_t b = a;
        while (b < labels.size() && labels[b] == labels[a]) ++b;
        if (b - a > best_run) {
            best_run = b - a;
            best = labels[a];
        }
        a = b;
    }
    return best;
}

double GrownForest::predict_row(std::span<const double> row) const {
    // An empty forest gives NaN.
    if (trees.empty()) return kNaN;
    if (n_classes == 0) {
        // Each share is divided first, so finite leaves never sum past the
        // largest double.
        const double share = 1.0 / static_cast<double>(trees.size());
        double sum = 0;
        for (const GrownTree& tree : trees) sum += tree.predict_row(row) * share;
        return sum;
    }
    // Classification: each tree's label is one vote.
    std::vector<double> votes;
    votes.reserve(trees.size());
    for (const GrownTree& tree : trees) votes.push_back(tree.predict_row(row));
    return majority(votes);
}

ForestGrowth grow_forest(const TrainingSet& set, const ForestSettings& settings) {
    std::vector<TreeResult> results = parallel_map<TreeResult>(
        settings.n_trees, [&](std::size_t t) { return grow_one(set, settings, t); });
    ForestGrowth growth{GrownForest{settings.tree.n_classes, {}}, kNaN};
    // With no rows, oob_error stays NaN instead of dividing by zero in the regression mean.
    if (!set.rows.empty())
        growth.oob_error = settings.tree.n_classes == 0 ? regression_oob(set, results)
                                                        : classification_oob(set, results);
    growth.forest.trees.reserve(results.size());
    for (TreeResult& result : results) growth.forest.trees.push_back(std::move(result.tree));
    return growth;
}

}  // namespace norvale::forest
