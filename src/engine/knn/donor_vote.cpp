/*
 * Fills the missing cells of a value table from the rows of a donor table. It first checks shapes
 * and category codes, then copies every input cell to the output and overwrites only the gaps. The
 * nearest donors of each gap come from the blocked product search when the plan allows it, the
 * distance is nan_euclid and blocked_search_applies holds; otherwise a direct per-row scan finds
 * them. Either way, the chosen donors go to combine, which takes their weighted mean or weighted
 * vote, or the column's fallback when there are none.
 */
#include "engine/knn/donor_vote.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imputer/knn/neighbours.hpp"
#include "utils/category_code.hpp"
#include "utils/parallel.hpp"

namespace norvale::knn {
namespace {

// One chosen donor: its value in the column being filled and its measured distance, before any
// square root.
struct Donor {
    double value;
    double distance;
};

// Status of the shapes and codes, checked before any work.
Status check_inputs(TableCells measure, TableCells values, const DonorTable& donors,
                    OutputCells out) {
    const std::size_t m = values.cols;
    // Every table must match the shapes of the others before any cell is read by index or written.
    if (measure.rows != values.rows || donors.measure.rows != donors.values.rows ||
        measure.cols != donors.measure.cols || donors.values.cols != m ||
        donors.n_categories.size() != m || donors.fallback.size() != m || out.rows != values.rows ||
        out.cols != m)
        return std::unexpected(Errors::invalid_operation("donor tables disagree in shape"));
    // Each non-NaN cell of column j must be a valid category code below the column's count, so
    // that combine can later index votes by value.
    const auto valid_codes = [&](TableCells table, std::size_t j) {
        const auto count = static_cast<std::uint64_t>(donors.n_categories[j]);
        for (std::size_t i = 0; i < table.rows; ++i) {
            const double code = table(i, j);
            if (!std::isnan(code) && !is_category_code(code, count))
                return false;
        }
        return true;
    };
    for (std::size_t j = 0; j < m; ++j) {
        if (donors.n_categories[j] < 0)
            return std::unexpected(Errors::invalid_operation("negative category count"));
        // A count of 0 marks a numeric column, and any finite or infinite value passes.
        if (donors.n_categories[j] == 0) continue;
        if (!valid_codes(values, j) || !valid_codes(donors.values, j))
            return std::unexpected(Errors::invalid_operation(
                "column " + std::to_string(j) + " holds a code that is not a category"));
    }
    return {};
}

// Weights of the chosen donors: uniform, or 1/d with donors at distance 0
// taking all the weight (as scikit-learn's KNeighbors weighting does). A
// distance so small that 1/d overflows (a denormal) counts as 0, and the
// weights are scaled so that the largest is 1: a weighted mean of finite
// values then stays finite.
std::vector<double> donor_weights(std::span<const Donor> chosen, const DonorRule& rule) {
    std::vector<double> weights(chosen.size(), 1.0);
    if (rule.weights == Weights::Uniform) return weights;
    // A distance touches when 1/d is not finite, as with 0 or a denormal; negative distances are
    // excluded.
    const auto touching = [](double distance) { return distance >= 0.0 && !std::isfinite(1.0 / distance); };
    std::vector<double> distances(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i)
        distances[i] = rule.root_distance ? std::sqrt(chosen[i].distance) : chosen[i].distance;
    // If any donor touches, only the touching donors get weight 1 and the rest get 0.
    const bool exact = std::ranges::any_of(distances, touching);
    double largest = 0.0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        weights[i] = exact ? (touching(distances[i]) ? 1.0 : 0.0) : 1.0 / distances[i];
        largest = std::max(largest, weights[i]);
    }
    // For example, distances 0.5 and 2 give weights 2 and 0.5, which scale to 1 and 0.25.
    if (largest > 0.0)
        for (double& weight : weights) weight /= largest;
    return weights;
}

double combine(std::span<const Donor> chosen, const DonorRule& rule, std::int64_t categories,
               double fallback) {
    if (chosen.empty()) return fallback;
    const auto weights = donor_weights(chosen, rule);
    if (categories == 0) {
        double total = 0.0;
        double weight_sum = 0.0;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            total += chosen[i].value * weights[i];
            weight_sum += weights[i];
        }
        // The largest weight is 1 after scaling, or every weight is 1 when uniform, so weight_sum
        // is at least 1 here.
        return total / weight_sum;
    }
    std::vector<double> votes(static_cast<std::size_t>(categories), 0.0);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        votes[static_cast<std::size_t>(chosen[i].value)] += weights[i];
    // max_element keeps the first of equal maxima: ties go to the smallest code.
    return static_cast<double>(std::ranges::max_element(votes) - votes.begin());
}

// Direct search for one row at a time. It reads the shared tables and writes only row r of out, so
// rows can run as independent tasks.
struct RowFiller {
    TableCells measure;
    TableCells values;
    const DonorTable& donors;
    const DonorColumns& columns;
    const Distance& distance;
    const DonorRule& rule;
    OutputCells out;

    // The first k donors of `order` with a value in column j at a finite
    // distance; nothing when `order` is a head of the full order that ran
    // out before k donors.
    std::optional<std::vector<Donor>> choose(std::size_t j, std::span<const Candidate> order,
                                             std::span<const double> distances,
                                             bool complete) const {
        std::vector<Donor> chosen;
        // A k of 0 is treated as 1.
        const std::uint64_t k = std::max<std::uint64_t>(rule.k, 1);
        for (const Candidate& candidate : order) {
            const double d = distances[candidate.row];
            const double value = donors.values(candidate.row, j);
            // Donors without a value in column j, or at an infinite or NaN distance, are skipped
            // and do not count toward k.
            if (std::isnan(value) || !std::isfinite(d)) continue;
            chosen.push_back({value, d});
            if (chosen.size() >= k) return chosen;
        }
        // A partial head may have missed donors further out, so the caller must widen it and
        // retry.
        if (!complete) return std::nullopt;
        return chosen;
    }

    void fill(std::size_t r) const {
        std::vector<std::size_t> missing;
        for (std::size_t j = 0; j < values.cols; ++j)
            if (std::isnan(values(r, j))) missing.push_back(j);
        if (missing.empty()) return;
        const std::size_t n = donors.values.rows;
        std::vector<double> scratch(measure.cols);
        const Row query = measure.row(r, scratch);
        std::vector<double> buffer(columns.stride());
        // Each lane block writes its distances at its own offset in the buffer; only the first n
        // entries belong to real donor rows.
        for (std::size_t b = 0; b < columns.blocks(); ++b)
            distance.block(query, columns.block(b), columns.stride(),
                           buffer.data() + b * kBlockLanes);
        const std::span<const double> distances(buffer.data(), n);
        // The first head holds 4k + 32 nearest rows, for example 52 when k = 5, capped at n.
        std::size_t selected = std::min<std::size_t>(n, 4 * std::max<std::uint64_t>(rule.k, 1) + 32);
        std::size_t done = 0;
        // Cells are resolved in column order. When one cell needs more than the head holds, the
        // head grows fourfold (52, 208, 832, ...) and work resumes at that cell. Once the head
        // covers all n rows, choose cannot fail, so the loop ends.
        while (done < missing.size()) {
            const auto order = nearest(distances, selected);
            const bool complete = selected >= n;
            for (; done < missing.size(); ++done) {
                const std::size_t j = missing[done];
                const auto chosen = choose(j, order, distances, complete);
                if (!chosen) break;
                out(r, j) = combine(*chosen, rule, donors.n_categories[j], donors.fallback[j]);
            }
            selected = std::min(n, selected * 4);
        }
    }
};

// Candidate slots one blocked search may hold (16 bytes each): the rows are
// searched in runs that keep within it, and within kRowsPerSearch.
constexpr std::size_t kCandidatesPerSearch = std::size_t{1} << 22;
// Caps a run to at most 2^14 rows.
constexpr std::size_t kRowsPerSearch = std::size_t{1} << 14;

// The end of the run of rows from `first` one blocked search takes.
std::size_t search_run_end(TableCells values, std::size_t first, std::size_t k) {
    std::size_t slots = 0;
    std::size_t r = first;
    // Each missing cell reserves k slots. A row with 10 gaps at k = 5 adds 50 slots. A run stops
    // before the row that would push the total past 2^22 slots, but the first row is always taken,
    // even when it alone exceeds that limit.
    for (; r < values.rows && r - first < kRowsPerSearch; ++r) {
        std::size_t missing = 0;
        for (std::size_t c = 0; c < values.cols; ++c) missing += std::isnan(values(r, c));
        if (r > first && slots + missing * k > kCandidatesPerSearch) break;
        slots += missing * k;
    }
    return r;
}

void fill_blocked(TableCells measure, TableCells values, const DonorTable& donors,
                  const DonorRule& rule, BlockShape shape, OutputCells out) {
    // This must equal the k that nearest_donors_blocked uses, because of(cell, k) indexes its
    // slots by it.
    const std::size_t k = std::max<std::uint64_t>(rule.k, 1);
    for (std::size_t first = 0; first < values.rows;) {
        const std::size_t last = search_run_end(values, first, k);
        const NearestDonors nearest = nearest_donors_blocked(measure, values, donors.measure,
                                                             donors.values, first, last, k, shape);
        parallel_for_each(last - first, [&](std::size_t i) {
            std::vector<Donor> chosen;
            for (std::size_t cell = nearest.first_cell[i]; cell < nearest.first_cell[i + 1];
                 ++cell) {
                const std::size_t j = nearest.columns[cell];
                chosen.clear();
                for (const Candidate& candidate : nearest.of(cell, k))
                    chosen.push_back({donors.values(candidate.row, j),
                                      std::bit_cast<double>(candidate.key)});
                out(first + i, j) =
                    combine(chosen, rule, donors.n_categories[j], donors.fallback[j]);
            }
        });
        // Each run's candidates are released before the next run starts, which bounds memory.
        first = last;
    }
}

bool use_blocked(TableCells measure, const DonorTable& donors, const Distance& distance,
                 const SearchPlan& plan) {
    return plan.search != Search::Direct && distance.kind == Distance::Kind::NanEuclid &&
           blocked_search_applies(measure, donors.measure);
}

}  // namespace

Status fill_from_donors(TableCells measure, TableCells values, const DonorTable& donors,
                        const Distance& distance, const DonorRule& rule, OutputCells out,
                        const SearchPlan& plan) {
    // Validation runs first, so a failure leaves out untouched.
    NV_RETURN_IF_ERROR(check_inputs(measure, values, donors, out));
    // More neighbours than donors is every donor: the searches reserve room
    // for k candidates a cell, so k = 2^40 asked for terabytes.
    DonorRule bounded = rule;
    // For example, with 100 donor rows, k = 2^40 becomes 100.
    bounded.k = std::min<std::uint64_t>(rule.k, donors.values.rows);
    // Observed cells pass through unchanged, and only the gaps are overwritten afterwards.
    for (std::size_t r = 0; r < values.rows; ++r)
        for (std::size_t c = 0; c < values.cols; ++c) out(r, c) = values(r, c);
    if (use_blocked(measure, donors, distance, plan)) {
        fill_blocked(measure, values, donors, bounded, plan.shape, out);
        return {};
    }
    // The donor columns are prepared once and shared read-only by every row task.
    const DonorColumns columns(donors.measure);
    const RowFiller filler{measure, values, donors, columns, distance, bounded, out};
    parallel_for_each(values.rows, [&](std::size_t r) { filler.fill(r); });
    return {};
}

}  // namespace norvale::knn
