#pragma once
// NumPy arrays in and out of the engine through the buffer protocol: the
// Python layer hands over C-contiguous float64 / int64 arrays (and a
// preallocated output), so no NumPy C interface is needed here.
#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "python/arguments.hpp"
#include "python/ref.hpp"
#include "utils/matrix.hpp"

namespace norvale::engine {

using tabseam::py::ArgName;
using tabseam::py::PyResult;
using tabseam::py::PyStatus;

// A copy of a 2-D C-contiguous float64 array.
PyResult<Matrix> to_matrix(PyObject* object, ArgName where);

// A copy of a 1-D float64 array.
PyResult<std::vector<double>> to_doubles(PyObject* object, ArgName where);

// A copy of a 1-D int64 array.
PyResult<std::vector<std::int64_t>> to_int64s(PyObject* object, ArgName where);

// Writes `matrix` into a writable 2-D C-contiguous float64 array of its shape.
PyStatus write_matrix(PyObject* object, const Matrix& matrix, ArgName where);

// Writes `values` into a writable 1-D float64 array of their length.
PyStatus write_doubles(PyObject* object, std::span<const double> values, ArgName where);

}  // namespace norvale::engine
