// Chained-equation iterations for the MICE estimator: one call runs one
// iteration over a working table held in a NumPy array, so the estimator
// drives the iterations (and can be interrupted) between calls. The fitted
// models stay in arrays the estimator owns.
#include <atomic>
#include <chrono>
#include <cstring>
#include <format>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "arrays.hpp"
#include "bindings.hpp"
#include "engine/chained/chained.hpp"
#include "python/arguments.hpp"
#include "python/exceptions.hpp"
#include "python/object.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;
using py::ArgName;
using py::PyResult;
using py::Ref;
namespace chained = mice::chained;

// What both calls take: the table, its mask, the layout, the models and the
// donor pools.
struct IterationInputs {
    // Views over the call's NumPy arguments; working(), pools() and the chained calls hand out raw
    // pointers into these buffers, so each view must outlive the chained call that uses them.
    ArrayView table, missing, categories, coefficients, pool_values, pool_offsets;
    chained::Layout layout;

    // Rebuilt on each call from the views, with the table's cell order standing for the mask's
    // too, which is why take_inputs_without_pools insists that both share one order.
    chained::Table working() const {
        return {table.data<double>(), table.shape(0), table.shape(1),
                missing.data<std::uint8_t>(), table.column_major()};
    }
    // Only take_inputs fills pool_values and pool_offsets; the per-column-method calls never call
    // pools() and use MatchPools instead.
    chained::Pools pools() const {
        return {{pool_values.data<double>(), pool_values.size()},
                {pool_offsets.data<std::int64_t>(), pool_offsets.size()}};
    }
};

// The table, its mask, the layout and the models (args 0-3).
PyResult<IterationInputs> take_inputs_without_pools(std::string_view function,
                                                    PyObject* const* args, bool fitting) {
    // Filled field by field; the first argument that fails its conversion returns at once with the
    // Python exception already set.
    IterationInputs in;
    // The table and its mask in either cell order, the same for both.
    NV_ASSIGN_OR_RETURN(in.table,
                        ArrayView::contiguous_either_order(args[0], {function, "table"}, 'd', 2, true));
    // The mask is boolean ('?') and, like the table, two-dimensional, but it is taken with the
    // last flag false where the table has it true.
    NV_ASSIGN_OR_RETURN(in.missing, ArrayView::contiguous_either_order(args[1], {function, "missing"},
                                                                       '?', 2, false));
    NV_ASSIGN_OR_RETURN(in.categories,
                        ArrayView::contiguous(args[2], {function, "categories"}, 'q', 1, false));
    // The last flag is the `fitting` argument: a fit writes the models into this array through a
    // mutable span, while a replay reads them as const doubles.
    NV_ASSIGN_OR_RETURN(in.coefficients,
                        ArrayView::contiguous(args[3], {function, "coefficients"}, 'd', 2, fitting));
    // Both dimensions must agree: a 100×5 table with a 100×4 mask raises ValueError before any
    // cell is read.
    if (in.missing.shape(0) != in.table.shape(0) || in.missing.shape(1) != in.table.shape(1))
        return py::raise(PyExc_ValueError, "the missing-cell mask must have the table's shape");
    // Each array may be in either order on its own, but working() passes only the table's flag, so
    // a mask in the other order would be indexed wrongly.
    if (in.missing.column_major() != in.table.column_major())
        return py::raise(PyExc_ValueError, "the missing-cell mask must lie in the table's cell order");
    // Layout::make may refuse the categories; or_raise turns its failure into a raised Python
    // exception.
    NV_ASSIGN_OR_RETURN(in.layout, py::or_raise(chained::Layout::make(
                                       {in.categories.data<std::int64_t>(), in.categories.size()})));
    return in;
}

// Adds the donor pools (arguments 4 and 5) for the two plain iteration calls; the method calls use
// those positions for other arguments.
PyResult<IterationInputs> take_inputs(std::string_view function, PyObject* const* args,
                                      bool fitting) {
    NV_ASSIGN_OR_RETURN(auto in, take_inputs_without_pools(function, args, fitting));
    NV_ASSIGN_OR_RETURN(in.pool_values,
                        ArrayView::contiguous(args[4], {function, "pool_values"}, 'd', 1, false));
    NV_ASSIGN_OR_RETURN(in.pool_offsets,
                        ArrayView::contiguous(args[5], {function, "pool_offsets"}, 'q', 1, false));
    return in;
}

// Function names used in argument error messages, so they match the names registered in
// `functions`.
constexpr std::string_view kFit = "mice_fit_iteration";
constexpr std::string_view kReplay = "mice_replay_iteration";
constexpr std::string_view kFitMethods = "mice_fit_methods_iteration";
constexpr std::string_view kReplayMethods = "mice_replay_methods_iteration";

// Unlike the method calls, this fit runs on the calling thread with the interpreter held, so it
// cannot be interrupted part way.
PyResult<Ref> fit_iteration(PyObject*, const py::Args<11>& args) {
    NV_ASSIGN_OR_RETURN(auto in, take_inputs(kFit, args.data(), true));
    chained::Settings settings;
    // Compared after lowercasing, so "Ridge" selects ridge; "linear" leaves settings.regression as
    // Settings sets it, and any other text raises ValueError.
    NV_ASSIGN_OR_RETURN(auto regression, py::to_lowercase_string(args[6], {kFit, "regression"}));
    if (regression == "ridge")
        settings.regression = chained::Regression::Ridge;
    else if (regression != "linear")
        return py::raise(PyExc_ValueError, std::format("unknown regression {}", regression));
    NV_ASSIGN_OR_RETURN(settings.alpha, py::to_f64(args[7], {kFit, "alpha"}));
    NV_ASSIGN_OR_RETURN(settings.n_neighbors, py::to_u64(args[8], {kFit, "n_neighbors"}));
    NV_ASSIGN_OR_RETURN(settings.seed, py::to_u64(args[9], {kFit, "seed"}));
    NV_ASSIGN_OR_RETURN(const auto iteration, py::to_u64(args[10], {kFit, "iteration"}));
    // The whole coefficient array, every row and column, is passed as one flat span.
    const std::size_t cells = in.coefficients.size();
    NV_RETURN_IF_ERROR(py::or_raise(chained::fit_iteration(
        in.working(), in.layout, settings, in.pools(), iteration,
        {in.coefficients.data<double>(), cells})));
    return py::none();
}

// Takes no regression or alpha arguments: a replay reuses the stored coefficients, which it
// receives as a read-only span.
PyResult<Ref> replay_iteration(PyObject*, const py::Args<9>& args) {
    NV_ASSIGN_OR_RETURN(auto in, take_inputs(kReplay, args.data(), false));
    chained::Settings settings;
    NV_ASSIGN_OR_RETURN(settings.n_neighbors, py::to_u64(args[6], {kReplay, "n_neighbors"}));
    NV_ASSIGN_OR_RETURN(settings.seed, py::to_u64(args[7], {kReplay, "seed"}));
    NV_ASSIGN_OR_RETURN(const auto iteration, py::to_u64(args[8], {kReplay, "iteration"}));
    NV_RETURN_IF_ERROR(py::or_raise(chained::replay_iteration(
        in.working(), in.layout, settings, in.pools(), iteration,
        {in.coefficients.data<const double>(), in.coefficients.size()})));
    return py::none();
}

// The interpreter is let go while one iteration runs, so that the chains of
// several imputations can run side by side in Python threads; the buffers
// stay held by the call.
class WithoutInterpreter {
public:
    // Releases the interpreter for this thread; the destructor takes it back, and copying is
    // deleted so that the saved state is restored exactly once.
    WithoutInterpreter() : state_(PyEval_SaveThread()) {}
    ~WithoutInterpreter() { PyEval_RestoreThread(state_); }
    WithoutInterpreter(const WithoutInterpreter&) = delete;
    WithoutInterpreter& operator=(const WithoutInterpreter&) = delete;

private:
    PyThreadState* state_;
};

// How often a caller waiting for an iteration looks for Ctrl-C.
constexpr auto kSignalPoll = std::chrono::milliseconds(20);

// Runs one iteration on a thread of its own while this one, without the
// interpreter, looks for Ctrl-C every kSignalPoll: an iteration of a large
// table takes seconds. On Ctrl-C the iteration is told to stop before its
// next column and awaited (it writes into the caller's arrays), and the
// KeyboardInterrupt is raised.
template <class Iteration>
PyResult<Status> run_stoppable(Iteration iteration) {
    // Lives on this frame and is captured by reference; every exit below waits for the task and
    // joins the worker before the frame ends.
    std::atomic<bool> stop{false};
    // The packaged task stores either the Status or the exception thrown inside the iteration in
    // `done`.
    std::packaged_task<Status()> task([&] { return iteration(&stop); });
    std::future<Status> done = task.get_future();
    std::jthread worker(std::move(task));
    bool interrupted = false;
    // Each pass releases the interpreter for at most kSignalPoll, then takes it back, because
    // PyErr_CheckSignals must run with the interpreter held.
    while (true) {
        {
            WithoutInterpreter released;
            // After Ctrl-C the wait has no timeout: the iteration may still be writing into the
            // caller's arrays, so this call must not return before it ends.
            if (interrupted) {
                done.wait();
                break;
            }
            if (done.wait_for(kSignalPoll) == std::future_status::ready) break;
        }
        if (PyErr_CheckSignals() < 0) {
            stop = true;
            interrupted = true;
        }
    }
    worker.join();
    // The iteration's own Status is dropped; the caller sees the pending KeyboardInterrupt.
    if (interrupted) return py::error_set();
    return done.get();  // rethrows the iteration's std::bad_alloc
}

// norvale._engine.MiceProducts: the running cross-products a fit keeps from
// one iteration to the next on its working table (see
// engine/chained/cross_products.hpp). The estimator makes one per fit and
// resets it whenever it changes cells of the table between engine calls.
struct ProductsBinding {
    using Model = chained::RunningProducts;
    static constexpr const char* type_name = "norvale._engine.MiceProducts";
    using Constructor = py::Signature<"MiceProducts()">;

    // Methods are `reset` and `holds`; the properties array has only its sentinel.
    static PyMethodDef methods[];
    static PyGetSetDef properties[];

    static PyResult<Model> construct(const py::Args<0>&) { return Model{}; }

    // Needs an exclusive borrow, so it fails rather than clearing the products while a call
    // elsewhere holds them.
    static PyResult<Ref> reset(PyObject* self, const py::Args<0>&) {
        auto& object = py::instance<Model>(self);
        NV_ASSIGN_OR_RETURN(auto access, py::ExclusiveBorrow::take(object.borrow));
        object.model.reset();
        return py::none();
    }

    // A shared borrow is enough to read whether products are held; it returns a Python bool.
    static PyResult<Ref> holds(PyObject* self, const py::Args<0>&) {
        auto& object = py::instance<Model>(self);
        NV_ASSIGN_OR_RETURN(auto access, py::SharedBorrow::take(object.borrow));
        return py::checked(PyBool_FromLong(object.model.holds()));
    }
};

PyMethodDef ProductsBinding::methods[] = {
    py::method<"reset($self)", &ProductsBinding::reset>(),
    py::method<"holds($self)", &ProductsBinding::holds>(),
    {},
};
PyGetSetDef ProductsBinding::properties[] = {{}};

// The MiceProducts given to a call (None: none), held for the call.
struct HeldProducts {
    chained::RunningProducts* products = nullptr;
    // Keeps the exclusive borrow for as long as the HeldProducts lives; it stays empty when None
    // was given.
    std::optional<py::ExclusiveBorrow> access;
};

// Looks up MiceProducts on the module on every call; PyObject_TypeCheck also accepts subclasses.
// Only the fit-methods call uses it, which is why its message names kFitMethods.
PyResult<HeldProducts> take_products(PyObject* module, PyObject* given) {
    HeldProducts held;
    // nullptr covers the keyword left out, which the signature defaults to None.
    if (given == nullptr || given == Py_None) return held;
    NV_ASSIGN_OR_RETURN(Ref type, py::checked(PyObject_GetAttrString(module, "MiceProducts")));
    if (!PyObject_TypeCheck(given, reinterpret_cast<PyTypeObject*>(type.get())))
        return py::raise(PyExc_TypeError, std::format("{}() argument 'products' must be MiceProducts or None",
                                                      kFitMethods));
    auto& object = py::instance<chained::RunningProducts>(given);
    // A second call given the same MiceProducts while one is running fails here instead of sharing
    // the running products.
    NV_ASSIGN_OR_RETURN(auto access, py::ExclusiveBorrow::take(object.borrow));
    // Moving the borrow into `held` keeps it taken until fit_methods_iteration returns and `held`
    // is destroyed.
    held.access.emplace(std::move(access));
    held.products = &object.model;
    return held;
}

// The trace arrays given to a fit (None: none), as a tuple (previous,
// offsets, shift, rows, taken) of record_trace's arrays.
struct HeldTrace {
    ArrayView previous, offsets, shift, rows, taken;
    std::optional<chained::IterationTrace> trace;

    // nullptr when no trace was given, and chained::fit_methods_iteration receives that nullptr as
    // is.
    const chained::IterationTrace* get() const { return trace ? &*trace : nullptr; }
};

PyResult<HeldTrace> take_trace(PyObject* given) {
    HeldTrace held;
    if (given == nullptr || given == Py_None) return held;
    // Anything but a tuple of exactly five items raises TypeError, so a list of five arrays is
    // refused.
    if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 5)
        return py::raise(PyExc_TypeError, std::format("{}() argument 'trace' must be a tuple of five arrays "
                                                      "or None", kFitMethods));
    // Borrowed pointers into the tuple's item array; the tuple argument keeps them alive for the
    // call.
    PyObject* const* items = &PyTuple_GET_ITEM(given, 0);
    // previous, rows and taken are taken with the last flag true and become mutable spans; offsets
    // and shift are read-only.
    NV_ASSIGN_OR_RETURN(held.previous, ArrayView::contiguous(items[0], {kFitMethods, "trace previous"}, 'd', 1, true));
    NV_ASSIGN_OR_RETURN(held.offsets, ArrayView::contiguous(items[1], {kFitMethods, "trace offsets"}, 'q', 1, false));
    NV_ASSIGN_OR_RETURN(held.shift, ArrayView::contiguous(items[2], {kFitMethods, "trace shift"}, 'd', 1, false));
    NV_ASSIGN_OR_RETURN(held.rows, ArrayView::contiguous(items[3], {kFitMethods, "trace rows"}, 'd', 2, true));
    NV_ASSIGN_OR_RETURN(held.taken, ArrayView::contiguous(items[4], {kFitMethods, "trace taken"}, 'B', 1, true));
    // The spans point into the five arrays, so HeldTrace must keep its views alive as long as the
    // trace is used.
    held.trace = chained::IterationTrace{
        {held.previous.data<double>(), held.previous.size()},
        {held.offsets.data<const std::int64_t>(), held.offsets.size()},
        {held.shift.data<const double>(), held.shift.size()},
        {held.rows.data<double>(), held.rows.size()},
        {held.taken.data<std::uint8_t>(), held.taken.size()}};
    return held;
}

// What the per-column-method calls take beside the shared inputs.
struct MethodInputs {
    ArrayView methods, sigmas, match_predictions, match_values, match_offsets;
    ArrayView visit, lower, upper, predictors;
    chained::MethodSettings settings;
    std::uint64_t iteration = 0;

    // Prediction, value and offset spans over the three match arrays for the predictive-matching
    // pools.
    chained::MatchPools pools() const {
        return {{match_predictions.data<double>(), match_predictions.size()},
                {match_values.data<double>(), match_values.size()},
                {match_offsets.data<std::int64_t>(), match_offsets.size()}};
    }
};

// args: table, missing, categories, coefficients, methods, sigmas,
// match_predictions, match_values, match_offsets, alpha, donors, seed,
// iteration, visit, lower, upper, predictors (the last four may be empty).
PyResult<MethodInputs> take_method_inputs(std::string_view function, PyObject* const* args,
                                          bool fitting) {
    // Reads arguments 4 to 16 only; arguments 0 to 3 come from take_inputs_without_pools, and 17
    // and 18 from take_products and take_trace.
    MethodInputs in;
    NV_ASSIGN_OR_RETURN(in.methods, ArrayView::contiguous(args[4], {function, "methods"}, 'B', 1, false));
    // sigmas and both match arrays are taken with the last flag set only when fitting; a replay
    // passes them on as const spans.
    NV_ASSIGN_OR_RETURN(in.sigmas, ArrayView::contiguous(args[5], {function, "sigmas"}, 'd', 1, fitting));
    NV_ASSIGN_OR_RETURN(in.match_predictions, ArrayView::contiguous(args[6], {function, "match_predictions"},
                                                               'd', 1, fitting));
    NV_ASSIGN_OR_RETURN(in.match_values,
                        ArrayView::contiguous(args[7], {function, "match_values"}, 'd', 1, fitting));
    NV_ASSIGN_OR_RETURN(in.match_offsets,
                        ArrayView::contiguous(args[8], {function, "match_offsets"}, 'q', 1, false));
    in.settings.methods = {in.methods.data<const std::uint8_t>(), in.methods.size()};
    NV_ASSIGN_OR_RETURN(in.settings.alpha, py::to_f64(args[9], {function, "alpha"}));
    NV_ASSIGN_OR_RETURN(in.settings.donors, py::to_u64(args[10], {function, "donors"}));
    NV_ASSIGN_OR_RETURN(in.settings.seed, py::to_u64(args[11], {function, "seed"}));
    NV_ASSIGN_OR_RETURN(in.iteration, py::to_u64(args[12], {function, "iteration"}));
    // These four may be empty arrays; they then give zero-length spans in the settings.
    NV_ASSIGN_OR_RETURN(in.visit, ArrayView::contiguous(args[13], {function, "visit"}, 'q', 1, false));
    NV_ASSIGN_OR_RETURN(in.lower, ArrayView::contiguous(args[14], {function, "lower"}, 'd', 1, false));
    NV_ASSIGN_OR_RETURN(in.upper, ArrayView::contiguous(args[15], {function, "upper"}, 'd', 1, false));
    NV_ASSIGN_OR_RETURN(in.predictors,
                        ArrayView::contiguous(args[16], {function, "predictors"}, 'B', 1, false));
    in.settings.visit = {in.visit.data<const std::int64_t>(), in.visit.size()};
    in.settings.lower = {in.lower.data<const double>(), in.lower.size()};
    in.settings.upper = {in.upper.data<const double>(), in.upper.size()};
    in.settings.predictors = {in.predictors.data<const std::uint8_t>(), in.predictors.size()};
    return in;
}

// Arguments 17 and 18 are products and trace, which the replay call does not take.
PyResult<Ref> fit_methods_iteration(PyObject* module, const py::Args<19>& args) {
    NV_ASSIGN_OR_RETURN(auto in, take_inputs_without_pools(kFitMethods, args.data(), true));
    NV_ASSIGN_OR_RETURN(auto extra, take_method_inputs(kFitMethods, args.data(), true));
    NV_ASSIGN_OR_RETURN(auto held, take_products(module, args[17]));
    NV_ASSIGN_OR_RETURN(const auto trace, take_trace(args[18]));
    // The lambda runs on the worker thread without the interpreter, so it only touches the C++
    // views and settings taken above; it sets settings.stop there because the flag lives inside
    // run_stoppable.
    NV_ASSIGN_OR_RETURN(Status status, run_stoppable([&](const std::atomic<bool>* stop) {
        extra.settings.stop = stop;
        return chained::fit_methods_iteration(
            in.working(), in.layout, extra.settings, extra.iteration,
            {in.coefficients.data<double>(), in.coefficients.size()},
            {extra.sigmas.data<double>(), extra.sigmas.size()}, extra.pools(), held.products, trace.get());
    }));
    // A Status that is an error from the iteration itself becomes a Python exception here, after
    // any KeyboardInterrupt has already returned.
    NV_RETURN_IF_ERROR(py::or_raise(std::move(status)));
    return py::none();
}

PyResult<Ref> replay_methods_iteration(PyObject*, const py::Args<17>& args) {
    NV_ASSIGN_OR_RETURN(auto in, take_inputs_without_pools(kReplayMethods, args.data(), false));
    NV_ASSIGN_OR_RETURN(auto extra, take_method_inputs(kReplayMethods, args.data(), false));
    // Same interruptible run as the fit, but without products or trace, with coefficients and
    // sigmas as const spans.
    NV_ASSIGN_OR_RETURN(Status status, run_stoppable([&](const std::atomic<bool>* stop) {
        extra.settings.stop = stop;
        return chained::replay_methods_iteration(
            in.working(), in.layout, extra.settings, extra.iteration,
            {in.coefficients.data<const double>(), in.coefficients.size()},
            {extra.sigmas.data<const double>(), extra.sigmas.size()}, extra.pools());
    }));
    NV_RETURN_IF_ERROR(py::or_raise(std::move(status)));
    return py::none();
}

// The signatures give the argument counts that py::Args<N> of each function checks; the empty
// entry ends the table.
PyMethodDef functions[] = {
    py::method<"mice_fit_iteration(table, missing, categories, coefficients, pool_values, "
               "pool_offsets, regression, alpha, n_neighbors, seed, iteration)",
               &fit_iteration>(),
    py::method<"mice_replay_iteration(table, missing, categories, coefficients, pool_values, "
               "pool_offsets, n_neighbors, seed, iteration)",
               &replay_iteration>(),
    py::method<"mice_fit_methods_iteration(table, missing, categories, coefficients, methods, "
               "sigmas, match_predictions, match_values, match_offsets, alpha, donors, seed, "
               "iteration, visit, lower, upper, predictors, products=None, trace=None)",
               &fit_methods_iteration>(),
    py::method<"mice_replay_methods_iteration(table, missing, categories, coefficients, methods, "
               "sigmas, match_predictions, match_values, match_offsets, alpha, donors, seed, "
               "iteration, visit, lower, upper, predictors)",
               &replay_methods_iteration>(),
    {},
};

}  // namespace

// The MiceProducts type is added before the functions because take_products fetches it from the
// module by name.
PyStatus add_mice(PyObject* module) {
    NV_RETURN_IF_ERROR(py::HeapType<ProductsBinding>::add_to(module));
    return tabseam::py::checked_status(PyModule_AddFunctions(module, functions));
}

}  // namespace norvale::engine
