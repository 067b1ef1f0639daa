#include "imputer/simple/simple_imputer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <format>
#include <thread>
#include <unordered_map>

#include "utils/category_code.hpp"
#include "utils/parallel.hpp"

namespace norvale {
namespace {

// Columns per task of the row-major statistics pass: a whole cache line of
// each row, so that two tasks never read a line they share.
constexpr std::size_t kColumnsPerLine = 8;
// Rows per task of the fill pass.
constexpr std::size_t kRowsPerFillTask = 4096;
// Rows of a column taken at a time from where it lies: a few KiB per column,
// so that the columns of one task share the source lines they read while
// those lines are still in the cache.
constexpr std::size_t kTileRows = 256;

// Adds `rows` rows of `width` cells, row r's at cells + r * row_step, to
// sums[0..width) and missing[0..width), row by row: one pass over the rows,
// which for a large table is what costs. Adding +0.0 for a missing cell
// leaves a sum unchanged (a sum that starts at +0.0 is never -0.0), which
// lets the loop run without branches.
void add_rows(const double* cells, std::ptrdiff_t row_step, std::size_t rows, std::size_t width,
              double* __restrict sums, std::size_t* __restrict missing) {
    for (std::size_t row = 0; row < rows; ++row) {
        const double* __restrict line = cells + static_cast<std::ptrdiff_t>(row) * row_step;
        for (std::size_t col = 0; col < width; ++col) {
            const double cell = line[col];
            const bool absent = std::isnan(cell);
            missing[col] += absent;
            sums[col] += absent ? 0.0 : cell;
        }
    }
}

// Writes `rows` rows of `width` cells, row r's from cells + r * row_step,
// to out + r * out_step, each missing cell replaced by its column's fill.
void fill_rows(const double* cells, std::ptrdiff_t row_step, std::size_t rows, std::size_t width,
               const double* __restrict fill, double* __restrict out, std::size_t out_step) {
    for (std::size_t row = 0; row < rows; ++row) {
        const double* __restrict line = cells + static_cast<std::ptrdiff_t>(row) * row_step;
        double* __restrict target = out + row * out_step;
        // Both values loaded, then one picked: a select the compiler can
        // vectorise, where a missing cell would otherwise be a branch.
        for (std::size_t col = 0; col < width; ++col) {
            const double cell = line[col];
            const double value = fill[col];
            target[col] = std::isnan(cell) ? value : cell;
        }
    }
}

// Each column's mean from its sum and missing count; no observed value
// gives 0 / 0 = NaN.
std::vector<double> means_of(std::span<const double> sums, std::span<const std::size_t> missing,
                             std::size_t rows) {
    std::vector<double> means(sums.size());
    for (std::size_t col = 0; col < sums.size(); ++col)
        means[col] = sums[col] / (static_cast<double>(rows) - static_cast<double>(missing[col]));
    return means;
}

// Codes below this are counted in an array, any others in a map: label
// codes run from 0, so most columns never touch the map.
constexpr std::uint64_t kDenseCodes = 1024;

// Most frequent code among the observed cells of a column, read through
// `cell(row)`; the smallest code on a tie.
template <class Cell>
Result<double> mode_of(std::size_t rows, std::size_t column, Cell cell) {
    // Missing cells are not counted: a column that is mostly missing must not
    // be filled with whatever code 0 stands for.
    std::vector<std::size_t> dense(kDenseCodes, 0);
    std::unordered_map<std::uint64_t, std::size_t> sparse;
    std::size_t observed = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        const double value = cell(row);
        if (std::isnan(value)) continue;
        ++observed;
        const std::uint64_t code = saturating_code(value);
        if (code < kDenseCodes)
            ++dense[code];
        else
            ++sparse[code];
    }
    if (observed == 0)
        return std::unexpected(
            Errors::invalid_operation(std::format("computing mode on empty column: {}", column)));
    // Ascending codes with a strictly larger count to win: ties keep the
    // smaller code. Every sparse code is above every dense one.
    std::uint64_t best_code = 0;
    std::size_t best_count = 0;
    for (std::uint64_t code = 0; code < kDenseCodes; ++code) {
        if (dense[code] > best_count) {
            best_code = code;
            best_count = dense[code];
        }
    }
    for (const auto [code, count] : sparse) {
        if (count > best_count || (count == best_count && code < best_code)) {
            best_code = code;
            best_count = count;
        }
    }
    return static_cast<double>(best_code);
}

// Replaces the means of the `categorical` columns by their modes.
Status put_modes(StridedColumnsView table, std::optional<std::span<const std::uint64_t>> categorical,
                 std::vector<double>& means) {
    if (!categorical) return ok();
    const auto columns = *categorical;
    for (const std::uint64_t column : columns)
        if (column >= means.size()) panic("categorical column beyond the table");
    NV_ASSIGN_OR_RETURN(auto modes, try_parallel_map<double>(columns.size(), [&](std::size_t i) {
                            return SimpleImputer::get_modes(table, columns[i]);
                        }));
    for (std::size_t i = 0; i < columns.size(); ++i) means[columns[i]] = modes[i];
    return ok();
}

}  // namespace

std::vector<double> SimpleImputer::column_means(StridedColumnsView table) {
    const std::size_t cols = table.cols();
    std::vector<double> sums(cols, 0.0);
    std::vector<std::size_t> missing(cols, 0);
    // Split by column ranges, never by row blocks: a column's sum must add
    // its cells in row order. Where neighbouring columns lie side by side in
    // each row (a row-major block), the ranges take whole cache lines of it;
    // columns that each lie apart are shared out one by one. Aligned f64
    // cells are added where they lie, any others a tile at a time.
    const auto all_runs = table.runs(0, cols);
    const bool rows_together = std::any_of(all_runs.begin(), all_runs.end(),
                                           [](const auto& run) { return run.width > 1; });
    const std::size_t unit = rows_together ? kColumnsPerLine : 1;
    const std::size_t units = (cols + unit - 1) / unit;
    const std::size_t workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t tasks = std::min(units, workers);
    const std::size_t units_per_task = tasks == 0 ? 0 : (units + tasks - 1) / tasks;
    parallel_for_each(tasks, [&](std::size_t task) {
        const std::size_t first = std::min(cols, task * units_per_task * unit);
        const std::size_t last = std::min(cols, (task + 1) * units_per_task * unit);
        std::vector<double> local_sums(last - first, 0.0);
        std::vector<std::size_t> local_missing(last - first, 0);
        std::vector<double> tile;
        for (const auto& run : table.runs(first, last)) {
            double* run_sums = local_sums.data() + (run.first - first);
            std::size_t* run_missing = local_missing.data() + (run.first - first);
            if (run.cells) {
                add_rows(run.cells, run.row_step, table.rows, run.width, run_sums, run_missing);
                continue;
            }
            tile.resize(kTileRows);
            for (std::size_t top = 0; top < table.rows; top += kTileRows) {
                const std::size_t height = std::min(kTileRows, table.rows - top);
                table.columns[run.first].cells(top, top + height, tile.data());
                add_rows(tile.data(), 1, height, 1, run_sums, run_missing);
            }
        }
        std::copy(local_sums.begin(), local_sums.end(), sums.begin() + first);
        std::copy(local_missing.begin(), local_missing.end(), missing.begin() + first);
    });
    return means_of(sums, missing, table.rows);
}

double SimpleImputer::get_means(const Matrix& matrix, std::size_t column) {
    double sum = 0.0;
    std::size_t missing = 0;
    for (std::size_t row = 0; row < matrix.rows(); ++row) {
        const double cell = matrix(row, column);
        if (std::isnan(cell))
            ++missing;
        else
            sum += cell;
    }
    // No observed value gives 0 / 0 = NaN.
    return sum / (static_cast<double>(matrix.rows()) - static_cast<double>(missing));
}

Result<double> SimpleImputer::get_modes(StridedColumnsView table, std::size_t column) {
    // Aligned f64 cells (a matrix's column, the codes of a string column)
    // are counted where they lie; any other column from a copy.
    const auto run = table.runs(column, column + 1).front();
    if (run.cells) {
        return mode_of(table.rows, column,
                       [&](std::size_t row) { return run.cells[static_cast<std::ptrdiff_t>(row) * run.row_step]; });
    }
    std::vector<double> cells(table.rows);
    table.columns[column].cells(0, table.rows, cells.data());
    return mode_of(table.rows, column, [&](std::size_t row) { return cells[row]; });
}

Status SimpleImputer::fit_impl(StridedColumnsView table,
                               std::optional<std::span<const std::uint64_t>> categorical) {
    auto means = column_means(table);
    NV_RETURN_IF_ERROR(put_modes(table, categorical, means));
    sample_means = std::move(means);
    return ok();
}

Status SimpleImputer::fit_impl(MatrixView table,
                               std::optional<std::span<const std::uint64_t>> categorical) {
    return fit_impl(MatrixColumns(table).view(), categorical);
}

Status SimpleImputer::impute_into(StridedColumnsView table, std::span<double> out) const {
    const std::size_t cols = table.cols();
    if (out.size() != table.rows * cols) panic("fill target does not match the table");
    if (!sample_means) {
        // Without fill values the cells are copied, and a missing one fails.
        // A table without rows may have no cell storage to point into.
        for (std::size_t col = 0; col < cols && table.rows > 0; ++col) {
            double* target = out.data() + col;
            table.columns[col].cells(0, table.rows, target, cols);
            for (std::size_t row = 0; row < table.rows; ++row)
                if (std::isnan(target[row * cols])) return std::unexpected(Errors::not_fitted());
        }
        return ok();
    }
    if (sample_means->size() < cols) panic("fewer fill values than columns");
    const double* fill = sample_means->data();
    const auto runs = table.runs(0, cols);
    const std::size_t blocks = (table.rows + kRowsPerFillTask - 1) / kRowsPerFillTask;
    SendPtr<double> cells(out.data());
    // Tiles of rows, each written by every run in turn while its output
    // lines are still in the cache.
    parallel_for_each(blocks, [&](std::size_t block) {
        const std::size_t end = std::min(table.rows, (block + 1) * kRowsPerFillTask);
        std::vector<double> tile(kTileRows);
        for (std::size_t top = block * kRowsPerFillTask; top < end; top += kTileRows) {
            const std::size_t height = std::min(kTileRows, end - top);
            for (const auto& run : runs) {
                double* target = cells.get() + top * cols + run.first;
                const double* value = fill + run.first;
                if (run.cells) {
                    fill_rows(run.cells + static_cast<std::ptrdiff_t>(top) * run.row_step,
                              run.row_step, height, run.width, value, target, cols);
                    continue;
                }
                table.columns[run.first].cells(top, top + height, tile.data());
                fill_rows(tile.data(), 1, height, 1, value, target, cols);
            }
        }
    });
    return ok();
}

Status SimpleImputer::impute_into(MatrixView table, std::span<double> out) const {
    if (out.size() != table.size()) panic("fill target does not match the table");
    const double* in = table.data;
    if (!sample_means) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (std::isnan(in[i])) return std::unexpected(Errors::not_fitted());
            out[i] = in[i];
        }
        return ok();
    }
    const auto& fill = *sample_means;
    if (fill.size() < table.cols) panic("fewer fill values than columns");
    const std::size_t cols = table.cols;
    const std::size_t blocks = (table.rows + kRowsPerFillTask - 1) / kRowsPerFillTask;
    SendPtr<double> cells(out.data());
    parallel_for_each(blocks, [&](std::size_t block) {
        const std::size_t first = block * kRowsPerFillTask;
        const std::size_t last = std::min(table.rows, first + kRowsPerFillTask);
        for (std::size_t row = first; row < last; ++row) {
            const double* source = in + row * cols;
            // Pointer arithmetic, not indexing: a table without columns
            // has no cell storage to take a reference into.
            double* target = cells.get() + row * cols;
            for (std::size_t col = 0; col < cols; ++col)
                target[col] = std::isnan(source[col]) ? fill[col] : source[col];
        }
    });
    return ok();
}

Result<Matrix> SimpleImputer::impute(const Matrix& matrix) const {
    auto filled = Matrix::for_overwrite(matrix.rows(), matrix.cols());
    NV_RETURN_IF_ERROR(impute_into(matrix.view(), filled.cells()));
    return filled;
}

}  // namespace norvale
