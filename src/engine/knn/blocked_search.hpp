#pragma once
// The nearest donors of every missing cell under the nan_euclid distance,
// found block by block with matrix products instead of one pair at a time.
//
// Over the coordinates present in both rows a and b,
//
//   sum (a - b)^2 = (A^2 . Mb^T) + (Ma . B^2^T) - 2 (A0 . B0^T)
//
// with A0 the rows with NaN set to 0, A^2 its squares and Ma the presence
// mask (1 where a value is). Stacking the three factors side by side makes it
// one GEMM per block of query rows and block of donor rows; a side without
// gaps needs one column (the row's sum of squares) in place of its mask.
//
// The product is only a filter, computed in single precision. It loses
// digits when rows lie close together far from the origin, so the columns are
// first centred on the donor means (and scaled by a power of two below 1),
// and a donor is passed over only when its product sum exceeds the current
// k-th distance by more than the product's rounding can explain (the scaled
// distance n / count * sum is never below the sum). Every donor that passes
// is measured again with the direct kernel, and only these exact distances
// are ranked: the chosen donors, their order and their distances are those
// of the brute-force search, bit for bit.
//
// Each missing cell keeps its own k nearest donors among the rows that have
// a value in its column (scikit-learn's rule), ordered by (distance, row);
// donors at an infinite distance (no shared column) are never chosen.
// Memory is that of one query block, one donor tile and their product, plus
// k candidates per missing cell.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imputer/knn/neighbours.hpp"
#include "utils/strided_table.hpp"

namespace norvale::knn {

// Rows of one query block and of one donor tile; their product (query_rows
// × donor_rows doubles) should stay in the core's cache while it is scanned.
struct BlockShape {
    std::size_t query_rows = 256;
    std::size_t donor_rows = 1024;
};

// The nearest donors of each missing cell of a range of query rows.
struct NearestDonors {
    std::vector<std::size_t> first_cell;  // per query row (one past the end too)
    std::vector<std::size_t> columns;     // per cell: its value column
    std::vector<std::size_t> found;       // per cell: donors kept (at most k)
    std::vector<Candidate> donors;        // per cell: k slots, the first `found` ascending

    std::span<const Candidate> of(std::size_t cell, std::size_t k) const {
        return {donors.data() + cell * k, found[cell]};
    }
};

// Whether the product filter is safe for these tables: at least one
// measured column, and no value infinite or so large that its square could
// overflow. Otherwise the direct search is the one to use.
bool blocked_search_applies(TableCells measure, TableCells donor_measure);

// For query rows [first, last) of `measure` / `values` (measured and filled
// views of the same rows), the k nearest donors (k at least 1) of each
// missing cell of `values`, measured on `donor_measure` and eligible where
// `donor_values` has a value. Needs blocked_search_applies.
NearestDonors nearest_donors_blocked(TableCells measure, TableCells values,
                                     TableCells donor_measure, TableCells donor_values,
                                     std::size_t first, std::size_t last, std::size_t k,
                                     BlockShape shape = {});

}  // namespace norvale::knn
