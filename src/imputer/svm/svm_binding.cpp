// SVMImputerCore: the Python face of SVMImputer.
#include "imputer/svm/svm_binding.hpp"

#include <format>
#include <string>
#include <variant>

#include "imputer/svm/svm_imputer.hpp"
#include "imputer_protocol_binding.hpp"
#include "python/convert.hpp"
#include "python/state_methods.hpp"

namespace norvale::binding {
namespace {

namespace py = tabseam::py;

// The kernel option as Python lower-cases it, so that the rejected text in
// an error is what str.lower() shows.
PyResult<std::string> lowered_text(PyObject* text, py::ArgName where) {
    // A non-str kernel is refused here, before lower() is called, so the error names the argument
    // and the expected type rather than a failed method call.
    if (!PyUnicode_Check(text)) return py::wrong_type(text, where, "str");
    // checked turns a NULL from lower() into the raised-exception path; otherwise Ref owns the new
    // lowered string.
    NV_ASSIGN_OR_RETURN(Ref lowered, py::checked(PyObject_CallMethod(text, "lower", nullptr)));
    NV_ASSIGN_OR_RETURN(auto utf8, py::to_optional_string(lowered.get(), where));
    return std::move(*utf8);
}

// Raises sklearn's NotFittedError.
std::unexpected<py::ErrorSet> raise_sklearn_not_fitted() {
    // raise_not_fitted only builds the error object; setting it with its own type as the current
    // exception is what makes Python raise it.
    NV_ASSIGN_OR_RETURN(Ref error, py::raise_not_fitted());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return py::error_set();
}

struct SVMImputerBinding {
    using Model = SVMImputer;
    using Constructor = py::Signature<"SVMImputerCore(kernel=\"linear\", encoding=None)">;
    static constexpr const char* type_name = "norvale.norvale.SVMImputerCore";

    static PyMethodDef methods[];
    static PyGetSetDef properties[];

    // Both arguments are taken before anything is checked, so a wrong type
    // is reported even when the kernel name is also wrong.
    static PyResult<Model> construct(const Args<2>& args) {
        // An omitted or NULL kernel argument keeps "linear", the signature's default.
        std::string kernel = "linear";
        if (args[0]) {
            NV_ASSIGN_OR_RETURN(kernel, lowered_text(args[0], {Constructor::name, "kernel"}));
        }
        NV_ASSIGN_OR_RETURN(auto encoding,
                            py::to_optional_string(args[1], {Constructor::name, "encoding"}));
        // create does the checks on the kernel name and encoding; or_raise turns its error into a
        // Python exception.
        return py::or_raise(Model::create(kernel, encoding));
    }

    static PyStatus fit_model(Model& model, PyObject* data) {
        // The data is converted with the model's own string_encoding.
        NV_ASSIGN_OR_RETURN(auto converted, py::pyany_to_vec(data, model.string_encoding));
        NV_RETURN_IF_ERROR(py::raise_if_nan_col(converted.matrix));
        std::optional<std::vector<std::uint64_t>> string_columns;
        // Only converted data that reports string columns passes their indices on; plain numeric
        // data leaves string_columns empty, so fit gets no categorical columns.
        if (converted.info) string_columns = converted.info->cat_cols;
        // A job that cannot finish is refused before any column trains:
        // MemoryError or ValueError, naming the column as the caller knows it.
        const auto classifiers = model.classifier_columns(converted.matrix, string_columns);
        // The cost check runs over every classifier column before fit, so nothing is trained when
        // any one would be refused; for example, a DataFrame with columns a, b, c refused at
        // column 2 raises "SVM of column 'c': ...".
        if (const auto refusal = check_training_cost(converted.matrix, classifiers))
            return py::raise(refusal->out_of_memory ? PyExc_MemoryError : PyExc_ValueError,
                             std::format("SVM of column {}: {}",
                                         column_name(converted.out, refusal->column),
                                         refusal->message));
        // Reached only when no column was refused, so fit starts with an affordable job.
        return py::or_raise(model.fit(converted.matrix, string_columns));
    }

    // A DataFrame's column by its name (quoted), an array's by its index.
    static std::string column_name(const py::Out& out, std::size_t column) {
        // The bound check falls back to the numeric index when the frame carries fewer names than
        // the column number.
        if (const auto* frame = std::get_if<py::OutDataFrame>(&out); frame && column < frame->columns.size())
            return std::format("'{}'", frame->columns[column]);
        return std::to_string(column);
    }

    static PyResult<Ref> transform_model(const Model& model, PyObject* data) {
        // Checked before conversion, so an unfitted model raises NotFittedError even for data that
        // would not convert.
        if (!model.is_fitted) return raise_sklearn_not_fitted();
        NV_ASSIGN_OR_RETURN(auto converted, py::pyany_to_vec(data, model.string_encoding));
        // The fitted model count must equal the incoming column count before any imputation runs.
        NV_RETURN_IF_ERROR(py::check_feature_mismatch(model.models.size(), converted.matrix.cols()));
        NV_ASSIGN_OR_RETURN(Matrix filled, py::or_raise(model.impute(converted.matrix)));
        // The filled matrix goes back in the caller's container kind, described by converted.out
        // and info.
        return py::arr_to_out(std::move(filled), std::move(converted.out), converted.info);
    }

    static PyResult<Ref> kernel(PyObject* self) {
        auto& object = py::instance<Model>(self);
        // The model is read under a shared borrow that `access` holds until the getter returns.
        NV_ASSIGN_OR_RETURN(auto access, py::SharedBorrow::take(object.borrow));
        const auto name = kernel_name(object.model.kernel.value);
        return py::checked(
            PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    }

    static PyResult<Ref> is_fitted(PyObject* self) {
        auto& object = py::instance<Model>(self);
        NV_ASSIGN_OR_RETURN(auto access, py::SharedBorrow::take(object.borrow));
        return Ref::borrow(object.model.is_fitted ? Py_True : Py_False);
    }
};

using Lifecycle = Protocol<SVMImputerBinding>;
using State = py::StateMethods<SVMImputer, "SVMImputer">;

// The empty entry ends the table, as CPython requires.
PyMethodDef SVMImputerBinding::methods[] = {
    py::method<"fit($self, data)", &Lifecycle::fit>(),
    py::method<"transform($self, data)", &Lifecycle::transform>(),
    py::method<"fit_transform($self, data)", &Lifecycle::fit_transform>(),
    State::getstate_method(),
    State::setstate_method(),
    {},
};

// The empty entry ends the getter table, as CPython requires.
PyGetSetDef SVMImputerBinding::properties[] = {
    py::getter<&SVMImputerBinding::kernel>("kernel"),
    py::getter<&Lifecycle::encoding>("encoding"),
    py::getter<&SVMImputerBinding::is_fitted>("is_fitted"),
    {},
};

}  // namespace

PyStatus add_svm_imputer(PyObject* module) {
    return py::HeapType<SVMImputerBinding>::add_to(module);
}

}  // namespace norvale::binding
