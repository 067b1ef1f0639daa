#pragma once
// Test tables stored in either cell order and read through StridedTable, so
// a test can run a routine on both orders of the same cells.
#include <cstddef>
#include <vector>

#include "utils/matrix.hpp"
#include "utils/strided_table.hpp"

namespace norvale {

enum class Order { Rows, Columns };

inline const char* order_name(Order order) { return order == Order::Rows ? "rows" : "columns"; }

// `rows` given row by row, stored in `order`.
struct Stored {
    std::vector<double> cells;
    std::size_t rows, cols;
    Order order;

    Stored(const std::vector<std::vector<double>>& by_row, Order order_)
        : rows(by_row.size()), cols(by_row.empty() ? 0 : by_row[0].size()), order(order_) {
        cells.resize(rows * cols);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) at(r, c) = by_row[r][c];
    }
    Stored(const Matrix& matrix, Order order_)
        : cells(matrix.size()), rows(matrix.rows()), cols(matrix.cols()), order(order_) {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) at(r, c) = matrix(r, c);
    }
    double& at(std::size_t r, std::size_t c) {
        return cells[order == Order::Rows ? r * cols + c : c * rows + r];
    }
    template <class Cell>
    StridedTable<Cell> view(Cell* data) const {
        const auto rows_step = static_cast<std::ptrdiff_t>(order == Order::Rows ? cols : 1);
        const auto cols_step = static_cast<std::ptrdiff_t>(order == Order::Rows ? 1 : rows);
        return {data, rows, cols, rows_step, cols_step};
    }
    TableCells table() const { return view<const double>(cells.data()); }
};

}  // namespace norvale
