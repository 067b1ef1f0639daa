#pragma once
// The trace of an iterative imputer: after each iteration, the mean and sd
// of every column's imputed cells and how far they moved since the last
// record. Read where the cells lie (the working table in either cell order),
// in one pass per column, so that recording an iteration costs a fraction of
// the iteration itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/start_fill.hpp"

namespace norvale::engine {

// The imputed cells, column by column: the rows of column c are
// rows[offsets[c] .. offsets[c + 1]); `previous` holds their values at the
// last record, in the same order.
struct ImputedCells {
    std::span<const std::int64_t> rows;
    std::span<const std::int64_t> offsets;  // cols + 1 entries
    std::span<double> previous;
};

// Writes one trace row per column to out (cols × 3, row-major): the mean and
// sd of the column's imputed cells and the root mean square of their change
// since `previous`; a categorical column (n_categories[c] > 0) gets NaN, NaN
// and the share of its cells whose code changed; a column without imputed
// cells gets NaN throughout. The sums run about shift[c] (a value near the
// column's imputed mean: no cancellation in the sd). Then `previous` takes
// the current values.
void record_trace(TableCells table, ImputedCells cells, std::span<const double> shift,
                  std::span<const std::int64_t> n_categories, std::span<double> out);

}  // namespace norvale::engine
