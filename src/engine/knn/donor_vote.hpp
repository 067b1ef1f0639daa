#pragma once
// Neighbour filling for the estimator layer, where the caller fixes which
// columns are categorical: a missing numeric cell takes the weighted mean of
// its donors, a missing categorical cell the label with the largest summed
// weight among them (ties to the smallest code), so a fill is always one of
// the donors' own labels. Rows are measured on one matrix (which may hold
// rescaled or one-hot columns) and filled from another.
//
// Only donors at a finite distance count; a cell without any takes the
// column's fallback (the fitted mean or mode), as scikit-learn's KNNImputer
// does for rows that share no observed column with any donor.
#include <cstdint>
#include <span>

#include "engine/knn/blocked_search.hpp"
#include "imputer/knn/distances.hpp"
#include "imputer/knn/metrics.hpp"
#include "utils/errors.hpp"
#include "utils/strided_table.hpp"

namespace norvale::knn {

struct DonorRule {
    std::uint64_t k = 5;               // donors per cell; at least 1
    Weights weights = Weights::Uniform;
    // Weight by 1 / sqrt(d): the measured distance is a squared Euclidean one.
    bool root_distance = false;
};

// The fitted rows: measured on `measure`, donating from `values`.
struct DonorTable {
    TableCells measure;
    TableCells values;
    // Per column: 0 for numeric, else the number of categories; categorical
    // cells of `values` hold codes 0..n-1.
    std::span<const std::int64_t> n_categories;
    std::span<const double> fallback;  // per column
};

// How the nearest donors are found. Both searches choose the same donors at
// the same distances. Blocked (see blocked_search.hpp) serves nan_euclid
// wherever blocked_search_applies, and the direct search (every distance of
// a row at once, then a partial sort) everything else.
enum class Search { Blocked, Direct };

struct SearchPlan {
    Search search = Search::Blocked;
    BlockShape shape{};
};

// Writes `values` (the rows to fill, measured on `measure`) to `out`, of its
// shape, with the missing cells filled from the donor table. Every table is
// read where it lies, in either cell order. Fails with InvalidOperation,
// before writing anything, when the shapes disagree or a code is not a
// category.
Status fill_from_donors(TableCells measure, TableCells values, const DonorTable& donors,
                        const Distance& distance, const DonorRule& rule, OutputCells out,
                        const SearchPlan& plan = {});

}  // namespace norvale::knn
