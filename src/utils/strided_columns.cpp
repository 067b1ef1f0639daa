#include "utils/strided_columns.hpp"

#include <cstdint>
#include <cstring>

namespace norvale {

void StridedColumn::read_f64(const char* base, std::ptrdiff_t stride, std::size_t first,
                             std::size_t last, double* out, std::size_t step) {
    for (std::size_t row = first; row < last; ++row, out += step)
        std::memcpy(out, base + static_cast<std::ptrdiff_t>(row) * stride, sizeof(double));
}

namespace {

// Whether a column's cells can be taken as plain doubles, `stride / 8`
// doubles apart.
bool in_block(const StridedColumn& column) {
    return column.read == &StridedColumn::read_f64 &&
           column.stride % static_cast<std::ptrdiff_t>(sizeof(double)) == 0 &&
           reinterpret_cast<std::uintptr_t>(column.base) % alignof(double) == 0;
}

// Whether `next` is the f64 cell right after `column`'s in every row.
bool continues(const StridedColumn& column, const StridedColumn& next) {
    // Compared as addresses: the base of a column without rows may be null.
    return in_block(next) && next.stride == column.stride &&
           reinterpret_cast<std::uintptr_t>(next.base) ==
               reinterpret_cast<std::uintptr_t>(column.base) + sizeof(double);
}

}  // namespace

const double* StridedColumn::adjacent_f64() const {
    if (!in_block(*this) || stride != static_cast<std::ptrdiff_t>(sizeof(double))) return nullptr;
    return reinterpret_cast<const double*>(base);
}

std::vector<StridedColumnsView::Run> StridedColumnsView::runs(std::size_t first,
                                                              std::size_t last) const {
    std::vector<Run> runs;
    for (std::size_t col = first; col < last;) {
        const StridedColumn& column = columns[col];
        Run run{col, 1, nullptr, 0};
        if (in_block(column)) {
            while (col + run.width < last &&
                   continues(columns[col + run.width - 1], columns[col + run.width]))
                ++run.width;
            run.cells = reinterpret_cast<const double*>(column.base);
            run.row_step = column.stride / static_cast<std::ptrdiff_t>(sizeof(double));
        }
        runs.push_back(run);
        col += run.width;
    }
    return runs;
}

MatrixColumns::MatrixColumns(MatrixView table) : rows(table.rows) {
    const auto row_step = static_cast<std::ptrdiff_t>(table.cols * sizeof(double));
    columns.reserve(table.cols);
    // A table without cells may have no storage to point into.
    const char* first = table.size() > 0 ? reinterpret_cast<const char*>(table.data) : nullptr;
    for (std::size_t col = 0; col < table.cols; ++col)
        columns.push_back({first ? first + col * sizeof(double) : nullptr, row_step,
                           &StridedColumn::read_f64});
}

}  // namespace norvale
