#include "engine/start_fill.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/category_code.hpp"
#include "utils/panic.hpp"
#include "utils/parallel.hpp"
#include "utils/simd_clones.hpp"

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

// The cell, or `fill` for a gap, without a branch: gaps scattered at random
// would make a branch mispredict every few cells.
inline double cell_or(double cell, double fill) {
    const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(cell == cell);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(cell) & keep) | (std::bit_cast<std::uint64_t>(fill) & ~keep));
}

// Outputs from this size on are written past the cache: they are not read
// back soon, and a streaming store skips reading each line of fresh memory
// before writing it (about a third of a large fill's time).
constexpr std::size_t kStreamFrom = std::size_t{8} << 20;  // bytes

// target[i] = cell_or(source[i], fill_at(i)) for i in [0, n), its stores
// streamed past the cache when `stream` is set.
template <class FillAt>
void fill_run(const double* source, double* target, std::size_t n, bool stream, FillAt&& fill_at) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (stream) {
        // Streaming stores write whole 16-byte pairs at aligned addresses.
        if (n > 0 && reinterpret_cast<std::uintptr_t>(target) % 16 != 0) {
            target[0] = cell_or(source[0], fill_at(0));
            i = 1;
        }
        for (; i + 2 <= n; i += 2) {
            const __m128d cell = _mm_loadu_pd(source + i);
            const __m128d fill = _mm_set_pd(fill_at(i + 1), fill_at(i));
            const __m128d keep = _mm_cmpord_pd(cell, cell);
            _mm_stream_pd(target + i, _mm_or_pd(_mm_and_pd(keep, cell), _mm_andnot_pd(keep, fill)));
        }
    }
#endif
    for (; i < n; ++i) target[i] = cell_or(source[i], fill_at(i));
}

// Makes a task's streaming stores visible before the loop that ran it ends.
inline void end_stream() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The totals of columns [first, first + width) (at most kMaxGroup), written
// to sums, counts and largest. Three running totals per cell make the
// side-by-side loop bound by instructions rather than memory, hence the
// wider build.
NV_AVX2_CLONES void total_group(TableCells table, std::size_t first, std::size_t width, double* sums,
                                std::size_t* counts, double* largest) {
    std::array<double, kMaxGroup> group_sums{};
    std::array<std::size_t, kMaxGroup> group_counts{};
    std::array<double, kMaxGroup> group_max{};
    for_group_cells(table, 0, table.rows, first, width, [&](std::size_t k, double cell) {
        group_sums[k] += cell_or(cell, 0.0);
        group_counts[k] += cell == cell ? 1 : 0;
        // A gap compares false and leaves the maximum as it is.
        const double magnitude = std::fabs(cell);
        group_max[k] = magnitude > group_max[k] ? magnitude : group_max[k];
    });
    std::copy_n(group_sums.begin(), width, sums);
    std::copy_n(group_counts.begin(), width, counts);
    std::copy_n(group_max.begin(), width, largest);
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
                            [&](std::size_t k, double cell) {
                                const double magnitude = std::fabs(cell);
                                group_max[k] = magnitude > group_max[k] ? magnitude : group_max[k];
                            });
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
            total_group(table, group, group_width, &sum[group], &count[group], &largest[group]);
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
    const bool stream = table.rows * table.cols * sizeof(double) >= kStreamFrom;
    for_blocks(table, [&](std::size_t top, std::size_t bottom, std::size_t first, std::size_t last) {
        if (table.col_step == 1 && out.col_step == 1) {
            for (std::size_t r = top; r < bottom; ++r) {
                fill_run(&table(r, first), &out(r, first), last - first, stream,
                         [&](std::size_t k) { return fills[first + k]; });
            }
            end_stream();
            return;
        }
        for (std::size_t c = first; c < last; ++c) {
            const double fill = fills[c];
            if (table.row_step == 1 && out.row_step == 1) {
                fill_run(&table(top, c), &out(top, c), bottom - top, stream, [fill](std::size_t) { return fill; });
                continue;
            }
            for (std::size_t r = top; r < bottom; ++r) out(r, c) = cell_or(table(r, c), fill);
        }
        end_stream();
    });
}

}  // namespace norvale::engine
