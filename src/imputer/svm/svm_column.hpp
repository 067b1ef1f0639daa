#pragma once
// One LIBSVM model for one target, trained on a dense feature table that the
// caller designed (standardised numbers, one-hot labels): the estimator layer
// decides the roles of the columns, so nothing here looks at labels or
// encodings. The table is read where it lies, in either cell order. Models
// travel as the same stored record the SVM imputer keeps.
#include <cstdint>
#include <span>
#include <vector>

#include "imputer/svm/libsvm_model.hpp"
#include "imputer/svm/svm_model_record.hpp"
#include "imputer/svm/svm_problem.hpp"
#include "utils/errors.hpp"
#include "utils/strided_table.hpp"

namespace norvale {

struct SvmColumnOptions {
    std::int32_t svm_type = kEpsilonSvr;  // kCSvc or kEpsilonSvr
    std::int32_t kernel = kRbf;           // not kPrecomputed
    double C = 1.0;
    double epsilon = 0.1;  // width of the ε-SVR tube
    double gamma = 0.0;    // used as given
    double coef0 = 0.0;
    std::int32_t degree = 3;
    double tolerance = 0.001;
};

// About the bytes LIBSVM's training of `rows` labelled rows with `features`
// predictors holds at its peak, with the stored record made from it: a
// classifier of `classes` labels trains one model per pair of labels,
// classes·(classes−1)/2 of them, each keeping coefficients of both labels'
// rows. A regression counts as one pair (pass classes = 2). Grows without
// overflow (a double) for any counts.
double libsvm_training_bytes(std::size_t rows, std::size_t classes, std::size_t features);

// The rows of `features` whose label is not NaN, as LIBSVM trains on them:
// a copy, so training needs neither table. Fails with InvalidOperation for
// mismatched shapes, a feature that is not finite, or no labelled row.
Result<SvmProblem> training_problem(TableCells features, std::span<const double> labels);

// Trains on `problem`. Fails with InvalidOperation for options LIBSVM
// refuses or a training `stop` ended (kTrainingStopped). Throws
// std::bad_alloc as train_model does.
Result<SvmModelRecord> train_svm_column(SvmProblem& problem, const SvmColumnOptions& options,
                                        const StopTraining& stop = {});

// The model's prediction for every row of `features`. Fails with
// InvalidOperation when the record is not a usable feature-vector model or
// the rows are wider than the model's features.
Result<std::vector<double>> predict_svm_column(const SvmModelRecord& model, TableCells features);

}  // namespace norvale
