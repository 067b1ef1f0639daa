// The running cross-products of the chained iteration against sums taken
// afresh from the table, after every visit, and their regressions against
// solves on the rows themselves.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/chained/cross_products.hpp"
#include "imputer/mice/backend/linalg.hpp"

namespace norvale::mice::chained {
namespace {

// Row-major working table: cell (i, c) lives at i * cols + c in `cells`, with its missing flag at
// the same index in `missing`, one byte per cell.
struct Working {
    std::vector<double> cells;
    std::vector<std::uint8_t> missing;
    std::size_t rows, cols;
    // The view holds raw pointers into both vectors, so the tests build a fresh one for every call
    // instead of keeping an old one.
    Table table() { return {cells.data(), rows, cols, missing.data()}; }
};

// `name` doubles as the test instance name through the generator lambdas of the INSTANTIATE calls,
// so it must stay a valid gtest name.
struct Pattern {
    std::string name;
    // Which cells are missing: (row, column) → bool.
    bool (*missing)(std::size_t, std::size_t);
};

// 40 × 4 correlated columns, column 3 far from zero (a mean of 10⁶).
Working correlated_table(const Pattern& pattern) {
    // Cells and flags start empty and are pushed row by row below, which keeps both vectors in the
    // i * cols + c order.
    Working w{{}, {}, 40, 4};
    for (std::size_t i = 0; i < w.rows; ++i) {
        // A sine plus a step that repeats every seven rows, so no column is constant; e.g. i = 7
        // gives sin(4.9) + 0 ≈ −0.98.
        const double t = std::sin(0.7 * static_cast<double>(i)) + 0.1 * static_cast<double>(i % 7);
        // Every column is built from t, so they are correlated, and column 3 sits near 10⁶ to test
        // that centring keeps the sums accurate.
        const double row[] = {t, 2.0 * t + std::cos(1.3 * static_cast<double>(i)),
                              -t + 0.3 + 0.4 * std::cos(0.5 * static_cast<double>(i)),
                              1e6 + t + 0.5 * std::sin(2.9 * static_cast<double>(i))};
        for (std::size_t c = 0; c < w.cols; ++c) {
            w.cells.push_back(row[c]);
            // The pattern is asked once per cell, in the same order the cell was pushed.
            w.missing.push_back(pattern.missing(i, c) ? 1 : 0);
        }
    }
    return w;
}

// Σ over `rows` of x̃ᵢ x̃ᵢᵀ for x̃ = (1, x − centres), column-major.
std::vector<double> direct_products(const Working& w, const CrossProducts& products,
                                    const std::vector<std::size_t>& rows) {
    // `x` starts at 1.0 in every slot and each column overwrites only its own feature slot, so a
    // slot that no column maps to stays 1 and acts as the intercept of x̃.
    const std::size_t q = products.size();
    std::vector<double> out(q * q, 0.0);
    for (const std::size_t i : rows) {
        std::vector<double> x(q, 1.0);
        for (std::size_t c = 0; c < w.cols; ++c)
            x[products.feature_of(c)] = w.cells[i * w.cols + c] - products.centre(products.feature_of(c));
        for (std::size_t a = 0; a < q; ++a)
            for (std::size_t b = 0; b < q; ++b) out[b * q + a] += x[a] * x[b];
    }
    return out;
}

// Tolerance scales with the expected entry: a direct value of 4·10⁴ allows about 4·10⁻⁵. ASSERT_EQ
// on the sizes returns from the helper, so the loop never reads past the shorter vector.
void expect_close(const std::vector<double>& running, const std::vector<double>& direct,
                  const std::string& where) {
    ASSERT_EQ(running.size(), direct.size());
    for (std::size_t k = 0; k < running.size(); ++k)
        EXPECT_NEAR(running[k], direct[k], 1e-9 * (1.0 + std::abs(direct[k]))) << where << " entry " << k;
}

class RunningProducts : public testing::TestWithParam<Pattern> {};

// Each visit is checked twice: its observed products before any cell changes, and the total after
// finish() has taken in the new values.
TEST_P(RunningProducts, MatchSumsTakenAfreshAfterEveryVisit) {
    Working w = correlated_table(GetParam());
    CrossProducts products = CrossProducts::of(w.table(), {0, 1, 2, 3});
    std::vector<std::size_t> all(w.rows);
    for (std::size_t i = 0; i < w.rows; ++i) all[i] = i;
    // Before any visit, the products built by of() must already equal the direct sums over all
    // rows.
    expect_close({products.matrix().begin(), products.matrix().end()},
                 direct_products(w, products, all), "start");
    // A second sweep starts from products already updated once, so errors that build up over
    // several visits show.
    for (int sweep = 0; sweep < 2; ++sweep)
        for (std::size_t c = 0; c < w.cols; ++c) {
            std::vector<std::size_t> observed, missing;
            // The conditional picks which list the row joins; rows keep ascending order in both
            // lists.
            for (std::size_t i = 0; i < w.rows; ++i) (w.missing[i * w.cols + c] ? missing : observed).push_back(i);
            auto visit = products.visit(w.table(), c, missing);
            const std::string where = "sweep " + std::to_string(sweep) + " column " + std::to_string(c);
            // The visit's observed products are checked while the missing cells still hold their
            // old values.
            expect_close(visit.observed, direct_products(w, products, observed), where + " observed");
            for (const std::size_t i : missing)
                w.cells[i * w.cols + c] += 0.25 * static_cast<double>(i % 5) - 0.4 + sweep;
            // finish() runs only after the new cells are written, and the check below expects the
            // total to reflect them.
            products.finish(w.table(), visit);
            expect_close({products.matrix().begin(), products.matrix().end()},
                         direct_products(w, products, all), where + " after");
        }
}

// Both parameterised suites run on these five patterns.
const auto kMissingPatterns = testing::Values(
    Pattern{"Scattered", [](std::size_t i, std::size_t c) { return (i * 7 + c * 3) % 10 == 0; }},
    // Rows missing several columns at once.
    Pattern{"Overlapping", [](std::size_t i, std::size_t c) { return (i % 3 == 0 && c != 1) || i % 5 == c; }},
    // Column 1 complete, column 2 never observed.
    Pattern{"CompleteAndEmptyColumns",
            [](std::size_t i, std::size_t c) { return c == 2 || (c != 1 && i % 4 == c); }},
    // More missing than observed rows: the observed ones are summed.
    Pattern{"MostlyMissing", [](std::size_t i, std::size_t c) { return (i + c) % 5 != 0; }},
    Pattern{"NoneMissing", [](std::size_t, std::size_t) { return false; }});

INSTANTIATE_TEST_SUITE_P(MissingPatterns, RunningProducts, kMissingPatterns,
                         [](const auto& info) { return info.param.name; });

// Returns the rows whose cell in column c is flagged missing, in ascending order.
std::vector<std::size_t> missing_rows(const Working& w, std::size_t c) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < w.rows; ++i)
        if (w.missing[i * w.cols + c]) rows.push_back(i);
    return rows;
}

class KeptMissingProducts : public testing::TestWithParam<Pattern> {};

// The products over every column's missing rows, the total and each visit's
// observed products, all updated cell by cell, against sums taken afresh
// after every visit of three sweeps.
TEST_P(KeptMissingProducts, MatchSumsTakenAfreshAfterEveryVisit) {
    Working w = correlated_table(GetParam());
    const std::vector<std::size_t> columns{0, 1, 2, 3};
    CrossProducts products = CrossProducts::of(w.table(), columns);
    std::vector<std::vector<std::size_t>> missing;
    for (const std::size_t c : columns) missing.push_back(missing_rows(w, c));
    // The spans view the vectors in `missing`, which stays unchanged for the rest of the test;
    // list k belongs to columns[k], and here that is also column k.
    const std::vector<std::span<const std::size_t>> lists(missing.begin(), missing.end());
    products.keep_missing_products(w.table(), columns, lists);
    ASSERT_TRUE(products.keeps_missing_products());
    std::vector<std::size_t> all(w.rows);
    for (std::size_t i = 0; i < w.rows; ++i) all[i] = i;
    // Checks the total and every column's kept missing-row products against fresh sums over the
    // current cells.
    const auto expect_kept_products = [&](const std::string& where) {
        expect_close({products.matrix().begin(), products.matrix().end()},
                     direct_products(w, products, all), where + " total");
        for (const std::size_t c : columns) {
            const auto kept = products.missing_products(c);
            // A column with no missing rows is expected to keep an empty result, not a matrix of
            // zeros.
            if (missing[c].empty()) {
                EXPECT_TRUE(kept.empty()) << where << " column " << c;
                continue;
            }
            expect_close({kept.begin(), kept.end()}, direct_products(w, products, missing[c]),
                         where + " missing rows of column " + std::to_string(c));
        }
    };
    expect_kept_products("start");
    for (int sweep = 0; sweep < 3; ++sweep)
        for (const std::size_t c : columns) {
            std::vector<std::size_t> observed;
            for (std::size_t i = 0; i < w.rows; ++i)
                if (!w.missing[i * w.cols + c]) observed.push_back(i);
            // Each visit is given the same missing list that was passed to
            // keep_missing_products().
            auto visit = products.visit(w.table(), c, missing[c]);
            const std::string where = "sweep " + std::to_string(sweep) + " column " + std::to_string(c);
            expect_close(visit.observed, direct_products(w, products, observed), where + " observed");
            // Some cells keep their value: a zero change is skipped.
            for (const std::size_t i : missing[c])
                if (i % 4 != 1) w.cells[i * w.cols + c] += 0.25 * static_cast<double>(i % 5) - 0.4 + sweep;
            // Rows with i mod 4 = 1 were left unchanged above, so finish() must handle cells whose
            // value did not move.
            products.finish(w.table(), visit);
            expect_kept_products(where + " after");
        }
}

INSTANTIATE_TEST_SUITE_P(MissingPatterns, KeptMissingProducts, kMissingPatterns,
                         [](const auto& info) { return info.param.name; });

// A table long enough for a visit to take several waves of chunks: 12,000
// rows, 80 % of them missing in column 0, the others scattered.
Working long_table() {
    // 12,000 rows by 3 columns; both vectors are filled in the row-major order that table()
    // expects.
    Working w{{}, {}, 12000, 3};
    for (std::size_t i = 0; i < w.rows; ++i) {
        const double t = std::sin(0.37 * static_cast<double>(i));
        const double row[] = {t + 5.0, 2.0 * t - std::cos(0.11 * static_cast<double>(i)), 1e3 + 0.5 * t};
        for (std::size_t c = 0; c < w.cols; ++c) {
            w.cells.push_back(row[c]);
            // Column 0 is missing unless i is a multiple of 5. Column c > 0 is missing when 7i + c
            // is a multiple of 9; for c = 1 that means i ≡ 5 (mod 9), e.g. row 5 gives 36.
            const bool missing = c == 0 ? i % 5 != 0 : (i * 7 + c) % 9 == 0;
            w.missing.push_back(missing ? 1 : 0);
        }
    }
    return w;
}

// The new cell of row i in column c at a sweep (some rows keep theirs).
double new_cell(std::size_t i, std::size_t c, int sweep) {
    // NaN marks a row that keeps its current cell. Otherwise the value depends on the column and
    // the sweep; e.g. i = 2, c = 1, sweep 0 gives 0.5 − 0.4 + 0 + 1 = 1.1.
    return i % 4 == 1 ? std::nan("") : 0.25 * static_cast<double>(i % 5) - 0.4 + sweep + static_cast<double>(c);
}

struct KeptRun {
    Working w;
    CrossProducts products;
};

// Two sweeps over every column of long_table(), each visit writing
// new_cell(); in place (write_and_finish, the pool limited to `threads`)
// or copied (finish, the writes made by the test).
KeptRun sweep_long_table(bool in_place, int threads) {
    // The limit holds while `limit` is alive, which is the whole of this function, including both
    // sweeps.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // `products` is default-built here and replaced by the real one once the table is in place.
    KeptRun run{long_table(), {}};
    Working& w = run.w;
    const std::vector<std::size_t> columns{0, 1, 2};
    run.products = CrossProducts::of(w.table(), columns);
    std::vector<std::vector<std::size_t>> missing;
    for (const std::size_t c : columns) missing.push_back(missing_rows(w, c));
    const std::vector<std::span<const std::size_t>> lists(missing.begin(), missing.end());
    run.products.keep_missing_products(w.table(), columns, lists);
    // Both paths share this writer, so the in-place and copied runs make exactly the same writes.
    const auto write = [&](std::size_t i, std::size_t c, int sweep) {
        const double fresh = new_cell(i, c, sweep);
        if (!std::isnan(fresh)) w.cells[i * w.cols + c] = fresh;
    };
    for (int sweep = 0; sweep < 2; ++sweep)
        for (const std::size_t c : columns) {
            if (in_place) {
                // An InTable visit leaves the writes to write_and_finish(), which hands the
                // callback a span of rows and takes `true` as success.
                auto visit = run.products.visit(w.table(), c, missing[c], CrossProducts::Rows::InTable);
                const bool written = run.products.write_and_finish(w.table(), visit, [&](std::span<const std::size_t> rows) {
                    for (const std::size_t i : rows) write(i, c, sweep);
                    return true;
                });
                EXPECT_TRUE(written);
            } else {
                // The copied path writes every missing cell itself and only then calls finish().
                auto visit = run.products.visit(w.table(), c, missing[c]);
                for (const std::size_t i : missing[c]) write(i, c, sweep);
                run.products.finish(w.table(), visit);
            }
        }
    return run;
}

// Writing in place, a chunk at a time over the pool, gives the products of
// finish() after the same writes, bit for bit, whatever the pool's size;
// and both match sums taken afresh.
TEST(KeptMissingProducts, WrittenInPlaceMatchFinishOnAnyPool) {
    // The copied run on one thread is the reference that every pool size must reproduce.
    const KeptRun copied = sweep_long_table(false, 1);
    std::vector<std::size_t> all(copied.w.rows);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    expect_close({copied.products.matrix().begin(), copied.products.matrix().end()},
                 direct_products(copied.w, copied.products, all), "total");
    expect_close({copied.products.missing_products(0).begin(), copied.products.missing_products(0).end()},
                 direct_products(copied.w, copied.products, missing_rows(copied.w, 0)), "column 0");
    for (const int threads : {1, 2, 3}) {
        const KeptRun in_place = sweep_long_table(true, threads);
        // The cells must match exactly, since both paths apply the same new_cell() values.
        EXPECT_EQ(in_place.w.cells, copied.w.cells) << threads << " threads";
        // Comparing bit patterns also fails on a last-bit difference or on −0.0 against 0.0, so
        // the sums must come out the same whatever the thread count.
        const auto same = [&](std::span<const double> a, std::span<const double> b, const std::string& what) {
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t k = 0; k < a.size(); ++k)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k]), std::bit_cast<std::uint64_t>(b[k]))
                    << what << " entry " << k << ", " << threads << " threads";
        };
        same(in_place.products.matrix(), copied.products.matrix(), "total");
        for (std::size_t c = 0; c < copied.w.cols; ++c)
            same(in_place.products.missing_products(c), copied.products.missing_products(c),
                 "column " + std::to_string(c));
    }
}

// A chunk that cannot be written stops the visit: every cell the visit
// wrote gets its old value back.
TEST(KeptMissingProducts, FailedWriteLeavesTheTableAsItWas) {
    Working w = long_table();
    const std::vector<std::size_t> columns{0, 1, 2};
    CrossProducts products = CrossProducts::of(w.table(), columns);
    std::vector<std::vector<std::size_t>> missing;
    for (const std::size_t c : columns) missing.push_back(missing_rows(w, c));
    const std::vector<std::span<const std::size_t>> lists(missing.begin(), missing.end());
    products.keep_missing_products(w.table(), columns, lists);
    const std::vector<double> before = w.cells;
    auto visit = products.visit(w.table(), 0, missing[0], CrossProducts::Rows::InTable);
    // The middle row of column 0's missing list is picked, so the failing span holds neither the
    // first nor the last missing row.
    const std::size_t failing = missing[0][missing[0].size() / 2];
    const bool written = products.write_and_finish(w.table(), visit, [&](std::span<const std::size_t> rows) {
        // The callback returns false before writing anything in that span; other spans may already
        // have written −1.
        if (std::ranges::find(rows, failing) != rows.end()) return false;
        for (const std::size_t i : rows) w.cells[i * w.cols] = -1.0;
        return true;
    });
    EXPECT_FALSE(written);
    // Every cell must be back to its value from before the visit, bit for bit.
    EXPECT_EQ(w.cells, before);
}

// The design [1, x_predictors] of the observed rows of `target`, column-major.
std::vector<double> design(const Working& w, const std::vector<std::size_t>& rows,
                           const std::vector<std::size_t>& predictors) {
    // Column-major, n rows by predictors + 1 columns; the 1.0 fill leaves the first column as the
    // intercept.
    std::vector<double> x(rows.size() * (predictors.size() + 1), 1.0);
    for (std::size_t k = 0; k < predictors.size(); ++k)
        for (std::size_t r = 0; r < rows.size(); ++r)
            x[(k + 1) * rows.size() + r] = w.cells[rows[r] * w.cols + predictors[k]];
    return x;
}

struct RegressionCase {
    std::string name;
    std::size_t target;
    std::vector<std::size_t> predictors;
};

class RegressionFromProducts : public testing::TestWithParam<RegressionCase> {};

// Least squares against LAPACK's solve on the rows; ridge against its
// closed form on centred rows; the normal equations against sums over the
// rows.
TEST_P(RegressionFromProducts, AgreesWithSolvesOnTheRows) {
    const auto& param = GetParam();
    // This local pattern leaves every column with some missing rows, so each target has a visit
    // with a proper observed subset.
    Working w = correlated_table({"Scattered", [](std::size_t i, std::size_t c) { return (i + c) % 6 == 0; }});
    CrossProducts products = CrossProducts::of(w.table(), {0, 1, 2, 3});
    std::vector<std::size_t> observed, missing, features;
    for (std::size_t i = 0; i < w.rows; ++i)
        (w.missing[i * w.cols + param.target] ? missing : observed).push_back(i);
    // Predictors are passed as feature indices, the same indexing solve_regression uses for the
    // target.
    for (const std::size_t j : param.predictors) features.push_back(products.feature_of(j));
    const auto visit = products.visit(w.table(), param.target, missing);
    // `p` counts the intercept, so InterceptOnly has p = 1.
    const std::size_t n = observed.size(), p = param.predictors.size() + 1;
    std::vector<double> y(n);
    for (std::size_t r = 0; r < n; ++r) y[r] = w.cells[observed[r] * w.cols + param.target];

    std::vector<double> x = design(w, observed, param.predictors);
    auto direct = least_squares({x.data(), n, p}, y, 1);
    ASSERT_TRUE(direct);
    // With α = 0 the weights, intercept included, must match the direct solve to a relative 10⁻⁸.
    const auto linear = solve_regression(products, visit.observed, products.feature_of(param.target), features, 0.0);
    ASSERT_TRUE(linear);
    for (std::size_t k = 0; k < p; ++k)
        EXPECT_NEAR((*linear)[k], (*direct)[k], 1e-8 * (1.0 + std::abs((*direct)[k]))) << "weight " << k;

    // Ridge with α = 2: (XcᵀXc + αI) w = Xcᵀ(y − ȳ) on centred predictors.
    const double alpha = 2.0;
    const auto ridge = solve_regression(products, visit.observed, products.feature_of(param.target), features, alpha);
    ASSERT_TRUE(ridge);
    x = design(w, observed, param.predictors);
    std::vector<double> centred_y = y;
    double y_mean = 0.0;
    for (const double v : y) y_mean += v / static_cast<double>(n);
    for (double& v : centred_y) v -= y_mean;
    // Augmented rows √α·I turn the ridge into least squares.
    const std::size_t m = p - 1;
    std::vector<double> augmented((n + m) * m, 0.0), targets(n + m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        double mean = 0.0;
        for (std::size_t r = 0; r < n; ++r) mean += x[(k + 1) * n + r] / static_cast<double>(n);
        for (std::size_t r = 0; r < n; ++r) augmented[k * (n + m) + r] = x[(k + 1) * n + r] - mean;
        augmented[k * (n + m) + n + k] = std::sqrt(alpha);
    }
    for (std::size_t r = 0; r < n; ++r) targets[r] = centred_y[r];
    auto ridge_direct = least_squares({augmented.data(), n + m, m}, targets, 1);
    ASSERT_TRUE(ridge_direct);
    // Only the slopes are compared, from index 1 of the ridge result; for InterceptOnly, m = 0 and
    // nothing is checked.
    for (std::size_t k = 0; k < m; ++k)
        EXPECT_NEAR((*ridge)[k + 1], (*ridge_direct)[k], 1e-8 * (1.0 + std::abs((*ridge_direct)[k])));

    // The test expects these equations in the raw coordinates of the design, not centred: xtx and
    // xty are compared with plain sums over x and y below.
    const NormalEquations equations = normal_equations(products.centres(), visit.observed, products.feature_of(param.target), features);
    EXPECT_EQ(equations.rows, n);
    for (std::size_t a = 0; a < p; ++a) {
        double xty = 0.0;
        for (std::size_t r = 0; r < n; ++r) xty += x[a * n + r] * y[r];
        // The tolerance is relative plus 10⁻⁹ absolute, so entries near zero do not need an exact
        // match.
        EXPECT_NEAR(equations.xty[a], xty, 1e-9 * std::abs(xty) + 1e-9);
        for (std::size_t b = 0; b < p; ++b) {
            double xtx = 0.0;
            for (std::size_t r = 0; r < n; ++r) xtx += x[a * n + r] * x[b * n + r];
            EXPECT_NEAR(equations.xtx[b * p + a], xtx, 1e-9 * std::abs(xtx) + 1e-9);
        }
    }
    double rss = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        double residual = y[r];
        for (std::size_t a = 0; a < p; ++a) residual -= x[a * n + r] * (*direct)[a];
        rss += residual * residual;
    }
    // The RSS from the equations is checked against the residuals of the direct weights to a
    // relative 10⁻⁷.
    EXPECT_NEAR(equations.residual_sum_of_squares(*direct), rss, 1e-7 * rss);
}

// The cases cover every other column, a target near 10⁶, a single far-off predictor and no
// predictor at all.
INSTANTIATE_TEST_SUITE_P(
    Models, RegressionFromProducts,
    testing::Values(RegressionCase{"AllOthers", 0, {1, 2, 3}},
                    RegressionCase{"FarFromZeroTarget", 3, {0, 1, 2}},
                    RegressionCase{"PredictorSubset", 1, {3}},
                    RegressionCase{"InterceptOnly", 2, {}}),
    [](const auto& info) { return info.param.name; });

// The literal feature indices assume column j sits at feature j + 1, after the intercept: 4 is the
// target column 3, {1, 2} are the twin columns and 3 is the constant one.
TEST(RegressionFromProducts, LeavesCollinearAndConstantPredictorsToASolveOnTheRows) {
    // Column 1 is twice column 0; column 2 is constant.
    Working w{{}, std::vector<std::uint8_t>(30 * 4, 0), 30, 4};
    for (std::size_t i = 0; i < w.rows; ++i) {
        const double t = std::sin(static_cast<double>(i));
        w.cells.insert(w.cells.end(), {t, 2.0 * t, 5.0, std::cos(static_cast<double>(i)) + t});
    }
    CrossProducts products = CrossProducts::of(w.table(), {0, 1, 2, 3});
    std::vector<std::size_t> all(w.rows);
    for (std::size_t i = 0; i < w.rows; ++i) all[i] = i;
    // An empty missing list makes every row observed; passing `all` leaves no observed row.
    const auto full = products.visit(w.table(), 3, {});
    const auto none = products.visit(w.table(), 3, all);
    const std::vector<std::size_t> twins = {1, 2}, constant = {1, 3}, fine = {1};
    // Twin and constant predictors make the system singular, so solve_regression must return
    // nothing, while column 0 alone solves.
    EXPECT_FALSE(solve_regression(products, full.observed, 4, twins, 0.0));
    EXPECT_FALSE(solve_regression(products, full.observed, 4, constant, 0.0));
    EXPECT_TRUE(solve_regression(products, full.observed, 4, fine, 0.0));
    // No observed row: nothing to solve.
    EXPECT_FALSE(solve_regression(products, none.observed, 4, fine, 0.0));
}

}  // namespace
}  // namespace norvale::mice::chained
