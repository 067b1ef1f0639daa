// One SVM model per call on a caller-designed feature matrix: a regression
// that follows a line, a classifier that separates two groups, rows without
// a label left out of training, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "codec/state_codec.hpp"
#include "imputer/svm/svm_column.hpp"
#include "stored_table.hpp"

namespace norvale {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Matrix column(const std::vector<double>& values) {
    return Matrix(values.size(), 1, std::vector<double>(values));
}

// The problem of `features` and `labels`, then its model.
Result<SvmModelRecord> train(TableCells features, std::span<const double> labels,
                             const SvmColumnOptions& options) {
    auto problem = training_problem(features, labels);
    if (!problem) return std::unexpected(std::move(problem).error());
    return train_svm_column(*problem, options);
}

TEST(SvmColumn, RegressionFollowsALine) {
    std::vector<double> x, y;
    for (int i = 0; i <= 20; ++i) {
        x.push_back(i / 10.0 - 1.0);
        y.push_back(i == 7 ? NaN : 2.0 * (i / 10.0 - 1.0));
    }
    const SvmColumnOptions options{kEpsilonSvr, kLinear, 10.0, 0.01, 1.0, 0.0, 3, 1e-4};
    const auto model = train(column(x).strided(), y, options);
    ASSERT_TRUE(model.has_value());
    const auto predicted = predict_svm_column(*model, column({-0.3, 0.5}).strided());
    ASSERT_TRUE(predicted.has_value());
    EXPECT_NEAR((*predicted)[0], -0.6, 0.05);
    EXPECT_NEAR((*predicted)[1], 1.0, 0.05);
}

TEST(SvmColumn, ClassifierSeparatesTwoGroupsAndSurvivesTheCodec) {
    const std::vector<double> x{-2, -1.5, -1, 1, 1.5, 2};
    const std::vector<double> y{0, 0, 0, 1, 1, 1};
    const SvmColumnOptions options{kCSvc, kRbf, 1.0, 0.1, 0.5, 0.0, 3, 1e-3};
    const auto model = train(column(x).strided(), y, options);
    ASSERT_TRUE(model.has_value());
    const auto decoded = codec::decode<SvmModelRecord>(codec::encode(*model));
    ASSERT_TRUE(decoded.has_value());
    const auto predicted = predict_svm_column(*decoded, column({-1.8, 1.7}).strided());
    ASSERT_TRUE(predicted.has_value());
    EXPECT_EQ(*predicted, (std::vector<double>{0.0, 1.0}));
}

TEST(SvmColumn, Refusals) {
    const SvmColumnOptions options;
    EXPECT_FALSE(train(column({1, 2}).strided(), std::vector<double>{NaN, NaN}, options));
    EXPECT_FALSE(train(column({1, NaN}).strided(), std::vector<double>{1, 2}, options));
    EXPECT_FALSE(train(column({1, 2}).strided(), std::vector<double>{1}, options));
    SvmColumnOptions precomputed;
    precomputed.kernel = kPrecomputed;
    EXPECT_FALSE(train(column({1, 2}).strided(), std::vector<double>{1, 2}, precomputed));
    // A model over two features cannot predict one-feature rows.
    const Matrix wide(3, 2, std::vector<double>{1, 2, 3, 4, 5, 7});
    const auto model = train(wide.strided(), std::vector<double>{1, 2, 3}, options);
    ASSERT_TRUE(model.has_value());
    EXPECT_FALSE(predict_svm_column(*model, column({1.0}).strided()));
}

// Linear kernel values of 1e100 features reach 1e200 and LIBSVM's solver
// ends with a NaN rho. Such a model is an error, never stored.
TEST(SvmColumn, OverflowingTrainingIsRefusedNotStored) {
    const SvmColumnOptions options{kEpsilonSvr, kLinear, 1.0, 0.1, 1.0, 0.0, 3, 1e-3};
    const auto model = train(column({1e100, -2e100, 3e100, -0.5e100, 2e100}).strided(),
                                        std::vector<double>{0.1, -0.3, 0.5, 0.2, -0.1}, options);
    ASSERT_FALSE(model.has_value());
    EXPECT_NE(model.error().render().find("too large"), std::string::npos);
}

// A model learns the same from a table in either cell order, and predicts
// the same bits from either.
TEST(SvmColumnOrder, EitherCellOrderTrainsAndPredictsAlike) {
    std::vector<std::vector<double>> rows;
    std::vector<double> labels;
    for (int i = 0; i < 30; ++i) {
        rows.push_back({std::sin(i * 0.7), i % 3 == 0 ? 0.0 : std::cos(i * 0.3), i % 2 * 1.0});
        labels.push_back(i % 5 == 0 ? NaN : std::sin(i * 0.7) + 0.5 * std::cos(i * 0.3));
    }
    const SvmColumnOptions options{kEpsilonSvr, kRbf, 2.0, 0.05, 0.5, 0.0, 3, 1e-4};
    const Stored by_rows(rows, Order::Rows), by_columns(rows, Order::Columns);
    const auto from_rows = train(by_rows.table(), labels, options);
    const auto from_columns = train(by_columns.table(), labels, options);
    ASSERT_TRUE(from_rows && from_columns);
    EXPECT_EQ(codec::encode(*from_rows), codec::encode(*from_columns));
    const auto predicted_rows = predict_svm_column(*from_rows, by_rows.table());
    const auto predicted_columns = predict_svm_column(*from_rows, by_columns.table());
    ASSERT_TRUE(predicted_rows && predicted_columns);
    EXPECT_EQ(*predicted_rows, *predicted_columns);
}

}  // namespace
}  // namespace norvale
