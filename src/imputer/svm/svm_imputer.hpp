#pragma once
// Fills missing cells with support-vector predictions, one LIBSVM model per
// column: ε-SVR for numeric columns, C-SVC for label-encoded ones. Every
// model predicts its column from all other columns of the mean/mode-filled
// table and is trained on the rows where its column is observed. The struct
// is also the state record; the models are kept as records and assembled
// into LIBSVM's form only to predict.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "imputer/simple/simple_imputer.hpp"
#include "imputer/svm/svm_model_record.hpp"
#include "utils/encoding.hpp"
#include "utils/errors.hpp"
#include "utils/matrix.hpp"

namespace norvale {

// A fit that cannot go ahead, found before any training starts: which
// column, why ("its 6000 labels in 8000 rows need ...", naming the remedy),
// and whether memory is the reason (else the one-vs-one models are too many
// to train at all).
struct SvmTrainingRefusal {
    std::size_t column = 0;
    bool out_of_memory = false;
    std::string message;
};

// A classifier trains one model per pair of labels; beyond this many the
// job runs for minutes to hours (an ID-like column, a label per row or two,
// where pairs of near-identical rows also run LIBSVM to its iteration limit)
// and is refused instead. 447 labels stay within it.
inline constexpr double kMaxOneVsOneModels = 100'000;

struct SVMImputer {
    std::vector<SvmModelRecord> models;  // one per column of the fitted table
    std::optional<StringEncoding> string_encoding;
    // The string columns and the other columns of the last fit whose input
    // carried label-encoding information.
    std::vector<std::uint64_t> cat_cols;
    std::vector<std::uint64_t> num_cols;
    SimpleImputer init;  // the starting fill
    bool is_fitted = false;
    KernelCode kernel;

    static auto fields(auto& self) {
        return std::tie(self.models, self.string_encoding, self.cat_cols, self.num_cols,
                        self.init, self.is_fitted, self.kernel);
    }

    // A new imputer. `kernel_name` is already lower-cased; `encoding` is the
    // option's text. Silences LIBSVM's output for the whole process first.
    static Result<SVMImputer> create(std::string_view kernel_name,
                                     std::optional<std::string_view> encoding);

    // Learns from `data`. `string_columns` is the list of label-encoded
    // columns when the conversion ran the label-encoding path, else absent.
    // A column whose training fails ends the fit with SvmTraining; the
    // models of the columns before it stay stored.
    // A fit refused by check_training_cost ends with SvmTraining before any
    // column trains.
    Status fit(const Matrix& data, const std::optional<std::vector<std::uint64_t>>& string_columns);

    // Which columns of `data` a fit with these arguments trains as
    // classifiers: the given string columns, or else those remembered from
    // the last labelled fit that exist in `data`.
    std::vector<bool> classifier_columns(
        const Matrix& data, const std::optional<std::vector<std::uint64_t>>& string_columns) const;

    // A copy of `data` whose missing cells hold the models' predictions.
    // `data` must have one column per model.
    Result<Matrix> impute(const Matrix& data) const;
};

// What training every column of `data` costs, checked before any starts: a
// classifier column's one-vs-one models (at most kMaxOneVsOneModels) and
// each column's memory (libsvm_training_bytes, claimed once and given back).
// The first column that cannot train, or nothing.
std::optional<SvmTrainingRefusal> check_training_cost(const Matrix& data,
                                                      const std::vector<bool>& classifiers);

// The LIBSVM kernel code of a lower-cased kernel name; "precomputed" is not
// offered.
Result<std::int32_t> kernel_code(std::string_view name);
// The name of a kernel code, "precomputed" included.
std::string_view kernel_name(std::int32_t code);

}  // namespace norvale
