// Buffer-protocol views of the arrays the estimator layer passes in.
#include "arrays.hpp"

#include <cstring>
#include <format>
#include <string_view>
#include <utility>

#include "python/array_memory.hpp"
#include "python/exceptions.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;

// The one-character element kind of a buffer in native byte order, or 0 for
// anything else (the other byte order, float16, objects, records).
char kind_of(const Py_buffer& view) {
    // Maps the format that py::cell_format reports to a single struct-module letter: uppercase for
    // unsigned integers, lowercase for signed ones. For example, a 4-byte unsigned integer gives
    // 'I' and an 8-byte float gives 'd'.
    const py::CellFormat cells = py::cell_format(view);
    // Cells in the other byte order cannot be memcpy'd into native types, so they give 0.
    // size_of(0) is also 0, so every factory refuses them.
    if (cells.swapped) return 0;
    const bool is_unsigned = cells.kind == 'u';
    switch (cells.kind) {
        case 'b':
            // Bool cells map to '?' whatever their width. The factories' itemsize == size_of(kind)
            // check then refuses any bool cell that is not one byte wide.
            return '?';
        case 'f':
            // Float widths other than 8 and 4 bytes, such as float16, give 0.
            return cells.size == 8 ? 'd' : cells.size == 4 ? 'f' : 0;
        case 'i':
        case 'u':
            switch (cells.size) {
                case 1: return is_unsigned ? 'B' : 'b';
                case 2: return is_unsigned ? 'H' : 'h';
                case 4: return is_unsigned ? 'I' : 'i';
                case 8: return is_unsigned ? 'Q' : 'q';
                default: return 0;
            }
        default:
            return 0;
    }
}

// The width in bytes of each kind letter. It is 0 for kind 0 or an unknown letter, which is how
// any() refuses non-numeric buffers.
std::size_t size_of(char kind) {
    switch (kind) {
        case 'd': case 'q': case 'Q': return 8;
        case 'f': case 'i': case 'I': return 4;
        case 'h': case 'H': return 2;
        case 'b': case 'B': case '?': return 1;
        default: return 0;
    }
}

std::string_view kind_name(char kind) {
    // Used only in error text. Any letter other than 'd', 'q' or 'B' is named "bool".
    return kind == 'd' ? "float64" : kind == 'q' ? "int64" : kind == 'B' ? "uint8" : "bool";
}

template <class T>
double read_as_double(const char* cell) {
    // memcpy rather than a pointer cast, because strided cells reached through any() need not be
    // aligned for T. An int64 beyond 2^53 loses precision when it becomes a double.
    T value;
    std::memcpy(&value, cell, sizeof value);
    return static_cast<double>(value);
}

double read_cell(char kind, const char* cell) {
    switch (kind) {
        case 'd': return read_as_double<double>(cell);
        case 'f': return read_as_double<float>(cell);
        case 'q': return read_as_double<std::int64_t>(cell);
        case 'Q': return read_as_double<std::uint64_t>(cell);
        case 'i': return read_as_double<std::int32_t>(cell);
        case 'I': return read_as_double<std::uint32_t>(cell);
        case 'h': return read_as_double<std::int16_t>(cell);
        case 'H': return read_as_double<std::uint16_t>(cell);
        case 'b': return read_as_double<std::int8_t>(cell);
        case 'B': return read_as_double<std::uint8_t>(cell);
        // Every factory here refuses kinds whose size_of is 0, so this branch only ever sees '?'.
        default: return read_as_double<bool>(cell);
    }
}

// One TypeError text for every refused array, e.g. "impute() argument 'table' must be a 2-D
// numeric array". The unexpected it returns is returned straight up by the callers.
std::unexpected<py::ErrorSet> wrong(ArgName where, std::string_view what, int ndim) {
    return py::raise(PyExc_TypeError, std::format("{}() argument '{}' must be a {}-D {} array",
                                                  where.function, where.parameter, ndim, what));
}

}  // namespace

PyResult<ArrayView> ArrayView::exact(PyObject* object, ArgName where, char kind, int ndim, int flags,
                                     const std::string& what) {
    ArrayView out;
    // PyBUF_FORMAT is always added so the buffer carries the format string that kind_of reads.
    if (PyObject_GetBuffer(object, &out.view_, flags | PyBUF_FORMAT) < 0) {
        // The exporter's own error is dropped and replaced by the TypeError that names the
        // argument.
        PyErr_Clear();
        return wrong(where, what, ndim);
    }
    // held_ is set before the checks, so when a check fails the destructor of `out` releases the
    // buffer on return.
    out.held_ = true;
    if (out.view_.ndim != ndim || kind_of(out.view_) != kind ||
        static_cast<std::size_t>(out.view_.itemsize) != size_of(kind))
        return wrong(where, what, ndim);
    return out;
}

PyResult<ArrayView> ArrayView::contiguous(PyObject* object, ArgName where, char kind, int ndim,
                                          bool writable) {
    // Error text example: "writable C-contiguous float64".
    return exact(object, where, kind, ndim, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0),
                 std::format("{}C-contiguous {}", writable ? "writable " : "", kind_name(kind)));
}

PyResult<ArrayView> ArrayView::contiguous_either_order(PyObject* object, ArgName where, char kind,
                                                      int ndim, bool writable) {
    // Either layout is accepted here; the caller tells them apart with column_major().
    return exact(object, where, kind, ndim, PyBUF_ANY_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0),
                 std::format("{}C- or Fortran-contiguous {}", writable ? "writable " : "",
                             kind_name(kind)));
}

PyResult<ArrayView> ArrayView::any(PyObject* object, ArgName where, int ndim) {
    ArrayView out;
    // PyBUF_RECORDS_RO asks for strides and the format without requiring contiguity. This means
    // slices, transposes and negative steps are all accepted for reading.
    if (PyObject_GetBuffer(object, &out.view_, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return wrong(where, "numeric", ndim);
    }
    out.held_ = true;
    const char kind = kind_of(out.view_);
    // Besides the requested ndim, anything above 2-D is refused because doubles() walks only rows
    // and columns. The width check refuses, for example, a 4-byte bool cell.
    if (out.view_.ndim != ndim || ndim > 2 || size_of(kind) == 0 ||
        static_cast<std::size_t>(out.view_.itemsize) != size_of(kind))
        return wrong(where, "numeric", ndim);
    return out;
}

PyResult<ArrayView> ArrayView::cell_strided(PyObject* object, ArgName where, bool writable) {
    ArrayView out;
    const std::string_view what =
        writable ? "writable float64 (aligned cells)" : "float64 (aligned cells)";
    if (PyObject_GetBuffer(object, &out.view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return wrong(where, what, 2);
    }
    out.held_ = true;
    const Py_ssize_t cell = sizeof(double);
    // Both strides must be whole multiples of 8 bytes, so cell_step() divides exactly, and buf
    // must be aligned, so data<double>() can be read directly. A float64 field inside 12-byte
    // records, for example, is refused.
    if (out.view_.ndim != 2 || kind_of(out.view_) != 'd' || out.view_.itemsize != cell ||
        out.view_.strides[0] % cell != 0 || out.view_.strides[1] % cell != 0 ||
        reinterpret_cast<std::uintptr_t>(out.view_.buf) % alignof(double) != 0)
        return wrong(where, what, 2);
    return out;
}

// The moved-from view keeps a copy of view_, but its held_ is false, so only this object releases
// the buffer.
ArrayView::ArrayView(ArrayView&& other) noexcept
    : view_(other.view_), held_(std::exchange(other.held_, false)) {}

ArrayView& ArrayView::operator=(ArrayView&& other) noexcept {
    if (this != &other) {
        // The buffer already held is given back before another is taken over.
        release();
        view_ = other.view_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void ArrayView::release() {
    // The exchange makes a second release a no-op, so the destructor after a move does nothing.
    if (std::exchange(held_, false)) PyBuffer_Release(&view_);
}

std::vector<double> ArrayView::doubles() const {
    const char kind = kind_of(view_);
    // A 1-D array is read as rows × 1.
    const std::size_t rows = shape(0), cols = view_.ndim == 2 ? shape(1) : 1;
    std::vector<double> out(rows * cols);
    // The fast path: a C-contiguous float64 buffer is copied in one memcpy. An empty vector's
    // data() may be null, so the copy is skipped when there are no cells.
    if (kind == 'd' && PyBuffer_IsContiguous(&view_, 'C')) {
        if (!out.empty()) std::memcpy(out.data(), view_.buf, out.size() * sizeof(double));
        return out;
    }
    // Views from any() carry strides (in bytes, possibly negative).
    const auto* first = static_cast<const char*>(view_.buf);
    // Steps are in bytes. For example, a 3×4 float32 array has row_step 16 and col_step 4, and a
    // reversed slice has a negative row_step.
    const Py_ssize_t row_step = view_.strides[0];
    const Py_ssize_t col_step = view_.ndim == 2 ? view_.strides[1] : 0;
    // Whatever the source layout, the cells land row-major: cell (i, j) goes to out[i * cols + j].
    for (std::size_t i = 0; i < rows; ++i) {
        const char* row = first + static_cast<Py_ssize_t>(i) * row_step;
        for (std::size_t j = 0; j < cols; ++j)
            out[i * cols + j] = read_cell(kind, row + static_cast<Py_ssize_t>(j) * col_step);
    }
    return out;
}

PyResult<Matrix> to_matrix(PyObject* object, ArgName where) {
    // The view is released when this returns, and the Matrix keeps only the copied doubles.
    NV_ASSIGN_OR_RETURN(const ArrayView view, ArrayView::any(object, where, 2));
    return Matrix(view.shape(0), view.shape(1), view.doubles());
}

PyResult<std::vector<double>> to_doubles(PyObject* object, ArgName where) {
    NV_ASSIGN_OR_RETURN(const ArrayView view, ArrayView::any(object, where, 1));
    return view.doubles();
}

PyResult<std::vector<std::int64_t>> to_int64s(PyObject* object, ArgName where) {
    // Unlike to_doubles, this accepts only C-contiguous int64 and converts no other integer kind.
    NV_ASSIGN_OR_RETURN(const ArrayView view, ArrayView::contiguous(object, where, 'q', 1, false));
    const auto cells = view.cells<const std::int64_t>();
    return std::vector<std::int64_t>(cells.begin(), cells.end());
}

PyStatus check_shape(const ArrayView& view, std::size_t rows, std::size_t cols, ArgName where) {
    // Both dimensions must match exactly; otherwise a ValueError names the argument.
    if (view.shape(0) == rows && view.shape(1) == cols) return {};
    return py::raise(PyExc_ValueError, std::format("{}() argument '{}' has the wrong shape",
                                                   where.function, where.parameter));
}

PyStatus write_doubles(PyObject* object, std::span<const double> values, ArgName where) {
    // The target must be a writable, C-contiguous, 1-D float64 array, filled in place.
    NV_ASSIGN_OR_RETURN(const ArrayView view, ArrayView::contiguous(object, where, 'd', 1, true));
    // A length mismatch raises before anything is written, so a refused target is left untouched.
    if (view.shape(0) != values.size())
        return py::raise(PyExc_ValueError, std::format("{}() argument '{}' has the wrong length",
                                                       where.function, where.parameter));
    if (!values.empty())
        std::memcpy(view.data<double>(), values.data(), values.size() * sizeof(double));
    return {};
}

}  // namespace norvale::engine
