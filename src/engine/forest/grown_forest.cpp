#include "engine/forest/grown_forest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "utils/parallel.hpp"

namespace norvale::forest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TreeResult {
    GrownTree tree;
    // (training row, prediction) for the rows this tree did not draw.
    std::vector<std::pair<std::uint32_t, double>> out_of_bag;
    std::vector<double> predictions;  // of the rows to predict
};

// The leaves of every tree for a set of rows, combined into the forest's
// prediction: regression shares (each leaf divided first, so finite leaves
// never sum past the largest double) summed in tree order, classes by
// majority vote over all trees.
class LeafCombiner {
public:
    LeafCombiner(std::size_t rows, std::size_t trees, std::uint64_t n_classes)
        : rows_(rows), trees_(trees), classes_(n_classes > 0),
          totals_(classes_ ? rows * trees : rows, 0.0),
          lowest_(classes_ ? 0 : rows, std::numeric_limits<double>::infinity()),
          highest_(classes_ ? 0 : rows, -std::numeric_limits<double>::infinity()) {}

    // Tree `tree`'s leaves, one per row; trees are added in order.
    void add(std::size_t tree, std::span<const double> leaves) {
        const double share = 1.0 / static_cast<double>(trees_);
        for (std::size_t i = 0; i < rows_; ++i) {
            if (classes_) {
                totals_[i * trees_ + tree] = leaves[i];
            } else {
                totals_[i] += leaves[i] * share;
                lowest_[i] = std::min(lowest_[i], leaves[i]);
                highest_[i] = std::max(highest_[i], leaves[i]);
            }
        }
    }

    // The forest's prediction of each row, into `out`. A mean of leaves
    // stays between them: rounding of the shares must not carry a fill of
    // a 0/1 column to 1.0000000000000002.
    void write(std::span<double> out) {
        for (std::size_t i = 0; i < rows_; ++i)
            out[i] = classes_ ? majority({totals_.data() + i * trees_, trees_})
                              : std::clamp(totals_[i], lowest_[i], highest_[i]);
    }

private:
    std::size_t rows_, trees_;
    bool classes_;
    std::vector<double> totals_, lowest_, highest_;
};

// The bins of the rows any tree of the forest may route, gathered once: the
// rows to predict, then the scored training rows.
FeatureCodes rider_codes(const TrainingSet& set, std::span<const std::uint32_t> to_predict,
                         std::span<const std::uint8_t> scored) {
    std::vector<std::uint32_t> rows(to_predict.begin(), to_predict.end());
    for (std::size_t i = 0; i < scored.size(); ++i)
        if (scored[i]) rows.push_back(set.rows[i]);
    return FeatureCodes(*set.bins, set.features, rows);
}

// `scored_rows` lists the training rows scored out of bag (positions in
// set.rows, ascending): a tree looks up only their draws, not every row's.
TreeResult grow_one(const TrainingSet& set, const ForestSettings& settings,
                    std::span<const std::uint32_t> to_predict,
                    std::span<const std::uint32_t> scored_rows, const FeatureCodes& rider_codes,
                    std::size_t index) {
    Generator generator = generator_from(mix_seed(settings.seed, index));
    const std::size_t n = set.rows.size();
    // At least one draw, so that a tiny share still grows a tree.
    const auto draws = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(settings.sample_share * static_cast<double>(n))),
        std::min<std::size_t>(n, 1), n);
    const std::vector<std::uint32_t> weights = bootstrap_counts(n, draws, generator);
    // The scored rows left out ride down the tree behind the rows to predict
    // (by their place among the rider rows).
    const auto first_scored = static_cast<std::uint32_t>(to_predict.size());
    std::vector<std::uint32_t> riders(to_predict.size());
    std::iota(riders.begin(), riders.end(), 0u);
    for (std::uint32_t j = 0; j < scored_rows.size(); ++j)
        if (weights[scored_rows[j]] == 0) riders.push_back(first_scored + j);
    std::vector<double> leaves(to_predict.size() + scored_rows.size());
    TreeResult result{
        grow_tree(set, weights, settings.tree, generator, rider_codes, riders, leaves), {}, {}};
    result.predictions.assign(leaves.begin(), leaves.begin() + to_predict.size());
    result.out_of_bag.reserve(riders.size() - to_predict.size());
    for (std::size_t r = to_predict.size(); r < riders.size(); ++r)
        result.out_of_bag.emplace_back(scored_rows[riders[r] - first_scored], leaves[riders[r]]);
    return result;
}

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
    if (variance == 0) return squared_error == 0 ? 0.0 : kNaN;
    return std::sqrt(squared_error / variance);
}

double classification_oob(const TrainingSet& set, const std::vector<TreeResult>& results) {
    const std::size_t n = set.rows.size();
    // Votes grouped by row (counting sort), in tree order within a row.
    std::vector<std::size_t> start(n + 1, 0);
    for (const TreeResult& result : results)
        for (auto [i, label] : result.out_of_bag) ++start[i + 1];
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<double> labels(start[n]);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const TreeResult& result : results)
        for (auto [i, label] : result.out_of_bag) labels[next[i]++] = label;
    std::size_t scored = 0, wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (start[i] == start[i + 1]) continue;
        ++scored;
        std::span<double> row_votes(labels.data() + start[i], start[i + 1] - start[i]);
        if (majority(row_votes) != set.target[i]) ++wrong;
    }
    return scored == 0 ? kNaN : static_cast<double>(wrong) / static_cast<double>(scored);
}

}  // namespace

std::vector<std::uint8_t> out_of_bag_scored(std::size_t n, std::size_t most, std::uint64_t seed) {
    if (n <= most) return std::vector<std::uint8_t>(n, 1);
    // Selection sampling: row i is kept with probability (still wanted) /
    // (rows left), which keeps exactly `most`, every subset alike.
    std::vector<std::uint8_t> scored(n, 0);
    Generator generator = generator_from(seed);
    std::size_t wanted = most;
    for (std::size_t i = 0; i < n && wanted > 0; ++i)
        if (generator.index_below(n - i) < wanted) {
            scored[i] = 1;
            --wanted;
        }
    return scored;
}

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

std::vector<double> GrownForest::predict_rows(const Matrix& table,
                                              std::span<const std::uint32_t> rows) const {
    std::vector<double> out(rows.size(), kNaN);
    if (trees.empty()) return out;
    constexpr std::size_t kBlock = 512;
    parallel_for_each((rows.size() + kBlock - 1) / kBlock, [&](std::size_t b) {
        const std::size_t first = b * kBlock;
        const auto block = rows.subspan(first, std::min(kBlock, rows.size() - first));
        std::vector<double> leaves(block.size());
        LeafCombiner combined(block.size(), trees.size(), n_classes);
        for (std::size_t t = 0; t < trees.size(); ++t) {
            trees[t].predict_rows(table, block, leaves);
            combined.add(t, leaves);
        }
        combined.write(std::span(out).subspan(first, block.size()));
    });
    return out;
}

// What the forest predicts for each row to predict, from its trees' leaves.
std::vector<double> combine_predictions(const std::vector<TreeResult>& results, std::size_t rows,
                                        std::uint64_t n_classes) {
    std::vector<double> out(rows, kNaN);
    if (results.empty()) return out;
    LeafCombiner combined(rows, results.size(), n_classes);
    for (std::size_t t = 0; t < results.size(); ++t) combined.add(t, results[t].predictions);
    combined.write(out);
    return out;
}

ForestGrowth grow_forest(const TrainingSet& set, const ForestSettings& settings,
                         std::span<const std::uint32_t> to_predict) {
    // Tree t draws from stream t; the scored rows from a stream no tree uses.
    const std::vector<std::uint8_t> scored = out_of_bag_scored(
        set.rows.size(), settings.oob_rows, mix_seed(settings.seed, ~std::uint64_t{0}));
    // The predictors' bins of the training rows and of the rows the trees
    // route, once for all the trees.
    std::optional<FeatureCodes> codes;
    TrainingSet shared = set;
    if (shared.codes == nullptr) shared.codes = &codes.emplace(*set.bins, set.features, set.rows);
    const FeatureCodes riders = rider_codes(set, to_predict, scored);
    std::vector<std::uint32_t> scored_rows;
    for (std::uint32_t i = 0; i < scored.size(); ++i)
        if (scored[i]) scored_rows.push_back(i);
    std::vector<TreeResult> results = parallel_map<TreeResult>(settings.n_trees, [&](std::size_t t) {
        return grow_one(shared, settings, to_predict, scored_rows, riders, t);
    });
    ForestGrowth growth{GrownForest{settings.tree.n_classes, {}}, kNaN,
                        combine_predictions(results, to_predict.size(), settings.tree.n_classes)};
    if (!set.rows.empty())
        growth.oob_error = settings.tree.n_classes == 0 ? regression_oob(set, results)
                                                        : classification_oob(set, results);
    growth.forest.trees.reserve(results.size());
    for (TreeResult& result : results) growth.forest.trees.push_back(std::move(result.tree));
    return growth;
}

}  // namespace norvale::forest
