#pragma once
// A table read where its owner keeps it, in either cell order: a Matrix, a
// row-major NumPy array, a DataFrame's column-major block, a slice of any.
#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>

namespace norvale {

// Cells at any element steps: cell (r, c) is data[r * row_step + c * col_step].
template <class Cell>
struct StridedTable {
    Cell* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_step = 0;
    std::ptrdiff_t col_step = 0;

    Cell& operator()(std::size_t r, std::size_t c) const {
        return data[static_cast<std::ptrdiff_t>(r) * row_step + static_cast<std::ptrdiff_t>(c) * col_step];
    }

    // A writable table read as a read-only one.
    operator StridedTable<const Cell>() const
        requires(!std::is_const_v<Cell>)
    {
        return {data, rows, cols, row_step, col_step};
    }

    // Column c alone, where it lies.
    StridedTable column(std::size_t c) const {
        return {rows == 0 ? data : &(*this)(0, c), rows, 1, row_step, col_step};
    }

    // Row r as one span: its cells where they lie when they are side by
    // side, otherwise gathered into `scratch` (at least cols long).
    std::span<const Cell> row(std::size_t r, std::span<std::remove_const_t<Cell>> scratch) const {
        if (col_step == 1 || cols == 0) return {cols == 0 ? nullptr : &(*this)(r, 0), cols};
        for (std::size_t c = 0; c < cols; ++c) scratch[c] = (*this)(r, c);
        return {scratch.data(), cols};
    }

    // Whether pred(cell) holds for every cell.
    template <class Pred>
    bool all_cells(Pred&& pred) const {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c)
                if (!pred((*this)(r, c))) return false;
        return true;
    }
};
using TableCells = StridedTable<const double>;
using OutputCells = StridedTable<double>;

}  // namespace norvale
