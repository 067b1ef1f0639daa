/*
 * Turns a table into LIBSVM's sparse problem. create_problem copies the selected rows into one
 * flat node array with a start offset per row, plus an extra closing offset. view then points
 * LIBSVM's row array into that storage. Rows are selected by whether their label is NaN, and the
 * skipped target column is dropped from the features.
 */
#include "imputer/svm/svm_problem.hpp"

#include <climits>
#include <cmath>

#include "utils/panic.hpp"

namespace norvale {

std::span<const svm_node> SvmProblem::features(std::size_t i) const {
    // starts_ holds one more entry than there are rows, so starts_[i + 1] ends row i. The span
    // includes the −1 terminator node.
    return std::span(nodes_).subspan(starts_[i], starts_[i + 1] - starts_[i]);
}

svm_problem SvmProblem::view() {
    // The row pointers point into nodes_, so the returned svm_problem is valid only while this
    // object lives unchanged.
    row_pointers_.resize(size());
    for (std::size_t i = 0; i < size(); ++i) row_pointers_[i] = nodes_.data() + starts_[i];
    // LIBSVM reads through non-const pointers but writes neither labels nor nodes.
    return svm_problem{static_cast<int>(size()), labels_.data(), row_pointers_.data()};
}

SvmProblem create_problem(TableCells features, TableCells labels, std::size_t skipped,
                          bool keep_missing) {
    const std::size_t cols = features.cols;
    // If `skipped` lies outside the table, no column is dropped and indices run up to cols.
    const std::size_t largest = skipped < cols ? cols - 1 : cols;
    if (largest > static_cast<std::size_t>(INT_MAX)) panic("feature index beyond LIBSVM's int");
    if (labels.cols != 1 || labels.rows != features.rows) panic("one label per feature row expected");
    auto selected = [&](std::size_t row) { return std::isnan(labels(row, 0)) == keep_missing; };
    std::size_t count = 0;
    // A first pass counts the selected rows so that every reserve below is sized before the copy.
    for (std::size_t row = 0; row < labels.rows; ++row) count += selected(row);

    SvmProblem problem;
    problem.labels_.reserve(count);
    problem.source_rows_.reserve(count);
    problem.starts_.reserve(count + 1);
    problem.nodes_.reserve(count * (largest + 1));  // at most `largest` features and the terminator
    for (std::size_t row = 0; row < labels.rows; ++row) {
        if (!selected(row)) continue;
        problem.labels_.push_back(labels(row, 0));
        problem.source_rows_.push_back(row);
        problem.starts_.push_back(problem.nodes_.size());
        for (std::size_t j = 0; j < cols; ++j) {
            // Exact zeros are left out; the filled table holds no NaN.
            const double value = features(row, j);
            // LIBSVM treats absent nodes as zero, so leaving out exact zeros does not change any
            // kernel value.
            if (j == skipped || value == 0.0 || std::isnan(value)) continue;
            // Indices close over the dropped column. With cols = 4 and skipped = 1, columns 0, 2
            // and 3 become indices 1, 2 and 3.
            const int index = static_cast<int>(j < skipped ? j + 1 : j);
            problem.nodes_.push_back({index, value});
            // This records the highest index actually emitted, which training_parameters uses for
            // gamma.
            if (index > problem.largest_index_) problem.largest_index_ = index;
        }
        // An index of −1 ends each row for LIBSVM.
        problem.nodes_.push_back({-1, 0.0});
    }
    problem.starts_.push_back(problem.nodes_.size());
    return problem;
}

svm_parameter training_parameters(int svm_type, int kernel_type, const SvmProblem& problem) {
    svm_parameter parameters{};
    parameters.svm_type = svm_type;
    parameters.kernel_type = kernel_type;
    parameters.degree = 3;
    // gamma is 1 over the largest index emitted, so a largest index of 4 gives 0.25, and 0 if no
    // row had a nonzero feature.
    parameters.gamma = problem.largest_index() > 0 ? 1.0 / problem.largest_index() : 0.0;
    parameters.coef0 = 0.0;
    parameters.cache_size = 100.0;
    parameters.eps = 0.001;
    parameters.C = 1.0;
    parameters.nr_weight = 0;
    parameters.weight_label = nullptr;
    parameters.weight = nullptr;
    parameters.nu = 0.5;
    parameters.p = 0.1;
    parameters.shrinking = 1;
    parameters.probability = 0;
    return parameters;
}

}  // namespace norvale
