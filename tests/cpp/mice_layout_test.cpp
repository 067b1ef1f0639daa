// Chained iterations on a row-major working table and on a column-major copy
// of it: every written cell, model, σ and donor pool agrees bit for bit, for
// the regressions taken from the running cross-products and for the direct
// fits, deterministic and drawn, dense and sparse predictor sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/chained/chained.hpp"

namespace norvale::mice::chained {
namespace {

struct LayoutCase {
    std::string name;
    std::size_t rows, cols;
    std::vector<std::int64_t> categories;  // one per column
    std::vector<std::uint8_t> methods;     // one per column
    std::size_t predictors_per_column;     // 0: every other column
};

// A table in both cell orders with the same cells and mask.
struct Tables {
    std::size_t rows, cols;
    std::vector<double> by_row, by_column;
    std::vector<std::uint8_t> missing_by_row, missing_by_column;

    Table row_major() { return {by_row.data(), rows, cols, missing_by_row.data(), false}; }
    Table column_major() { return {by_column.data(), rows, cols, missing_by_column.data(), true}; }
};

// Correlated numeric columns, category codes driven by the same factor, about
// one cell in eight missing and started at 0 (code 0 for labels).
Tables make_tables(const LayoutCase& c) {
    Tables t{c.rows, c.cols, {}, {}, {}, {}};
    t.by_row.resize(c.rows * c.cols);
    t.missing_by_row.resize(c.rows * c.cols);
    std::uint64_t state = 12345;
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < c.rows; ++i) {
        const double factor = uniform() * 4.0 - 2.0;
        for (std::size_t j = 0; j < c.cols; ++j) {
            const double noise = uniform() - 0.5;
            double value = c.categories[j] > 0
                               ? std::floor(std::fmod(std::abs(factor * 1.7 + noise) * 3.0,
                                                      static_cast<double>(c.categories[j])))
                               : factor * (1.0 + 0.1 * static_cast<double>(j)) + noise + 5.0 * static_cast<double>(j);
            const bool gap = i > 0 && uniform() < 0.125;
            if (gap) value = 0.0;
            t.by_row[i * c.cols + j] = value;
            t.missing_by_row[i * c.cols + j] = gap ? 1 : 0;
        }
    }
    t.by_column.resize(t.by_row.size());
    t.missing_by_column.resize(t.by_row.size());
    for (std::size_t i = 0; i < c.rows; ++i)
        for (std::size_t j = 0; j < c.cols; ++j) {
            t.by_column[j * c.rows + i] = t.by_row[i * c.cols + j];
            t.missing_by_column[j * c.rows + i] = t.missing_by_row[i * c.cols + j];
        }
    return t;
}

// Column j predicted by the `per_column` columns after it (cyclically).
std::vector<std::uint8_t> predictor_mask(std::size_t cols, std::size_t per_column) {
    if (per_column == 0) return {};
    std::vector<std::uint8_t> mask(cols * cols, 0);
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t k = 1; k <= per_column; ++k) mask[c * cols + (c + k) % cols] = 1;
    return mask;
}

// What one run of iterations leaves: the table (row-major), the models, σ
// and the pools.
struct Outcome {
    std::vector<double> cells, coefficients, sigmas, predictions, values;
};

Outcome run(const LayoutCase& c, bool column_major, bool replay, const Outcome* fitted,
            RunningProducts* kept = nullptr) {
    Tables tables = make_tables(c);
    const Table table = column_major ? tables.column_major() : tables.row_major();
    const auto layout = Layout::make(c.categories);
    EXPECT_TRUE(layout);
    const auto mask = predictor_mask(c.cols, c.predictors_per_column);
    MethodSettings settings{c.methods, 1.0, 5, 42, {}, {}, {}, mask};
    // Room for every observed row of each Pmm column.
    std::vector<std::int64_t> offsets{0};
    for (std::size_t j = 0; j < c.cols; ++j) {
        std::int64_t observed = 0;
        for (std::size_t i = 0; i < c.rows; ++i) observed += tables.missing_by_row[i * c.cols + j] == 0;
        offsets.push_back(offsets.back() + (c.methods[j] == 3 ? observed : 0));
    }
    constexpr std::size_t kIterations = 3;
    const std::size_t model_cells = layout->model_rows() * layout->row_length();
    Outcome out;
    out.coefficients.assign(kIterations * model_cells, 0.0);
    out.sigmas.assign(kIterations * c.cols, 0.0);
    out.predictions.assign(static_cast<std::size_t>(offsets.back()), 0.0);
    out.values = out.predictions;
    if (replay) out = *fitted;
    for (std::size_t t = 0; t < kIterations; ++t) {
        const std::span<double> models{out.coefficients.data() + t * model_cells, model_cells};
        const std::span<double> sigmas{out.sigmas.data() + t * c.cols, c.cols};
        const MatchPools pools{out.predictions, out.values, offsets};
        const Status status = replay ? replay_methods_iteration(table, *layout, settings, t, models, sigmas, pools)
                                     : fit_methods_iteration(table, *layout, settings, t, models, sigmas, pools, kept);
        EXPECT_TRUE(status) << c.name << " iteration " << t;
    }
    out.cells.resize(c.rows * c.cols);
    for (std::size_t i = 0; i < c.rows; ++i)
        for (std::size_t j = 0; j < c.cols; ++j) out.cells[i * c.cols + j] = table.at(i, j);
    return out;
}

// Bit for bit (NaN marks a category never observed, equal to itself here).
void expect_same(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!(std::isnan(a[k]) && std::isnan(b[k]))) ASSERT_EQ(a[k], b[k]) << what << " entry " << k;
    }
}

void expect_same_runs(const Outcome& a, const Outcome& b, const std::string& what) {
    expect_same(a.cells, b.cells, what + " cells");
    expect_same(a.coefficients, b.coefficients, what + " coefficients");
    expect_same(a.sigmas, b.sigmas, what + " sigmas");
    expect_same(a.predictions, b.predictions, what + " pool predictions");
    expect_same(a.values, b.values, what + " pool values");
}

class EitherCellOrder : public testing::TestWithParam<LayoutCase> {};

TEST_P(EitherCellOrder, FitsAndReplaysTheSame) {
    const LayoutCase& c = GetParam();
    const Outcome by_row = run(c, false, false, nullptr), by_column = run(c, true, false, nullptr);
    expect_same_runs(by_row, by_column, c.name + " fit");
    // Something was imputed at all.
    const Outcome untouched{make_tables(c).by_row, {}, {}, {}, {}};
    EXPECT_NE(by_row.cells, untouched.cells) << c.name;
    const Outcome replayed_by_row = run(c, false, true, &by_row), replayed_by_column = run(c, true, true, &by_row);
    expect_same(replayed_by_row.cells, replayed_by_column.cells, c.name + " replay cells");
}

// Within rounding: products kept from iteration to iteration, with those
// over each column's missing rows, against products summed afresh.
void expect_close_runs(const Outcome& a, const Outcome& b, const std::string& what) {
    const auto close = [&](const std::vector<double>& x, const std::vector<double>& y, const std::string& part) {
        ASSERT_EQ(x.size(), y.size()) << what << part;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (!(std::isnan(x[k]) && std::isnan(y[k])))
                ASSERT_NEAR(x[k], y[k], 1e-9 * (1.0 + std::abs(y[k]))) << what << part << " entry " << k;
    };
    close(a.cells, b.cells, " cells");
    close(a.coefficients, b.coefficients, " coefficients");
    close(a.sigmas, b.sigmas, " sigmas");
}

TEST_P(EitherCellOrder, KeptProductsFitAsFreshOnes) {
    const LayoutCase& c = GetParam();
    RunningProducts kept;
    const Outcome fresh = run(c, false, false, nullptr), running = run(c, false, false, nullptr, &kept);
    expect_close_runs(running, fresh, c.name);
    // Tables of numeric columns keep them for the next iteration.
    if (c.name.starts_with("Products")) EXPECT_TRUE(kept.holds()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Chained, EitherCellOrder,
    testing::Values(
        // Numeric predictors only: the running cross-products.
        LayoutCase{"ProductsLeastSquares", 400, 5, {0, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, 0},
        LayoutCase{"ProductsDrawn", 400, 5, {0, 0, 0, 0, 0}, {3, 2, 3, 3, 2}, 0},
        // A categorical column: direct fits, one-hot predictors, classifiers.
        LayoutCase{"MixedDeterministic", 300, 4, {0, 3, 0, 0}, {0, 4, 1, 0}, 0},
        LayoutCase{"MixedDrawn", 300, 4, {0, 3, 0, 4}, {3, 5, 2, 6}, 0},
        // Two predictors of twelve: direct fits and sparse scores.
        LayoutCase{"FewPredictors", 300, 12, std::vector<std::int64_t>(12, 0),
                   {0, 3, 2, 0, 3, 2, 0, 3, 2, 0, 3, 2}, 2}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norvale::mice::chained
