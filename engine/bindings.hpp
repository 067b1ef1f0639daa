#pragma once
// What each part of norvale._engine adds to the module. One function per
// binding file; module.cpp calls them in the order of its table.
#include <Python.h>

#include "python/ref.hpp"

namespace norvale::engine {

using tabseam::py::PyStatus;

// Each adds its functions or classes to the module; false means a Python
// error is set.
PyStatus add_version(PyObject* module);
PyStatus add_knn(PyObject* module);
PyStatus add_svm(PyObject* module);
PyStatus add_mice(PyObject* module);
PyStatus add_forest(PyObject* module);
PyStatus add_fills(PyObject* module);
PyStatus add_streamed_mice(PyObject* module);

}  // namespace norvale::engine
