// knn_fill: the neighbour kernel of the KNNImputer estimator, with the
// categorical columns fixed by the caller (categories learned at fit).
#include <string>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "engine/knn/donor_vote.hpp"
#include "python/exceptions.hpp"
#include "python/object.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;

constexpr char kName[] = "knn_fill";

// The text is lowercased before knn::weights_from_text parses it, and an unknown value becomes a
// Python error.
PyResult<knn::Weights> weights_option(PyObject* object) {
    NV_ASSIGN_OR_RETURN(const std::string text, py::to_lowercase_string(object, {kName, "weights"}));
    return py::or_raise(knn::weights_from_text(text));
}

// A table of float64 cells read where it lies, in either cell order.
PyResult<ArrayView> table_argument(PyObject* object, const char* parameter) {
    // Read-only, either order, in place; every table argument goes through this check.
    return ArrayView::cell_strided(object, {kName, parameter}, false);
}

PyResult<py::Ref> knn_fill(PyObject*, const py::Args<10>& args) {
    NV_ASSIGN_OR_RETURN(const ArrayView measure_view, table_argument(args[0], "measure"));
    NV_ASSIGN_OR_RETURN(const ArrayView values_view, table_argument(args[1], "values"));
    NV_ASSIGN_OR_RETURN(const ArrayView donor_measure_view, table_argument(args[2], "donor_measure"));
    NV_ASSIGN_OR_RETURN(const ArrayView donor_values_view, table_argument(args[3], "donor_values"));
    const auto measure = cells_of<const double>(measure_view);
    const auto values = cells_of<const double>(values_view);
    const auto donor_measure = cells_of<const double>(donor_measure_view);
    NV_ASSIGN_OR_RETURN(const auto n_categories, to_int64s(args[4], {kName, "n_categories"}));
    NV_ASSIGN_OR_RETURN(const auto fallback, to_doubles(args[5], {kName, "fallback"}));
    // out must be a writable, C-contiguous float64 array shaped exactly like values.
    NV_ASSIGN_OR_RETURN(const ArrayView out, ArrayView::contiguous(args[6], {kName, "out"}, 'd', 2, true));
    NV_RETURN_IF_ERROR(check_shape(out, values.rows, values.cols, {kName, "out"}));
    NV_ASSIGN_OR_RETURN(const std::uint64_t k, py::to_u64(args[7], {kName, "k"}));
    NV_ASSIGN_OR_RETURN(const knn::Weights weights, weights_option(args[8]));
    NV_ASSIGN_OR_RETURN(const std::string metric, py::to_lowercase_string(args[9], {kName, "metric"}));

    // root_distance starts false, and only nan_euclidean turns it on.
    knn::DonorRule rule{k, weights, false};
    knn::Distance distance;
    std::vector<std::uint64_t> cat_cols;
    std::vector<std::uint64_t> num_cols;
    std::vector<double> spans;
    if (metric == "nan_euclidean") {
        distance.kind = knn::Distance::Kind::NanEuclid;
        rule.root_distance = true;  // the kernel measures squared distances
    } else if (metric == "expected_distance") {
        distance.kind = knn::Distance::Kind::ExpectedDistance;
    } else if (metric == "gower") {
        // Gower reads the codes themselves, so the measured columns are the
        // value columns and the categorical ones are those with categories.
        if (donor_measure.cols != n_categories.size())
            return py::raise(PyExc_ValueError, "knn_fill: gower measures the value columns");
        // A column with categories is categorical and all others are numeric. For example, [0, 3,
        // 0] gives cat_cols {1} and num_cols {0, 2}.
        for (std::size_t j = 0; j < n_categories.size(); ++j)
            (n_categories[j] > 0 ? cat_cols : num_cols).push_back(j);
        // The spans are computed from the donors' measured columns. spans and the column lists
        // live in function scope until fill_from_donors returns.
        spans = knn::column_spans(donor_measure);
        distance.kind = knn::Distance::Kind::Gower;
        distance.gower = {cat_cols, num_cols, spans};
    } else {
        // Any other metric raises before any donor is read.
        return py::raise(PyExc_ValueError, "knn_fill: unknown metric " + metric);
    }
    const knn::DonorTable donors{donor_measure, cells_of<const double>(donor_values_view),
                                 n_categories, fallback};
    // The kernel writes the filled cells into out in place, and its failure becomes a Python
    // error.
    NV_RETURN_IF_ERROR(py::or_raise(
        knn::fill_from_donors(measure, values, donors, distance, rule, cells_of<double>(out))));
    return py::none();
}

PyMethodDef functions[] = {
    py::method<"knn_fill(measure, values, donor_measure, donor_values, n_categories, fallback, "
               "out, k, weights, metric)",
               &knn_fill>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyStatus add_knn(PyObject* module) {
    // Adds the single knn_fill function to the module.
    return py::checked_status(PyModule_AddFunctions(module, functions));
}

}  // namespace norvale::engine
