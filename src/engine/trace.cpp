#include "engine/trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/panic.hpp"
#include "utils/parallel.hpp"

namespace norvale::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Row {
    double mean = kNaN;
    double sd = kNaN;
    double change = kNaN;
};

Row column_row(TableCells table, ImputedCells cells, std::size_t c, double shift, bool categorical) {
    const auto first = static_cast<std::size_t>(cells.offsets[c]);
    const auto last = static_cast<std::size_t>(cells.offsets[c + 1]);
    if (first == last) return {};
    double sum = 0.0, squares = 0.0, moved = 0.0;
    for (std::size_t k = first; k < last; ++k) {
        const double value = table(static_cast<std::size_t>(cells.rows[k]), c);
        const double step = value - cells.previous[k];
        const double centred = value - shift;
        sum += centred;
        squares += centred * centred;
        moved += categorical ? (value != cells.previous[k] ? 1.0 : 0.0) : step * step;
        cells.previous[k] = value;
    }
    const auto n = static_cast<double>(last - first);
    if (categorical) return {kNaN, kNaN, moved / n};
    const double mean = sum / n;
    return {mean + shift, std::sqrt(std::max(squares / n - mean * mean, 0.0)), std::sqrt(moved / n)};
}

}  // namespace

void record_trace(TableCells table, ImputedCells cells, std::span<const double> shift,
                  std::span<const std::int64_t> n_categories, std::span<double> out) {
    const std::size_t cols = table.cols;
    if (cells.offsets.size() != cols + 1 || shift.size() != cols || n_categories.size() != cols ||
        out.size() != 3 * cols || cells.previous.size() != cells.rows.size())
        panic("trace arguments do not match the table");
    // Columns write disjoint rows of out and segments of previous.
    parallel_for_each(cols, [&](std::size_t c) {
        const Row row = column_row(table, cells, c, shift[c], n_categories[c] > 0);
        out[3 * c] = row.mean;
        out[3 * c + 1] = row.sd;
        out[3 * c + 2] = row.change;
    });
}

}  // namespace norvale::engine
