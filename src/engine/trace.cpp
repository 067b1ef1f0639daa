/*
 * Records one trace row per column from the imputed cells. record_trace checks that every argument
 * matches the table, then runs the columns in parallel through column_row, which slices the
 * column's rows and previous values by its offsets, sums them with trace_sums reading straight
 * from the table, and passes the sums to write_trace_row. An iteration that gathers the same sums
 * while it writes can call write_trace_row itself and gets an identical row.
 */
#include "engine/trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/panic.hpp"
#include "utils/parallel.hpp"

namespace norvale::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Column c's imputed cells are rows[offsets[c] .. offsets[c + 1]); the same range of previous is
// read and then overwritten by trace_sums.
void column_row(TableCells table, ImputedCells cells, std::size_t c, double shift, bool categorical,
                std::span<double, 3> out) {
    const auto first = static_cast<std::size_t>(cells.offsets[c]);
    const auto last = static_cast<std::size_t>(cells.offsets[c + 1]);
    const auto rows = cells.rows.subspan(first, last - first);
    const TraceSums sums = trace_sums(
        [&](std::size_t k) { return table(static_cast<std::size_t>(rows[k]), c); },
        cells.previous.subspan(first, last - first), shift, categorical);
    write_trace_row(sums, last - first, shift, categorical, out);
}

}  // namespace

void write_trace_row(const TraceSums& sums, std::size_t count, double shift, bool categorical,
                     std::span<double, 3> out) {
    // A column with no imputed cells has no mean, sd or change, so the whole row is NaN.
    if (count == 0) {
        std::ranges::fill(out, kNaN);
        return;
    }
    const auto n = static_cast<double>(count);
    if (categorical) {
        // For a categorical column only the change is kept, as a share: 2 changed codes out of 8
        // cells gives 0.25.
        out[0] = out[1] = kNaN;
        out[2] = sums.moved / n;
        return;
    }
    // The sums are of values centred on shift, so shift is added back. For example, centred values
    // 1 and 3 give a mean of 2, squares/n of 5 and an sd of sqrt(5 - 4) = 1.
    const double mean = sums.sum / n;
    out[0] = mean + shift;
    // Rounding can push squares/n - mean² slightly below zero, so it is clamped before the square
    // root.
    out[1] = std::sqrt(std::max(sums.squares / n - mean * mean, 0.0));
    out[2] = std::sqrt(sums.moved / n);
}

void record_trace(TableCells table, ImputedCells cells, std::span<const double> shift,
                  std::span<const std::int64_t> n_categories, std::span<double> out,
                  std::span<const std::uint8_t> taken) {
    const std::size_t cols = table.cols;
    if (cells.offsets.size() != cols + 1 || shift.size() != cols || n_categories.size() != cols ||
        out.size() != 3 * cols || cells.previous.size() != cells.rows.size() ||
        (!taken.empty() && taken.size() != cols))
        panic("trace arguments do not match the table");
    // Columns write disjoint rows of out and segments of previous.
    parallel_for_each(cols, [&](std::size_t c) {
        // Marked columns are skipped, so their row in out and their segment of previous stay as
        // the iteration left them.
        if (!taken.empty() && taken[c]) return;
        column_row(table, cells, c, shift[c], n_categories[c] > 0, out.subspan(3 * c).first<3>());
    });
}

}  // namespace norvale::engine
