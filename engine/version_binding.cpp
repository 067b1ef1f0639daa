// The engine's format version: the estimator layer stores it beside every
// native state it saves, so a state written by another layout is refused.
#include "bindings.hpp"

namespace norvale::engine {

PyStatus add_version(PyObject* module) {
    return tabseam::py::checked_status(PyModule_AddIntConstant(module, "STATE_VERSION", 1));
}

}  // namespace norvale::engine
