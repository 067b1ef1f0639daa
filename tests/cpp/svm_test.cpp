// The SVM imputer's numeric core: training problems, parameters, the stored
// model record with its load-time checks, and the LIBSVM round trip.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec/state_codec.hpp"
#include "imputer/svm/libsvm_model.hpp"
#include "imputer/svm/svm_imputer.hpp"
#include "imputer/svm/svm_model_record.hpp"
#include "imputer/svm/svm_problem.hpp"
#include "stored_table.hpp"

namespace norvale {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Nodes = std::vector<std::pair<int, double>>;

// Copies a row's nodes as index and value pairs, including the -1 terminator, so whole vectors
// compare with ==.
Nodes nodes_of(const SvmProblem& problem, std::size_t row) {
    Nodes out;
    for (const svm_node& node : problem.features(row)) out.emplace_back(node.index, node.value);
    return out;
}

// ---- training problems and parameters ----

TEST(SvmProblem, NumbersOtherColumnsWithoutGapAndOmitsZeros) {
    // Row-major 3 by 4. Column 1 is the target, and its NaN in row 1 is the only row without a
    // label.
    const Matrix original(3, 4, {1, 2, 0, 4,  //
                                 5, kNaN, 7, 0,  //
                                 9, 10, 11, 12});
    // Feature values come from filled, while original's column 1 decides which rows have a label:
    // false keeps rows 0 and 2, true keeps row 1.
    Matrix filled = original;
    filled(1, 1) = 6;
    const SvmProblem training = create_problem(filled.strided(), original.strided().column(1), 1, false);
    ASSERT_EQ(training.size(), 2u);
    EXPECT_EQ(training.source_row(0), 0u);
    EXPECT_EQ(training.source_row(1), 2u);
    // The label of training row 1 is source row 2's value in column 1, which is 10.
    EXPECT_EQ(training.label(1), 10);
    // Column 0 is feature 1, columns 2 and 3 are features 2 and 3; the zero
    // in column 2 is left out; -1 closes each vector.
    EXPECT_EQ(nodes_of(training, 0), (Nodes{{1, 1}, {3, 4}, {-1, 0}}));
    EXPECT_EQ(nodes_of(training, 1), (Nodes{{1, 9}, {2, 11}, {3, 12}, {-1, 0}}));
    // The highest feature number used: the four columns minus the target leave features 1 to 3.
    EXPECT_EQ(training.largest_index(), 3);

    const SvmProblem query = create_problem(filled.strided(), original.strided().column(1), 1, true);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query.source_row(0), 1u);
    // Row 1 read from filled: 5 from column 0 and 7 from column 2, while the 0 in column 3 is left
    // out.
    EXPECT_EQ(nodes_of(query, 0), (Nodes{{1, 5}, {2, 7}, {-1, 0}}));
}

// The same problem from tables in either cell order.
TEST(SvmProblemOrder, ColumnMajorTablesGiveTheSameNodes) {
    const std::vector<std::vector<double>> rows{{1, 2, 0, 4}, {5, kNaN, 7, 0}, {9, 10, 11, 12}};
    const Stored by_rows(rows, Order::Rows), by_columns(rows, Order::Columns);
    // Both row selections, the labelled rows and the rows with a missing target, must match
    // between the two orders.
    for (const bool keep_missing : {false, true}) {
        const SvmProblem expected =
            create_problem(by_rows.table(), by_rows.table().column(1), 1, keep_missing);
        const SvmProblem got =
            create_problem(by_columns.table(), by_columns.table().column(1), 1, keep_missing);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got.source_row(i), expected.source_row(i));
            EXPECT_EQ(nodes_of(got, i), nodes_of(expected, i));
        }
    }
}

TEST(SvmProblem, GammaIsOneOverTheLargestIndexOrZero) {
    const Matrix original(2, 3, {1, 2, 0,  //
                                 3, 0, 0});
    // Only feature 2 (column 1) is ever non-zero when predicting column 2.
    const auto parameters =
        training_parameters(kEpsilonSvr, kRbf, create_problem(original.strided(), original.strided().column(2), 2, false));
    // With column 2 as the target, columns 0 and 1 become features 1 and 2, so largest_index is 2
    // and gamma is 1/2.
    EXPECT_EQ(parameters.gamma, 0.5);
    EXPECT_EQ(parameters.svm_type, kEpsilonSvr);
    EXPECT_EQ(parameters.kernel_type, kRbf);
    // The remaining fields are fixed and do not depend on the problem.
    EXPECT_EQ(parameters.degree, 3);
    EXPECT_EQ(parameters.cache_size, 100);
    EXPECT_EQ(parameters.eps, 0.001);
    EXPECT_EQ(parameters.C, 1);
    EXPECT_EQ(parameters.nr_weight, 0);
    EXPECT_EQ(parameters.nu, 0.5);
    EXPECT_EQ(parameters.p, 0.1);
    EXPECT_EQ(parameters.shrinking, 1);
    EXPECT_EQ(parameters.probability, 0);

    const Matrix single(3, 1, {1, 2, 3});
    // With the only column as the target there are no features: each vector is the terminator
    // alone, and gamma falls back to 0 rather than a division by zero.
    const auto no_features = create_problem(single.strided(), single.strided().column(0), 0, false);
    EXPECT_EQ(nodes_of(no_features, 0), (Nodes{{-1, 0}}));
    EXPECT_EQ(training_parameters(kCSvc, kLinear, no_features).gamma, 0.0);
}

// ---- the record checks ----

// A regression model as the imputer stores it: 3 support vectors.
SvmModelRecord regression_record() {
    // Epsilon-SVR with nr_class 2 takes one rho and one sv_coef row holding one entry per support
    // vector. The third support vector is empty, which the checks allow.
    SvmModelRecord record;
    record.svm_type.value = kEpsilonSvr;
    record.kernel_type.value = kRbf;
    record.gamma = 0.5;
    record.nr_class = 2;
    record.SV = {{{1, 0.5}, {3, 1.0}}, {{2, -1.0}}, {}};
    record.sv_coef = {{0.25, -0.5, 1.0}};
    record.rho = {0.1};
    record.sv_indices = {1, 4, 5};
    return record;
}

// A three-class C-SVC with one support vector per class.
SvmModelRecord classifier_record() {
    // Three classes make 3 class pairs, so rho has 3 entries and sv_coef has nr_class-1 = 2 rows
    // of 3. label and nSV hold one entry per class, and nSV sums to the 3 support vectors.
    SvmModelRecord record = regression_record();
    record.svm_type.value = kCSvc;
    record.nr_class = 3;
    record.sv_coef = {{1, -1, 1}, {-1, 1, -1}};
    record.rho = {0.1, 0.2, 0.3};
    record.label = {0, 1, 2};
    record.nSV = {1, 1, 1};
    return record;
}

// A precomputed-kernel model whose vectors start with their serial number.
SvmModelRecord precomputed_record() {
    // Each vector starts with index 0 holding a whole number of at least 1: here 1, 2 and 3.
    SvmModelRecord record = regression_record();
    record.kernel_type.value = kPrecomputed;
    record.SV = {{{0, 1}, {1, 0.5}}, {{0, 2}}, {{0, 3}}};
    return record;
}

struct BadRecord {
    const char* name;
    std::function<SvmModelRecord()> make;
    const char* text;  // after "model format error: "
};

// Pairs a base record maker with one edit, giving a maker that builds a fresh edited record each
// time a case runs.
template <class Edit>
std::function<SvmModelRecord()> edited(SvmModelRecord (*base)(), Edit edit) {
    return [base, edit] {
        SvmModelRecord record = base();
        edit(record);
        return record;
    };
}

// Each case breaks one rule of an otherwise valid record and expects the message of the first
// check that fails, so the order of the checks matters. The class-pair limit comes from
// 46341*46340 = 2147441940, which fits in an int, while 46342*46341 = 2147534622 does not.
// UINT64_MAX must still be refused without the product wrapping around.
const BadRecord kBadRecords[] = {
    {"degree", edited(regression_record, [](auto& r) { r.degree = -1; }),
     "degree must be >= 0, got -1"},
    {"gamma_nan", edited(regression_record, [](auto& r) { r.gamma = kNaN; }),
     "gamma must be finite, got NaN"},
    {"gamma_negative_rbf", edited(regression_record, [](auto& r) { r.gamma = -0.5; }),
     "gamma must be >= 0, got -0.5"},
    {"coef0_inf", edited(regression_record, [](auto& r) { r.coef0 = -kInf; }),
     "coef0 must be finite, got -inf"},
    {"regression_one_class", edited(regression_record, [](auto& r) { r.nr_class = 1; }),
     "nr_class must be >= 2, got 1"},
    // One class is accepted only together with the arrays such a model has.
    {"single_class_with_rho",
     edited(classifier_record,
            [](auto& r) {
                // Every array matches a one-class classifier except rho, which the valid
                // single-class record below leaves empty; the error still names nr_class.
                r.nr_class = 1;
                r.sv_coef = {};
                r.label = {0};
                r.nSV = {3};
                r.rho = {0.5};
            }),
     "nr_class must be >= 2, got 1"},
    {"classifier_zero_classes",
     edited(classifier_record,
            [](auto& r) {
                // With nr_class 0 and every array emptied, the check fails on nr_class itself.
                r.nr_class = 0;
                r.rho = {};
                r.sv_coef = {};
                r.label = {};
                r.nSV = {};
            }),
     "nr_class must be >= 2, got 0"},
    {"classes_beyond_int", edited(regression_record, [](auto& r) { r.nr_class = 1ull << 31; }),
     "nr_class must be <= 2147483647 for svm_type epsilon_svr, got 2147483648"},
    // svm_predict computes nr_class * (nr_class - 1) in int.
    {"class_pairs_beyond_int", edited(classifier_record, [](auto& r) { r.nr_class = 46342; }),
     "nr_class must be <= 46341 for svm_type c_svc, got 46342"},
    {"huge_class_count_no_overflow",
     edited(classifier_record, [](auto& r) { r.nr_class = UINT64_MAX; }),
     "nr_class must be <= 46341 for svm_type c_svc, got 18446744073709551615"},
    {"rho_regression", edited(regression_record, [](auto& r) { r.rho = {1, 2}; }),
     "rho has 2 entries, expected 1 for svm_type epsilon_svr"},
    {"rho_classifier", edited(classifier_record, [](auto& r) { r.rho = {1, 2}; }),
     "rho has 2 entries, expected 3 for svm_type c_svc"},
    {"label_classifier", edited(classifier_record, [](auto& r) { r.label = {0, 1}; }),
     "label has 2 entries, expected nr_class (3) for svm_type c_svc"},
    {"nr_sv_classifier", edited(classifier_record, [](auto& r) { r.nSV = {3}; }),
     "nr_sv has 1 entries, expected nr_class (3) for svm_type c_svc"},
    {"nr_sv_overflow", edited(classifier_record, [](auto& r) { r.nSV = {UINT64_MAX, 1, 1}; }),
     "nr_sv entries overflow usize when summed"},
    {"nr_sv_sum",
     edited(classifier_record,
            [](auto& r) {
                // A two-class nu-SVC with one sv_coef row of 3 entries, but nSV sums to 4 against
                // 3 support vectors.
                r.svm_type.value = kNuSvc;
                r.nr_class = 2;
                r.rho = {0};
                r.sv_coef = {{1, 1, 1}};
                r.label = {0, 1};
                r.nSV = {2, 2};
            }),
     "sum of nr_sv entries (4) does not match total_sv (3)"},
    {"label_on_regression", edited(regression_record, [](auto& r) { r.label = {1}; }),
     "label is only valid for classification, got 1 entries on svm_type epsilon_svr"},
    {"nr_sv_on_one_class",
     edited(regression_record,
            [](auto& r) {
                // One-class SVM counts as no classification, so any nSV is refused.
                r.svm_type.value = kOneClass;
                r.nSV = {3};
            }),
     "nr_sv is only valid for classification, got 1 entries on svm_type one_class"},
    {"probA_classifier", edited(classifier_record, [](auto& r) { r.probA = {0.5}; }),
     "probA has 1 entries, expected 3"},
    {"probB_regression", edited(regression_record, [](auto& r) { r.probB = {1, 2}; }),
     "probB has 2 entries, expected 1"},
    {"density_marks_on_svr",
     edited(regression_record, [](auto& r) { r.prob_density_marks = {0.5, 0.6}; }),
     "prob_density_marks is only valid for one-class SVM, got 2 entries on svm_type epsilon_svr"},
    {"sv_coef_rows", edited(classifier_record, [](auto& r) { r.sv_coef.pop_back(); }),
     "sv_coef has 1 rows, expected 2"},
    // The length is checked before any value of the row.
    {"sv_coef_row_length", edited(regression_record, [](auto& r) { r.sv_coef = {{kNaN, 1}}; }),
     "sv_coef row 0 has 2 entries, expected 3"},
    {"sv_coef_value", edited(regression_record, [](auto& r) { r.sv_coef[0][2] = kInf; }),
     "sv_coef must be finite, got inf"},
    {"rho_value", edited(regression_record, [](auto& r) { r.rho = {kNaN}; }),
     "rho must be finite, got NaN"},
    {"probA_value", edited(regression_record, [](auto& r) { r.probA = {kNaN}; }),
     "probA must be finite, got NaN"},
    {"probB_value", edited(regression_record, [](auto& r) { r.probB = {-kInf}; }),
     "probB must be finite, got -inf"},
    {"density_mark_value",
     edited(regression_record,
            [](auto& r) {
                // Density marks are allowed on one-class models, so only the NaN value fails.
                r.svm_type.value = kOneClass;
                r.prob_density_marks = {1, kNaN};
            }),
     "prob_density_marks must be finite, got NaN"},
    {"first_feature_value", edited(regression_record, [](auto& r) { r.SV[1][0].second = kNaN; }),
     "feature value must be finite, got NaN"},
    {"indices_ascending", edited(regression_record, [](auto& r) { r.SV[1] = {{1, 1}, {3, 1}, {3, 1}}; }),
     "support vector 2 feature indices must be ascending: 3 follows 3"},
    {"later_feature_value", edited(regression_record, [](auto& r) { r.SV[0][1].second = kInf; }),
     "feature value must be finite, got inf"},
    {"precomputed_empty", edited(precomputed_record, [](auto& r) { r.SV[2] = {}; }),
     "line 3: precomputed kernel support vector is missing 0:sample_serial_number"},
    {"precomputed_fraction", edited(precomputed_record, [](auto& r) { r.SV[0] = {{0, 2.5}}; }),
     "line 1: precomputed kernel support vector must start with 0:sample_serial_number"},
    {"precomputed_index", edited(precomputed_record, [](auto& r) { r.SV[1] = {{1, 2}}; }),
     "line 2: precomputed kernel support vector must start with 0:sample_serial_number"},
    {"precomputed_below_one", edited(precomputed_record, [](auto& r) { r.SV[1] = {{0, 0}}; }),
     "line 2: precomputed kernel support vector must start with 0:sample_serial_number"},
    // Support vectors are checked one after the other, each in full.
    {"node_checks_before_precomputed",
     edited(precomputed_record, [](auto& r) { r.SV[0] = {{0, 0.5}, {0, 1}}; }),
     "support vector 1 feature indices must be ascending: 0 follows 0"},
};

class RecordChecks : public testing::TestWithParam<BadRecord> {};

TEST_P(RecordChecks, FirstFailingCheckNamesTheField) {
    // check reports only the first failure, prefixed with "model format error: ".
    const auto result = SvmModelRecord::check(GetParam().make());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("model format error: ") + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Svm, RecordChecks, testing::ValuesIn(kBadRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordChecksPass, ValidRecordsLoad) {
    EXPECT_TRUE(validate_model(regression_record()));
    EXPECT_TRUE(validate_model(classifier_record()));
    EXPECT_TRUE(validate_model(precomputed_record()));
    // gamma is only held to >= 0 by the kernels that use it.
    auto linear = regression_record();
    linear.kernel_type.value = kLinear;
    linear.gamma = -0.5;
    // A linear kernel does not use gamma, so a negative value passes.
    EXPECT_TRUE(validate_model(linear));
    // Probability arrays may be empty or hold one entry per rho.
    auto probabilities = classifier_record();
    probabilities.probA = {1, 2, 3};
    probabilities.probB = {1, 2, 3};
    // Three entries each, one per rho of the three-class classifier.
    EXPECT_TRUE(validate_model(probabilities));
    auto one_class = regression_record();
    one_class.svm_type.value = kOneClass;
    // Two density marks on a one-class model pass.
    one_class.prob_density_marks = {0.1, 0.2};
    EXPECT_TRUE(validate_model(one_class));
    // A classifier trained on one label has no class pairs at all.
    auto single = classifier_record();
    single.nr_class = 1;
    single.rho = {};
    single.sv_coef = {};
    single.label = {4};
    single.nSV = {3};
    // One class: no rho, no sv_coef rows, one label, and one nSV entry equal to all 3 support
    // vectors.
    EXPECT_TRUE(validate_model(single));
}

// ---- reading and writing ----

std::vector<std::byte> with_code_at(const SvmModelRecord& record, std::size_t offset,
                                    std::int32_t code) {
    // Overwrites four bytes at offset with a raw int32. The expected messages show that offset 0
    // holds the SVM type code and offset 4 the kernel code.
    auto bytes = codec::encode(record);
    std::memcpy(bytes.data() + offset, &code, sizeof code);
    return bytes;
}

TEST(SvmRecordCodec, RoundTripsAndChecksCodesAsRead) {
    const auto record = classifier_record();
    const auto bytes = codec::encode(record);
    auto decoded = codec::decode<SvmModelRecord>(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, record);

    EXPECT_EQ(codec::decode<SvmModelRecord>(with_code_at(record, 0, 5)).error(),
              "unknown SvmType code 5");
    EXPECT_EQ(codec::decode<SvmModelRecord>(with_code_at(record, 0, -1)).error(),
              "unknown SvmType code -1");
    EXPECT_EQ(codec::decode<SvmModelRecord>(with_code_at(record, 4, 7)).error(),
              "unknown KernelType code 7");
    // The kernel code is read only once the SVM type has passed.
    auto both = with_code_at(record, 0, 9);
    std::int32_t kernel = 9;
    std::memcpy(both.data() + 4, &kernel, 4);
    // With both codes bad, only the SVM type is reported, since it is read first.
    EXPECT_EQ(codec::decode<SvmModelRecord>(both).error(), "unknown SvmType code 9");

    auto bad = record;
    bad.rho = {1, 2};
    // Decoding also runs the record checks, so a well-formed encoding of an inconsistent record
    // fails with the check's message.
    EXPECT_EQ(codec::decode<SvmModelRecord>(codec::encode(bad)).error(),
              "model format error: rho has 2 entries, expected 3 for svm_type c_svc");
}

// ---- LIBSVM round trip ----

struct TrainedFixture {
    Matrix data;
    SvmProblem problem;
    svm_parameter parameters;
    svm_model* model = nullptr;

    // Column 0 is the label and the rest are features. The problem comes first because the
    // parameters take gamma from it. The model is kept beside data and problem because a LIBSVM
    // model trained this way refers to the problem's nodes.
    TrainedFixture(Matrix table, int svm_type, int kernel) : data(std::move(table)) {
        problem = create_problem(data.strided(), data.strided().column(0), 0, false);
        parameters = training_parameters(svm_type, kernel, problem);
        const svm_problem view = problem.view();
        model = svm_train(&view, &parameters);
    }
    // Frees the model and sets the pointer to null.
    ~TrainedFixture() { svm_free_and_destroy_model(&model); }
};

// 24 rows of label row % classes followed by two features derived from the label and the row; with
// 3 classes, row 7 gives label 1, then 1.2 and 1.05.
Matrix labelled_table(int classes) {
    std::vector<double> cells;
    for (int row = 0; row < 24; ++row) {
        const int label = row % classes;
        cells.insert(cells.end(), {double(label), label + 0.1 * (row % 5), 1.0 - label * 0.3 + 0.05 * row});
    }
    return Matrix(24, 3, std::move(cells));
}

class LibsvmRoundTrip : public testing::TestWithParam<std::tuple<int, int, int>> {};

// A record copied from a trained model, validated and reassembled, predicts
// exactly what the trained model predicts.
TEST_P(LibsvmRoundTrip, ReassembledModelPredictsLikeTheTrainedOne) {
    const auto [svm_type, kernel, classes] = GetParam();
    // Silences LIBSVM's training output.
    svm_set_print_string_function([](const char*) {});
    TrainedFixture trained(labelled_table(classes), svm_type, kernel);
    const SvmModelRecord record = record_from_libsvm(*trained.model);
    // Only C-SVC records the real class count; epsilon-SVR records 2.
    EXPECT_EQ(record.nr_class, svm_type == kCSvc ? std::uint64_t(classes) : 2u);
    // Two feature columns give gamma 1/2.
    EXPECT_EQ(record.gamma, 0.5);
    ASSERT_TRUE(validate_model(record)) << validate_model(record).error();
    auto decoded = codec::decode<SvmModelRecord>(codec::encode(record));
    ASSERT_TRUE(decoded) << decoded.error();

    const LibsvmModel reassembled(*decoded);
    for (std::size_t row = 0; row < trained.problem.size(); ++row) {
        const auto features = trained.problem.features(row);
        // Exact equality: the reassembled model must reproduce each prediction bit for bit.
        EXPECT_EQ(reassembled.predict(features), svm_predict(trained.model, features.data()));
    }
}

// The last case trains a C-SVC whose labels are all 0, a single class.
INSTANTIATE_TEST_SUITE_P(Svm, LibsvmRoundTrip,
                         testing::Values(std::tuple{kEpsilonSvr, kLinear, 3},
                                         std::tuple{kEpsilonSvr, kRbf, 3},
                                         std::tuple{kCSvc, kPolynomial, 3},
                                         std::tuple{kCSvc, kSigmoid, 2},
                                         std::tuple{kCSvc, kRbf, 1}));

// ---- the imputer ----

TEST(SVMImputer, FillsOnlyMissingCellsAndRefusesPrecomputedModels) {
    auto created = SVMImputer::create("linear", std::nullopt);
    ASSERT_TRUE(created);
    SVMImputer imputer = std::move(*created);
    Matrix data = labelled_table(3);
    data(2, 1) = kNaN;
    data(5, 0) = kNaN;
    // Without a categorical list every column is numeric, so each of the 3 columns gets an
    // epsilon-SVR model.
    ASSERT_TRUE(imputer.fit(data, std::nullopt));
    ASSERT_EQ(imputer.models.size(), 3u);
    for (const auto& model : imputer.models) EXPECT_EQ(model.svm_type.value, kEpsilonSvr);

    auto filled = imputer.impute(data);
    ASSERT_TRUE(filled);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (std::isnan(data.cells()[i]))
            EXPECT_FALSE(std::isnan(filled->cells()[i]));
        else
            EXPECT_EQ(filled->cells()[i], data.cells()[i]);
    }

    // A precomputed-kernel record in place of a trained one makes impute refuse with a ValueError.
    imputer.models[1] = precomputed_record();
    const auto refused = imputer.impute(data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().python_class(), PythonClass::ValueError);
}

// A refit on a float table (no label-encoding information) keeps the roles
// of the last labelled fit: the remembered string column starts from its
// most frequent code and gets a classifier.
TEST(SVMImputer, NumericRefitKeepsTheRememberedRoles) {
    SVMImputer imputer = *SVMImputer::create("linear", "label");
    Matrix labelled = labelled_table(3);
    labelled(4, 1) = kNaN;
    ASSERT_TRUE(imputer.fit(labelled, std::vector<std::uint64_t>{0}));
    Matrix numeric = labelled;
    // Row 5 held code 2, so codes 0 and 1 keep 8 cells each and code 2 keeps 7; the tie goes to
    // the smaller code, 0.
    numeric(5, 0) = kNaN;
    ASSERT_TRUE(imputer.fit(numeric, std::nullopt));
    EXPECT_EQ(imputer.cat_cols, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(imputer.num_cols, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(imputer.models[0].svm_type.value, kCSvc);
    EXPECT_EQ(imputer.models[1].svm_type.value, kEpsilonSvr);
    EXPECT_EQ(imputer.models[2].svm_type.value, kEpsilonSvr);
    EXPECT_EQ((*imputer.init.sample_means)[0], 0.0);  // codes 0, 1, 2 tie: the smallest
    const auto filled = imputer.impute(numeric);
    ASSERT_TRUE(filled);
    const double predicted = (*filled)(5, 0);
    // A classifier can only output one of the codes it trained on.
    EXPECT_TRUE(predicted == 0.0 || predicted == 1.0 || predicted == 2.0) << predicted;
}

// Remembered indices beyond the refitted table name nothing in it: column 2
// of the first fit does not exist in the second table.
TEST(SVMImputer, RememberedColumnsBeyondTheTableAreIgnored) {
    SVMImputer imputer = *SVMImputer::create("linear", "label");
    Matrix labelled = labelled_table(3);
    for (std::size_t r = 0; r < labelled.rows(); ++r) labelled(r, 2) = double(r % 2);
    labelled(4, 2) = kNaN;
    ASSERT_TRUE(imputer.fit(labelled, std::vector<std::uint64_t>{2}));
    // Read row by row, column 0 holds 1, 5 and 2 (mean 8/3) and column 1 holds 2, 3 and 1 (mean
    // 2).
    Matrix numeric(4, 2, {1, 2, kNaN, 3, 5, 1, 2, kNaN});
    ASSERT_TRUE(imputer.fit(numeric, std::nullopt));
    EXPECT_EQ(imputer.cat_cols, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(imputer.num_cols, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_EQ(imputer.models.size(), 2u);
    for (const auto& model : imputer.models) EXPECT_EQ(model.svm_type.value, kEpsilonSvr);
    EXPECT_EQ(*imputer.init.sample_means, (std::vector<double>{8.0 / 3, 2.0}));
}

// A classifier's labels are ints: a remembered string column of a float
// table must hold label codes, or the refit fails before any training.
TEST(SVMImputer, RememberedStringColumnMustHoldCodes) {
    // Each value is put into the remembered column and must be refused as a label code before
    // anything trains.
    for (const double bad : {-1.0, 0.5, 1e300, std::numeric_limits<double>::infinity()}) {
        SVMImputer imputer = *SVMImputer::create("linear", "label");
        ASSERT_TRUE(imputer.fit(labelled_table(2), std::vector<std::uint64_t>{0}));
        Matrix numeric = labelled_table(2);
        numeric(3, 0) = bad;
        const auto result = imputer.fit(numeric, std::nullopt);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().python_class(), PythonClass::RuntimeError);
        EXPECT_NE(result.error().render().find("is not a label code"), std::string::npos);
    }
}

TEST(SVMImputer, PrecomputedKernelNeverTrains) {
    SVMImputer imputer = *SVMImputer::create("linear", std::nullopt);
    // The kernel is set after create, which would refuse a precomputed kernel by name.
    imputer.kernel.value = kPrecomputed;
    const auto result = imputer.fit(labelled_table(2), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "Failed to train SVM at column: 0 because a precomputed kernel cannot train on "
              "feature vectors");
    // The failed fit leaves no partial models behind and the imputer unfitted.
    EXPECT_TRUE(imputer.models.empty());
    EXPECT_FALSE(imputer.is_fitted);
}

TEST(SVMImputer, UnknownKernelNamesTheSupportedOnes) {
    const auto result = SVMImputer::create("precomputed", std::nullopt);
    ASSERT_FALSE(result);
    // create accepts only the four names listed in the message.
    EXPECT_EQ(result.error().render(),
              "SVM.Kernel: [precomputed] is not supportedSupported values: [\"linear\", \"rbf\", "
              "\"sigmoid\", \"polynomial\"]");
}

}  // namespace
}  // namespace norvale

namespace norvale {
namespace {

// The one-vs-one models of a label column are counted before anything
// trains: 447 labels (99,681 models) may train, 448 (100,128) may not, and
// the refusal names the column, the count and the remedy. Numeric columns
// train one model whatever their distinct values.
TEST(SvmTrainingCost, RefusesMoreOneVsOneModelsThanOneFitCanTrain) {
    // n distinct labels need n(n-1)/2 one-vs-one models, so 447*446/2 and 448*447/2 fall on either
    // side of the limit.
    for (const std::size_t labels : {447u, 448u}) {
        Matrix data(labels, 2);
        for (std::size_t r = 0; r < labels; ++r) {
            data(r, 0) = static_cast<double>(r);
            data(r, 1) = static_cast<double>(r) * 0.5;
        }
        // The flags mark which columns hold labels; with none marked, a numeric column passes
        // whatever its number of distinct values.
        EXPECT_FALSE(check_training_cost(data, {false, false})) << labels;
        const auto refusal = check_training_cost(data, {false, true});
        if (labels == 447) {
            EXPECT_FALSE(refusal);
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->column, 1u);
        EXPECT_FALSE(refusal->out_of_memory);
        EXPECT_EQ(refusal->message,
                  "its 448 labels in 448 rows need 100128 one-vs-one models, more than the 100000 "
                  "one fit can train; an ID-like column cannot be imputed this way: leave it out of "
                  "the table");
    }
}

// A refused fit trains nothing and keeps the imputer unfitted.
TEST(SvmTrainingCost, ARefusedFitTrainsNothing) {
    // Column 0, marked as the label column, has one distinct code per row; column 1 is all gaps
    // except row 0.
    Matrix data(448, 2);
    for (std::size_t r = 0; r < 448; ++r) {
        data(r, 0) = static_cast<double>(r);
        data(r, 1) = std::nan("");
    }
    data(0, 1) = 1.0;
    auto imputer = SVMImputer::create("rbf", "label");
    ASSERT_TRUE(imputer);
    const auto fitted = imputer->fit(data, std::vector<std::uint64_t>{0});
    ASSERT_FALSE(fitted);
    EXPECT_NE(fitted.error().render().find("100128 one-vs-one models"), std::string::npos);
    EXPECT_FALSE(imputer->is_fitted);
    // The refusal comes before any training, so no model is kept.
    EXPECT_TRUE(imputer->models.empty());
}

}  // namespace
}  // namespace norvale
