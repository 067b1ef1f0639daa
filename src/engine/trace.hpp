#pragma once
// The trace of an iterative imputer: after each iteration, the mean and sd
// of every column's imputed cells and how far they moved since the last
// record. Read where the cells lie (the working table in either cell order),
// in one pass per column, so that recording an iteration costs a fraction of
// the iteration itself; or taken by the iteration from the values it wrote,
// in the same order, so that the row is the same to the last bit.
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

// The sums of one column's trace row: over its imputed cells, about the
// column's shift, the centred values, their squares, and the squared change
// (for a categorical column, the count of changed codes) since the last
// record.
struct TraceSums {
    double sum = 0.0;
    double squares = 0.0;
    double moved = 0.0;
};

// The sums over a column's imputed cells, value(k) the k-th of them in the
// order of `previous`, which then takes the values: one pass in that order,
// however the values are read.
template <class Value>
TraceSums trace_sums(const Value& value, std::span<double> previous, double shift, bool categorical) {
    TraceSums sums;
    for (std::size_t k = 0; k < previous.size(); ++k) {
        const double cell = value(k);
        const double step = cell - previous[k];
        const double centred = cell - shift;
        sums.sum += centred;
        sums.squares += centred * centred;
        sums.moved += categorical ? (cell != previous[k] ? 1.0 : 0.0) : step * step;
        previous[k] = cell;
    }
    return sums;
}

// The trace row (mean, sd, change) of a column of `count` imputed cells
// from their sums.
void write_trace_row(const TraceSums& sums, std::size_t count, double shift, bool categorical,
                     std::span<double, 3> out);

// Writes one trace row per column to out (cols × 3, row-major): the mean and
// sd of the column's imputed cells and the root mean square of their change
// since `previous`; a categorical column (n_categories[c] > 0) gets NaN, NaN
// and the share of its cells whose code changed; a column without imputed
// cells gets NaN throughout. The sums run about shift[c] (a value near the
// column's imputed mean: no cancellation in the sd). Then `previous` takes
// the current values. The columns that `taken` marks (empty: none) keep the
// rows out holds: an iteration took them as it wrote their cells.
void record_trace(TableCells table, ImputedCells cells, std::span<const double> shift,
                  std::span<const std::int64_t> n_categories, std::span<double> out,
                  std::span<const std::uint8_t> taken = {});

}  // namespace norvale::engine
