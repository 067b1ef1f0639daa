// svm_train / svm_predict: one LIBSVM model per call on a feature table the
// SVMImputer estimator designed, read where it lies; models travel as the
// stored model record.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "codec/state_codec.hpp"
#include "imputer/svm/svm_column.hpp"
#include "python/exceptions.hpp"
#include "python/object.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;

constexpr char kTrain[] = "svm_train";
constexpr char kPredict[] = "svm_predict";

PyResult<std::int32_t> small_int(PyObject* object, ArgName where) {
    NV_ASSIGN_OR_RETURN(const std::uint64_t value, py::to_u64(object, where));
    if (value > 1000) return py::raise(PyExc_ValueError, std::string(where.parameter) + " is too large");
    return static_cast<std::int32_t>(value);
}

// One training, owned by the thread that runs it: a caller who stops
// waiting (Ctrl-C) leaves it to end on its own. Its problem is a copy of
// the caller's rows, so the thread never reads the caller's arrays.
struct TrainingJob {
    SvmProblem problem;
    SvmColumnOptions options;
    std::atomic<bool> stop{false};
    std::promise<Result<SvmModelRecord>> done;
};

// How often the waiting caller looks for Ctrl-C.
constexpr auto kSignalPoll = std::chrono::milliseconds(20);

// Trains on a thread of its own while this one, without the interpreter,
// looks for Ctrl-C every kSignalPoll: LIBSVM can run for minutes between
// two of its progress reports. On Ctrl-C the training is told to stop (it
// does at its next report) and the KeyboardInterrupt returns at once.
PyResult<SvmModelRecord> train_interruptibly(std::shared_ptr<TrainingJob> job) {
    auto result = job->done.get_future();
    std::thread([job] {
        try {
            job->done.set_value(train_svm_column(job->problem, job->options,
                                                 [&job] { return job->stop.load(); }));
        } catch (...) {
            job->done.set_exception(std::current_exception());
        }
    }).detach();
    while (true) {
        PyThreadState* state = PyEval_SaveThread();
        const bool ready = result.wait_for(kSignalPoll) == std::future_status::ready;
        PyEval_RestoreThread(state);
        if (ready) break;
        if (PyErr_CheckSignals() < 0) {
            job->stop = true;
            return py::error_set();
        }
    }
    return py::or_raise(result.get());  // rethrows the training's std::bad_alloc
}

PyResult<py::Ref> svm_train(PyObject*, const py::Args<10>& args) {
    auto job = std::make_shared<TrainingJob>();
    NV_ASSIGN_OR_RETURN(const ArrayView features,
                        ArrayView::cell_strided(args[0], {kTrain, "features"}, false));
    NV_ASSIGN_OR_RETURN(const auto labels, to_doubles(args[1], {kTrain, "labels"}));
    SvmColumnOptions& options = job->options;
    NV_ASSIGN_OR_RETURN(options.svm_type, small_int(args[2], {kTrain, "svm_type"}));
    NV_ASSIGN_OR_RETURN(options.kernel, small_int(args[3], {kTrain, "kernel"}));
    NV_ASSIGN_OR_RETURN(options.C, py::to_f64(args[4], {kTrain, "C"}));
    NV_ASSIGN_OR_RETURN(options.epsilon, py::to_f64(args[5], {kTrain, "epsilon"}));
    NV_ASSIGN_OR_RETURN(options.gamma, py::to_f64(args[6], {kTrain, "gamma"}));
    NV_ASSIGN_OR_RETURN(options.coef0, py::to_f64(args[7], {kTrain, "coef0"}));
    NV_ASSIGN_OR_RETURN(options.degree, small_int(args[8], {kTrain, "degree"}));
    NV_ASSIGN_OR_RETURN(options.tolerance, py::to_f64(args[9], {kTrain, "tol"}));
    NV_ASSIGN_OR_RETURN(job->problem,
                        py::or_raise(training_problem(cells_of<const double>(features), labels)));
    NV_ASSIGN_OR_RETURN(const SvmModelRecord model, train_interruptibly(std::move(job)));
    const auto bytes = codec::encode(model);
    return py::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<py::Ref> svm_predict(PyObject*, const py::Args<3>& args) {
    NV_ASSIGN_OR_RETURN(const auto bytes, py::to_bytes(args[0], {kPredict, "model"}));
    auto model = codec::decode<SvmModelRecord>(bytes);
    if (!model) return py::raise(PyExc_ValueError, "malformed SVM model: " + model.error());
    NV_ASSIGN_OR_RETURN(const ArrayView features,
                        ArrayView::cell_strided(args[1], {kPredict, "features"}, false));
    NV_ASSIGN_OR_RETURN(const auto predictions,
                        py::or_raise(predict_svm_column(*model, cells_of<const double>(features))));
    NV_RETURN_IF_ERROR(write_doubles(args[2], predictions, {kPredict, "out"}));
    return py::none();
}

constexpr char kBytes[] = "svm_training_bytes";

// What svm_train of such a job holds at its peak, for the estimator's
// messages and its own checks.
PyResult<py::Ref> svm_training_bytes(PyObject*, const py::Args<3>& args) {
    NV_ASSIGN_OR_RETURN(const std::uint64_t rows, py::to_u64(args[0], {kBytes, "rows"}));
    NV_ASSIGN_OR_RETURN(const std::uint64_t classes, py::to_u64(args[1], {kBytes, "classes"}));
    NV_ASSIGN_OR_RETURN(const std::uint64_t features, py::to_u64(args[2], {kBytes, "features"}));
    return py::checked(PyFloat_FromDouble(libsvm_training_bytes(rows, classes, features)));
}

PyMethodDef functions[] = {
    py::method<"svm_train(features, labels, svm_type, kernel, C, epsilon, gamma, coef0, degree, "
               "tol)",
               &svm_train>(),
    py::method<"svm_predict(model, features, out)", &svm_predict>(),
    py::method<"svm_training_bytes(rows, classes, features)", &svm_training_bytes>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyStatus add_svm(PyObject* module) {
    return py::checked_status(PyModule_AddFunctions(module, functions));
}

}  // namespace norvale::engine
