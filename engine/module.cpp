// The native module norvale._engine: numeric work of the estimator layer that
// the core classes do not offer (categories fixed at fit, one-hot blocks,
// grown forests). It shares the numeric core and the binding layer with
// norvale.norvale but registers nothing there.
#include <Python.h>

#include "bindings.hpp"
#include "python/exceptions.hpp"

namespace norvale::engine {
namespace {

using AddPart = PyStatus (*)(PyObject*);
constexpr AddPart kParts[] = {
    &add_version,
    &add_knn,
    &add_svm,
    &add_mice,
    &add_forest,
    &add_fills,
    &add_streamed_mice,
};

int exec_module(PyObject* module) {
    if (!tabseam::py::panic_type()) return -1;
    for (const AddPart add : kParts)
        if (!add(module)) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_engine",
    "Native kernels of the norvale estimators (internal).",
    0,  // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace norvale::engine

PyMODINIT_FUNC PyInit__engine() { return PyModuleDef_Init(&norvale::engine::module_definition); }
