// Buffer-protocol views of the arrays the estimator layer passes in.
#include "arrays.hpp"

#include <cstring>
#include <string>

#include "python/exceptions.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;

// A buffer held for the duration of one call.
class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held_) PyBuffer_Release(&buffer_);
    }

    PyStatus take(PyObject* object, bool writable, char format, int ndim, ArgName where) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object, &buffer_, flags) < 0) {
            PyErr_Clear();
            return wrong(where, format, ndim);
        }
        held_ = true;
        const char* f = buffer_.format ? buffer_.format : "B";
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        const bool format_ok = format == 'd' ? std::string(f) == "d"
                                             : (std::string(f) == "q" || std::string(f) == "l");
        if (!format_ok || buffer_.ndim != ndim || buffer_.itemsize != 8) return wrong(where, format, ndim);
        return {};
    }

    const Py_buffer& buffer() const { return buffer_; }
    std::size_t extent(int axis) const { return static_cast<std::size_t>(buffer_.shape[axis]); }

private:
    static std::unexpected<py::ErrorSet> wrong(ArgName where, char format, int ndim) {
        const std::string message = std::string(where.function) + ": " + std::string(where.parameter) +
                                    " must be a C-contiguous " + std::to_string(ndim) + "-D " +
                                    (format == 'd' ? "float64" : "int64") + " array";
        return py::raise(PyExc_TypeError, message);
    }

    Py_buffer buffer_{};
    bool held_ = false;
};

}  // namespace

PyResult<Matrix> to_matrix(PyObject* object, ArgName where) {
    View view;
    NV_RETURN_IF_ERROR(view.take(object, false, 'd', 2, where));
    const auto* first = static_cast<const double*>(view.buffer().buf);
    const std::size_t rows = view.extent(0);
    const std::size_t cols = view.extent(1);
    return Matrix(rows, cols, std::vector<double>(first, first + rows * cols));
}

PyResult<std::vector<double>> to_doubles(PyObject* object, ArgName where) {
    View view;
    NV_RETURN_IF_ERROR(view.take(object, false, 'd', 1, where));
    const auto* first = static_cast<const double*>(view.buffer().buf);
    return std::vector<double>(first, first + view.extent(0));
}

PyResult<std::vector<std::int64_t>> to_int64s(PyObject* object, ArgName where) {
    View view;
    NV_RETURN_IF_ERROR(view.take(object, false, 'q', 1, where));
    const auto* first = static_cast<const std::int64_t*>(view.buffer().buf);
    return std::vector<std::int64_t>(first, first + view.extent(0));
}

PyStatus write_matrix(PyObject* object, const Matrix& matrix, ArgName where) {
    View view;
    NV_RETURN_IF_ERROR(view.take(object, true, 'd', 2, where));
    if (view.extent(0) != matrix.rows() || view.extent(1) != matrix.cols())
        return py::raise(PyExc_ValueError, std::string(where.function) + ": " +
                                               std::string(where.parameter) + " has the wrong shape");
    if (matrix.size() != 0)
        std::memcpy(view.buffer().buf, matrix.cells().data(), matrix.size() * sizeof(double));
    return {};
}

PyStatus write_doubles(PyObject* object, std::span<const double> values, ArgName where) {
    View view;
    NV_RETURN_IF_ERROR(view.take(object, true, 'd', 1, where));
    if (view.extent(0) != values.size())
        return py::raise(PyExc_ValueError, std::string(where.function) + ": " +
                                               std::string(where.parameter) + " has the wrong length");
    if (!values.empty()) std::memcpy(view.buffer().buf, values.data(), values.size() * sizeof(double));
    return {};
}

}  // namespace norvale::engine
