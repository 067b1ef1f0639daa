#pragma once
// Tables whose columns stay where their owners keep them (the column arrays
// of a DataFrame, in any number format), read a block of rows at a time.
#include <cstddef>
#include <span>
#include <vector>

#include "utils/matrix.hpp"

namespace norvale {

// One column: the cell of row r lies `stride` bytes after that of row r - 1,
// from `base` on, in whatever number format `read` turns into f64.
struct StridedColumn {
    // Writes the cells of rows [first, last) to out[0], out[step], ...
    using Read = void (*)(const char* base, std::ptrdiff_t stride, std::size_t first,
                          std::size_t last, double* out, std::size_t step);

    const char* base = nullptr;
    std::ptrdiff_t stride = 0;
    Read read = nullptr;

    void cells(std::size_t first, std::size_t last, double* out, std::size_t step = 1) const {
        read(base, stride, first, last, out, step);
    }

    // The reader of native f64 cells. Columns read with it that lie side by
    // side in every row are copied a row span at a time.
    static void read_f64(const char* base, std::ptrdiff_t stride, std::size_t first,
                         std::size_t last, double* out, std::size_t step);
    // The cells as aligned native f64 values next to each other, when they
    // lie so; null otherwise.
    const double* adjacent_f64() const;
    // A column of f64 cells next to each other, owned elsewhere.
    static StridedColumn of(std::span<const double> cells) {
        return {reinterpret_cast<const char*>(cells.data()), sizeof(double), &read_f64};
    }
};

// Read-only columns each in a place of its own.
struct StridedColumnsView {
    std::span<const StridedColumn> columns;
    std::size_t rows = 0;

    std::size_t cols() const { return columns.size(); }

    // Neighbouring columns [first, first + width) read as one piece.
    struct Run {
        std::size_t first = 0;
        std::size_t width = 1;
        // Native f64 columns side by side in every row, aligned: the cell of
        // row r and run column k is cells[r * row_step + k]. Null for a single
        // column of any other kind, which is read through its reader.
        const double* cells = nullptr;
        std::ptrdiff_t row_step = 0;
    };
    // The columns [first, last) as runs, in order.
    std::vector<Run> runs(std::size_t first, std::size_t last) const;
};

// The columns of row-major f64 cells, each one cell after the one before
// in every row: read as StridedColumnsView, they make one run.
struct MatrixColumns {
    explicit MatrixColumns(MatrixView table);

    StridedColumnsView view() const { return {columns, rows}; }

    std::vector<StridedColumn> columns;
    std::size_t rows = 0;
};

}  // namespace norvale
