#pragma once
// The dense table every imputer works on: rows are samples, columns features,
// row-major f64 cells, NaN for a missing cell.
#include <sys/mman.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "utils/panic.hpp"
#include "utils/strided_table.hpp"

namespace norvale {

// Read-only row-major cells owned elsewhere: a Matrix, or a caller's buffer
// borrowed for the length of one call.
struct MatrixView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    double operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
    std::size_t size() const { return rows * cols; }
    std::span<const double> row(std::size_t r) const { return {data + r * cols, cols}; }
};

// The allocator of matrix cells. Cells made without a value are left
// uninitialised (Matrix::for_overwrite), so a table that is written in full
// right away is not zeroed first; large tables are asked for on huge pages,
// which their first writes fault in 2 MiB at a time (NumPy asks the same for
// its large arrays).
template <class T>
struct CellAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    CellAllocator() = default;
    template <class U>
    CellAllocator(const CellAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        void* cells = nullptr;
        if (bytes >= 2 * kHugePage) {
            cells = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
            // Only advice: if the kernel declines, ordinary pages serve.
            if (cells) madvise(cells, bytes, MADV_HUGEPAGE);
        } else {
            cells = std::malloc(bytes == 0 ? 1 : bytes);
        }
        if (!cells) throw std::bad_alloc();
        return static_cast<T*>(cells);
    }
    void deallocate(T* cells, std::size_t) noexcept { std::free(cells); }

    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;  // default-initialised: no zeroing
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <class U>
    friend bool operator==(const CellAllocator&, const CellAllocator<U>&) noexcept {
        return true;
    }
};

class Matrix {
public:
    using Cells = std::vector<double, CellAllocator<double>>;

    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
        : rows_(rows), cols_(cols), cells_(checked_size(rows, cols), fill) {}
    // Takes `cells` in row-major order; their count must be rows × cols.
    Matrix(std::size_t rows, std::size_t cols, const std::vector<double>& cells)
        : rows_(rows), cols_(cols), cells_(cells.begin(), cells.end()) {
        if (cells_.size() != checked_size(rows, cols)) panic("matrix cells do not match its shape");
    }
    // Takes over `cells` without a copy (see take_cells).
    static Matrix from_cells(std::size_t rows, std::size_t cols, Cells cells) {
        if (cells.size() != checked_size(rows, cols)) panic("matrix cells do not match its shape");
        Matrix matrix;
        matrix.rows_ = rows;
        matrix.cols_ = cols;
        matrix.cells_ = std::move(cells);
        return matrix;
    }

    // A matrix whose cells hold no value yet: for a table the caller writes
    // in full before reading any of it.
    static Matrix for_overwrite(std::size_t rows, std::size_t cols) {
        Matrix matrix;
        matrix.rows_ = rows;
        matrix.cols_ = cols;
        matrix.cells_.resize(checked_size(rows, cols));
        return matrix;
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return cells_.size(); }

    double& operator()(std::size_t r, std::size_t c) { return cells_[r * cols_ + c]; }
    double operator()(std::size_t r, std::size_t c) const { return cells_[r * cols_ + c]; }

    std::span<double> cells() { return cells_; }
    std::span<const double> cells() const { return cells_; }
    std::span<double> row(std::size_t r) { return {cells_.data() + r * cols_, cols_}; }
    std::span<const double> row(std::size_t r) const { return {cells_.data() + r * cols_, cols_}; }

    MatrixView view() const { return {cells_.data(), rows_, cols_}; }
    // The cells as the numerics that read either cell order take them.
    TableCells strided() const {
        return {cells_.data(), rows_, cols_, static_cast<std::ptrdiff_t>(cols_), 1};
    }
    OutputCells strided() {
        return {cells_.data(), rows_, cols_, static_cast<std::ptrdiff_t>(cols_), 1};
    }

    // Hands the cells over (row-major); the matrix is left empty.
    Cells take_cells() && {
        rows_ = 0;
        cols_ = 0;
        return std::move(cells_);
    }

    // rows × cols, or nothing when the product does not fit in a size_t.
    static std::optional<std::size_t> cell_count(std::size_t rows, std::size_t cols) {
        std::size_t product = 0;
        if (__builtin_mul_overflow(rows, cols, &product)) return std::nullopt;
        return product;
    }

    friend bool operator==(const Matrix&, const Matrix&) = default;

private:
    static std::size_t checked_size(std::size_t rows, std::size_t cols) {
        auto product = cell_count(rows, cols);
        if (!product) panic("matrix shape overflows");
        return *product;
    }

    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    Cells cells_;
};

}  // namespace norvale
