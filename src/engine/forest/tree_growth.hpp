#pragma once
// Growing CART trees on a binned table: regression trees split where the
// weighted sum of squared deviations falls most (variance reduction),
// classification trees where the weighted Gini impurity falls most. Each node
// draws `max_features` candidate columns; a node becomes a leaf when it is
// pure, at `max_depth`, when it holds fewer than `min_samples_split` bootstrap
// draws, or when no candidate split leaves at least `min_samples_leaf` draws
// on both sides.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/forest/binned_table.hpp"
#include "engine/forest/grown_tree.hpp"
#include "utils/matrix.hpp"
#include "utils/xoshiro.hpp"

namespace norvale::forest {

using Generator = Xoshiro256pp;

// An independent generator for each 64-bit seed (splitmix64 expansion).
Generator generator_from(std::uint64_t seed);
// Mixes several words into one seed, so (state, iteration, column, tree)
// each give their own stream.
std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b);

struct TreeSettings {
    std::size_t max_features = 1;  // candidate columns per split
    std::size_t max_depth = 0;     // 0: no limit
    double min_samples_leaf = 1;   // bootstrap draws each child must keep
    std::size_t n_classes = 0;     // 0: regression
    double min_samples_split = 2;  // fewest draws a node needs to be split
};

// The bins of some predictor columns for a list of table rows, row by row in
// the order of the list and of the columns: what trees copy their in-bag rows'
// bins from and route their riders by, built once for all the trees of a
// forest (a compact block instead of scattered reads of the whole table). One
// byte a bin when every column has at most 256 bins; rows are padded to whole
// 8-byte words, so that a row is copied a word at a time.
class FeatureCodes {
public:
    FeatureCodes(const BinnedTable& bins, std::span<const std::uint32_t> features,
                 std::span<const std::uint32_t> rows);

    // Most bins of any of the columns (1 without columns).
    std::size_t widest() const { return widest_; }
    bool narrow() const { return widest_ <= 256; }
    // Codes per row, padding included.
    std::size_t stride() const { return stride_; }
    // The codes of the `i`th listed row, one per column: `Code` is
    // std::uint8_t when narrow(), else std::uint16_t.
    template <class Code>
    const Code* row(std::size_t i) const {
        if constexpr (sizeof(Code) == 1) return bytes_.data() + i * stride_;
        else return shorts_.data() + i * stride_;
    }

private:
    std::size_t widest_ = 1, stride_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint16_t> shorts_;
};

// What a tree learns from: table rows whose target is observed, their target
// values (class codes for classification) and the predictor columns.
struct TrainingSet {
    const Matrix* table = nullptr;  // complete working table
    const BinnedTable* bins = nullptr;
    std::span<const std::uint32_t> rows;
    std::span<const double> target;  // one per training row
    std::span<const std::uint32_t> features;
    // The bins of `features` for `rows`, shared by a forest's trees; a tree
    // grown without them builds its own.
    const FeatureCodes* codes = nullptr;
};

// Grows one tree on the training rows weighted by `weights` (bootstrap draw
// counts, one per training row; rows drawn zero times take no part).
// `riders` are table rows routed down the tree as it grows: `rider_leaves`
// (one per rider) receives the leaf each reaches, what predict_row gives.
GrownTree grow_tree(const TrainingSet& set, std::span<const std::uint32_t> weights,
                    const TreeSettings& settings, Generator& generator,
                    std::span<const std::uint32_t> riders = {},
                    std::span<double> rider_leaves = {});
// The same with the riders given by their rows in `rider_codes` (the bins of
// set.features), for a forest whose trees route rows from one list: a
// rider's leaf goes to rider_leaves[its row], one entry per row of
// rider_codes (rows that do not ride keep theirs).
GrownTree grow_tree(const TrainingSet& set, std::span<const std::uint32_t> weights,
                    const TreeSettings& settings, Generator& generator,
                    const FeatureCodes& rider_codes, std::span<const std::uint32_t> riders,
                    std::span<double> rider_leaves);

// Bootstrap draw counts of n rows: `draws` draws with replacement.
std::vector<std::uint32_t> bootstrap_counts(std::size_t n, std::size_t draws,
                                            Generator& generator);

}  // namespace norvale::forest
