/*
 * Grows one decision tree over pre-binned feature columns. Only bootstrap-drawn rows are kept,
 * each with its target and draw count, and each node owns a contiguous slice of them. For every
 * node, run() first computes the node's totals, then applies the stopping rules. Next it scans a
 * random subset of features for the best boundary between bins, then partitions the slice in place
 * around that boundary. A feature is scanned either through a reused histogram or by sorting the
 * node's rows by bin. Regression maximises Σ sum²/weight over the two children; classification
 * maximises the Gini-equivalent Σ count²/weight. The seeding and bootstrap helpers below feed both
 * this file and the forest.
 */
#include "imputer/missforest/growth/tree_growth.hpp"

#include <algorithm>
#include <cmath>

namespace norvale::forest {
namespace {

// The SplitMix64 step: advances state by a fixed increment and returns a mixed copy of it.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Histograms of more cells than this are not worth clearing per node: the
// node's rows are sorted by bin instead.
constexpr std::size_t kMaxHistogramCells = std::size_t{1} << 20;

// score is the summed child score of the best boundary so far. below and above are the bins on
// either side of it. found stays false until some split beats the parent.
struct Candidate {
    double score = 0.0;
    std::uint32_t feature = 0;
    std::uint32_t below = 0;  // last bin going left
    std::uint32_t above = 0;  // first bin going right
    bool found = false;
};

class Grower {
public:
    Grower(const TrainingSet& set, std::span<const std::uint32_t> weights,
           const TreeSettings& settings, Generator& generator)
        : set_(set), settings_(settings), generator_(generator),
          k_(settings.n_classes), features_(set.features.begin(), set.features.end()) {
        // Only rows drawn at least once enter order_; a row drawn twice counts with weight 2.
        for (std::uint32_t i = 0; i < weights.size(); ++i)
            if (weights[i] > 0) order_.push_back({set.target[i], set.rows[i], weights[i]});
        std::size_t widest = 1;
        for (std::uint32_t f : features_) widest = std::max(widest, set.bins->column(f).bins());
        const std::size_t per_bin = k_ == 0 ? 2 : k_;
        // Above the cell limit, histogram_ and bin_weight_ stay empty, which sends every scan to
        // scan_by_sorting.
        if (widest * per_bin <= kMaxHistogramCells) histogram_.assign(widest * per_bin, 0.0);
        bin_weight_.assign(histogram_.empty() ? 0 : widest, 0.0);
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
            // offset_ is the weighted mean target of the in-bag rows, or 0 with no rows.
            offset_ = weight > 0 ? sum / weight : 0.0;
            double squares = 0;
            for (const InBag& e : order_) {
                const double d = e.y - offset_;
                squares += e.weight * d * d;
            }
            // A node counts as pure when its weighted squared deviation is at most this share of
            // the root's weighted variance, times its own weight.
            pure_tolerance_ = weight > 0 ? 1e-12 * squares / weight : 0.0;
        }
    }

    // Nodes are stored flat with the root at 0. Children are appended in pairs, so the right child
    // is always left + 1 and every child comes after its parent.
    GrownTree run() {
        GrownTree tree;
        tree.nodes.emplace_back();
        struct Pending {
            std::uint32_t begin, end, depth, node;
        };
        std::vector<Pending> pending{{0, static_cast<std::uint32_t>(order_.size()), 0, 0}};
        while (!pending.empty()) {
            const Pending at = pending.back();
            pending.pop_back();
            // summarise must run first: may_split, best_split and the scans all read the node
            // totals it leaves in weight_, sum_, squares_ and counts_.
            const double leaf = summarise(at.begin, at.end);
            tree.nodes[at.node].value = leaf;
            if (!may_split(at.depth)) continue;
            const Candidate best = best_split(at.begin, at.end);
            if (!best.found) continue;
            const auto& codes = set_.bins->column(best.feature).codes;
            // Rows whose bin code is at most best.below move to the front of the slice and become
            // the left child.
            const auto middle = std::partition(
                order_.begin() + at.begin, order_.begin() + at.end,
                [&](const InBag& e) { return codes[e.row] <= best.below; });
            const auto split_at = static_cast<std::uint32_t>(middle - order_.begin());
            const auto left = static_cast<std::uint32_t>(tree.nodes.size());
            FlatNode& split = tree.nodes[at.node];
            split.feature = best.feature;
            // The stored value is the binned column's threshold between the last left bin and the
            // first right bin.
            split.value = set_.bins->threshold(best.feature, best.below, best.above);
            split.left = left;
            tree.nodes.emplace_back();
            tree.nodes.emplace_back();
            // The right child is pushed first, so the left child is popped next: depth-first, left
            // before right.
            pending.push_back({split_at, at.end, at.depth + 1, left + 1});
            pending.push_back({at.begin, split_at, at.depth + 1, left});
        }
        return tree;
    }

private:
    // Node totals into weight_/sum_/squares_ or counts_; returns the leaf value.
    double summarise(std::uint32_t begin, std::uint32_t end) {
        weight_ = sum_ = squares_ = 0.0;
        if (k_ == 0) {
            // Targets are taken relative to offset_, and the leaf adds offset_ back; a node with
            // no weight gets offset_ itself.
            for (std::uint32_t p = begin; p < end; ++p) {
                const InBag& e = order_[p];
                const double w = e.weight, y = e.y - offset_;
                weight_ += w;
                sum_ += w * y;
                squares_ += w * y * y;
            }
            return weight_ > 0 ? offset_ + sum_ / weight_ : offset_;
        }
        std::fill(counts_.begin(), counts_.end(), 0.0);
        for (std::uint32_t p = begin; p < end; ++p) {
            const InBag& e = order_[p];
            // Class targets must be codes in [0, k_).
            counts_[static_cast<std::size_t>(e.y)] += e.weight;
            weight_ += e.weight;
        }
        // Majority class; the lowest code wins a tie.
        std::size_t top = 0;
        for (std::size_t c = 1; c < k_; ++c)
            if (counts_[c] > counts_[top]) top = c;
        // Example: counts {3, 1} give squares_ = 10 and weight_ = 4.
        for (double count : counts_) squares_ += count * count;
        return static_cast<double>(top);
    }

    bool may_split(std::uint32_t depth) const {
        // max_depth 0 means no depth limit.
        if (settings_.max_depth != 0 && depth >= settings_.max_depth) return false;
        // Both children must be able to reach min_samples_leaf, so the node needs twice that
        // weight.
        if (weight_ < 2 * settings_.min_samples_leaf || features_.empty()) return false;
        // squares_ − sum_²/weight_ is the weighted squared deviation about the node mean.
        if (k_ == 0) return squares_ - sum_ * sum_ / weight_ > pure_tolerance_ * weight_;
        // A classification node stops once one class holds all the weight.
        return *std::max_element(counts_.begin(), counts_.end()) < weight_;
    }

    // The score both kinds maximise: Σ sum²/weight (regression) or
    // Σ Σ_c count²/weight (Gini) over the two children.
    double parent_score() const { return k_ == 0 ? sum_ * sum_ / weight_ : squares_ / weight_; }

    // best starts at the parent's score, so only a strictly better split sets found.
    Candidate best_split(std::uint32_t begin, std::uint32_t end) {
        Candidate best;
        const double parent = parent_score();
        best.score = parent;
        // With max_features 0, no feature is scanned and the node becomes a leaf.
        const std::size_t draw = std::min(settings_.max_features, features_.size());
        for (std::size_t t = 0; t < draw; ++t) {
            // A partial shuffle picks features without repeats. features_ stays a permutation and
            // keeps its order into the next node.
            const std::size_t pick = t + generator_.index_below(features_.size() - t);
            std::swap(features_[t], features_[pick]);
            scan_feature(features_[t], begin, end, best);
        }
        // Rounding can make a useless split look a hair better.
        const double impurity = k_ == 0 ? squares_ - sum_ * sum_ / weight_ : weight_ - parent;
        if (best.found && best.score - parent <= 1e-10 * impurity) best.found = false;
        return best;
    }

    // Walks the node's rows bin by bin in ascending order, offering each
    // boundary between two occupied bins as a split.
    void scan_feature(std::uint32_t feature, std::uint32_t begin, std::uint32_t end,
                      Candidate& best) {
        const BinnedColumn& column = set_.bins->column(feature);
        const std::uint32_t n = end - begin;
        Scan scan{this, feature, &best};
        // Walking and clearing a wide histogram costs more than sorting a few rows. Example: 300
        // bins and 30 rows give 240 < 300, so the rows are sorted.
        if (!histogram_.empty() && std::size_t{n} * 8 >= column.bins()) {
            scan_by_histogram(column, begin, end, scan);
        } else {
            scan_by_sorting(column, begin, end, scan);
        }
    }

    // Running left totals for one feature's scan; right totals are the node totals minus these.
    // right_squares is set on the first visit.
    struct Scan {
        Grower* grower;
        std::uint32_t feature;
        Candidate* best;
        double left_weight = 0, left_sum = 0, left_squares = 0, right_squares = -1;
        std::uint32_t previous = 0;
        bool started = false;

        // Adds the next occupied bin; false once no later split can be valid.
        bool visit(std::uint32_t bin, double weight, double sum, const double* counts) {
            Grower& g = *grower;
            const double minimum = g.settings_.min_samples_leaf;
            // Each boundary is scored before the current bin joins the left side, so previous is
            // the last left bin and bin is the first right bin.
            if (started) {
                const double right_weight = g.weight_ - left_weight;
                if (left_weight >= minimum && right_weight >= minimum) {
                    double score;
                    if (g.k_ == 0) {
                        const double right_sum = g.sum_ - left_sum;
                        score = left_sum * left_sum / left_weight +
                                right_sum * right_sum / right_weight;
                    } else {
                        score = left_squares / left_weight + right_squares / right_weight;
                    }
                    // Strict comparison: among equal scores, the first feature and boundary
                    // scanned wins.
                    if (score > best->score) *best = {score, feature, previous, bin, true};
                }
            } else if (g.k_ > 0) {
                std::fill(g.left_counts_.begin(), g.left_counts_.end(), 0.0);
                right_squares = g.squares_;
            }
            if (g.k_ == 0) {
                left_sum += sum;
            } else {
                // Moving count x of class c from right to left changes the
                // sums of squared counts by 2·left·x + x² and −2·right·x + x².
                for (std::size_t c = 0; c < g.k_; ++c) {
                    const double x = counts[c];
                    if (x == 0) continue;
                    const double left = g.left_counts_[c];
                    const double right = g.counts_[c] - left;
                    // Example: left 2 and right 3 of class c, moving x = 1, change 4 to 9 (+5) and
                    // 9 to 4 (−5).
                    left_squares += 2 * left * x + x * x;
                    right_squares += -2 * right * x + x * x;
                    g.left_counts_[c] = left + x;
                }
            }
            left_weight += weight;
            previous = bin;
            started = true;
            // Adding bins only shrinks the right side, so once it is below the minimum no later
            // boundary can qualify.
            return g.weight_ - left_weight >= minimum;
        }
    };

    // Accumulates each bin's weight and offset target sum (regression) or class counts, then
    // visits the occupied bins in ascending order.
    void scan_by_histogram(const BinnedColumn& column, std::uint32_t begin, std::uint32_t end,
                           Scan& scan) {
        const auto& codes = column.codes;
        std::uint32_t lowest = UINT32_MAX, highest = 0;
        for (std::uint32_t p = begin; p < end; ++p) {
            const InBag& e = order_[p];
            const std::uint32_t bin = codes[e.row];
            const double w = e.weight;
            bin_weight_[bin] += w;
            if (k_ == 0)
                histogram_[bin] += w * (e.y - offset_);
            else
                histogram_[bin * k_ + static_cast<std::size_t>(e.y)] += w;
            lowest = std::min(lowest, bin);
            highest = std::max(highest, bin);
        }
        bool going = true;
        for (std::uint32_t bin = lowest; bin <= highest; ++bin) {
            // going is a flag rather than a break, so that bin_weight_ is still cleared across the
            // whole range and the next scan starts from zeros.
            if (going && bin_weight_[bin] > 0)
                going = scan.visit(bin, bin_weight_[bin], k_ == 0 ? histogram_[bin] : 0.0,
                                   k_ == 0 ? nullptr : &histogram_[bin * k_]);
            bin_weight_[bin] = 0;
        }
        // Regression uses one histogram cell per bin; classification uses k_ cells.
        const std::size_t per_bin = k_ == 0 ? 1 : k_;
        std::fill(histogram_.begin() + lowest * per_bin,
                  histogram_.begin() + (highest + 1) * per_bin, 0.0);
    }

    void scan_by_sorting(const BinnedColumn& column, std::uint32_t begin, std::uint32_t end,
                         Scan& scan) {
        sorted_.clear();
        for (std::uint32_t p = begin; p < end; ++p) {
            sorted_.emplace_back(column.codes[order_[p].row], p);
        }
        // Sorting (bin, position) pairs puts bins in ascending order, with equal bins adjacent.
        std::sort(sorted_.begin(), sorted_.end());
        for (std::size_t a = 0; a < sorted_.size();) {
            const std::uint32_t bin = sorted_[a].first;
            double weight = 0, sum = 0;
            std::size_t b = a;
            for (; b < sorted_.size() && sorted_[b].first == bin; ++b) {
                const InBag& e = order_[sorted_[b].second];
                weight += e.weight;
                if (k_ == 0)
                    sum += e.weight * (e.y - offset_);
                else
                    run_counts_[static_cast<std::size_t>(e.y)] += e.weight;
            }
            const bool going = scan.visit(bin, weight, sum, k_ == 0 ? nullptr : run_counts_.data());
            // Only the classes present in this run are reset, which leaves run_counts_ all zero
            // for the next run or scan.
            if (k_ > 0)
                for (std::size_t c = a; c < b; ++c)
                    run_counts_[static_cast<std::size_t>(order_[sorted_[c].second].y)] = 0;
            if (!going) break;
            a = b;
        }
    }

    const TrainingSet& set_;
    const TreeSettings& settings_;
    Generator& generator_;
    // 0 means regression; otherwise it is the number of classes.
    const std::size_t k_;
    std::vector<std::uint32_t> features_;
    // The in-bag rows, grouped by node. Target and weight travel with the
    // row so that the per-node loops read them in sequence; only the bin
    // codes are gathered.
    struct InBag {
        double y;
        std::uint32_t row;     // table row
        std::uint32_t weight;  // bootstrap draws
    };
    std::vector<InBag> order_;
    std::vector<double> histogram_, bin_weight_;
    std::vector<double> counts_, left_counts_, run_counts_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted_;
    double offset_ = 0.0, pure_tolerance_ = 0.0;
    // Set by summarise for the node being split and read by Scan through its grower pointer.
    double weight_ = 0, sum_ = 0, squares_ = 0;  // of the node being split
};

}  // namespace

// Fills every state word of the generator with successive SplitMix64 outputs of the seed.
Generator generator_from(std::uint64_t seed) {
    std::uint64_t state = seed;
    Generator::State words{};
    for (auto& word : words) word = splitmix64(state);
    return Generator(words);
}

// Derives one seed per index b from base seed a; equal (a, b) always give the same seed.
std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b) {
    std::uint64_t state = a ^ (b * 0xd1342543de82ef95ULL);
    splitmix64(state);
    return splitmix64(state) ^ b;
}

std::vector<std::uint32_t> bootstrap_counts(std::size_t n, std::size_t draws,
                                            Generator& generator) {
    std::vector<std::uint32_t> counts(n, 0);
    // Draws with replacement, so the counts sum to draws, and a row left at zero is out-of-bag.
    for (std::size_t draw = 0; draw < draws; ++draw) ++counts[generator.index_below(n)];
    return counts;
}

GrownTree grow_tree(const TrainingSet& set, std::span<const std::uint32_t> weights,
                    const TreeSettings& settings, Generator& generator) {
    // The same generator drives the feature draws of every node in this tree.
    return Grower(set, weights, settings, generator).run();
}

}  // namespace norvale::forest
