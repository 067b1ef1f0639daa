#include "imputer/svm/svm_column.hpp"

#include <climits>
#include <cmath>
#include <string>

#include <libsvm/svm.h>

#include "imputer/svm/libsvm_model.hpp"
#include "imputer/svm/svm_problem.hpp"
#include "utils/parallel.hpp"

namespace norvale {
namespace {

// `labels` as the one-column table the problem builder reads them from.
TableCells label_column(std::span<const double> labels) {
    return {labels.data(), labels.size(), 1, 1, 1};
}

Errors invalid(std::string detail) { return Errors::invalid_operation(std::move(detail)); }

// The largest feature index a support vector uses.
std::int32_t widest_feature(const SvmModelRecord& model) {
    std::int32_t widest = 0;
    for (const auto& vector : model.SV)
        for (const auto& [index, value] : vector) widest = std::max(widest, index);
    return widest;
}

}  // namespace

double libsvm_training_bytes(std::size_t rows, std::size_t classes, std::size_t features) {
    const double n = static_cast<double>(rows);
    const double k = static_cast<double>(std::max<std::size_t>(classes, 2));
    const double pairs = k * (k - 1) / 2;
    // Per pair: its decision function and coefficient block (with malloc's
    // own header), its rho in the model, the record and the encoded bytes.
    const double per_pair = 16 + 16 + 8 + 8 + 8;
    // Each row's coefficient in the k−1 pairs it takes part in: LIBSVM's
    // alphas and sv_coef, the record's copy and the encoded bytes.
    const double coefficients = (k - 1) * n * (8 + 8 + 8 + 8);
    // Feature nodes (16 bytes, one more ends a row): the problem, the
    // support vectors, the record and the encoded bytes.
    const double nodes = n * (static_cast<double>(features) + 1) * 16 * 4;
    const double kernel_cache = 100.0 * (1 << 20);
    return pairs * per_pair + coefficients + nodes + kernel_cache;
}

Result<SvmProblem> training_problem(TableCells features, std::span<const double> labels) {
    if (labels.size() != features.rows) return std::unexpected(invalid("one label per row expected"));
    if (!features.all_cells([](double cell) { return std::isfinite(cell); }))
        return std::unexpected(invalid("features must be finite"));
    SvmProblem problem = create_problem(features, label_column(labels), features.cols,
                                        /*keep_missing=*/false);
    if (problem.size() == 0) return std::unexpected(invalid("no row has a label to learn"));
    if (problem.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(invalid("more rows than LIBSVM can hold"));
    return problem;
}

Result<SvmModelRecord> train_svm_column(SvmProblem& problem, const SvmColumnOptions& options,
                                        const StopTraining& stop) {
    if (options.kernel == kPrecomputed || options.kernel < 0 || options.kernel > kPrecomputed)
        return std::unexpected(invalid("the kernel must be linear, polynomial, rbf or sigmoid"));
    if (options.svm_type != kCSvc && options.svm_type != kEpsilonSvr)
        return std::unexpected(invalid("the model must be C-SVC or epsilon-SVR"));
    svm_parameter parameters = training_parameters(options.svm_type, options.kernel, problem);
    parameters.C = options.C;
    parameters.p = options.epsilon;
    parameters.gamma = options.gamma;
    parameters.coef0 = options.coef0;
    parameters.degree = options.degree;
    parameters.eps = options.tolerance;
    auto trained = train_model(problem, parameters, stop);
    if (!trained) return std::unexpected(invalid(std::move(trained).error()));
    // Kernel values of huge features overflow: LIBSVM then ends with a NaN
    // rho or coefficient, a model no prediction can use. Refuse it now
    // rather than at every later prediction.
    if (const auto usable = validate_model(*trained); !usable)
        return std::unexpected(invalid("training overflowed (" + usable.error() +
                                       "): the values are too large for this kernel"));
    return std::move(*trained);
}

Result<std::vector<double>> predict_svm_column(const SvmModelRecord& model, TableCells features) {
    if (const auto valid = validate_model(model); !valid)
        return std::unexpected(invalid("model format error: " + valid.error()));
    if (model.kernel_type.value == kPrecomputed)
        return std::unexpected(invalid("a precomputed-kernel model cannot predict feature rows"));
    if (static_cast<std::size_t>(widest_feature(model)) > features.cols)
        return std::unexpected(invalid("the model uses more features than the rows hold"));
    const std::vector<double> missing(features.rows, std::nan(""));
    const SvmProblem queries = create_problem(features, label_column(missing), features.cols,
                                              /*keep_missing=*/true);
    const LibsvmModel libsvm(model);
    std::vector<double> out(features.rows);
    SendPtr<double> cells(out.data());
    parallel_for_each(queries.size(), [&](std::size_t i) {
        cells[queries.source_row(i)] = libsvm.predict(queries.features(i));
    });
    return out;
}

}  // namespace norvale
