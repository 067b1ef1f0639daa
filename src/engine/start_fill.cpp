#include "engine/start_fill.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "utils/category_code.hpp"
#include "utils/panic.hpp"
#include "utils/parallel.hpp"

namespace norvale::engine {
namespace {

// Cells of a 64-byte cache line.
constexpr std::size_t kCellsPerLine = 8;

template <class Cell>
bool row_major(const StridedTable<Cell>& table) {
    return std::abs(table.col_step) < std::abs(table.row_step);
}

// Column groups whose cells one task reads row by row, keeping a running
// total per column in a local array (never behind a pointer the compiler
// must assume aliases the table). In a row-major table a group is cells side
// by side, at least a cache line wide so that no two tasks share one, and
// there is one group per worker when the table is narrow; in a column-major
// table a group is a few columns read as parallel streams, whose running
// totals are independent chains of additions.
constexpr std::size_t kMaxGroup = 32;
constexpr std::size_t kStreamsPerGroup = 4;

std::size_t group_count(std::size_t cols, bool side_by_side) {
    if (!side_by_side) return (cols + kStreamsPerGroup - 1) / kStreamsPerGroup;
    const std::size_t workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t widest = (cols + kMaxGroup - 1) / kMaxGroup;
    return std::max(widest, std::min(workers, std::max<std::size_t>(1, cols / kCellsPerLine)));
}

// Runs body(first, width) for column groups covering [0, cols) on the pool.
template <class Body>
void for_column_groups(std::size_t cols, bool side_by_side, Body&& body) {
    if (cols == 0) return;
    const std::size_t groups = group_count(cols, side_by_side);
    parallel_for_each(groups, [&](std::size_t group) {
        const std::size_t first = group * cols / groups;
        body(first, (group + 1) * cols / groups - first);
    });
}

// Calls visit(k, cell) for the cells of columns [first, first + width) and
// rows [top, bottom), row by row; within a row in column order.
template <class Visit>
void for_group_cells(TableCells table, std::size_t top, std::size_t bottom, std::size_t first,
                     std::size_t width, Visit&& visit) {
    if (table.col_step == 1) {  // spelt out so that the compiler vectorizes across the row
        for (std::size_t r = top; r < bottom; ++r) {
            const double* row = &table(r, first);
            for (std::size_t k = 0; k < width; ++k) visit(k, row[k]);
        }
        return;
    }
    for (std::size_t r = top; r < bottom; ++r)
        for (std::size_t k = 0; k < width; ++k) visit(k, table(r, first + k));
}

// The cell, or +0.0 for a gap, without a branch: gaps scattered at random
// would make a branch mispredict every few cells.
inline double observed_or_zero(double cell) {
    const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(cell == cell);
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(cell) & keep);
}

// The cell, or `fill` for a gap, without a branch.
inline double cell_or(double cell, double fill) {
    const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(cell == cell);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(cell) & keep) | (std::bit_cast<std::uint64_t>(fill) & ~keep));
}

// Rows per task where the order of rows does not matter: a row-major table
// is split by rows, so that no two tasks share a cache line.
constexpr std::size_t kRowsPerTask = 8192;

// Runs body(top, bottom) over row blocks covering the table.
template <class Body>
void for_row_blocks(std::size_t rows, Body&& body) {
    const std::size_t blocks = (rows + kRowsPerTask - 1) / kRowsPerTask;
    parallel_for_each(blocks, [&](std::size_t block) {
        body(block * kRowsPerTask, std::min(rows, (block + 1) * kRowsPerTask));
    });
}

// Runs body(top, bottom, first, last) over blocks covering the table: row
// blocks of a row-major table, column ranges of a column-major one.
template <class Cell, class Body>
void for_blocks(const StridedTable<Cell>& table, Body&& body) {
    // An empty table may have no cell storage to point into.
    if (table.rows == 0 || table.cols == 0) return;
    if (!row_major(table)) {
        for_column_groups(table.cols, false, [&](std::size_t first, std::size_t width) {
            body(0, table.rows, first, first + width);
        });
        return;
    }
    for_row_blocks(table.rows, [&](std::size_t top, std::size_t bottom) { body(top, bottom, 0, table.cols); });
}

// The most frequent code of column c, the lowest on ties; NaN without any.
Result<double> most_frequent_code(TableCells table, std::size_t c, std::int64_t n_categories) {
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(n_categories), 0);
    for (std::size_t r = 0; r < table.rows; ++r) {
        const double value = table(r, c);
        if (std::isnan(value)) continue;
        if (!is_category_code(value, static_cast<std::uint64_t>(n_categories)))
            return std::unexpected(Errors::invalid_operation(
                "column " + std::to_string(c) + " holds " + std::to_string(value) +
                ", which is not one of its " + std::to_string(n_categories) + " category codes"));
        ++counts[static_cast<std::size_t>(value)];
    }
    const auto best = std::max_element(counts.begin(), counts.end());
    if (best == counts.end() || *best == 0) return std::nan("");
    return static_cast<double>(best - counts.begin());
}

}  // namespace

std::vector<double> largest_magnitudes(TableCells table) {
    std::vector<double> largest(table.cols, 0.0);
    std::mutex merge;
    for_blocks(table, [&](std::size_t top, std::size_t bottom, std::size_t first, std::size_t last) {
        for (std::size_t group = first; group < last; group += kMaxGroup) {
            const std::size_t width = std::min(kMaxGroup, last - group);
            std::array<double, kMaxGroup> group_max{};
            // NaN compares false, so gaps never raise a maximum.
            for_group_cells(table, top, bottom, group, width,
                            [&](std::size_t k, double cell) { group_max[k] = std::max(group_max[k], std::fabs(cell)); });
            const std::lock_guard lock(merge);
            for (std::size_t k = 0; k < width; ++k) largest[group + k] = std::max(largest[group + k], group_max[k]);
        }
    });
    return largest;
}

ColumnTotals column_totals(TableCells table) {
    ColumnTotals totals{std::vector<double>(table.cols, 0.0), std::vector<std::size_t>(table.cols, 0),
                        std::vector<double>(table.cols, 0.0)};
    SendPtr<double> sum(totals.sums.data());
    SendPtr<std::size_t> count(totals.counts.data());
    SendPtr<double> largest(totals.largest.data());
    // Split by columns, never by rows: each column's cells are added in row
    // order, so a sum is the same in either cell order and on any pool. A
    // gap adds +0.0, which leaves a sum that starts at +0.0 as it is, and
    // compares false, so it never raises a maximum.
    for_column_groups(table.rows == 0 ? 0 : table.cols, row_major(table), [&](std::size_t first, std::size_t width) {
        for (std::size_t group = first; group < first + width; group += kMaxGroup) {
            const std::size_t group_width = std::min(kMaxGroup, first + width - group);
            std::array<double, kMaxGroup> group_sums{};
            std::array<std::size_t, kMaxGroup> group_counts{};
            std::array<double, kMaxGroup> group_max{};
            for_group_cells(table, 0, table.rows, group, group_width, [&](std::size_t k, double cell) {
                group_sums[k] += observed_or_zero(cell);
                group_counts[k] += cell == cell ? 1 : 0;
                group_max[k] = std::max(group_max[k], std::fabs(cell));
            });
            for (std::size_t k = 0; k < group_width; ++k) {
                sum[group + k] = group_sums[k];
                count[group + k] = group_counts[k];
                largest[group + k] = group_max[k];
            }
        }
    });
    return totals;
}

std::vector<double> column_means(const ColumnTotals& totals) {
    std::vector<double> means(totals.sums.size());
    for (std::size_t c = 0; c < means.size(); ++c)
        means[c] = totals.counts[c] == 0 ? 0.0 : totals.sums[c] / static_cast<double>(totals.counts[c]);
    return means;
}

Result<std::vector<double>> start_fills(TableCells table, std::span<const std::int64_t> n_categories) {
    if (n_categories.size() != table.cols) panic("one category count per column expected");
    std::vector<double> fills = column_means(column_totals(table));
    std::vector<std::size_t> categorical;
    for (std::size_t c = 0; c < table.cols; ++c)
        if (n_categories[c] > 0) categorical.push_back(c);
    NV_ASSIGN_OR_RETURN(const auto modes, try_parallel_map<double>(categorical.size(), [&](std::size_t k) {
        return most_frequent_code(table, categorical[k], n_categories[categorical[k]]);
    }));
    for (std::size_t k = 0; k < categorical.size(); ++k) fills[categorical[k]] = modes[k];
    return fills;
}

void fill_gaps(TableCells table, std::span<const double> fills, OutputCells out) {
    if (fills.size() != table.cols || out.rows != table.rows || out.cols != table.cols)
        panic("fill target does not match the table");
    for_blocks(table, [&](std::size_t top, std::size_t bottom, std::size_t first, std::size_t last) {
        if (table.col_step == 1 && out.col_step == 1) {
            for (std::size_t r = top; r < bottom; ++r) {
                const double* source = &table(r, 0);
                double* target = &out(r, 0);
                for (std::size_t c = first; c < last; ++c)
                    target[c] = cell_or(source[c], fills[c]);
            }
            return;
        }
        for (std::size_t c = first; c < last; ++c) {
            const double fill = fills[c];
            const double* source = &table(top, c);
            double* target = &out(top, c);
            if (table.row_step == 1 && out.row_step == 1) {
                for (std::size_t i = 0; i < bottom - top; ++i)
                    target[i] = cell_or(source[i], fill);
                continue;
            }
            for (std::size_t i = 0; i < bottom - top; ++i) {
                const double value = source[static_cast<std::ptrdiff_t>(i) * table.row_step];
                target[static_cast<std::ptrdiff_t>(i) * out.row_step] = cell_or(value, fill);
            }
        }
    });
}

}  // namespace norvale::engine
