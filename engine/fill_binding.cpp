// The start fills and the gap fill of the estimators, on tables read where
// they lie: any 2-D float64 array whose steps are whole cells (a row-major
// array, a DataFrame's column-major block, a slice of either).
#include <string>

#include "arrays.hpp"
#include "bindings.hpp"
#include "engine/start_fill.hpp"
#include "python/exceptions.hpp"
#include "python/object.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;

// A 2-D float64 buffer held for the duration of one call, read (or written)
// through its strides without a copy.
class StridedBuffer {
public:
    StridedBuffer() = default;
    StridedBuffer(const StridedBuffer&) = delete;
    StridedBuffer& operator=(const StridedBuffer&) = delete;
    ~StridedBuffer() {
        if (held_) PyBuffer_Release(&buffer_);
    }

    PyStatus take(PyObject* object, bool writable, ArgName where) {
        if (PyObject_GetBuffer(object, &buffer_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return wrong(where);
        }
        held_ = true;
        const char* format = buffer_.format ? buffer_.format : "B";
        if (*format == '<' || *format == '=' || *format == '@') ++format;
        if (std::string(format) != "d" || buffer_.ndim != 2 || buffer_.itemsize != sizeof(double) ||
            buffer_.strides[0] % sizeof(double) != 0 || buffer_.strides[1] % sizeof(double) != 0 ||
            reinterpret_cast<std::uintptr_t>(buffer_.buf) % alignof(double) != 0)
            return wrong(where);
        return {};
    }

    template <class Cell>
    StridedTable<Cell> cells() const {
        return {static_cast<Cell*>(buffer_.buf), static_cast<std::size_t>(buffer_.shape[0]),
                static_cast<std::size_t>(buffer_.shape[1]),
                static_cast<std::ptrdiff_t>(buffer_.strides[0] / static_cast<Py_ssize_t>(sizeof(double))),
                static_cast<std::ptrdiff_t>(buffer_.strides[1] / static_cast<Py_ssize_t>(sizeof(double)))};
    }

private:
    static std::unexpected<py::ErrorSet> wrong(ArgName where) {
        return py::raise(PyExc_TypeError, std::string(where.function) + ": " + std::string(where.parameter) +
                                              " must be a 2-D float64 array of aligned cells");
    }

    Py_buffer buffer_{};
    bool held_ = false;
};

PyStatus check_length(std::size_t length, std::size_t cols, ArgName where) {
    if (length == cols) return {};
    return py::raise(PyExc_ValueError, std::string(where.function) + ": " + std::string(where.parameter) +
                                           " must hold one value per column");
}

PyResult<py::Ref> largest_magnitudes(PyObject*, const py::Args<2>& args) {
    constexpr char kName[] = "largest_magnitudes";
    StridedBuffer table;
    NV_RETURN_IF_ERROR(table.take(args[0], false, {kName, "table"}));
    const auto cells = table.cells<const double>();
    const auto largest = engine::largest_magnitudes(cells);
    NV_RETURN_IF_ERROR(write_doubles(args[1], largest, {kName, "out"}));
    return py::none();
}

PyResult<py::Ref> start_fills(PyObject*, const py::Args<3>& args) {
    constexpr char kName[] = "start_fills";
    StridedBuffer table;
    NV_RETURN_IF_ERROR(table.take(args[0], false, {kName, "table"}));
    const auto cells = table.cells<const double>();
    NV_ASSIGN_OR_RETURN(const auto n_categories, to_int64s(args[1], {kName, "n_categories"}));
    NV_RETURN_IF_ERROR(check_length(n_categories.size(), cells.cols, {kName, "n_categories"}));
    NV_ASSIGN_OR_RETURN(const auto fills, py::or_raise(engine::start_fills(cells, n_categories)));
    NV_RETURN_IF_ERROR(write_doubles(args[2], fills, {kName, "out"}));
    return py::none();
}

PyResult<py::Ref> fill_gaps(PyObject*, const py::Args<3>& args) {
    constexpr char kName[] = "fill_gaps";
    StridedBuffer table;
    NV_RETURN_IF_ERROR(table.take(args[0], false, {kName, "table"}));
    const auto cells = table.cells<const double>();
    NV_ASSIGN_OR_RETURN(const auto fills, to_doubles(args[1], {kName, "fills"}));
    NV_RETURN_IF_ERROR(check_length(fills.size(), cells.cols, {kName, "fills"}));
    StridedBuffer out;
    NV_RETURN_IF_ERROR(out.take(args[2], true, {kName, "out"}));
    const auto target = out.cells<double>();
    if (target.rows != cells.rows || target.cols != cells.cols)
        return py::raise(PyExc_ValueError, "fill_gaps: out must have the table's shape");
    engine::fill_gaps(cells, fills, target);
    return py::none();
}

PyMethodDef functions[] = {
    py::method<"largest_magnitudes(table, out)", &largest_magnitudes>(),
    py::method<"start_fills(table, n_categories, out)", &start_fills>(),
    py::method<"fill_gaps(table, fills, out)", &fill_gaps>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyStatus add_fills(PyObject* module) {
    return py::checked_status(PyModule_AddFunctions(module, functions));
}

}  // namespace norvale::engine
