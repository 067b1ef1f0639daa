#pragma once
#include <cstdint>
#include <vector>

#include "utils/matrix.hpp"
#include "utils/strided_columns.hpp"

namespace tabseam {

// Columns in which no cell holds a number, ascending. With no rows, every
// column qualifies. Walks the rows in order and stops as soon as every
// column has shown a number, which for most tables is the first row.
std::vector<std::uint64_t> all_empty_column(norvale::MatrixView table);
// The same for columns each in its own place, each read until its first number.
std::vector<std::uint64_t> all_empty_column(norvale::StridedColumnsView table);
inline std::vector<std::uint64_t> all_empty_column(const norvale::Matrix& matrix) {
    return all_empty_column(matrix.view());
}

}  // namespace tabseam
