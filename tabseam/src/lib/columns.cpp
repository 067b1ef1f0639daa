/*
 * Lists the columns of a table in which every cell is NaN, for two layouts: a row-ordered matrix,
 * scanned row by row with one flag per column, and separately stored columns, each read from the
 * top in growing pieces until a number turns up. Both give column indices in ascending order.
 */
#include "lib/columns.hpp"

#include <algorithm>
#include <cmath>

namespace tabseam {

std::vector<std::uint64_t> all_empty_column(norvale::MatrixView table) {
    std::vector<char> seen(table.cols, 0);
    std::size_t unseen = table.cols;
    // The row loop also ends once `unseen` reaches zero, so a table with a number in every column
    // of its first row costs one row.
    for (std::size_t row = 0; row < table.rows && unseen > 0; ++row) {
        const double* cells = table.data + row * table.cols;
        for (std::size_t col = 0; col < table.cols; ++col) {
            if (seen[col] || std::isnan(cells[col])) continue;
            seen[col] = 1;
            --unseen;
        }
    }
    std::vector<std::uint64_t> columns;
    for (std::size_t col = 0; col < table.cols; ++col)
        if (!seen[col]) columns.push_back(col);
    return columns;
}

std::vector<std::uint64_t> all_empty_column(norvale::StridedColumnsView table) {
    // Most columns show a number in their first row: a short first look,
    // then larger pieces for the rest.
    constexpr std::size_t kFirstLook = 16;
    constexpr std::size_t kPiece = 1024;
    // Holds one piece: no piece is taller than kPiece cells or than the table, so this buffer
    // always fits.
    std::vector<double> cells(std::min(table.rows, kPiece));
    std::vector<std::uint64_t> columns;
    for (std::size_t col = 0; col < table.cols(); ++col) {
        bool seen = false;
        for (std::size_t top = 0; top < table.rows && !seen;) {
            // With 5000 rows and no number, the reads are 16 cells, then four of 1024, then the
            // last 888.
            const std::size_t piece = top == 0 ? kFirstLook : kPiece;
            const std::size_t height = std::min(piece, table.rows - top);
            table.columns[col].cells(top, top + height, cells.data());
            // Only the first `height` cells belong to this piece; later cells may still hold an
            // earlier piece.
            seen = std::any_of(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(height),
                               [](double cell) { return !std::isnan(cell); });
            top += height;
        }
        if (!seen) columns.push_back(col);
    }
    return columns;
}

}  // namespace tabseam
