#include "engine/start_fill.hpp"

#include <algorithm>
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

// Column ranges for the pool: one per worker at most. In a row-major table
// every task reads each row's cache lines under its columns, so a range is
// at least a line wide.
std::size_t column_tasks(std::size_t cols, bool row_major) {
    const std::size_t workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t ranges = row_major ? std::max<std::size_t>(1, cols / kCellsPerLine) : cols;
    return std::min(ranges, workers);
}

// Runs body(first, last) for column ranges covering [0, cols) on the pool.
template <class Body>
void for_column_ranges(std::size_t cols, bool row_major, Body&& body) {
    if (cols == 0) return;
    const std::size_t tasks = column_tasks(cols, row_major);
    parallel_for_each(tasks, [&](std::size_t task) {
        body(task * cols / tasks, (task + 1) * cols / tasks);
    });
}

// Rows per task where the order of rows does not matter: a row-major table
// is split by rows, so that no two tasks share a cache line.
constexpr std::size_t kRowsPerTask = 8192;

template <class Cell>
bool row_major(const StridedTable<Cell>& table) {
    return std::abs(table.col_step) < std::abs(table.row_step);
}

// Runs body(top, bottom, first, last) over blocks covering the table: row
// blocks of a row-major table, column ranges of a column-major one.
template <class Cell, class Body>
void for_blocks(const StridedTable<Cell>& table, Body&& body) {
    // An empty table may have no cell storage to point into.
    if (table.rows == 0 || table.cols == 0) return;
    if (!row_major(table)) {
        for_column_ranges(table.cols, false, [&](std::size_t first, std::size_t last) {
            body(0, table.rows, first, last);
        });
        return;
    }
    const std::size_t blocks = (table.rows + kRowsPerTask - 1) / kRowsPerTask;
    parallel_for_each(blocks, [&](std::size_t block) {
        body(block * kRowsPerTask, std::min(table.rows, (block + 1) * kRowsPerTask), 0, table.cols);
    });
}

// Calls visit(cell) for the n cells at first, first + step, ...; a step
// of one is spelt out so that the compiler vectorizes the contiguous case.
template <class Cell, class Visit>
void for_cells(Cell* first, std::ptrdiff_t step, std::size_t n, Visit&& visit) {
    if (step == 1) {
        for (std::size_t i = 0; i < n; ++i) visit(first[i]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) visit(first[static_cast<std::ptrdiff_t>(i) * step]);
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
    // NaN compares false, so gaps never raise a maximum.
    for_blocks(table, [&](std::size_t top, std::size_t bottom, std::size_t first, std::size_t last) {
        std::vector<double> block_max(last - first, 0.0);
        if (table.col_step == 1) {
            for (std::size_t r = top; r < bottom; ++r) {
                const double* row = &table(r, 0);
                for (std::size_t c = first; c < last; ++c) block_max[c - first] = std::max(block_max[c - first], std::fabs(row[c]));
            }
        } else {
            for (std::size_t c = first; c < last; ++c)
                for_cells(&table(top, c), table.row_step, bottom - top,
                          [&](double value) { block_max[c - first] = std::max(block_max[c - first], std::fabs(value)); });
        }
        const std::lock_guard lock(merge);
        for (std::size_t c = first; c < last; ++c) largest[c] = std::max(largest[c], block_max[c - first]);
    });
    return largest;
}

Result<std::vector<double>> start_fills(TableCells table, std::span<const std::int64_t> n_categories) {
    if (n_categories.size() != table.cols) panic("one category count per column expected");
    std::vector<double> sums(table.cols, 0.0);
    std::vector<std::size_t> counts(table.cols, 0);
    SendPtr<double> sum(sums.data());
    SendPtr<std::size_t> count(counts.data());
    // Split by columns, never by rows: each column's cells are added in row
    // order, so a mean is the same in either cell order and on any pool. A
    // gap adds 0.0, which leaves a sum that starts at +0.0 as it is.
    for_column_ranges(table.rows == 0 ? 0 : table.cols, row_major(table), [&](std::size_t first, std::size_t last) {
        // Local sums: a store through a pointer that may alias the table
        // would otherwise leave the registers after every cell.
        std::vector<double> local_sums(last - first, 0.0);
        std::vector<std::size_t> local_counts(last - first, 0);
        if (table.col_step == 1) {
            for (std::size_t r = 0; r < table.rows; ++r) {
                const double* row = &table(r, 0);
                for (std::size_t c = first; c < last; ++c) {
                    const bool gap = std::isnan(row[c]);
                    local_sums[c - first] += gap ? 0.0 : row[c];
                    local_counts[c - first] += gap ? 0 : 1;
                }
            }
        } else {
            for (std::size_t c = first; c < last; ++c) {
                double column_sum = 0.0;
                std::size_t observed = 0;
                for_cells(&table(0, c), table.row_step, table.rows, [&](double value) {
                    const bool gap = std::isnan(value);
                    column_sum += gap ? 0.0 : value;
                    observed += gap ? 0 : 1;
                });
                local_sums[c - first] = column_sum;
                local_counts[c - first] = observed;
            }
        }
        for (std::size_t c = first; c < last; ++c) {
            sum[c] = local_sums[c - first];
            count[c] = local_counts[c - first];
        }
    });
    std::vector<std::size_t> categorical;
    for (std::size_t c = 0; c < table.cols; ++c)
        if (n_categories[c] > 0) categorical.push_back(c);
    NV_ASSIGN_OR_RETURN(const auto modes, try_parallel_map<double>(categorical.size(), [&](std::size_t k) {
        return most_frequent_code(table, categorical[k], n_categories[categorical[k]]);
    }));
    std::vector<double> fills(table.cols);
    for (std::size_t c = 0; c < table.cols; ++c)
        fills[c] = counts[c] == 0 ? 0.0 : sums[c] / static_cast<double>(counts[c]);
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
                    target[c] = std::isnan(source[c]) ? fills[c] : source[c];
            }
            return;
        }
        for (std::size_t c = first; c < last; ++c) {
            const double fill = fills[c];
            const double* source = &table(top, c);
            double* target = &out(top, c);
            if (table.row_step == 1 && out.row_step == 1) {
                for (std::size_t i = 0; i < bottom - top; ++i)
                    target[i] = std::isnan(source[i]) ? fill : source[i];
                continue;
            }
            for (std::size_t i = 0; i < bottom - top; ++i) {
                const double value = source[static_cast<std::ptrdiff_t>(i) * table.row_step];
                target[static_cast<std::ptrdiff_t>(i) * out.row_step] = std::isnan(value) ? fill : value;
            }
        }
    });
}

}  // namespace norvale::engine
