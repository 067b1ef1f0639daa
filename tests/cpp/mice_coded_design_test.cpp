// The coded design of the chained models (categorical predictors kept as
// category codes) against the dense one-hot design it stands for: its
// products, its least-squares and ridge solutions, and the multinomial
// logistic fit against the empirical class shares of a saturated model.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/chained/coded_design.hpp"
#include "imputer/mice/backend/linalg.hpp"

namespace norvale::mice::chained {
namespace {

// Ten rows: the intercept, one numeric column and a categorical predictor
// of four labels, the last never observed (features 2..5).
struct SmallTable {
    std::vector<double> numeric = {0.5, -1.0, 2.0, 0.0, 1.5, -0.5, 3.0, 1.0, -2.0, 0.25};
    std::vector<std::uint32_t> labels = {0, 1, 2, 0, 1, 2, 0, 1, 2, 1};

    CodedDesign coded() const {
        CodedDesign x;
        x.rows = numeric.size();
        x.width = 6;
        x.dense = {0, 1};
        x.values.assign(x.rows, 1.0);
        x.values.insert(x.values.end(), numeric.begin(), numeric.end());
        for (const std::uint32_t label : labels) x.active.push_back(2 + label);
        x.group_first = {2};
        x.group_width = {4};
        return x;
    }

    // The same design one-hot encoded, rows × 6, column-major.
    std::vector<double> dense() const {
        const std::size_t n = numeric.size();
        std::vector<double> out(n * 6, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = 1.0;
            out[n + i] = numeric[i];
            out[(2 + labels[i]) * n + i] = 1.0;
        }
        return out;
    }
};

TEST(CodedDesign, ProductsEqualThoseOfTheOneHotDesign) {
    const SmallTable table;
    const CodedDesign x = table.coded();
    const std::vector<double> dense = table.dense();
    const std::size_t n = x.rows, p = x.width;
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) weights[i] = 0.5 + static_cast<double>(i % 3);
    const SymmetricMatrix gram = weighted_gram(x, weights);
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) {
            double expected = 0.0;
            for (std::size_t i = 0; i < n; ++i) expected += weights[i] * dense[a * n + i] * dense[b * n + i];
            EXPECT_NEAR(gram[a * p + b], expected, 1e-12) << a << ", " << b;
        }
    const std::vector<double> b = {0.3, -1.2, 0.7, 2.0, -0.4, 9.0, 1.0, 0.0, 0.5, -0.5, 0.25, 4.0};
    std::vector<double> scores(n * 2), back(p * 2);
    times(x, b.data(), 2, scores.data());
    transpose_times(x, weights.data(), 1, back.data());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < 2; ++k) {
            double expected = 0.0;
            for (std::size_t j = 0; j < p; ++j) expected += dense[j * n + i] * b[k * p + j];
            EXPECT_NEAR(scores[k * n + i], expected, 1e-12);
        }
    for (std::size_t j = 0; j < p; ++j) {
        double expected = 0.0;
        for (std::size_t i = 0; i < n; ++i) expected += dense[j * n + i] * weights[i];
        EXPECT_NEAR(back[j], expected, 1e-12);
    }
}

TEST(CodedDesign, LeastSquaresIsTheMinimumNormSolutionOfTheRows) {
    // The one-hot block beside the intercept and the absent label leave the
    // design rank-deficient: only the minimum-norm solution is unique.
    const SmallTable table;
    const CodedDesign x = table.coded();
    std::vector<double> dense = table.dense();
    const std::size_t n = x.rows;
    std::vector<double> targets(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        targets[i] = 1.0 + 2.0 * table.numeric[i] + (table.labels[i] == 1 ? 3.0 : 0.0) + 0.1 * std::sin(i);
        targets[n + i] = table.labels[i] == 2 ? 1.0 : 0.0;
    }
    const auto coded = minimum_norm_least_squares(x, targets, 2);
    ASSERT_TRUE(coded);
    const auto reference = least_squares({dense.data(), n, 6}, targets, 2);
    ASSERT_TRUE(reference);
    for (std::size_t j = 0; j < coded->size(); ++j) EXPECT_NEAR((*coded)[j], (*reference)[j], 1e-9) << j;
    EXPECT_EQ((*coded)[5], 0.0);  // the absent label
}

TEST(CodedDesign, LeastSquaresRefusesADependencyItDoesNotKnow) {
    // A numeric column equal to one label's indicator: the caller must
    // solve on the rows.
    SmallTable table;
    for (std::size_t i = 0; i < table.numeric.size(); ++i) table.numeric[i] = table.labels[i] == 0 ? 1.0 : 0.0;
    const std::vector<double> y(table.numeric.size(), 1.0);
    EXPECT_FALSE(minimum_norm_least_squares(table.coded(), y, 1));
}

TEST(CodedDesign, RidgeEqualsTheClosedFormOnCentredFeatures) {
    const SmallTable table;
    const CodedDesign x = table.coded();
    const std::vector<double> dense = table.dense();
    const std::size_t n = x.rows, q = 5;
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = 2.0 - table.numeric[i] + 0.5 * table.labels[i];
    const double alpha = 0.7;
    const auto solution = centred_ridge(x, y, alpha);
    ASSERT_TRUE(solution);
    // (XcᵀXc + α·I)·w = Xcᵀ·(y − ȳ), solved by Gaussian elimination.
    std::vector<double> means(q, 0.0);
    double y_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        y_mean += y[i] / static_cast<double>(n);
        for (std::size_t f = 0; f < q; ++f) means[f] += dense[(f + 1) * n + i] / static_cast<double>(n);
    }
    std::vector<std::vector<double>> a(q, std::vector<double>(q + 1, 0.0));
    for (std::size_t r = 0; r < q; ++r) {
        for (std::size_t c = 0; c < q; ++c)
            for (std::size_t i = 0; i < n; ++i)
                a[r][c] += (dense[(r + 1) * n + i] - means[r]) * (dense[(c + 1) * n + i] - means[c]);
        a[r][r] += alpha;
        for (std::size_t i = 0; i < n; ++i) a[r][q] += (dense[(r + 1) * n + i] - means[r]) * (y[i] - y_mean);
    }
    for (std::size_t c = 0; c < q; ++c)
        for (std::size_t r = 0; r < q; ++r)
            if (r != c) {
                const double factor = a[r][c] / a[c][c];
                for (std::size_t k = c; k <= q; ++k) a[r][k] -= factor * a[c][k];
            }
    double intercept = y_mean;
    for (std::size_t f = 0; f < q; ++f) {
        const double w = a[f][q] / a[f][f];
        EXPECT_NEAR((*solution)[f + 1], w, 1e-10) << f;
        intercept -= means[f] * w;
    }
    EXPECT_NEAR((*solution)[0], intercept, 1e-10);
}

TEST(CodedMultinomial, ExponentialIsWithinFourUlpsOfTheLibrary) {
    // Arguments across the whole range the probabilities meet: a dense
    // sweep near 0 (where most shares lie), the multiples of ln 2/2 where
    // the reduction switches power, and the clamp far below.
    std::vector<double> x;
    for (int j = 0; j <= 20000; ++j) x.push_back(-static_cast<double>(j) * 1e-3);
    for (int k = 0; k <= 2040; ++k) x.push_back(-0.34657359027997264 * k);
    for (const double far : {-707.9, -708.0, -708.5, -745.0, -1e6}) x.push_back(far);
    std::vector<double> e = x;
    exp_nonpositive(e.data(), e.size());
    EXPECT_EQ(e[0], 1.0);
    for (std::size_t j = 0; j < x.size(); ++j) {
        const double expected = std::exp(std::max(x[j], -708.0));
        EXPECT_LE(std::abs(e[j] - expected), 4.0 * std::numeric_limits<double>::epsilon() * expected) << x[j];
    }
}

TEST(CodedMultinomial, SaturatedModelGivesTheClassSharesOfEachLabel) {
    // A categorical predictor of three labels and four classes, each cell a
    // row weighted by its count: the maximum-likelihood probabilities are
    // the class shares within each label (the ridge moves them slightly).
    const std::vector<std::vector<double>> counts = {{30, 10, 5, 5}, {5, 40, 20, 35}, {12, 12, 12, 24}};
    CodedDesign x;
    x.width = 4;
    x.dense = {0};
    x.group_first = {1};
    x.group_width = {3};
    std::vector<std::size_t> labels;
    std::vector<double> weights;
    for (std::size_t level = 0; level < 3; ++level)
        for (std::size_t k = 0; k < 4; ++k) {
            x.active.push_back(static_cast<std::uint32_t>(1 + level));
            labels.push_back(k);
            weights.push_back(counts[level][k]);
        }
    x.rows = labels.size();
    x.values.assign(x.rows, 1.0);
    const auto theta = fit_multinomial(x, labels, 4, weights);
    ASSERT_TRUE(theta);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ((*theta)[j], 0.0);  // class 0 is the reference
    for (std::size_t level = 0; level < 3; ++level) {
        std::vector<double> scores(4);
        double total = 0.0, count = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
            scores[k] = std::exp((*theta)[k * 4] + (*theta)[k * 4 + 1 + level]);
            total += scores[k];
            count += counts[level][k];
        }
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(scores[k] / total, counts[level][k] / count, 2e-3) << level << ", " << k;
    }
}

TEST(CodedMultinomial, ManyClassesConvergeToAStationaryPoint) {
    // Forty classes along one numeric predictor: at the fit the gradient of
    // the penalised likelihood vanishes (the penalty is 10⁻⁴ of each
    // feature's weighted sum of squares).
    const std::size_t n = 400, classes = 40;
    CodedDesign x;
    x.rows = n;
    x.width = 2;
    x.dense = {0, 1};
    x.values.assign(n, 1.0);
    std::vector<std::size_t> labels(n);
    const std::vector<double> weights(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double value = std::sin(static_cast<double>(i) * 0.7) * 3.0;
        x.values.push_back(value);
        labels[i] = (i * 7 + static_cast<std::size_t>(std::abs(value) * 5)) % classes;
    }
    const auto theta = fit_multinomial(x, labels, classes, weights);
    ASSERT_TRUE(theta);
    // The fit is penalised in the parametrisation where the most frequent
    // class scores zero; there Σ x·(π_k − y_k) + penalty·θ_k vanishes for
    // every other class k.
    std::vector<double> frequency(classes, 0.0), penalty(2, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        frequency[labels[i]] += 1.0;
        for (std::size_t j = 0; j < 2; ++j) penalty[j] += 1e-4 * x.values[j * n + i] * x.values[j * n + i];
    }
    const auto reference = static_cast<std::size_t>(std::ranges::max_element(frequency) - frequency.begin());
    double largest = 0.0;
    for (std::size_t k = 0; k < classes; ++k) {
        if (k == reference) continue;
        for (std::size_t j = 0; j < 2; ++j) {
            double gradient = penalty[j] * ((*theta)[k * 2 + j] - (*theta)[reference * 2 + j]);
            for (std::size_t i = 0; i < n; ++i) {
                double total = 0.0, own = 0.0;
                for (std::size_t c = 0; c < classes; ++c) {
                    const double s = std::exp((*theta)[c * 2] + (*theta)[c * 2 + 1] * x.values[n + i]);
                    total += s;
                    if (c == k) own = s;
                }
                gradient += x.values[j * n + i] * (own / total - (labels[i] == k ? 1.0 : 0.0));
            }
            largest = std::max(largest, std::abs(gradient));
        }
    }
    EXPECT_LT(largest, 1e-3);
}

TEST(CodedMultinomial, RowsOfZeroWeightChangeNoBit) {
    // A bootstrap leaves about a third of the rows out; the fit reads the
    // drawn rows alone and must give the weights of the fit over all rows
    // exactly (several row blocks, a label group and a numeric feature).
    const std::size_t n = 300, classes = 6;
    std::vector<std::size_t> labels(n);
    std::vector<double> numeric(n), weights(n);
    std::vector<std::uint32_t> active(n);
    for (std::size_t i = 0; i < n; ++i) {
        numeric[i] = std::cos(static_cast<double>(i) * 1.3) * 2.0;
        active[i] = static_cast<std::uint32_t>(2 + (i * 5) % 7 % 5);
        labels[i] = (i * 3 + static_cast<std::size_t>(std::abs(numeric[i]) * 2) + active[i]) % classes;
        weights[i] = static_cast<double>((i * 11) % 4 == 0 ? 0 : (i * 7) % 3 + 1);
    }
    const auto design = [&](const std::vector<std::size_t>& rows) {
        CodedDesign x;
        x.rows = rows.size();
        x.width = 7;
        x.dense = {0, 1};
        x.values.assign(rows.size(), 1.0);
        for (const std::size_t i : rows) x.values.push_back(numeric[i]);
        for (const std::size_t i : rows) x.active.push_back(active[i]);
        x.group_first = {2};
        x.group_width = {5};
        return x;
    };
    std::vector<std::size_t> all(n), drawn, drawn_labels;
    std::vector<double> drawn_weights;
    for (std::size_t i = 0; i < n; ++i) {
        all[i] = i;
        if (weights[i] == 0.0) continue;
        drawn.push_back(i);
        drawn_labels.push_back(labels[i]);
        drawn_weights.push_back(weights[i]);
    }
    const auto everything = fit_multinomial(design(all), labels, classes, weights);
    const auto drawn_only = fit_multinomial(design(drawn), drawn_labels, classes, drawn_weights);
    ASSERT_TRUE(everything);
    ASSERT_TRUE(drawn_only);
    EXPECT_EQ(*everything, *drawn_only);
}

TEST(CodedMultinomial, PoolGivesTheBitsOfOneThread) {
    // Large enough a fit (12,000 rows, 100 classes) that its passes over the
    // rows run on the pool: it must give the weights of one thread exactly.
    const std::size_t n = 12000, classes = 100;
    CodedDesign x;
    x.rows = n;
    x.width = 42;
    x.dense = {0, 1};
    x.values.assign(n, 1.0);
    x.group_first = {2, 22};
    x.group_width = {20, 20};
    std::vector<std::size_t> labels(n);
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double value = std::sin(static_cast<double>(i) * 0.37) * 2.0;
        x.values.push_back(value);
        const auto first = static_cast<std::uint32_t>(2 + (i * 7) % 20);
        const auto second = static_cast<std::uint32_t>(22 + (i * 13 + static_cast<std::size_t>(std::abs(value) * 4)) % 20);
        x.active.insert(x.active.end(), {first, second});
        labels[i] = (i * 3 + static_cast<std::size_t>(std::abs(value) * 20) + first) % classes;
        weights[i] = static_cast<double>(i % 3);
    }
    const auto fit_on = [&](std::size_t threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        return fit_multinomial(x, labels, classes, weights);
    };
    const auto one = fit_on(1), two = fit_on(2);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(*one, *two);
}

}  // namespace
}  // namespace norvale::mice::chained
