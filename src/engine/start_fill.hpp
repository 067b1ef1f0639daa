#pragma once
// The column statistics every estimator starts from, and the gap fill that
// writes them: a numeric column's mean, a categorical column's most frequent
// code. They read the table where it lies, in either cell order (a NumPy
// array is row-major, a DataFrame's block column-major), so no estimator
// copies its input just to reorder it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/errors.hpp"
#include "utils/strided_table.hpp"

namespace norvale::engine {

using norvale::OutputCells;
using norvale::StridedTable;
using norvale::TableCells;

// Largest |x| among each column's cells that are not NaN: infinity when one
// is infinite, 0 when there is none. One read of the table.
std::vector<double> largest_magnitudes(TableCells table);

// Per column, from one read of the table: the sum of its observed cells
// (added in row order), their count and their largest magnitude (infinity
// when one is infinite).
struct ColumnTotals {
    std::vector<double> sums;
    std::vector<std::size_t> counts;
    std::vector<double> largest;
};
ColumnTotals column_totals(TableCells table);

// Each column's mean from its totals: 0 without any observed cell.
std::vector<double> column_means(const ColumnTotals& totals);

// The start of each column: for n_categories[c] == 0 the mean of its observed
// cells, added in row order (0 without any); otherwise its most frequent code
// (the lowest on ties, NaN without any). A categorical cell that is not a
// code in [0, n_categories[c]) is an error naming the column.
Result<std::vector<double>> start_fills(TableCells table, std::span<const std::int64_t> n_categories);

// Writes every cell of `table` to `out` (same shape), a NaN cell of column c
// as fills[c]. `out` may alias `table` cell for cell (a fill in place).
void fill_gaps(TableCells table, std::span<const double> fills, OutputCells out);

}  // namespace norvale::engine
