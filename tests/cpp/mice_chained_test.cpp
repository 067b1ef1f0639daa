// Chained-equation iterations of the MICE estimator on small hand-checked
// tables. The comparison with an independent numpy loop lives in
// tests/python/test_mice_estimator.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/chained/chained.hpp"
#include "engine/trace.hpp"

namespace norvale::mice::chained {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A working table with its mask: NaN cells of `raw` are missing and start
// at the given fill of their column.
struct Working {
    // Cells are row-major, rows × cols, so cell (i, c) sits at index i * cols + c, and missing
    // holds 1 where raw was NaN.
    std::vector<double> cells;
    std::vector<std::uint8_t> missing;
    std::size_t rows, cols;

    // fill holds one value per column. Because the storage is row-major, flat index i belongs to
    // column i % c.
    Working(std::size_t r, std::size_t c, const std::vector<double>& raw,
            const std::vector<double>& fill)
        : cells(raw), missing(raw.size()), rows(r), cols(c) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            missing[i] = std::isnan(raw[i]);
            if (missing[i]) cells[i] = fill[i % c];
        }
    }
    // The Table is built from pointers into this object's vectors, so the Working must outlive it
    // and the vectors must not be resized while it is in use.
    Table table() { return {cells.data(), rows, cols, missing.data()}; }
};

// Records a test failure when Layout::make refuses the category counts.
Layout layout_of(std::vector<std::int64_t> categories) {
    auto layout = Layout::make(categories);
    EXPECT_TRUE(layout);
    return *layout;
}

// Categories {0, 3, 0}: a numeric column, a three-category column and a numeric one. Features are
// 1 + 3 + 1 = 5, column 2 starts at offset 4, and the categorical column owns model rows 1 to 3. A
// negative category count is refused.
TEST(ChainedLayout, CategoricalColumnsTakeOneFeatureAndModelRowPerCategory) {
    const Layout layout = layout_of({0, 3, 0});
    EXPECT_EQ(layout.features(), 5u);
    EXPECT_EQ(layout.model_rows(), 5u);
    EXPECT_EQ(layout.offset(2), 4u);
    EXPECT_EQ(layout.first_row(1), 1u);
    EXPECT_EQ(layout.width(1), 3u);
    EXPECT_FALSE(Layout::make(std::vector<std::int64_t>{-1}));
}

struct DonorCase {
    std::vector<double> pool;
    double prediction;
    std::size_t k;
    Donors expected;
};

class NearestDonors : public testing::TestWithParam<DonorCase> {};

TEST_P(NearestDonors, TakeTheClosestRunOfTheSortedPool) {
    const auto& c = GetParam();
    const Donors donors = nearest_donors(c.pool, c.prediction, c.k);
    EXPECT_EQ(donors.first, c.expected.first);
    EXPECT_EQ(donors.count, c.expected.count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearestDonors,
    testing::Values(DonorCase{{1, 2, 9}, 10.0, 2, {1, 2}},       // above the pool
                    DonorCase{{1, 2, 9}, -5.0, 2, {0, 2}},       // below the pool
                    DonorCase{{1, 2, 3, 4}, 2.5, 1, {1, 1}},     // a tie goes to the smaller value
                    DonorCase{{1, 2, 9}, 4.0, 5, {0, 3}},        // k beyond the pool: all of it
                    DonorCase{{1, 5, 6, 7, 20}, 6.2, 3, {1, 3}}  // inside the pool
                    ));

TEST(ChainedFit, TwinFeatureColumnsGetEqualSlopes) {
    // Columns 0 and 1 are equal; column 2 depends on them.
    const std::vector<double> z = {0.3, -1.2, 0.8, 2.0, -0.4};
    std::vector<double> raw;
    for (std::size_t i = 0; i < z.size(); ++i)
        raw.insert(raw.end(), {z[i], z[i], 3 * z[i] + 0.01 * static_cast<double>(i % 2)});
    // Only row 0's column 2 is missing, and it starts at the fill 0.
    raw[2] = kNaN;
    Working working(5, 3, raw, {0.0, 0.0, 0.0});
    const Layout layout = layout_of({0, 0, 0});
    std::vector<double> coefficients(layout.model_rows() * layout.row_length());
    // Empty settings and pools, iteration 0, with one coefficient row of row_length entries per
    // model row.
    ASSERT_TRUE(fit_iteration(working.table(), layout, {}, {}, 0, coefficients));
    // In model row 2 (column 2's model), entries 1 and 2 carry the weights of columns 0 and 1, and
    // entry 3 is column 2's own slot.
    const double* row2 = coefficients.data() + 2 * layout.row_length();
    EXPECT_NEAR(row2[1], row2[2], 1e-9);
    // The two twin slopes must split the total of about 3 evenly, and the imputed cell must land
    // near 3 × 0.3 = 0.9.
    EXPECT_NEAR(row2[1] + row2[2], 3.0, 0.05);
    EXPECT_EQ(row2[3], 0.0);  // the column's own weight
    EXPECT_NEAR(working.cells[2], 3 * z[0], 0.05);
}

// A numeric column beside a three-category column whose category 2 is never
// observed.
Working mixed_table() {
    // Pairs of (numeric, code). The numeric value is missing in row 4, and the code is missing in
    // rows 6 and 8. Codes 0 and 1 are the only ones observed.
    std::vector<double> raw = {1.0, 0, 2.0, 1,   3.0, 0,  4.0, 1,  kNaN, 0,
                               6.0, 1, 7.0, kNaN, 8.0, 0, 9.0, kNaN, 1.5, 1};
    return Working(10, 2, raw, {4.6, 0.0});
}

class ChainedReplay : public testing::TestWithParam<Settings> {};

TEST_P(ChainedReplay, WritesExactlyWhatFitWrote) {
    const Layout layout = layout_of({0, 3});
    Working fitted = mixed_table(), replayed = mixed_table();
    // The pool holds the nine observed numeric values, sorted. The offsets give column 0 the range
    // [0, 9) and column 1 an empty range.
    const std::vector<double> pool_values = {1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 7.0, 8.0, 9.0};
    const std::vector<std::int64_t> pool_offsets = {0, 9, 9};
    const Pools pools{pool_values, pool_offsets};
    // Each of the three iterations gets its own coefficient block. Fit writes block t, and replay
    // reads the same block back for iteration t.
    const std::size_t per_iteration = layout.model_rows() * layout.row_length();
    std::vector<double> coefficients(3 * per_iteration);
    for (std::uint64_t t = 0; t < 3; ++t)
        ASSERT_TRUE(fit_iteration(fitted.table(), layout, GetParam(), pools, t,
                                  {coefficients.data() + t * per_iteration, per_iteration}));
    for (std::uint64_t t = 0; t < 3; ++t)
        ASSERT_TRUE(replay_iteration(replayed.table(), layout, GetParam(), pools, t,
                                     {coefficients.data() + t * per_iteration, per_iteration}));
    // Replaying from the saved coefficients must reproduce every fitted cell bit for bit.
    EXPECT_EQ(fitted.cells, replayed.cells);
    // The unseen category has NaN rows and is never predicted.
    EXPECT_TRUE(std::isnan(coefficients[3 * layout.row_length()]));
    // Rows 6 and 8 hold the imputed codes, which must be observed categories.
    for (std::size_t row : {6u, 8u}) {
        const double code = fitted.cells[row * 2 + 1];
        EXPECT_TRUE(code == 0.0 || code == 1.0) << code;
    }
    // With donors on, cell 8 (row 4, numeric) must be one of the pool values.
    if (GetParam().n_neighbors > 0) {
        EXPECT_NE(std::find(pool_values.begin(), pool_values.end(), fitted.cells[8]),
                  pool_values.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ChainedReplay,
                         testing::Values(Settings{Regression::Linear, 1.0, 0, 0},
                                         Settings{Regression::Ridge, 0.5, 0, 0},
                                         Settings{Regression::Linear, 1.0, 2, 42}));

// The generator state depends on each of the four arguments. Equal arguments give equal states,
// and 0.0 and -0.0 count as the same value.
TEST(ChainedFit, SeedsKeyTheDonorDraws) {
    const auto first = donor_generator(1, 0, 0, 2.5).state();
    EXPECT_EQ(first, donor_generator(1, 0, 0, 2.5).state());
    EXPECT_NE(first, donor_generator(2, 0, 0, 2.5).state());
    EXPECT_NE(first, donor_generator(1, 1, 0, 2.5).state());
    EXPECT_NE(first, donor_generator(1, 0, 1, 2.5).state());
    EXPECT_NE(first, donor_generator(1, 0, 0, 2.75).state());
    EXPECT_EQ(donor_generator(1, 0, 0, 0.0).state(), donor_generator(1, 0, 0, -0.0).state());
}

TEST(ChainedFit, RejectsMalformedInputsWithoutTouchingMemoryOutside) {
    const Layout layout = layout_of({0, 3});
    std::vector<double> coefficients(layout.model_rows() * layout.row_length());
    {
        Working bad_code = mixed_table();
        // Cell 1 is row 0's code; 7 lies outside the column's three categories.
        bad_code.cells[1] = 7.0;
        EXPECT_FALSE(fit_iteration(bad_code.table(), layout, {}, {}, 0, coefficients));
    }
    {
        Working table = mixed_table();
        // Three doubles are fewer than model_rows × row_length.
        std::vector<double> short_models(3);
        EXPECT_FALSE(replay_iteration(table.table(), layout, {}, {}, 0, short_models));
    }
    {
        Working table = mixed_table();
        const std::vector<double> values = {1.0};
        // With donors on, the offsets reach index 5 of a one-value pool.
        const std::vector<std::int64_t> offsets = {0, 5, 5};  // beyond the pool
        Settings matching{Regression::Linear, 1.0, 2, 0};
        EXPECT_FALSE(replay_iteration(table.table(), layout, matching, {values, offsets}, 0,
                                      coefficients));
    }
}

// y = 2x exactly with one y missing (x = 4), fitted by least squares: what a
// plan changes about the one imputed cell.
struct PlanCase {
    const char* name;
    std::vector<double> lower, upper;
    // Predictors form a flattened cols × cols flag matrix; visit lists the order in which columns
    // are visited.
    std::vector<std::uint8_t> predictors;
    std::vector<std::int64_t> visit;
    double expected;
};

class MethodPlans : public testing::TestWithParam<PlanCase> {};

TEST_P(MethodPlans, ShapeTheImputedCell) {
    const PlanCase& plan = GetParam();
    // y = 2x with row 3's y missing and filled with 5.5; least squares gives 2 × 4 = 8.
    Working table(5, 2, {1, 2, 2, 4, 3, 6, 4, kNaN, 5, 10}, {0.0, 5.5});
    const Layout layout = layout_of({0, 0});
    const std::vector<std::uint8_t> methods = {0, 0};  // least squares
    MethodSettings settings{methods, 1.0, 5, 0, plan.visit, plan.lower, plan.upper, plan.predictors};
    std::vector<double> coefficients(layout.model_rows() * layout.row_length());
    std::vector<double> sigmas(2), empty;
    // Every column's pool range is [0, 0), so the pools are empty.
    const std::vector<std::int64_t> offsets = {0, 0, 0};
    ASSERT_TRUE(fit_methods_iteration(table.table(), layout, settings, 0, coefficients, sigmas,
                                      {empty, empty, offsets}));
    EXPECT_NEAR(table.cells[7], plan.expected, 1e-9) << plan.name;
}

const double kInf = std::numeric_limits<double>::infinity();
// Cases: unbounded gives 8, and an upper bound of 7 on y clamps 8 down to 7. With x dropped as a
// predictor, or y left unvisited, the cell reads 5.5. That value is both the fill and the mean of
// the observed values 2, 4, 6 and 10.
INSTANTIATE_TEST_SUITE_P(
    Chained, MethodPlans,
    testing::Values(PlanCase{"plain", {}, {}, {}, {}, 8.0},
                    PlanCase{"upper bound", {-kInf, -kInf}, {kInf, 7.0}, {}, {}, 7.0},
                    PlanCase{"x not a predictor of y", {}, {}, {0, 1, 0, 0}, {}, 5.5},
                    PlanCase{"y not visited", {}, {}, {}, {0}, 5.5}),
    [](const testing::TestParamInfo<PlanCase>& info) {
        std::string name = info.param.name;
        // Test parameter names may not contain spaces, so each space becomes an underscore.
        std::ranges::replace(name, ' ', '_');
        return name;
    });

TEST(MethodPlans, RefuseVisitsAndBoundsThatDoNotFit) {
    Working table(5, 2, {1, 2, 2, 4, 3, 6, 4, kNaN, 5, 10}, {0.0, 5.5});
    const Layout layout = layout_of({0, 0});
    const std::vector<std::uint8_t> methods = {0, 0};
    std::vector<double> coefficients(layout.model_rows() * layout.row_length()), sigmas(2), empty;
    // Visit {2} names a column the two-column table does not have.
    const std::vector<std::int64_t> offsets = {0, 0, 0}, far = {2};
    // Each lower bound exceeds its upper: 1 > 0 and 3 > 2.
    const std::vector<double> crossed_low = {1.0, 3.0}, crossed_high = {0.0, 2.0};
    MethodSettings beyond{methods, 1.0, 5, 0, far, {}, {}, {}};
    EXPECT_FALSE(fit_methods_iteration(table.table(), layout, beyond, 0, coefficients, sigmas,
                                       {empty, empty, offsets}));
    MethodSettings crossed{methods, 1.0, 5, 0, {}, crossed_low, crossed_high, {}};
    EXPECT_FALSE(fit_methods_iteration(table.table(), layout, crossed, 0, coefficients, sigmas,
                                       {empty, empty, offsets}));
}

// A visit that writes its column in place takes the column's trace row from
// the values it wrote: the row and the remembered cells are those of reading
// the table afterwards, bit for bit. A column visited twice is left to that
// read.
class TracedIterations : public testing::TestWithParam<std::vector<std::int64_t>> {};

TEST_P(TracedIterations, TakeTheRowsTheTableGives) {
    const std::vector<std::int64_t> visit = GetParam();
    // An empty visit means each column once, in order 0, 1, 2.
    const std::vector<std::int64_t> order = visit.empty() ? std::vector<std::int64_t>{0, 1, 2} : visit;
    constexpr std::size_t kRows = 40, kCols = 3;
    std::vector<double> raw(kRows * kCols);
    for (std::size_t i = 0; i < kRows; ++i) {
        const double x = static_cast<double>(i);
        // Different row periods per column (5, 7, 4) make the missing cells differ between
        // columns.
        raw[i * kCols] = i % 5 == 1 ? kNaN : 0.3 * x + std::sin(x);
        raw[i * kCols + 1] = i % 7 == 2 ? kNaN : 100.0 + 2.0 * x + std::cos(3.0 * x);
        raw[i * kCols + 2] = i % 4 == 3 ? kNaN : -x + 0.5 * std::sin(7.0 * x);
    }
    Working table(kRows, kCols, raw, {3.0, 140.0, -20.0});
    const Layout layout = layout_of({0, 0, 0});
    const std::vector<std::uint8_t> methods(kCols, 0);
    const MethodSettings settings{methods, 1.0, 5, 0, visit, {}, {}, {}};
    std::vector<double> coefficients(layout.model_rows() * layout.row_length()), sigmas(kCols), empty;
    const std::vector<std::int64_t> pool_offsets(kCols + 1, 0);
    // The imputed cells column by column, as the trace lists them.
    std::vector<std::int64_t> rows, offsets = {0};
    // Rows lists the missing rows column by column; column c's rows are rows[offsets[c]] to
    // rows[offsets[c+1]].
    for (std::size_t c = 0; c < kCols; ++c) {
        for (std::size_t i = 0; i < kRows; ++i)
            if (table.missing[i * kCols + c]) rows.push_back(static_cast<std::int64_t>(i));
        offsets.push_back(static_cast<std::int64_t>(rows.size()));
    }
    const std::vector<double> shift = {2.0, 150.0, -20.0};
    const std::vector<std::int64_t> categories(kCols, 0);
    // Each imputed cell starts with a prior value of 1.0, and out holds three values per column.
    std::vector<double> previous(rows.size(), 1.0), out(3 * kCols);
    std::vector<std::uint8_t> taken(kCols);
    const IterationTrace trace{previous, offsets, shift, out, taken};
    RunningProducts kept;
    for (std::uint64_t iteration = 0; iteration < 3; ++iteration) {
        std::ranges::fill(taken, 0);
        // Copied before the fit, so the reference read starts from the same prior values the fit's
        // trace saw.
        std::vector<double> read_previous = previous, read(3 * kCols);
        ASSERT_TRUE(fit_methods_iteration(table.table(), layout, settings, iteration, coefficients, sigmas,
                                          {empty, empty, pool_offsets}, &kept, &trace));
        ASSERT_TRUE(kept.holds());
        const engine::TableCells cells{table.cells.data(), kRows, kCols, kCols, 1};
        // The first call is the reference read of the whole final table. The second call, given
        // the taken flags, fills only what the iteration left undone.
        engine::record_trace(cells, {rows, offsets, read_previous}, shift, categories, read);
        engine::record_trace(cells, {rows, offsets, previous}, shift, categories, out, taken);
        for (std::size_t c = 0; c < kCols; ++c)
            EXPECT_EQ(taken[c], std::ranges::count(order, static_cast<std::int64_t>(c)) == 1 ? 1 : 0) << c;
        EXPECT_EQ(out, read) << "iteration " << iteration;
        EXPECT_EQ(previous, read_previous) << "iteration " << iteration;
    }
}

// The default order, a permuted order, and an order that visits column 0 twice.
INSTANTIATE_TEST_SUITE_P(Chained, TracedIterations,
                         testing::Values(std::vector<std::int64_t>{}, std::vector<std::int64_t>{2, 0, 1},
                                         std::vector<std::int64_t>{0, 1, 0, 2}));

}  // namespace
}  // namespace norvale::mice::chained
