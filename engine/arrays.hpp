#pragma once
// NumPy arrays in and out of the engine through the buffer protocol, so no
// NumPy C interface is needed here. Every engine binding reads its arrays
// through ArrayView: a view of the caller's buffer, never a copy; a copy is
// made only where the numerics want a Matrix or a vector of their own, and
// then any layout and numeric element kind is read.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "python/arguments.hpp"
#include "python/ref.hpp"
#include "utils/matrix.hpp"
#include "utils/strided_table.hpp"

namespace norvale::engine {

using tabseam::py::ArgName;
using tabseam::py::PyResult;
using tabseam::py::PyStatus;

// A buffer held for the duration of one call.
class ArrayView {
public:
    // Element kinds: 'd' float64, 'q' int64, '?' bool, 'B' uint8.
    // An `ndim`-D C-contiguous array of exactly that kind, whose cells the
    // caller may read (and, when `writable`, write) in place.
    static PyResult<ArrayView> contiguous(PyObject* object, ArgName where, char kind, int ndim,
                                          bool writable);
    // The same, C- or Fortran-contiguous: column_major() tells which.
    static PyResult<ArrayView> contiguous_either_order(PyObject* object, ArgName where, char kind,
                                                       int ndim, bool writable);
    // An `ndim`-D array of any strides and numeric kind, read by doubles().
    static PyResult<ArrayView> any(PyObject* object, ArgName where, int ndim);
    // A 2-D float64 array whose steps are whole, aligned cells (a row-major
    // array, a DataFrame's column-major block, a slice of either), read (and,
    // when `writable`, written) where it lies through cell_step().
    static PyResult<ArrayView> cell_strided(PyObject* object, ArgName where, bool writable);

    ArrayView() = default;
    ArrayView(ArrayView&& other) noexcept;
    ArrayView& operator=(ArrayView&& other) noexcept;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView() { release(); }

    std::size_t shape(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }
    // The distance between neighbouring cells along `axis`, in cells.
    std::ptrdiff_t cell_step(int axis) const { return view_.strides[axis] / view_.itemsize; }
    // A 2-D array whose columns are runs of memory (one row or one column:
    // either order, taken as row-major).
    bool column_major() const {
        return view_.ndim == 2 && view_.strides != nullptr && shape(0) > 1 && shape(1) > 1 &&
               view_.strides[0] == view_.itemsize;
    }
    template <class T>
    T* data() const {
        return static_cast<T*>(view_.buf);
    }
    template <class T>
    std::span<T> cells() const {
        return {data<T>(), size()};
    }
    // Every cell as a double, in row-major order.
    std::vector<double> doubles() const;

private:
    // A buffer asked for with `flags` whose cells are exactly `kind`, in
    // `ndim` dimensions; `what` names such an array in the error.
    static PyResult<ArrayView> exact(PyObject* object, ArgName where, char kind, int ndim, int flags,
                                     const std::string& what);
    void release();

    Py_buffer view_{};
    bool held_ = false;
};

// The cells of a 2-D float64 view (from cell_strided, or contiguous in 'd')
// where they lie.
template <class Cell>
StridedTable<Cell> cells_of(const ArrayView& view) {
    return {view.data<Cell>(), view.shape(0), view.shape(1), view.cell_step(0), view.cell_step(1)};
}

// A copy of a 2-D numeric array.
PyResult<Matrix> to_matrix(PyObject* object, ArgName where);

// A copy of a 1-D numeric array.
PyResult<std::vector<double>> to_doubles(PyObject* object, ArgName where);

// A copy of a 1-D int64 array.
PyResult<std::vector<std::int64_t>> to_int64s(PyObject* object, ArgName where);

// Fails with a ValueError naming the argument unless the 2-D `view` is
// rows × cols.
PyStatus check_shape(const ArrayView& view, std::size_t rows, std::size_t cols, ArgName where);

// Writes `values` into a writable 1-D float64 array of their length.
PyStatus write_doubles(PyObject* object, std::span<const double> values, ArgName where);

}  // namespace norvale::engine
