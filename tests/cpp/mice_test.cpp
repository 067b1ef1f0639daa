// The MICE backends and the Mice record on small hand-checked problems.
// Comparisons with numpy and scikit-learn live in tests/python/test_mice.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "codec/state_codec.hpp"
#include "imputer/mice/backend/solver.hpp"
#include "imputer/mice/model/mice.hpp"

namespace norvale::mice {
namespace {

// Quiet NaN marks a missing cell in the raw tables given to partition_rows and fit_impl, and
// stands for an undefined prediction or pool entry in the donor cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Cells are listed row by row, so rows_of(2, 3, {1, 0, 0, 0, 1, 0}) has rows (1, 0, 0) and (0, 1,
// 0).
Matrix rows_of(std::size_t rows, std::size_t cols, std::vector<double> cells) {
    return Matrix(rows, cols, std::move(cells));
}

// Reads the weights of a fitted linear or ridge model; any other alternative makes std::get throw
// bad_variant_access, and the coefficients are empty until a fit has set them.
std::vector<double> coefficients(const Solver& model) {
    if (const auto* linear = std::get_if<LinearRegression>(&model)) return linear->coefficients->values;
    return std::get<Ridge>(model).coefficients->values;
}

// Fits on x (row-major) and y, failing the test on an error.
void fit_ok(Solver& model, const Matrix& x, const std::vector<double>& y) {
    // The ones column is added here, so callers pass bare features and coefficient 0 is the
    // intercept; the ASSERT only leaves this helper, and the calling test carries on.
    auto status = fit(model, add_bias_column(x), y);
    ASSERT_TRUE(status) << status.error().render();
}

// On an error the test is marked failed and an empty vector comes back instead of a prediction.
std::vector<double> predict_ok(const Solver& model, const Matrix& x) {
    auto out = predict(model, add_bias_column(x));
    EXPECT_TRUE(out) << out.error().render();
    return out ? *out : std::vector<double>{};
}

// The model is taken by value, so the caller's copy stays unfitted; an empty string means the fit
// succeeded, which makes an EXPECT_EQ against a message fail in that case too.
std::string fit_error(Solver model, const Matrix& x, const std::vector<double>& y) {
    auto status = fit(model, add_bias_column(x), y);
    return status ? "" : status.error().render();
}

TEST(DesignMatrix, OnesFirstThenTheFeatures) {
    // The block is stored column by column: for rows (1, 2), (3, 4), (5, 6) it holds the ones 1,
    // 1, 1, then 1, 3, 5, then 2, 4, 6.
    const DesignMatrix block = add_bias_column(rows_of(3, 2, {1, 2, 3, 4, 5, 6}));
    const ConstBlock whole = block.block(true);
    EXPECT_EQ(whole.cols, 3u);
    EXPECT_EQ(std::vector<double>(whole.data, whole.data + 9),
              (std::vector<double>{1, 1, 1, 1, 3, 5, 2, 4, 6}));
    // block(false) is the same storage moved on by one column of `rows` cells, so no copy is made;
    // a table with no features still gets its ones column.
    EXPECT_EQ(block.block(false).data, whole.data + 3);  // without the ones column
    EXPECT_EQ(add_bias_column(Matrix(2, 0)).block(true).cols, 1u);
}

// Linear and ridge models through the same fit/predict dispatch.
class RegressionModels : public testing::TestWithParam<Solver> {};

// Points on y = 3 + 2x: the intercept comes first, and predictions at 10 and −1 are 23 and 1;
// ridge's penalty of 1e-9 keeps it within these tolerances.
TEST_P(RegressionModels, ExactLineGivesInterceptFirst) {
    Solver model = GetParam();
    fit_ok(model, rows_of(4, 1, {0, 1, 2, 3}), {3, 5, 7, 9});
    const auto w = coefficients(model);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NEAR(w[0], 3.0, 1e-6);
    EXPECT_NEAR(w[1], 2.0, 1e-6);
    const auto out = predict_ok(model, rows_of(2, 1, {10, -1}));
    EXPECT_NEAR(out[0], 23.0, 1e-5);
    EXPECT_NEAR(out[1], 1.0, 1e-5);
}

// With no features only the ones column remains, so the fit is the mean (1 + 2 + 6) / 3 = 3 for
// every row.
TEST_P(RegressionModels, NoFeaturesPredictsTheMean) {
    Solver model = GetParam();
    fit_ok(model, Matrix(3, 0), {1, 2, 6});
    for (const double value : predict_ok(model, Matrix(2, 0))) EXPECT_NEAR(value, 3.0, 1e-12);
}

// A model straight from GetParam has no coefficients yet, and predict reports that instead of
// computing anything.
TEST_P(RegressionModels, PredictBeforeFitIsNotFitted) {
    auto out = predict(GetParam(), add_bias_column(Matrix(1, 1)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), "This imputer is not fitted. Call fit before transform.");
}

// Fitted on one feature plus the ones column (two weights) and asked about three features (four
// columns), predict refuses with a ValueError rather than reading past the weights.
TEST_P(RegressionModels, WeightsOfAnotherWidthAreAShapeError) {
    Solver model = GetParam();
    fit_ok(model, rows_of(3, 1, {0, 1, 2}), {1, 2, 3});
    auto out = predict(model, add_bias_column(Matrix(2, 3)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().python_class(), PythonClass::ValueError);
}

// Linear is variant index 0, so any other index is named Ridge here.
INSTANTIATE_TEST_SUITE_P(Mice, RegressionModels,
                         testing::Values(Solver(LinearRegression{}),
                                         Solver(Ridge{1e-9, std::nullopt, true})),
                         [](const auto& info) {
                             return std::string(info.param.index() == 0 ? "Linear" : "Ridge");
                         });

// Two identical columns with y = 1 + 2x: the minimum-norm answer gives each column half of the
// slope 2.
TEST(LinearRegression, MinimumNormOnRankDeficientAndWideBlocks) {
    Solver twins = LinearRegression{};
    fit_ok(twins, rows_of(4, 2, {0, 0, 1, 1, 2, 2, 3, 3}), {1, 3, 5, 7});
    const auto w = coefficients(twins);
    EXPECT_NEAR(w[1], 1.0, 1e-12);  // the common slope 2 split evenly
    EXPECT_NEAR(w[2], 1.0, 1e-12);

    // Two rows against four unknowns (three features and the intercept): the fit reproduces both
    // targets exactly.
    Solver wide = LinearRegression{};
    fit_ok(wide, rows_of(2, 3, {1, 0, 0, 0, 1, 0}), {2, 4});
    const auto out = predict_ok(wide, rows_of(2, 3, {1, 0, 0, 0, 1, 0}));
    EXPECT_NEAR(out[0], 2.0, 1e-12);
    EXPECT_NEAR(out[1], 4.0, 1e-12);
}

// An infinite value in the features or in the target is refused with the same message, by ridge as
// well.
TEST(LinearRegression, NonFiniteDataIsRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(fit_error(LinearRegression{}, rows_of(3, 1, {0, inf, 1}), {1, 2, 3}),
              "Unable to compute least squares solution! the data hold an infinite value");
    EXPECT_EQ(fit_error(LinearRegression{}, rows_of(3, 1, {0, 1, 2}), {1, -inf, 3}),
              "Unable to compute least squares solution! the data hold an infinite value");
    EXPECT_EQ(fit_error(Ridge{}, rows_of(3, 1, {0, inf, 1}), {1, 2, 3}),
              "Unable to compute least squares solution! the data hold an infinite value");
}

TEST(LinearRegression, WithoutBiasFitsNoIntercept) {
    // Without bias no ones column is added, so the single weight is the slope 2 of y = 2x.
    Solver model = LinearRegression{std::nullopt, false};
    fit_ok(model, rows_of(2, 1, {1, 2}), {2, 4});
    EXPECT_EQ(coefficients(model).size(), 1u);
    EXPECT_NEAR(coefficients(model)[0], 2.0, 1e-12);
}

TEST(Ridge, LargePenaltyPredictsTheMeanAndZeroPenaltyIsLeastSquares) {
    const Matrix x = rows_of(4, 2, {0, 1, 1, 0, 2, 2, 3, 1});
    const std::vector<double> y = {1, 2, 4, 3};
    // A huge penalty drives the slopes to zero and leaves the intercept at the mean (1 + 2 + 4 +
    // 3) / 4 = 2.5, so the intercept is not shrunk with them.
    Solver heavy = Ridge{1e12, std::nullopt, true};
    fit_ok(heavy, x, y);
    for (const double value : predict_ok(heavy, x)) EXPECT_NEAR(value, 2.5, 1e-9);

    // At zero penalty ridge matches plain least squares on all three coefficients.
    Solver plain = Ridge{0.0, std::nullopt, true};
    Solver least = LinearRegression{};
    fit_ok(plain, x, y);
    fit_ok(least, x, y);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(coefficients(plain)[i], coefficients(least)[i], 1e-12);
}

TEST(Ridge, ZeroPenaltyOnAZeroSingularValueGivesNaN) {
    Solver model = Ridge{0.0, std::nullopt, true};
    // Column 2 is constantly 5, the same direction as the ones column; with zero penalty the test
    // expects a NaN intercept here, not a minimum-norm answer.
    fit_ok(model, rows_of(3, 2, {1, 5, 2, 5, 3, 5}), {1, 2, 3});  // a constant column
    EXPECT_TRUE(std::isnan(coefficients(model)[0]));
}

// No rows at all fails with this message before any solve.
TEST(Ridge, EmptyBlockIsAnInvalidOperation) {
    EXPECT_EQ(fit_error(Ridge{}, Matrix(0, 2), {}),
              "Not a valid operation: compute mean on empty array");
}

// argmax returns the index in `first`; of equal maxima the last wins, so {1, 3, 3} gives 2.
TEST(Argmax, LastOfEqualMaximaUnderTheTotalOrder) {
    const std::vector<double> ties = {1, 3, 3};
    EXPECT_EQ(argmax(ties)->first, 2u);
    const std::vector<double> zeros = {0.0, -0.0};  // −0 ranks below +0
    EXPECT_EQ(argmax(zeros)->first, 0u);
    const std::vector<double> with_nan = {kNaN, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(argmax(with_nan)->first, 0u);  // +NaN ranks above +∞
    // An empty span is an error, the same message a classifier without classes reports.
    auto empty = argmax(std::span<const double>{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().render(), "Not a valid operation: computing argmax on empty array!");
}

// Fits through the Solver variant and copies the classifier out; EXPECT rather than ASSERT lets a
// failed fit still return a model.
LogisticRegression fitted_classifier(const Matrix& x, const std::vector<double>& labels) {
    Solver model = LogisticRegression{};
    auto status = fit(model, add_bias_column(x), labels);
    EXPECT_TRUE(status);
    return std::get<LogisticRegression>(model);
}

// Three clusters near (0, 0), (5, 0) and (0, 5): one row of weights per class, each as wide as the
// two features plus the ones column.
TEST(LogisticRegression, OneRowOfWeightsPerClassAndSeparatedClassesPredicted) {
    const Matrix x = rows_of(6, 2, {0, 0, 0.1, 0, 5, 0, 5.1, 0.1, 0, 5, 0.1, 5.1});
    const auto model = fitted_classifier(x, {0, 0, 1, 1, 2, 2});
    EXPECT_EQ(model.n_classes, 3u);
    EXPECT_EQ(model.coefficients->rows(), 3u);
    EXPECT_EQ(model.coefficients->cols(), 3u);
    const auto out = predict(Solver(model), add_bias_column(x));
    EXPECT_EQ(*out, (std::vector<double>{0, 0, 1, 1, 2, 2}));
}

// Classes are the codes 0 … n_classes − 1, so no prediction reaches beyond.
TEST(LogisticRegression, LabelsAreTruncatedSaturatingCodes) {
    struct Case {
        std::vector<double> labels;
        std::uint64_t classes;
    };
    const Matrix x = rows_of(4, 1, {0, 1, 2, 3});
    // Each case gives the labels and the class count the fit must find.
    for (const Case& c : {Case{{0, 0, 0, 0}, 1},
                          Case{{0, 0, 2, 2}, 2},  // class 1 fits an all-zero indicator
                          Case{{-1, -1, 2.7, 2.7}, 2}}) {
        const auto model = fitted_classifier(x, c.labels);
        EXPECT_EQ(model.n_classes, c.classes);
        // Every predicted code stays below the class count.
        for (const double label : *predict(Solver(model), add_bias_column(x)))
            EXPECT_LT(label, static_cast<double>(c.classes));
    }
}

// 40 000 rows put 26 classes in one solve, so 40 classes take two batches;
// each row of weights must still be its class's own least-squares fit.
TEST(LogisticRegression, BatchedClassesEqualTheirOwnSolves) {
    // Features cycle through 0 … 96 and labels through 0 … 39, so every class has rows.
    const std::size_t rows = 40000, classes = 40;
    Matrix x(rows, 1);
    std::vector<double> labels(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        x(i, 0) = static_cast<double>(i % 97);
        labels[i] = static_cast<double>(i % classes);
    }
    const auto model = fitted_classifier(x, labels);
    ASSERT_EQ(model.coefficients->rows(), classes);
    // Classes 0, 25, 26 and 39 cover both sides of the boundary at 26; each row of weights must
    // equal a plain least-squares fit on its 0/1 indicator.
    for (const std::size_t c : {std::size_t{0}, std::size_t{25}, std::size_t{26}, classes - 1}) {
        std::vector<double> indicator(rows);
        for (std::size_t i = 0; i < rows; ++i) indicator[i] = labels[i] == c ? 1.0 : 0.0;
        Solver own = LinearRegression{};
        fit_ok(own, x, indicator);
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_NEAR((*model.coefficients)(c, j), coefficients(own)[j], 1e-12) << c;
    }
}

TEST(LogisticRegression, NoClassesCannotPredictARow) {
    // No rows of weights means an empty score vector for each row, so prediction ends in argmax's
    // empty-array error.
    LogisticRegression model;
    model.coefficients = Matrix(0, 2);
    auto out = predict(Solver(model), add_bias_column(Matrix(1, 1)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), "Not a valid operation: computing argmax on empty array!");
}

TEST(Pmm, BackendNamesInLowerCase) {
    // The backend name is lowered before it is checked, so "Ridge" is accepted and "Lasso" is
    // reported as "lasso".
    EXPECT_TRUE(std::holds_alternative<Ridge>(*PMM::create(5, "Ridge", 2.0)->model));
    auto lasso = PMM::create(5, "Lasso", 1.0);
    ASSERT_FALSE(lasso);
    EXPECT_EQ(lasso.error().render(),
              "PMM.Backend: [lasso] is not supportedSupported values: [\"linear\", \"ridge\"]");
}

// Each case gives the pool, the prediction, the number of slots k and the donors expected in slot
// order.
TEST(Pmm, DonorSlotWalk) {
    struct Case {
        std::vector<double> pool;
        double prediction;
        std::size_t k;
        std::vector<double> donors;
    };
    for (const Case& c : {
             // With pool {1, 2, 9} and prediction 10, the slots fill with 1 and 2; then 9, at
             // distance 1, replaces 1, at distance 9.
             Case{{1, 2, 9}, 10, 2, {2, 9}},        // 9 replaces the farthest donor 1
             Case{{4, 6, 5}, 5, 2, {6, 5}},         // 5 replaces 6's twin 4 in the higher slot
             Case{{3, 7, 3, 7}, 5, 2, {7, 3}},      // later equals never displace earlier ones
             Case{{1, 2, 3}, kNaN, 2, {}},          // nothing is closer than an empty slot
             Case{{1, kNaN, 2}, 0, 1, {1}},
         }) {
        // A NaN prediction fills no slot, and a NaN pool entry is passed over, so {1, NaN, 2} near
        // 0 keeps only 1.
        EXPECT_EQ(select_donors(c.pool, c.prediction, c.k), c.donors);
    }
}

TEST(Pmm, CopiesDrawAlikeAndNoDonorsMeansNoDraw) {
    auto made = PMM::create(2, "linear", 1.0);
    Solver first = std::move(*made);
    // The copy is made before either fit, so both models start from the same random state and draw
    // the same donors for the same queries.
    Solver second = first;
    const Matrix x = rows_of(5, 1, {0, 1, 2, 3, 4});
    fit_ok(first, x, {0, 1, 2, 3, 4});
    fit_ok(second, x, {0, 1, 2, 3, 4});
    const Matrix query = rows_of(4, 1, {0.4, 2.5, 1, 3});
    const auto drawn = predict_ok(first, query);
    EXPECT_EQ(drawn, predict_ok(second, query));
    const auto& model = std::get<PMM>(first);
    // Sampling from no donors returns NaN and leaves the random state where it was.
    const auto before = model.rng.snapshot().state();
    EXPECT_TRUE(std::isnan(sample(model, {})));
    EXPECT_EQ(model.rng.snapshot().state(), before);
}

TEST(Pmm, ZeroNeighboursWithAPoolIsAnInvalidOperation) {
    // Zero neighbours with a non-empty pool leaves no donor to pick from, which reports argmax's
    // empty-array error.
    Solver model = *PMM::create(0, "linear", 1.0);
    fit_ok(model, rows_of(2, 1, {0, 1}), {0, 1});
    auto out = predict(model, add_bias_column(rows_of(1, 1, {0})));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), "Not a valid operation: computing argmax on empty array!");
}

// ---- persisted form ----

Solver nested_pmm(std::size_t depth) {
    // depth 0 gives a bare linear model; each further level wraps the previous model in a Box
    // inside a PMM.
    Solver model = LinearRegression{};
    for (std::size_t i = 0; i < depth; ++i) {
        PMM wrapper;
        wrapper.model = Box<Solver>(std::move(model));
        model = std::move(wrapper);
    }
    return model;
}

TEST(SolverState, RoundTripKeepsNestedModels) {
    PMM pmm = *PMM::create(5, "ridge", 0.5);
    pmm.pool = codec::Array1{{1, 2}};
    std::get<Ridge>(*pmm.model).coefficients = codec::Array1{{0.5, -1}};
    const std::vector<Solver> models = {pmm, LinearRegression{codec::Array1{{1, 2}}, true}};
    // Encoding the decoded list again must give the same bytes, so nothing is lost or reordered in
    // the round trip.
    const auto bytes = codec::encode(models);
    auto decoded = codec::decode<std::vector<Solver>>(bytes);
    ASSERT_TRUE(decoded);
    const auto& back = std::get<PMM>((*decoded)[0]);
    EXPECT_EQ(back.pool->values, (std::vector<double>{1, 2}));
    EXPECT_EQ(std::get<Ridge>(*back.model).alpha, 0.5);
    EXPECT_EQ(std::get<Ridge>(*back.model).coefficients->values, (std::vector<double>{0.5, -1}));
    EXPECT_EQ(codec::encode(*decoded), bytes);
}

TEST(SolverState, NestingIsBounded) {
    // Exactly kMaxBoxDepth levels decode; one more is refused with the message below.
    EXPECT_TRUE(codec::decode<Solver>(codec::encode(nested_pmm(codec::kMaxBoxDepth))));
    auto deep = codec::decode<Solver>(codec::encode(nested_pmm(codec::kMaxBoxDepth + 1)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nesting deeper than 32 levels");
}

TEST(MiceState, FittedStateNeedsOneFillValuePerModel) {
    Mice mice;
    mice.is_fitted = true;
    mice.models = {LinearRegression{}, LinearRegression{}};
    // Two models with one fill value is refused at decode; adding the second makes it valid.
    mice.init.sample_means = std::vector<double>{1.0};
    EXPECT_FALSE(codec::decode<Mice>(codec::encode(mice)));
    mice.init.sample_means->push_back(2.0);
    EXPECT_TRUE(codec::decode<Mice>(codec::encode(mice)));
}

TEST(MiceState, IterationsAreBounded) {
    Mice mice;
    mice.max_iter = kMaxRestoredIterations;
    EXPECT_TRUE(codec::decode<Mice>(codec::encode(mice)));
    // 2^59 is 576460752303423488, far above the allowed maximum, and is refused at decode.
    mice.max_iter = std::uint64_t{1} << 59;
    auto decoded = codec::decode<Mice>(codec::encode(mice));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid value: max_iter 576460752303423488 is more than the 100000 allowed");
}

// ---- the chained iterations ----

TEST(Mice, SplitAndWriteBack) {
    const Matrix raw = rows_of(3, 3, {1, 2, 3, kNaN, 5, 6, 7, kNaN, 9});
    const Matrix imputed = rows_of(3, 3, {1, 2, 3, 4, 5, 6, 7, 3.5, 9});
    // Column 0 is observed in rows 0 and 2 and missing in row 1 of the raw table.
    const ColumnRows rows = partition_rows(raw, 0);
    EXPECT_EQ(rows.observed, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(rows.missing, (std::vector<std::size_t>{1}));
    // y_obs takes column 0 at rows 0 and 2, giving {1, 7}.
    const Split parts = split(imputed, raw, 0, rows);
    EXPECT_EQ(parts.y_obs, (std::vector<double>{1, 7}));
    // Features come from the imputed table column by column: column 1 at rows 0 and 2 is {2, 3.5},
    // with 3.5 filling the raw NaN, then column 2 is {3, 9}.
    const ConstBlock obs = parts.x_obs.block(false);
    EXPECT_EQ(std::vector<double>(obs.data, obs.data + 4), (std::vector<double>{2, 3.5, 3, 9}));
    const ConstBlock miss = parts.x_miss.block(false);
    EXPECT_EQ(std::vector<double>(miss.data, miss.data + 2), (std::vector<double>{5, 6}));

    Matrix target = imputed;
    // Only the listed missing rows are written: row 1 of column 0 and row 2 of column 1.
    update_column(target, 0, rows.missing, std::vector<double>{-4});
    update_column(target, 1, partition_rows(raw, 1).missing, std::vector<double>{-3.5});
    EXPECT_EQ(target, rows_of(3, 3, {1, 2, 3, -4, 5, 6, 7, -3.5, 9}));
}

// Large blocks are gathered by several tasks; every row must land in place.
TEST(Mice, GatheredBlockOfManyRows) {
    const std::size_t n = 5000, cols = 3;
    Matrix table(n, cols);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < cols; ++j) table(i, j) = static_cast<double>(i * 10 + j);
    std::vector<std::size_t> rows;
    // Rows are listed in descending order, skipping every i with i % 3 == 1, so the gather must
    // follow the list rather than table order.
    for (std::size_t i = n; i-- > 0;)
        if (i % 3 != 1) rows.push_back(i);
    // Column 1 is left out, so feature 0 is table column 0 and feature 1 is table column 2.
    const DesignMatrix block = gather_features(table, rows, 1);
    ASSERT_EQ(block.rows(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(block.feature(0)[k], table(rows[k], 0));
        EXPECT_EQ(block.feature(1)[k], table(rows[k], 2));
    }
}

// Column 1 is predicted from what column 0 wrote in the same iteration: with
// one iteration, rows whose column 0 was missing see column 0's prediction,
// not its starting mean.
TEST(Mice, ColumnsSeeEarlierColumnsOfTheSameIteration) {
    Mice mice;
    mice.max_iter = 1;
    // Column 0 = 2·column 2 exactly, column 1 = column 0 + 1 exactly.
    const Matrix raw = rows_of(5, 3, {0, 1, 0,  2, 3, 1,  kNaN, kNaN, 2,  6, 7, 3,  8, 9, 4});
    // No categorical columns are named, so every column gets the linear model.
    auto imputed = mice.fit_impl(raw, std::nullopt);
    ASSERT_TRUE(imputed) << imputed.error().render();
    // Row 2 has columns 0 and 1 missing: column 0 is 2 · 2 = 4 and column 1 is then 4 + 1 = 5.
    EXPECT_NEAR((*imputed)(2, 0), 4.0, 1e-9);
    EXPECT_NEAR((*imputed)(2, 1), 5.0, 1e-9);  // from column 0's 4, not its mean 4
}

TEST(Mice, InfiniteCellFailsAtOnceAndKeepsThePreviousFit) {
    Mice mice;
    mice.max_iter = 3;
    const Matrix first = rows_of(4, 2, {0, 1, 1, kNaN, 2, 5, 3, 7});
    ASSERT_TRUE(mice.fit_impl(first, std::vector<std::uint64_t>{}));
    const Mice before = mice;
    const double inf = std::numeric_limits<double>::infinity();
    const Matrix wider = rows_of(3, 3, {0, inf, 1, kNaN, 2, 3, 1, 1, kNaN});
    // The wider table with an infinite cell fails at its first column's fit.
    auto failed = mice.fit_impl(wider, std::vector<std::uint64_t>{0});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(),
              "Unable to compute least squares solution! the data hold an infinite value");
    // After the failure the encoded state and the imputations of the first table are those of the
    // earlier fit.
    EXPECT_EQ(codec::encode(mice), codec::encode(before));
    EXPECT_EQ(*mice.impute(first), *before.impute(first));
}

TEST(Mice, InterruptionStopsBeforeTheNextColumn) {
    Mice mice;
    mice.max_iter = 1000;
    const Matrix raw = rows_of(4, 2, {0, 1, 1, kNaN, 2, 5, kNaN, 7});
    int asked = 0;
    // The callback is asked before each column and returns true on its fifth call, so fit stops
    // there and the model stays unfitted.
    auto stopped = mice.fit_impl(raw, std::nullopt, [&] { return ++asked == 5; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(asked, 5);
    EXPECT_FALSE(mice.is_fitted);
    mice.max_iter = 2;
    ASSERT_TRUE(mice.fit_impl(raw, std::nullopt));
    mice.max_iter = 1000;
    asked = 0;
    // Imputing with 1000 iterations stops on the third ask of its own callback.
    EXPECT_FALSE(mice.impute(raw, [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
}

// With no iterations each model is created but never fitted, and imputation keeps the column means
// of the observed cells.
TEST(Mice, ZeroIterationsKeepTheStartingFill) {
    Mice mice;
    mice.max_iter = 0;
    const Matrix raw = rows_of(3, 2, {1, kNaN, 3, 4, kNaN, 8});
    ASSERT_TRUE(mice.fit_impl(raw, std::nullopt));
    EXPECT_TRUE(mice.is_fitted);
    EXPECT_EQ(mice.models.size(), 2u);
    EXPECT_FALSE(std::get<LinearRegression>(mice.models[0]).coefficients);
    // Column 0's mean is (1 + 3) / 2 = 2 and column 1's is (4 + 8) / 2 = 6, filling rows 2 and 0.
    EXPECT_EQ(*mice.impute(raw), rows_of(3, 2, {1, 6, 3, 4, 2, 8}));
}

TEST(Mice, EncodedColumnsGetTheClassifier) {
    Mice mice;
    mice.max_iter = 2;
    const Matrix raw = rows_of(4, 2, {0, 1, 1, 2, 0, kNaN, 1, 2.5});
    // Column 0 is named as encoded, so it gets the classifier while column 1 keeps linear
    // regression.
    ASSERT_TRUE(mice.fit_impl(raw, std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(std::holds_alternative<LogisticRegression>(mice.models[0]));
    EXPECT_TRUE(std::holds_alternative<LinearRegression>(mice.models[1]));
    // n_iter records the two iterations run.
    EXPECT_EQ(mice.n_iter, 2u);
}

// A one-column table leaves a classifier without intercept no column at all:
// its weights have no cells, every score is 0 and the last class wins.
TEST(Mice, OneColumnClassifierWithoutInterceptHasNoWeights) {
    Mice mice;
    mice.max_iter = 2;
    // The classifier is set to fit without an intercept before fit_impl builds its models.
    std::get<LogisticRegression>(mice.cat_backend).bias = false;
    const Matrix raw = rows_of(4, 1, {0, 1, kNaN, 1});
    const auto fitted = mice.fit_impl(raw, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(fitted) << fitted.error().render();
    const auto& model = std::get<LogisticRegression>(mice.models[0]);
    // Codes 0 and 1 give two classes, each with a row of weights but no column.
    EXPECT_EQ(model.n_classes, 2u);
    EXPECT_EQ(model.coefficients->rows(), 2u);
    EXPECT_EQ(model.coefficients->cols(), 0u);
    // The missing row 2 gets code 1, the last class, at fit and at impute alike.
    EXPECT_EQ(*fitted, rows_of(4, 1, {0, 1, 1, 1}));
    EXPECT_EQ(*mice.impute(raw), rows_of(4, 1, {0, 1, 1, 1}));
}

}  // namespace
}  // namespace norvale::mice
