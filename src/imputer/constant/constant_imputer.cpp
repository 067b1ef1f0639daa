/*
 * Replaces each NaN cell with the imputer's fixed value. impute_into splits the flat cell range
 * into blocks of kCellsPerTask and fills them in parallel. impute allocates an uninitialised
 * matrix of the same shape and hands it to impute_into.
 */
#include "imputer/constant/constant_imputer.hpp"

#include <algorithm>
#include <cmath>

#include "utils/panic.hpp"
#include "utils/parallel.hpp"

namespace norvale {
namespace {

// Cells per task: large enough that scheduling costs nothing beside the copy.
constexpr std::size_t kCellsPerTask = 1 << 16;

}  // namespace

void ConstantImputer::impute_into(MatrixView table, std::span<double> out) const {
    if (out.size() != table.size()) panic("fill target does not match the table");
    const double* in = table.data;
    const double fill = value;
    const std::size_t count = table.size();
    SendPtr<double> cells(out.data());
    // The block count rounds up. For example, 100000 cells give 2 blocks, and the second covers
    // cells 65536 to 99999.
    parallel_for_each((count + kCellsPerTask - 1) / kCellsPerTask, [&](std::size_t block) {
        // Blocks cover disjoint cell ranges, so the tasks never write the same cell.
        const std::size_t first = block * kCellsPerTask;
        const std::size_t last = std::min(count, first + kCellsPerTask);
        double* target = cells.get();
        for (std::size_t i = first; i < last; ++i)
            target[i] = std::isnan(in[i]) ? fill : in[i];
    });
}

Matrix ConstantImputer::impute(const Matrix& matrix) const {
    auto filled = Matrix::for_overwrite(matrix.rows(), matrix.cols());
    impute_into(matrix.view(), filled.cells());
    return filled;
}

}  // namespace norvale
