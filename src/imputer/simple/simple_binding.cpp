// SimpleImputerCore: the Python face of SimpleImputer.
#include "imputer/simple/simple_binding.hpp"

#include "imputer/simple/simple_imputer.hpp"
#include "imputer_protocol_binding.hpp"
#include "python/convert.hpp"
#include "python/state_methods.hpp"

namespace norvale::binding {
namespace {

namespace py = tabseam::py;

struct SimpleImputerBinding {
    using Model = SimpleImputer;
    using Constructor = py::Signature<"SimpleImputerCore(encoding=None)">;
    static constexpr const char* type_name = "norvale.norvale.SimpleImputerCore";

    static PyMethodDef methods[];
    static PyGetSetDef properties[];

    static PyResult<Model> construct(const Args<1>& args) {
        Model model;
        NV_ASSIGN_OR_RETURN(model.string_encoding,
                            parse_encoding_option(args[0], {Constructor::name, "encoding"}));
        return model;
    }

    // Label-encoded columns learn their mode, every other column its mean.
    // A float64 array, the float64 block of a DataFrame, and the number
    // columns of a DataFrame beside plain object columns, are read in
    // place, without a copy.
    static PyStatus fit_model(Model& model, PyObject* data) {
        NV_ASSIGN_OR_RETURN(auto table, py::read_in_place(data, model.string_encoding));
        return fit_table(model, table);
    }

    // Fill values learned as codes of the fit table are decoded with the
    // labels of this table. The filled cells are written once, into the
    // memory the returned table keeps.
    static PyResult<Ref> transform_model(const Model& model, PyObject* data) {
        if (!model.is_fitted) return py::raise(Errors::not_fitted());
        NV_ASSIGN_OR_RETURN(auto table, py::read_in_place(data, model.string_encoding));
        return transform_table(model, std::move(table));
    }

    // Fit, then transform of the same argument. A table whose reading ran
    // none of the caller's code would read the same again, so transform
    // takes the one fit read: same cells, same labels.
    static PyResult<Ref> fit_transform_model(Model& model, PyObject* data) {
        NV_ASSIGN_OR_RETURN(auto table, py::read_in_place(data, model.string_encoding));
        NV_RETURN_IF_ERROR(fit_table(model, table));
        if (!table.reusable()) return transform_model(model, data);
        return transform_table(model, std::move(table));
    }

    static PyStatus fit_table(Model& model, const py::TableInput& table) {
        NV_RETURN_IF_ERROR(py::raise_if_nan_col(table));
        std::optional<std::span<const std::uint64_t>> categorical;
        if (table.info) categorical = table.info->cat_cols;
        NV_RETURN_IF_ERROR(py::or_raise(fit_cells(model, table, categorical)));
        model.is_fitted = true;
        return {};
    }

    static PyResult<Ref> transform_table(const Model& model, py::TableInput table) {
        // Only a restored state can be fitted without fill values.
        if (!model.sample_means) return py::raise(Errors::not_fitted());
        NV_RETURN_IF_ERROR(py::check_feature_mismatch(model.sample_means->size(), table.cols()));
        auto filled = py::OutputCells::reuse(table);
        const auto sources = table.sources();
        auto imputed = sources ? model.impute_into(*sources, filled.cells())
                               : model.impute_into(table.view(), filled.cells());
        NV_RETURN_IF_ERROR(py::or_raise(std::move(imputed)));
        table.release_cells();
        return py::arr_to_out(std::move(filled), std::move(table.out), table.info);
    }

    // The fit of the cells in whichever order they were read.
    static Status fit_cells(Model& model, const py::TableInput& table,
                            std::optional<std::span<const std::uint64_t>> categorical) {
        if (const auto sources = table.sources()) return model.fit_impl(*sources, categorical);
        return model.fit_impl(table.view(), categorical);
    }
};

using Lifecycle = Protocol<SimpleImputerBinding>;
using State = py::StateMethods<SimpleImputer, "SimpleImputer">;

PyMethodDef SimpleImputerBinding::methods[] = {
    py::method<"fit($self, data)", &Lifecycle::fit>(),
    py::method<"transform($self, data)", &Lifecycle::transform>(),
    py::method<"fit_transform($self, data)", &Lifecycle::fit_transform>(),
    State::getstate_method(),
    State::setstate_method(),
    {},
};

PyGetSetDef SimpleImputerBinding::properties[] = {
    py::getter<&Lifecycle::encoding>("encoding"),
    {},
};

}  // namespace

PyStatus add_simple_imputer(PyObject* module) {
    return py::HeapType<SimpleImputerBinding>::add_to(module);
}

}  // namespace norvale::binding
