// The draws of a chained-equation fit over a table held in partitions (a
// Dask collection): the estimator adds up each visit's products itself and
// takes the Norm column's draws from here, from the streams an in-memory
// fit draws from.
#include <cstdint>
#include <string_view>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "engine/chained/streamed.hpp"
#include "python/arguments.hpp"
#include "python/exceptions.hpp"
#include "python/object.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;
using py::PyResult;
using py::Ref;
namespace chained = mice::chained;

constexpr std::string_view kDraw = "mice_streamed_norm_draw";
constexpr std::string_view kNormals = "mice_value_normals";

// args: shifted (q × q), centres (q), target, predictors (int64 features),
// seed, iteration, column, beta_out (1 + predictors). Returns σ*.
PyResult<Ref> streamed_norm_draw(PyObject*, const py::Args<8>& args) {
    NV_ASSIGN_OR_RETURN(const auto shifted, to_doubles(args[0], {kDraw, "shifted"}));
    NV_ASSIGN_OR_RETURN(const auto centres, to_doubles(args[1], {kDraw, "centres"}));
    NV_ASSIGN_OR_RETURN(const auto target, py::to_u64(args[2], {kDraw, "target"}));
    NV_ASSIGN_OR_RETURN(const auto listed, to_int64s(args[3], {kDraw, "predictors"}));
    NV_ASSIGN_OR_RETURN(const auto seed, py::to_u64(args[4], {kDraw, "seed"}));
    NV_ASSIGN_OR_RETURN(const auto iteration, py::to_u64(args[5], {kDraw, "iteration"}));
    NV_ASSIGN_OR_RETURN(const auto column, py::to_u64(args[6], {kDraw, "column"}));
    std::vector<std::size_t> predictors;
    for (const std::int64_t feature : listed) {
        if (feature < 0) return py::raise(PyExc_ValueError, "mice_streamed_norm_draw: a negative feature");
        predictors.push_back(static_cast<std::size_t>(feature));
    }
    NV_ASSIGN_OR_RETURN(const auto draw, py::or_raise(chained::draw_from_shifted_products(
                                             shifted, centres, target, predictors, seed, iteration,
                                             column)));
    NV_RETURN_IF_ERROR(write_doubles(args[7], draw.beta_star, {kDraw, "beta_out"}));
    return py::checked(PyFloat_FromDouble(draw.sigma_star));
}

// args: seed, iteration, column, out (float64, written).
PyResult<Ref> value_normals(PyObject*, const py::Args<4>& args) {
    NV_ASSIGN_OR_RETURN(const auto seed, py::to_u64(args[0], {kNormals, "seed"}));
    NV_ASSIGN_OR_RETURN(const auto iteration, py::to_u64(args[1], {kNormals, "iteration"}));
    NV_ASSIGN_OR_RETURN(const auto column, py::to_u64(args[2], {kNormals, "column"}));
    NV_ASSIGN_OR_RETURN(ArrayView out, ArrayView::contiguous(args[3], {kNormals, "out"}, 'd', 1, true));
    chained::value_normals(seed, iteration, column, {out.data<double>(), out.size()});
    return py::none();
}

PyMethodDef functions[] = {
    py::method<"mice_streamed_norm_draw(shifted, centres, target, predictors, seed, iteration, "
               "column, beta_out)",
               &streamed_norm_draw>(),
    py::method<"mice_value_normals(seed, iteration, column, out)", &value_normals>(),
    {},
};

}  // namespace

PyStatus add_streamed_mice(PyObject* module) {
    return tabseam::py::checked_status(PyModule_AddFunctions(module, functions));
}

}  // namespace norvale::engine
