#include "engine/forest/tree_growth.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>

#include "utils/panic.hpp"
#include "utils/parallel.hpp"

namespace norvale::forest {
namespace {

// Histograms of more cells than this are not worth clearing per node: the
// node's rows are sorted by bin instead. Regression histograms (two cells a
// bin) always fit, so only classes with many labels are sorted.
constexpr std::size_t kMaxHistogramCells = std::size_t{1} << 20;
static_assert(2 * (kMaxBins + 8) <= kMaxHistogramCells);
// At most this many candidates share one pass over a node's rows.
constexpr std::size_t kMaxBatch = 16;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A bin's weight and sum, added and cleared as one.
using Pair = double __attribute__((vector_size(16)));

// A regression node's in-bag totals, the target taken around the tree's offset.
struct Totals {
    double weight = 0, sum = 0, squares = 0;
    double lowest = kInfinity, highest = -kInfinity;  // of the target itself
};

struct Candidate {
    double score = 0.0;
    std::uint32_t feature = 0;  // position in the training set's features
    std::uint32_t below = 0;    // last bin going left
    std::uint32_t above = 0;    // first bin going right
    bool found = false;
};

// Moves the items of [begin, end) that go left to the front, both sides
// keeping their order; returns where the right side starts. Each item is
// written to both sides and only one side advances: a branch here would be
// mispredicted half the time. `spare` holds end - begin items.
template <class Item, class GoesLeft>
std::uint32_t stable_partition(Item* items, Item* spare, std::uint32_t begin, std::uint32_t end,
                               GoesLeft goes_left) {
    std::uint32_t kept = begin, moved = 0;
    for (std::uint32_t p = begin; p < end; ++p) {
        const Item item = items[p];
        const bool left = goes_left(item);
        spare[moved] = item;
        items[kept] = item;
        kept += left;
        moved += !left;
    }
    std::copy_n(spare, moved, items + kept);
    return kept;
}

// `Code` holds a bin: one byte when every feature has at most 256 bins.
template <class Code>
class Grower {
    // An in-bag row: its target, and its bootstrap draws.
    struct InBag {
        double y;
        double weight;
    };

public:
    Grower(const TrainingSet& set, const FeatureCodes& table_codes,
           std::span<const std::uint32_t> weights, const TreeSettings& settings,
           Generator& generator, const FeatureCodes& rider_codes,
           std::span<const std::uint32_t> riders, std::span<double> rider_leaves)
        : set_(set), table_codes_(table_codes), rider_codes_(rider_codes), settings_(settings),
          generator_(generator), k_(settings.n_classes), width_(set.features.size()),
          stride_codes_(table_codes.stride()), rider_leaves_(rider_leaves) {
        const std::size_t widest = table_codes.widest();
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
            for (const InBag& e : items_) {
                weight += e.weight;
                sum += e.weight * e.y;
            }
            offset_ = weight > 0 ? sum / weight : 0.0;
            double squares = 0;
            for (const InBag& e : items_) {
                const double d = e.y - offset_;
                squares += e.weight * d * d;
            }
            pure_tolerance_ = weight > 0 ? 1e-12 * squares / weight : 0.0;
        }
    }

    GrownTree run() {
        GrownTree tree;
        tree.nodes.emplace_back();
        // Rows [begin, end) and riders [rider_begin, rider_end) of a node;
        // a regression node's totals come from its parent's partition.
        struct Pending {
            std::uint32_t begin, end, rider_begin, rider_end, depth, node;
            Totals totals;
        };
        const auto rows = static_cast<std::uint32_t>(order_.size());
        std::vector<Pending> pending{{0, rows, 0, static_cast<std::uint32_t>(riders_.size()), 0, 0,
                                      k_ == 0 ? regression_totals(0, rows) : Totals{}}};
        Totals sides[2];
        while (!pending.empty()) {
            const Pending at = pending.back();
            pending.pop_back();
            const double leaf = k_ == 0 ? regression_leaf(at.totals) : summarise_classes(at.begin, at.end);
            tree.nodes[at.node].value = leaf;
            const Candidate best = may_split(at.depth) ? best_split(at.begin, at.end) : Candidate{};
            if (!best.found) {
                for (std::uint32_t p = at.rider_begin; p < at.rider_end; ++p)
                    rider_leaves_[riders_[p]] = leaf;
                continue;
            }
            const std::uint32_t column = set_.features[best.feature];
            const BinnedTable::Cut cut = set_.bins->cut(column, best.below, best.above);
            const std::uint32_t split_at =
                k_ == 0 ? partition_regression(at.begin, at.end, best.feature, cut.last_left, sides)
                        : partition_in_bag(at.begin, at.end, best.feature, cut.last_left);
            const std::uint32_t riders_split_at =
                partition_riders(at.rider_begin, at.rider_end, best.feature, cut.last_left);
            const auto left = static_cast<std::uint32_t>(tree.nodes.size());
            FlatNode& split = tree.nodes[at.node];
            split.feature = column;
            split.value = cut.threshold;
            split.left = left;
            tree.nodes.emplace_back();
            tree.nodes.emplace_back();
            pending.push_back(
                {split_at, at.end, riders_split_at, at.rider_end, at.depth + 1, left + 1, sides[1]});
            pending.push_back(
                {at.begin, split_at, at.rider_begin, riders_split_at, at.depth + 1, left, sides[0]});
        }
        return tree;
    }

private:
    // The in-bag rows with their bins in every feature, in table order: the
    // nodes' loops read them from one compact block, not from the whole
    // table, and splits move only their positions.
    // A tree without predictors (a one-column table) has no codes to keep:
    // it is a single leaf, which may_split sees from the empty feature list.
    void take_in_bag_rows(std::span<const std::uint32_t> weights) {
        // The drawn rows' indices first, without a branch (a row is drawn at
        // random: a branch per row would be mispredicted often, and each miss
        // would stall the scattered reads of the copy behind it).
        // Left uninitialised: every slot up to the count is written first.
        const auto drawn = std::make_unique_for_overwrite<std::uint32_t[]>(weights.size() + 1);
        std::size_t taken = 0;
        for (std::uint32_t i = 0; i < weights.size(); ++i) {
            drawn[taken] = i;
            taken += weights[i] > 0;
        }
        items_.resize(taken);
        order_.resize(taken);
        std::iota(order_.begin(), order_.end(), 0u);
        codes_.resize(taken * stride_codes_);
        const std::size_t stride = stride_codes_;
        // Rows are whole 8-byte words: copied a word at a time, inline (a
        // memcpy call per row of a few words costs more than the copy).
        const std::size_t words = stride * sizeof(Code) / 8;
        for (std::size_t next = 0; next < taken; ++next) {
            const std::uint32_t i = drawn[next];
            const auto* from = reinterpret_cast<const unsigned char*>(table_codes_.template row<Code>(i));
            auto* into = reinterpret_cast<unsigned char*>(codes_.data() + next * stride);
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t word;
                std::memcpy(&word, from + 8 * w, 8);
                std::memcpy(into + 8 * w, &word, 8);
            }
            items_[next] = {set_.target[i], static_cast<double>(weights[i])};
        }
    }

    // Riders: table rows that are not grown on (out of bag, or to be
    // predicted) but follow the splits to their leaves. Every split cuts
    // between bins, so their codes route them as their values would; splits
    // move their rows in the riders' codes (4 bytes a rider), and a leaf is
    // written at the rider's row.
    void take_riders(std::span<const std::uint32_t> riders) {
        riders_.assign(riders.begin(), riders.end());
    }

    // The in-bag row at position `p` of the node order, and its codes.
    const InBag& item(std::uint32_t p) const { return items_[order_[p]]; }
    const Code* codes(std::uint32_t p) const {
        return codes_.data() + std::size_t{order_[p]} * stride_codes_;
    }

    // Moves the in-bag rows of [begin, end) whose bin in `feature` is at most
    // `last_left` to the front, both sides keeping their order; returns where
    // the right side starts. Only their positions move: the rows and their
    // codes stay where take_in_bag_rows put them.
    std::uint32_t partition_in_bag(std::uint32_t begin, std::uint32_t end, std::uint32_t feature,
                                   std::uint32_t last_left) {
        const std::size_t stride = stride_codes_;
        spare_order_.resize(end - begin);
        const Code* codes = codes_.data() + feature;
        return stable_partition(order_.data(), spare_order_.data(), begin, end, [&](std::uint32_t at) {
            return codes[std::size_t{at} * stride] <= last_left;
        });
    }

    // The same for the riders, by their codes in the shared table.
    std::uint32_t partition_riders(std::uint32_t begin, std::uint32_t end, std::uint32_t feature,
                                   std::uint32_t last_left) {
        if (begin == end) return begin;
        spare_riders_.resize(end - begin);
        const Code* codes = rider_codes_.template row<Code>(0) + feature;
        const std::size_t stride = stride_codes_;
        return stable_partition(riders_.data(), spare_riders_.data(), begin, end, [&](std::uint32_t row) {
            return codes[std::size_t{row} * stride] <= last_left;
        });
    }

    // The totals of the in-bag rows at positions [begin, end), summed in
    // position order (the partition below sums each side in that order too).
    Totals regression_totals(std::uint32_t begin, std::uint32_t end) const {
        Totals t;
        const InBag* items = items_.data();
        const std::uint32_t* order = order_.data();
        const double offset = offset_;
        for (std::uint32_t p = begin; p < end; ++p) {
            const InBag e = items[order[p]];
            const double w = e.weight, y = e.y - offset;
            const double wy = w * y;
            t.weight += w;
            t.sum += wy;
            t.squares += wy * y;
            t.lowest = std::min(t.lowest, e.y);
            t.highest = std::max(t.highest, e.y);
        }
        return t;
    }

    // A regression node's totals into weight_/sum_/squares_; returns its leaf value.
    double regression_leaf(const Totals& t) {
        weight_ = t.weight;
        sum_ = t.sum;
        squares_ = t.squares;
        if (!(weight_ > 0)) return offset_;
        // The mean is taken around the offset: rounding must not move it
        // outside the leaf's values (a leaf of zeros is 0, not -4e-17).
        return std::clamp(offset_ + sum_ / weight_, t.lowest, t.highest);
    }

    // partition_in_bag for a regression node, with each side's totals (into
    // sides[0], left, and sides[1]) summed over the side's rows in the order
    // they keep, as a pass over the child would: the children need no pass of
    // their own. Two lean passes cost less than one that sums both sides.
    std::uint32_t partition_regression(std::uint32_t begin, std::uint32_t end, std::uint32_t feature,
                                       std::uint32_t last_left, Totals sides[2]) {
        const std::uint32_t split_at = partition_in_bag(begin, end, feature, last_left);
        sides[0] = regression_totals(begin, split_at);
        sides[1] = regression_totals(split_at, end);
        return split_at;
    }

    // A classification node's class counts into counts_, weight_ and
    // squares_; returns its leaf value.
    double summarise_classes(std::uint32_t begin, std::uint32_t end) {
        weight_ = sum_ = squares_ = 0.0;
        std::fill(counts_.begin(), counts_.end(), 0.0);
        for (std::uint32_t p = begin; p < end; ++p) {
            const InBag& e = item(p);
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
            const InBag& e = item(p);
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

    // With the batch's size known to the compiler, the loop over its
    // features unrolls and their columns and slots stay in registers.
    template <bool kMark>
    void accumulate_regression(std::span<const std::uint32_t> batch, std::uint32_t begin,
                               std::uint32_t end) {
        switch (batch.size()) {
        case 1: return accumulate_rows<kMark, 1>(batch, begin, end);
        case 2: return accumulate_rows<kMark, 2>(batch, begin, end);
        case 3: return accumulate_rows<kMark, 3>(batch, begin, end);
        case 4: return accumulate_rows<kMark, 4>(batch, begin, end);
        case 5: return accumulate_rows<kMark, 5>(batch, begin, end);
        case 6: return accumulate_rows<kMark, 6>(batch, begin, end);
        case 7: return accumulate_rows<kMark, 7>(batch, begin, end);
        case 8: return accumulate_rows<kMark, 8>(batch, begin, end);
        default: return accumulate_rows<kMark, 0>(batch, begin, end);
        }
    }

    // kCount: the batch's size, or 0 for any.
    template <bool kMark, std::size_t kCount>
    void accumulate_rows(std::span<const std::uint32_t> batch, std::uint32_t begin,
                         std::uint32_t end) {
        // Loop invariants in locals: the compiler cannot keep members in
        // registers across stores through byte and word pointers.
        const InBag* items = items_.data();
        const std::uint32_t* order = order_.data();
        const Code* codes = codes_.data();
        const std::size_t row_stride = stride_codes_;
        const double offset = offset_;
        const std::size_t count = kCount == 0 ? batch.size() : kCount;
        std::uint32_t features[kMaxBatch];
        double* slots[kMaxBatch];
        std::uint64_t* marks[kMaxBatch];
        for (std::size_t s = 0; s < count; ++s) {
            features[s] = batch[s];
            slots[s] = histogram_.data() + s * stride_;
            marks[s] = occupied_.data() + s * words_;
        }
        for (std::uint32_t p = begin; p < end; ++p) {
            const std::uint32_t at = order[p];
            const InBag e = items[at];
            const Code* row = codes + std::size_t{at} * row_stride;
            const Pair draws = {e.weight, e.weight * (e.y - offset)};
            for (std::size_t s = 0; s < count; ++s) {
                const std::uint32_t bin = row[features[s]];
                double* cell = slots[s] + bin * 2;
                Pair sums;
                std::memcpy(&sums, cell, sizeof sums);
                sums += draws;
                std::memcpy(cell, &sums, sizeof sums);
                if constexpr (kMark) marks[s][bin / 64] |= std::uint64_t{1} << (bin % 64);
            }
        }
    }

    // The regression counterpart of ClassScan, in one lean loop: most of a
    // tree's time goes here, most of it in nodes of a few dozen rows. Every
    // occupied bin is read and cleared; the split before it is scored from
    // the bins before it. Each occupied bin holds at least one draw, so with
    // min_samples_leaf at most 1 every such split leaves enough on both sides
    // and the loop need not ask.
    void walk_regression(std::uint32_t feature, double* slot, std::uint64_t* words, bool dense,
                         Candidate& best) {
        if (settings_.min_samples_leaf <= 1)
            walk_bins<false>(feature, slot, words, dense, best);
        else
            walk_bins<true>(feature, slot, words, dense, best);
    }

    template <bool kCheckSides>
    void walk_bins(std::uint32_t feature, double* slot, std::uint64_t* words, bool dense,
                   Candidate& best) {
        const double minimum = settings_.min_samples_leaf;
        const Pair totals = {weight_, sum_};
        // The best so far in locals, written back once: `best` may alias
        // nothing here, but the compiler cannot know.
        Candidate found = best;
        Pair left = {0.0, 0.0};  // weight and sum of the bins walked
        std::uint32_t previous = 0;
        bool started = false;
        const auto step = [&](std::uint32_t bin) {
            double* cell = slot + bin * 2;
            // The split before the first bin leaves nothing on the left.
            if (started) {
                const Pair right = totals - left;
                const double left_weight = left[0], left_sum = left[1];
                const double right_weight = right[0], right_sum = right[1];
                if (!kCheckSides || (left_weight >= minimum && right_weight >= minimum)) {
                    const double product = left_weight * right_weight;
                    const double scaled =
                        left_sum * left_sum * right_weight + right_sum * right_sum * left_weight;
                    if (scaled > found.score * product)
                        found = {scaled / product, feature, previous, bin, true};
                }
            }
            Pair here;
            std::memcpy(&here, cell, sizeof here);
            left += here;
            std::memset(cell, 0, sizeof here);
            previous = bin;
            started = true;
        };
        if (dense) {
            const auto bins = static_cast<std::uint32_t>(set_.bins->column(set_.features[feature]).bins());
            for (std::uint32_t bin = 0; bin < bins; ++bin)
                if (slot[bin * 2] != 0) step(bin);
            best = found;
            return;
        }
        const std::size_t count = words_;
        for (std::size_t w = 0; w < count; ++w) {
            for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
                step(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
            words[w] = 0;
        }
        best = found;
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
                const InBag& e = item(sorted_[b].second);
                weight += e.weight;
                run_counts_[static_cast<std::size_t>(e.y)] += e.weight;
            }
            const bool going = scan.visit(bin, weight, run_counts_.data());
            for (std::size_t c = a; c < b; ++c)
                run_counts_[static_cast<std::size_t>(item(sorted_[c].second).y)] = 0;
            if (!going) break;
            a = b;
        }
    }

    const TrainingSet& set_;
    const FeatureCodes& table_codes_;  // of the training rows
    const FeatureCodes& rider_codes_;
    const TreeSettings& settings_;
    Generator& generator_;
    const std::size_t k_;
    const std::size_t width_;  // features per row
    const std::size_t stride_codes_;  // a row of codes, padded
    std::vector<std::uint32_t> features_;  // positions, shuffled as candidates are drawn
    // The in-bag rows in table order and each row's `width_` bin codes;
    // their positions grouped by node, and the right side while partitioning.
    std::vector<InBag> items_;
    std::vector<Code> codes_;
    std::vector<std::uint32_t> order_, spare_order_;
    // Riders grouped by node, by their row in rider_codes_ (which is also
    // where their leaf goes).
    std::vector<std::uint32_t> riders_, spare_riders_;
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

FeatureCodes::FeatureCodes(const BinnedTable& bins, std::span<const std::uint32_t> features,
                           std::span<const std::uint32_t> rows) {
    for (std::uint32_t f : features) widest_ = std::max(widest_, bins.column(f).bins());
    const std::size_t code_size = narrow() ? 1 : 2;
    stride_ = (features.size() * code_size + 7) / 8 * 8 / code_size;
    // Built once per forest, before its trees grow: in blocks of rows on the
    // pool rather than on one core.
    const auto fill = [&](auto& codes) {
        using Code = std::remove_cvref_t<decltype(codes[0])>;
        codes.assign(rows.size() * stride_, 0);
        constexpr std::size_t kBlock = 4096;
        parallel_for_each((rows.size() + kBlock - 1) / kBlock, [&](std::size_t block) {
            const std::size_t last = std::min(rows.size(), (block + 1) * kBlock);
            for (std::size_t i = block * kBlock; i < last; ++i) {
                const std::uint16_t* from = bins.row_codes(rows[i]);
                for (std::size_t f = 0; f < features.size(); ++f)
                    codes[i * stride_ + f] = static_cast<Code>(from[features[f]]);
            }
        });
    };
    if (narrow()) fill(bytes_);
    else fill(shorts_);
}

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
                    const FeatureCodes& rider_codes, std::span<const std::uint32_t> riders,
                    std::span<double> rider_leaves) {
    for (std::uint32_t row : riders)
        if (row >= rider_leaves.size()) panic("one leaf per rider row");
    std::optional<FeatureCodes> own_codes;
    if (set.codes == nullptr) own_codes.emplace(*set.bins, set.features, set.rows);
    const FeatureCodes& codes = set.codes != nullptr ? *set.codes : *own_codes;
    if (rider_codes.narrow() != codes.narrow() || rider_codes.stride() != codes.stride())
        panic("riders' codes of other features");
    if (codes.narrow())
        return Grower<std::uint8_t>(set, codes, weights, settings, generator, rider_codes, riders,
                                    rider_leaves)
            .run();
    return Grower<std::uint16_t>(set, codes, weights, settings, generator, rider_codes, riders,
                                 rider_leaves)
        .run();
}

GrownTree grow_tree(const TrainingSet& set, std::span<const std::uint32_t> weights,
                    const TreeSettings& settings, Generator& generator,
                    std::span<const std::uint32_t> riders, std::span<double> rider_leaves) {
    const FeatureCodes rider_codes(*set.bins, set.features, riders);
    std::vector<std::uint32_t> positions(riders.size());
    std::iota(positions.begin(), positions.end(), 0u);
    return grow_tree(set, weights, settings, generator, rider_codes, positions, rider_leaves);
}

}  // namespace norvale::forest
