// norvale._engine.ForestImputation and ForestModel: the native half of the
// random-forest imputer. The estimator drives the iterations from Python, one
// fit_column call per column, so it can show progress, be interrupted between
// columns and keep traces; ForestModel, handed over at the end of a fit or
// rebuilt from stored bytes, fills new tables.
#include <format>
#include <span>

#include "arrays.hpp"
#include "bindings.hpp"
#include "codec/state_codec.hpp"
#include "engine/forest/forest_imputation.hpp"
#include "python/convert.hpp"
#include "python/object.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;
using py::Args;
using py::PyResult;
using py::Ref;
using forest::ForestImputation;
using forest::ForestModel;

// Every matrix handed back to Python is converted to an array here.
PyResult<Ref> array_of(const Matrix& matrix) {
    return py::arr_to_out(matrix, py::OutArray{}, std::nullopt);
}

// Accepts any sequence, such as a list or a tuple; [0, 3, 0], for example, gives three counts. The
// first item that to_u64 refuses returns its error.
PyResult<std::vector<std::uint64_t>> counts_from(PyObject* sequence, py::ArgName where) {
    // The text given to PySequence_Fast is the message of the error raised when the argument is
    // not a sequence.
    NV_ASSIGN_OR_RETURN(Ref fast, py::checked(PySequence_Fast(sequence, "n_categories must be a sequence")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        NV_ASSIGN_OR_RETURN(auto value,
                            py::to_u64(PySequence_Fast_GET_ITEM(fast.get(), i), where));
        out.push_back(value);
    }
    return out;
}

PyResult<Ref> list_of(const auto& values) {
    // PyList_SET_ITEM steals the item's reference, hence release(). If a later item fails, the
    // list is dropped with its remaining slots still empty.
    NV_ASSIGN_OR_RETURN(Ref list, py::checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        NV_ASSIGN_OR_RETURN(Ref item, py::checked(PyLong_FromUnsignedLongLong(values[i])));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

PyResult<Ref> encode_state(const ForestModel& model) {
    // The size is computed first, so the bytes object is made once at its final length and filled
    // in place before it is returned.
    const std::size_t size = codec::encoded_size(model);
    NV_ASSIGN_OR_RETURN(Ref bytes, py::checked(PyBytes_FromStringAndSize(
                                       nullptr, static_cast<Py_ssize_t>(size))));
    codec::encode_into(model, std::span(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), size));
    return bytes;
}

// The members that py::HeapType<ModelBinding> is given: the wrapped model type, its Python name,
// its constructor signature and its method tables.
struct ModelBinding {
    using Model = ForestModel;
    static constexpr const char* type_name = "norvale._engine.ForestModel";
    using Constructor = py::Signature<"ForestModel(state)">;

    static PyMethodDef methods[];
    static PyGetSetDef properties[];

    // The bytes are untrusted: every node is checked before the model exists.
    static PyResult<Model> construct(const Args<1>& args) {
        // The state argument is read as bytes.
        NV_ASSIGN_OR_RETURN(auto bytes, py::to_bytes(args[0], {Constructor::name, "state"}));
        auto decoded = codec::decode<ForestModel>(bytes);
        // Decoding failures become a ValueError that carries the codec's message.
        if (!decoded)
            return py::raise(PyExc_ValueError,
                             std::format("failed to read forest state: {}", decoded.error()));
        return std::move(*decoded);
    }

    static PyResult<Ref> impute(PyObject* self, const Args<2>& args) {
        auto& object = py::instance<Model>(self);
        // The table copy and max_passes are read before the borrow is taken, so a bad argument
        // returns without taking it.
        NV_ASSIGN_OR_RETURN(Matrix table, to_matrix(args[0], {"impute", "table"}));
        NV_ASSIGN_OR_RETURN(auto passes, py::to_u64(args[1], {"impute", "max_passes"}));
        NV_ASSIGN_OR_RETURN(auto access, py::SharedBorrow::take(object.borrow));
        NV_ASSIGN_OR_RETURN(Matrix filled, py::or_raise(object.model.impute(std::move(table), passes)));
        return array_of(filled);
    }

    // Encodes the model into new bytes, which construct() reads back.
    static PyResult<Ref> state(PyObject* self, const Args<0>&) {
        auto& object = py::instance<Model>(self);
        NV_ASSIGN_OR_RETURN(auto access, py::SharedBorrow::take(object.borrow));
        return encode_state(object.model);
    }
};

PyMethodDef ModelBinding::methods[] = {
    py::method<"impute($self, table, max_passes)", &ModelBinding::impute>(),
    py::method<"state($self)", &ModelBinding::state>(),
    {},
};
PyGetSetDef ModelBinding::properties[] = {{}};

struct ImputationBinding {
    using Model = ForestImputation;
    static constexpr const char* type_name = "norvale._engine.ForestImputation";
    using Constructor = py::Signature<
        "ForestImputation(table, n_categories, n_estimators=100, max_features=0, max_depth=0, "
        "min_samples_leaf_regression=5, min_samples_leaf_classification=1, max_bins=1024, "
        "random_state=0, max_samples=1.0, min_samples_split_regression=2, "
        "min_samples_split_classification=2)">;

    static PyMethodDef methods[];
    static PyGetSetDef properties[];

    // Arguments 0 and 1 are required. Arguments 2 to 8 are unsigned sizes, argument 9 is a float,
    // and arguments 10 and 11 are unsigned again.
    static PyResult<Model> construct(const Args<Constructor::arity>& args) {
        NV_ASSIGN_OR_RETURN(Matrix table, to_matrix(args[0], {Constructor::name, "table"}));
        NV_ASSIGN_OR_RETURN(auto categories,
                            counts_from(args[1], {Constructor::name, "n_categories"}));
        // The defaults of arguments 2 to 8, in signature order: n_estimators=100, max_features=0,
        // max_depth=0, min_samples_leaf_regression=5, min_samples_leaf_classification=1,
        // max_bins=1024, random_state=0.
        std::uint64_t sizes[] = {100, 0, 0, 5, 1, 1024, 0};
        for (std::size_t i = 0; i < 7; ++i) {
            // A null argument was not given, so it keeps its default.
            if (!args[i + 2]) continue;
            // The parameter name comes from the signature, so the error names the right argument.
            NV_ASSIGN_OR_RETURN(sizes[i], py::to_u64(args[i + 2], {Constructor::name,
                                                                   Constructor::parameters[i + 2].name}));
        }
        // Aggregate initialisation fills fields in declaration order, so the first seven fields of
        // ForestOptions must come in this order.
        forest::ForestOptions options{sizes[0], sizes[1], sizes[2], sizes[3],
                                      sizes[4], sizes[5], sizes[6]};
        if (args[9]) {
            NV_ASSIGN_OR_RETURN(options.max_samples,
                                py::to_f64(args[9], {Constructor::name, "max_samples"}));
        }
        if (args[10]) {
            NV_ASSIGN_OR_RETURN(options.min_samples_split_regression,
                                py::to_u64(args[10], {Constructor::name, "min_samples_split_regression"}));
        }
        if (args[11]) {
            NV_ASSIGN_OR_RETURN(options.min_samples_split_classification,
                                py::to_u64(args[11], {Constructor::name, "min_samples_split_classification"}));
        }
        // The table and categories are moved into the imputation; a failure from start becomes a
        // Python error.
        return py::or_raise(ForestImputation::start(std::move(table), std::move(categories), options));
    }

    static PyResult<Ref> visiting_order(PyObject* self, const Args<0>&) {
        auto& object = py::instance<Model>(self);
        NV_ASSIGN_OR_RETURN(auto access, py::SharedBorrow::take(object.borrow));
        // The column indices come back as a list of Python ints.
        return list_of(object.model.visiting_order());
    }

    // Returns (values, oob_error), where values is an n×1 array of the imputed cells of the
    // column. Each call takes the borrow exclusively.
    static PyResult<Ref> fit_column(PyObject* self, const Args<2>& args) {
        auto& object = py::instance<Model>(self);
        NV_ASSIGN_OR_RETURN(auto column, py::to_u64(args[0], {"fit_column", "column"}));
        NV_ASSIGN_OR_RETURN(auto iteration, py::to_u64(args[1], {"fit_column", "iteration"}));
        NV_ASSIGN_OR_RETURN(auto access, py::ExclusiveBorrow::take(object.borrow));
        NV_ASSIGN_OR_RETURN(auto step, py::or_raise(object.model.fit_column(column, iteration)));
        const std::size_t n = step.imputed.size();
        // The imputed values are moved into an n×1 Matrix; four values, for example, give a 4×1
        // array.
        NV_ASSIGN_OR_RETURN(Ref values, array_of(Matrix(n, 1, std::move(step.imputed))));
        NV_ASSIGN_OR_RETURN(Ref error, py::checked(PyFloat_FromDouble(step.oob_error)));
        // PyTuple_Pack takes its own references, and the two Refs drop theirs when this returns.
        return py::checked(PyTuple_Pack(2, values.get(), error.get()));
    }

    static PyResult<Ref> keep_sweep(PyObject* self, const Args<1>& args) {
        auto& object = py::instance<Model>(self);
        // The earlier table is copied before the exclusive borrow is taken.
        NV_ASSIGN_OR_RETURN(Matrix before, to_matrix(args[0], {"keep_sweep", "before"}));
        NV_ASSIGN_OR_RETURN(auto access, py::ExclusiveBorrow::take(object.borrow));
        NV_ASSIGN_OR_RETURN(const bool kept, py::or_raise(object.model.keep_sweep(before)));
        return py::checked(PyBool_FromLong(kept));
    }

    static PyResult<Ref> table(PyObject* self, const Args<0>&) {
        auto& object = py::instance<Model>(self);
        NV_ASSIGN_OR_RETURN(auto access, py::SharedBorrow::take(object.borrow));
        // A copy of the current table, under a shared borrow.
        return array_of(object.model.table());
    }

    // The fitted model as a ForestModel, without encoding it: the estimator
    // keeps it for transform and encodes it only when pickled.
    static PyResult<Ref> release_model(PyObject* self, const Args<0>&) {
        auto& object = py::instance<Model>(self);
        // The type object ForestModel is looked up on the module of this type, so add_forest must
        // have added it first.
        PyObject* module = PyType_GetModule(Py_TYPE(self));  // borrowed
        if (!module) return py::error_set();
        NV_ASSIGN_OR_RETURN(Ref type, py::checked(PyObject_GetAttrString(module, "ForestModel")));
        NV_ASSIGN_OR_RETURN(auto access, py::ExclusiveBorrow::take(object.borrow));
        // The released model is wrapped in a new ForestModel object, with no encoding step.
        return py::HeapType<ModelBinding>::wrap(reinterpret_cast<PyTypeObject*>(type.get()),
                                                object.model.release_model());
    }
};

PyMethodDef ImputationBinding::methods[] = {
    py::method<"visiting_order($self)", &ImputationBinding::visiting_order>(),
    py::method<"fit_column($self, column, iteration)", &ImputationBinding::fit_column>(),
    py::method<"keep_sweep($self, before)", &ImputationBinding::keep_sweep>(),
    py::method<"table($self)", &ImputationBinding::table>(),
    py::method<"release_model($self)", &ImputationBinding::release_model>(),
    {},
};
PyGetSetDef ImputationBinding::properties[] = {{}};

}  // namespace

PyStatus add_forest(PyObject* module) {
    // ForestImputation is added first. If that fails, ForestModel is not added at all.
    NV_RETURN_IF_ERROR(py::HeapType<ImputationBinding>::add_to(module));
    return py::HeapType<ModelBinding>::add_to(module);
}

}  // namespace norvale::engine
