#include "engine/forest/tree_growth.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "utils/panic.hpp"

namespace norvale::forest {
namespace {

// Histograms of more cells than this are not worth clearing per node: the
// node's rows are sorted by bin instead. Regression histograms (two cells a
// bin) always fit, so only classes with many labels are sorted.
constexpr std::size_t kMaxHistogramCells = std::size_t{1} << 20;
static_assert(2 * (kMaxBins + 8) <= kMaxHistogramCells);
// At most this many candidates share one pass over a node's rows.
constexpr std::size_t kMaxBatch = 16;

struct Candidate {
    double score = 0.0;
    std::uint32_t feature = 0;  // position in the training set's features
    std::uint32_t below = 0;    // last bin going left
    std::uint32_t above = 0;    // first bin going right
    bool found = false;
};

// `Code` holds a bin: one byte when every feature has at most 256 bins.
template <class Code>
class Grower {
public:
    Grower(const TrainingSet& set, std::span<const std::uint32_t> weights,
           const TreeSettings& settings, Generator& generator,
           std::span<const std::uint32_t> riders, std::span<double> rider_leaves,
           std::size_t widest)
        : set_(set), settings_(settings), generator_(generator), k_(settings.n_classes),
          width_(set.features.size()), words_per_row_((width_ * sizeof(Code) + 7) / 8),
          stride_codes_(words_per_row_ * 8 / sizeof(Code)), rider_leaves_(rider_leaves) {
        for (std::uint32_t f = 0; f < width_; ++f) features_.push_back(f);
        take_in_bag_rows(weights);
        take_riders(riders);
        // A bin holds its weight, then the weighted target sum or the class counts.
        per_bin_ = k_ == 0 ? 2 : k_ + 1;
        if (widest * per_bin_ <= kMaxHistogramCells) {
            // Slots a power of two apart would share cache sets: one line more.
            stride_ = widest * per_bin_ + 8;
            const std::size_t slots = std::clamp<std::size_t>(
                kMaxHistogramCells / stride_, 1,
                std::max<std::size_t>(1, std::min(settings.max_features, kMaxBatch)));
            histogram_.assign(slots * stride_, 0.0);
            words_ = (widest + 63) / 64;
            occupied_.assign(slots * words_, 0);
        }
        if (k_ > 0) {
            counts_.assign(k_, 0.0);
            left_counts_.assign(k_, 0.0);
            run_counts_.assign(k_, 0.0);
        }
        // The target's mean is taken out so that sums of squares keep their
        // precision when values sit far from zero.
        if (k_ == 0) {
            double weight = 0, sum = 0;
            for (const InBag& e : order_) {
                weight += e.weight;
                sum += e.weight * e.y;
            }
            offset_ = weight > 0 ? sum / weight : 0.0;
            double squares = 0;
            for (const InBag& e : order_) {
                const double d = e.y - offset_;
                squares += e.weight * d * d;
            }
            pure_tolerance_ = weight > 0 ? 1e-12 * squares / weight : 0.0;
        }
    }

    GrownTree run() {
        GrownTree tree;
        tree.nodes.emplace_back();
        // Rows [begin, end) and riders [rider_begin, rider_end) of a node.
        struct Pending {
            std::uint32_t begin, end, rider_begin, rider_end, depth, node;
        };
        std::vector<Pending> pending{{0, static_cast<std::uint32_t>(order_.size()), 0,
                                      static_cast<std::uint32_t>(rider_ids_.size()), 0, 0}};
        while (!pending.empty()) {
            const Pending at = pending.back();
            pending.pop_back();
            const double leaf = summarise(at.begin, at.end);
            tree.nodes[at.node].value = leaf;
            const Candidate best = may_split(at.depth) ? best_split(at.begin, at.end) : Candidate{};
            if (!best.found) {
                for (std::uint32_t p = at.rider_begin; p < at.rider_end; ++p)
                    rider_leaves_[rider_ids_[p]] = leaf;
                continue;
            }
            const std::uint32_t column = set_.features[best.feature];
            const BinnedTable::Cut cut = set_.bins->cut(column, best.below, best.above);
            const std::uint32_t split_at = partition(order_, spare_order_, codes_, at.begin, at.end,
                                                     best.feature, cut.last_left);
            const std::uint32_t riders_split_at =
                partition(rider_ids_, spare_ids_, rider_codes_, at.rider_begin, at.rider_end,
                          best.feature, cut.last_left);
            const auto left = static_cast<std::uint32_t>(tree.nodes.size());
            FlatNode& split = tree.nodes[at.node];
            split.feature = column;
            split.value = cut.threshold;
            split.left = left;
            tree.nodes.emplace_back();
            tree.nodes.emplace_back();
            pending.push_back({split_at, at.end, riders_split_at, at.rider_end, at.depth + 1, left + 1});
            pending.push_back({at.begin, split_at, at.rider_begin, riders_split_at, at.depth + 1, left});
        }
        return tree;
    }

private:
    // The in-bag rows with their bins in every feature, in table order. The
    // nodes' loops then read them in sequence, not scattered over the table.
    // A tree without predictors (a one-column table) has no codes to keep:
    // it is a single leaf, which may_split sees from the empty feature list.
    void take_in_bag_rows(std::span<const std::uint32_t> weights) {
        std::size_t taken = 0;
        for (std::uint32_t w : weights) taken += w > 0;
        order_.reserve(taken);
        codes_.assign(taken * stride_codes_, 0);
        for (std::uint32_t i = 0; i < weights.size(); ++i) {
            if (weights[i] == 0) continue;
            if (width_ > 0) copy_bins(set_.rows[i], &codes_[order_.size() * stride_codes_]);
            order_.push_back({set_.target[i], static_cast<double>(weights[i])});
        }
    }

    // Riders: table rows that are not grown on (out of bag, or to be
    // predicted) but follow the splits to their leaves. Every split cuts
    // between bins, so their codes route them as their values would.
    void take_riders(std::span<const std::uint32_t> riders) {
        rider_ids_.resize(riders.size());
        rider_codes_.assign(riders.size() * stride_codes_, 0);
        for (std::uint32_t i = 0; i < riders.size(); ++i) {
            rider_ids_[i] = i;
            if (width_ > 0) copy_bins(riders[i], &rider_codes_[i * stride_codes_]);
        }
    }

    void copy_bins(std::uint32_t table_row, Code* to) const {
        const std::uint16_t* bins = set_.bins->row_codes(table_row);
        for (std::size_t f = 0; f < width_; ++f) to[f] = static_cast<Code>(bins[set_.features[f]]);
    }

    // Rows of codes are padded to whole 8-byte words, copied a word at a time.
    void copy_row(const Code* from, Code* to) const {
        for (std::size_t w = 0; w < words_per_row_; ++w)
            std::memmove(to + w * (8 / sizeof(Code)), from + w * (8 / sizeof(Code)), 8);
    }

    const Code* codes(std::uint32_t p) const { return codes_.data() + std::size_t{p} * stride_codes_; }

    // Moves the entries of [begin, end) whose bin in `feature` is at most
    // `last_left` to the front, both sides keeping their order, and their
    // rows of `codes` with them; returns where the right side starts.
    template <class Payload>
    std::uint32_t partition(std::vector<Payload>& payload, std::vector<Payload>& spare,
                            std::vector<Code>& codes, std::uint32_t begin, std::uint32_t end,
                            std::uint32_t feature, std::uint32_t last_left) {
        spare.resize(end - begin);
        spare_codes_.resize(std::size_t{end - begin} * stride_codes_);
        std::uint32_t kept = begin, moved = 0;
        // Each entry is written to both sides and only one side advances: a
        // branch here would be mispredicted half the time.
        for (std::uint32_t p = begin; p < end; ++p) {
            const Code* row = codes.data() + std::size_t{p} * stride_codes_;
            const Payload item = payload[p];
            const bool left = row[feature] <= last_left;
            spare[moved] = item;
            copy_row(row, spare_codes_.data() + std::size_t{moved} * stride_codes_);
            payload[kept] = item;
            copy_row(row, codes.data() + std::size_t{kept} * stride_codes_);
            kept += left;
            moved += !left;
        }
        std::copy_n(spare.begin(), moved, payload.begin() + kept);
        std::copy_n(spare_codes_.begin(), std::size_t{moved} * stride_codes_,
                    codes.begin() + std::size_t{kept} * stride_codes_);
        return kept;
    }

    // Node totals into weight_/sum_/squares_ or counts_; returns the leaf value.
    double summarise(std::uint32_t begin, std::uint32_t end) {
        weight_ = sum_ = squares_ = 0.0;
        if (k_ == 0) {
            double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
            for (std::uint32_t p = begin; p < end; ++p) {
                const InBag& e = order_[p];
                const double w = e.weight, y = e.y - offset_;
                weight_ += w;
                sum_ += w * y;
                squares_ += w * y * y;
                lowest = std::min(lowest, e.y);
                highest = std::max(highest, e.y);
            }
            if (!(weight_ > 0)) return offset_;
            // The mean is taken around the offset: rounding must not move it
            // outside the leaf's values (a leaf of zeros is 0, not -4e-17).
            return std::clamp(offset_ + sum_ / weight_, lowest, highest);
        }
        std::fill(counts_.begin(), counts_.end(), 0.0);
        for (std::uint32_t p = begin; p < end; ++p) {
            const InBag& e = order_[p];
            counts_[static_cast<std::size_t>(e.y)] += e.weight;
            weight_ += e.weight;
        }
        // Majority class; the lowest code wins a tie.
        std::size_t top = 0;
        for (std::size_t c = 1; c < k_; ++c)
            if (counts_[c] > counts_[top]) top = c;
        for (double count : counts_) squares_ += count * count;
        return static_cast<double>(top);
    }

    bool may_split(std::uint32_t depth) const {
        if (settings_.max_depth != 0 && depth >= settings_.max_depth) return false;
        if (weight_ < std::max(2 * settings_.min_samples_leaf, settings_.min_samples_split) ||
            features_.empty())
            return false;
        if (k_ == 0) return squares_ - sum_ * sum_ / weight_ > pure_tolerance_ * weight_;
        return *std::max_element(counts_.begin(), counts_.end()) < weight_;
    }

    // The score both kinds maximise: Σ sum²/weight (regression) or
    // Σ Σ_c count²/weight (Gini) over the two children.
    double parent_score() const { return k_ == 0 ? sum_ * sum_ / weight_ : squares_ / weight_; }

    Candidate best_split(std::uint32_t begin, std::uint32_t end) {
        Candidate best;
        const double parent = parent_score();
        best.score = parent;
        // Rounding can make a useless split look a hair better.
        const double impurity = k_ == 0 ? squares_ - sum_ * sum_ / weight_ : weight_ - parent;
        // When none of the drawn candidates splits the node (a feature that
        // is constant here, or useless), more are drawn, as scikit-learn's
        // trees do: otherwise one useless column among few ends a branch
        // that the others could still split.
        for (std::size_t drawn = 0; drawn < features_.size();) {
            const std::size_t draw = std::min(drawn + settings_.max_features, features_.size());
            for (std::size_t t = drawn; t < draw; ++t) {
                const std::size_t pick = t + generator_.index_below(features_.size() - t);
                std::swap(features_[t], features_[pick]);
            }
            scan_candidates(std::span<const std::uint32_t>(features_.data() + drawn, draw - drawn),
                            begin, end, best);
            drawn = draw;
            if (best.found && best.score - parent <= 1e-10 * impurity) best.found = false;
            if (best.found) break;
        }
        return best;
    }

    // Candidates are scored in the order drawn (the first of equal scores
    // wins), in batches that share one pass over the node's rows.
    void scan_candidates(std::span<const std::uint32_t> candidates, std::uint32_t begin,
                         std::uint32_t end, Candidate& best) {
        const std::size_t slots = stride_ == 0 ? 0 : histogram_.size() / stride_;
        for (std::size_t t = 0; t < candidates.size(); t += std::max<std::size_t>(slots, 1)) {
            if (slots == 0)
                scan_by_sorting(candidates[t], begin, end, best);
            else
                scan_batch(candidates.subspan(t, std::min(slots, candidates.size() - t)), begin, end,
                           best);
        }
    }

    // Offers the splits between a classification node's occupied bins, bin by
    // bin in ascending order (regression walks its histograms in
    // walk_regression).
    struct ClassScan {
        Grower* grower;
        std::uint32_t feature;
        Candidate* best;
        double left_weight = 0, left_squares = 0, right_squares = -1;
        std::uint32_t previous = 0;
        bool started = false;

        // Adds the next occupied bin; false once no later split can be valid.
        [[gnu::always_inline]] bool visit(std::uint32_t bin, double weight, const double* counts) {
            Grower& g = *grower;
            const double minimum = g.settings_.min_samples_leaf;
            if (started) {
                const double right_weight = g.weight_ - left_weight;
                if (left_weight >= minimum && right_weight >= minimum) {
                    // The score left_squares/left_weight +
                    // right_squares/right_weight is compared multiplied out,
                    // so that a bin costs no division.
                    const double product = left_weight * right_weight;
                    const double scaled = left_squares * right_weight + right_squares * left_weight;
                    if (scaled > best->score * product)
                        *best = {scaled / product, feature, previous, bin, true};
                }
            } else {
                std::fill(g.left_counts_.begin(), g.left_counts_.end(), 0.0);
                right_squares = g.squares_;
            }
            // Moving count x of class c from right to left changes the sums
            // of squared counts by 2·left·x + x² and −2·right·x + x².
            for (std::size_t c = 0; c < g.k_; ++c) {
                const double x = counts[c];
                if (x == 0) continue;
                const double left = g.left_counts_[c];
                const double right = g.counts_[c] - left;
                left_squares += 2 * left * x + x * x;
                right_squares += -2 * right * x + x * x;
                g.left_counts_[c] = left + x;
            }
            left_weight += weight;
            previous = bin;
            started = true;
            return g.weight_ - left_weight >= minimum;
        }
    };

    void mark(std::size_t slot, std::uint32_t bin) {
        occupied_[slot * words_ + bin / 64] |= std::uint64_t{1} << (bin % 64);
    }

    // One pass over the node's rows fills a histogram per feature of the
    // batch, marking the bins it touches; each is then walked over its
    // occupied bins in ascending order, offering each boundary between two of
    // them as a split. The marks keep small nodes from walking empty bins;
    // a regression node with rows enough to fill most bins goes without.
    void scan_batch(std::span<const std::uint32_t> batch, std::uint32_t begin, std::uint32_t end,
                    Candidate& best) {
        if (k_ == 0) {
            const bool dense = std::size_t{end - begin} >= 2 * words_ * 64;
            if (dense)
                accumulate_regression<false>(batch, begin, end);
            else
                accumulate_regression<true>(batch, begin, end);
            for (std::size_t s = 0; s < batch.size(); ++s)
                walk_regression(batch[s], &histogram_[s * stride_], &occupied_[s * words_], dense,
                                best);
            return;
        }
        accumulate_classes(batch, begin, end);
        for (std::size_t s = 0; s < batch.size(); ++s) {
            double* slot = &histogram_[s * stride_];
            std::uint64_t* words = &occupied_[s * words_];
            ClassScan scan{this, batch[s], &best};
            bool going = true;
            for (std::size_t w = 0; w < words_; ++w) {
                for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                    const auto bin = static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits));
                    double* cell = slot + bin * per_bin_;
                    if (going) going = scan.visit(bin, cell[0], cell + 1);
                    std::fill(cell, cell + per_bin_, 0.0);
                }
                words[w] = 0;
            }
        }
    }

    void accumulate_classes(std::span<const std::uint32_t> batch, std::uint32_t begin,
                            std::uint32_t end) {
        for (std::uint32_t p = begin; p < end; ++p) {
            const InBag& e = order_[p];
            const Code* row = codes(p);
            const std::size_t label = 1 + static_cast<std::size_t>(e.y);
            for (std::size_t s = 0; s < batch.size(); ++s) {
                const std::uint32_t bin = row[batch[s]];
                double* cell = &histogram_[s * stride_ + bin * per_bin_];
                cell[0] += e.weight;
                cell[label] += e.weight;
                mark(s, bin);
            }
        }
    }

    template <bool kMark>
    void accumulate_regression(std::span<const std::uint32_t> batch, std::uint32_t begin,
                               std::uint32_t end) {
        for (std::uint32_t p = begin; p < end; ++p) {
            const InBag& e = order_[p];
            const Code* row = codes(p);
            const double wy = e.weight * (e.y - offset_);
            for (std::size_t s = 0; s < batch.size(); ++s) {
                const std::uint32_t bin = row[batch[s]];
                double* cell = &histogram_[s * stride_ + bin * 2];
                cell[0] += e.weight;
                cell[1] += wy;
                if constexpr (kMark) mark(s, bin);
            }
        }
    }

    // The regression counterpart of ClassScan, in one lean loop: most of a
    // tree's time goes here. Every occupied bin is read and cleared; the
    // first bin can never end a valid left side (min_samples_leaf >= 1).
    void walk_regression(std::uint32_t feature, double* slot, std::uint64_t* words, bool dense,
                         Candidate& best) {
        const double minimum = settings_.min_samples_leaf;
        double left_weight = 0, left_sum = 0;
        std::uint32_t previous = 0;
        const auto step = [&](std::uint32_t bin) {
            double* cell = slot + bin * 2;
            const double right_weight = weight_ - left_weight;
            if (left_weight >= minimum && right_weight >= minimum) {
                const double right_sum = sum_ - left_sum;
                const double product = left_weight * right_weight;
                const double scaled =
                    left_sum * left_sum * right_weight + right_sum * right_sum * left_weight;
                if (scaled > best.score * product)
                    best = {scaled / product, feature, previous, bin, true};
            }
            left_weight += cell[0];
            left_sum += cell[1];
            cell[0] = cell[1] = 0.0;
            previous = bin;
        };
        if (dense) {
            const auto bins = static_cast<std::uint32_t>(set_.bins->column(set_.features[feature]).bins());
            for (std::uint32_t bin = 0; bin < bins; ++bin)
                if (slot[bin * 2] != 0) step(bin);
            return;
        }
        for (std::size_t w = 0; w < words_; ++w) {
            for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
                step(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
            words[w] = 0;
        }
    }

    // For histograms too large to clear per node (many classes): the node's
    // rows sorted by bin, walked run by run.
    void scan_by_sorting(std::uint32_t feature, std::uint32_t begin, std::uint32_t end,
                         Candidate& best) {
        ClassScan scan{this, feature, &best};
        sorted_.clear();
        for (std::uint32_t p = begin; p < end; ++p) sorted_.emplace_back(codes(p)[feature], p);
        std::sort(sorted_.begin(), sorted_.end());
        for (std::size_t a = 0; a < sorted_.size();) {
            const std::uint32_t bin = sorted_[a].first;
            double weight = 0;
            std::size_t b = a;
            for (; b < sorted_.size() && sorted_[b].first == bin; ++b) {
                const InBag& e = order_[sorted_[b].second];
                weight += e.weight;
                run_counts_[static_cast<std::size_t>(e.y)] += e.weight;
            }
            const bool going = scan.visit(bin, weight, run_counts_.data());
            for (std::size_t c = a; c < b; ++c)
                run_counts_[static_cast<std::size_t>(order_[sorted_[c].second].y)] = 0;
            if (!going) break;
            a = b;
        }
    }

    const TrainingSet& set_;
    const TreeSettings& settings_;
    Generator& generator_;
    const std::size_t k_;
    const std::size_t width_;  // features per row
    const std::size_t words_per_row_, stride_codes_;  // a row of codes, padded
    std::vector<std::uint32_t> features_;  // positions, shuffled as candidates are drawn
    // The in-bag rows, grouped by node, and each row's `width_` bin codes in
    // the same order; the spares hold the right side while partitioning.
    struct InBag {
        double y;
        double weight;  // bootstrap draws
    };
    std::vector<InBag> order_, spare_order_;
    std::vector<Code> codes_, spare_codes_;
    // Riders grouped by node: their index in the caller's list, and codes.
    std::vector<std::uint32_t> rider_ids_, spare_ids_;
    std::vector<Code> rider_codes_;
    std::span<double> rider_leaves_;
    // Per batch slot, `stride_` cells: `per_bin_` per bin.
    std::vector<double> histogram_;
    std::size_t per_bin_ = 0, stride_ = 0;
    // Per batch slot, `words_` bit masks of the bins holding rows.
    std::vector<std::uint64_t> occupied_;
    std::size_t words_ = 0;
    std::vector<double> counts_, left_counts_, run_counts_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted_;
    double offset_ = 0.0, pure_tolerance_ = 0.0;
    double weight_ = 0, sum_ = 0, squares_ = 0;  // of the node being split
};

}  // namespace

Generator generator_from(std::uint64_t seed) { return Generator::from_splitmix64(seed); }

std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b) {
    std::uint64_t state = a ^ (b * 0xd1342543de82ef95ULL);
    splitmix64(state);
    return splitmix64(state) ^ b;
}

std::vector<std::uint32_t> bootstrap_counts(std::size_t n, std::size_t draws,
                                            Generator& generator) {
    std::vector<std::uint32_t> counts(n, 0);
    for (std::size_t draw = 0; draw < draws; ++draw) ++counts[generator.index_below(n)];
    return counts;
}

GrownTree grow_tree(const TrainingSet& set, std::span<const std::uint32_t> weights,
                    const TreeSettings& settings, Generator& generator,
                    std::span<const std::uint32_t> riders, std::span<double> rider_leaves) {
    if (rider_leaves.size() != riders.size()) panic("one leaf per rider");
    std::size_t widest = 1;
    for (std::uint32_t f : set.features) widest = std::max(widest, set.bins->column(f).bins());
    if (widest <= 256)
        return Grower<std::uint8_t>(set, weights, settings, generator, riders, rider_leaves, widest)
            .run();
    return Grower<std::uint16_t>(set, weights, settings, generator, riders, rider_leaves, widest)
        .run();
}

}  // namespace norvale::forest
