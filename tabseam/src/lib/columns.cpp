#include "lib/columns.hpp"

#include <cmath>

namespace tabseam {

std::vector<std::uint64_t> all_empty_column(norvale::MatrixView table) {
    std::vector<char> seen(table.cols, 0);
    std::size_t unseen = table.cols;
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

}  // namespace tabseam
