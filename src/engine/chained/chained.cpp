#include "engine/chained/chained.hpp"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <format>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

#include "engine/chained/bayesian_ridge.hpp"
#include "engine/chained/coded_design.hpp"
#include "engine/chained/cross_products.hpp"
#include "engine/chained/draws.hpp"
#include "engine/chained/streamed.hpp"
#include "engine/trace.hpp"
#include "imputer/mice/backend/solver.hpp"
#include "utils/category_code.hpp"
#include "utils/matrix.hpp"
#include "utils/parallel.hpp"

namespace norvale::mice::chained {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Far more categories than any table has; keeps the encoded width countable.
constexpr std::int64_t kMaxCategories = std::int64_t{1} << 24;

Errors invalid(std::string detail) { return Errors::invalid_operation(std::move(detail)); }

struct ColumnRows {
    std::vector<std::size_t> observed;
    std::vector<std::size_t> missing;
};

ColumnRows rows_of(const Table& table, std::size_t c) {
    ColumnRows rows;
    for (std::size_t i = 0; i < table.rows; ++i)
        (table.is_missing(i, c) ? rows.missing : rows.observed).push_back(i);
    return rows;
}

// The missing rows of each of `columns`, from one pass over the mask (row by
// row, or column by column, as it lies).
std::vector<std::vector<std::size_t>> missing_rows_of(const Table& table,
                                                      std::span<const std::size_t> columns) {
    std::vector<std::vector<std::size_t>> out(columns.size());
    if (table.column_major) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const std::uint8_t* const flags = table.missing + columns[k] * table.rows;
            for (std::size_t i = 0; i < table.rows; ++i)
                if (flags[i]) out[k].push_back(i);
        }
        return out;
    }
    // Counted first, so that each list takes its own size and no more (at a
    // million rows, growing them would hold twice their size for a while).
    std::vector<std::size_t> counts(columns.size(), 0);
    for (std::size_t i = 0; i < table.rows; ++i) {
        const std::uint8_t* const flags = table.missing + i * table.cols;
        for (std::size_t k = 0; k < columns.size(); ++k) counts[k] += flags[columns[k]] != 0;
    }
    for (std::size_t k = 0; k < columns.size(); ++k) out[k].reserve(counts[k]);
    for (std::size_t i = 0; i < table.rows; ++i) {
        const std::uint8_t* const flags = table.missing + i * table.cols;
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (flags[columns[k]]) out[k].push_back(i);
    }
    return out;
}

// The category code a valid cell holds.
std::size_t code_of(double cell) { return static_cast<std::size_t>(cell); }

Status check_shapes(const Table& table, const Layout& layout, std::size_t coefficient_cells) {
    if (table.cols != layout.columns())
        return std::unexpected(Errors::shape_mismatch(
            "IncompatibleShape",
            std::format("{} columns given to {} column models", table.cols, layout.columns())));
    const auto cells = Matrix::cell_count(layout.model_rows(), layout.row_length());
    if (!cells || *cells != coefficient_cells)
        return std::unexpected(Errors::shape_mismatch(
            "IncompatibleShape",
            std::format("{} coefficients given where the layout has {} rows of {}",
                        coefficient_cells, layout.model_rows(), layout.row_length())));
    return ok();
}

// Every cell is finite and every categorical cell a valid code, so the
// models can index their one-hot weights without further checks.
Status check_cells(const Table& table, const Layout& layout) {
    std::vector<std::size_t> categorical;
    for (std::size_t c = 0; c < table.cols; ++c)
        if (layout.categorical(c)) categorical.push_back(c);
    // A branch-free sweep of the cells in memory order first, a block of
    // them per task: the table is large, the failures rare; the first bad
    // cell is then looked for.
    constexpr std::size_t kBlockCells = std::size_t{1} << 18;
    const std::size_t cells = table.rows * table.cols;
    const auto finite_blocks = parallel_map<bool>((cells + kBlockCells - 1) / kBlockCells, [&](std::size_t block) {
        bool finite = true;
        const std::size_t last = std::min(cells, (block + 1) * kBlockCells);
        for (std::size_t k = block * kBlockCells; k < last; ++k) finite &= std::isfinite(table.cells[k]);
        return finite;
    });
    if (!std::ranges::all_of(finite_blocks, std::identity{}))
        for (std::size_t i = 0; i < table.rows; ++i)
            for (std::size_t c = 0; c < table.cols; ++c)
                if (!std::isfinite(table.at(i, c)))
                    return std::unexpected(
                        invalid(std::format("cell ({}, {}) of the working table is not finite", i, c)));
    for (std::size_t i = 0; i < table.rows; ++i)
        for (const std::size_t c : categorical)
            if (!is_category_code(table.at(i, c), layout.categories(c)))
                return std::unexpected(invalid(std::format("cell ({}, {}) holds {}, not a code below {}", i,
                                                           c, table.at(i, c), layout.categories(c))));
    return ok();
}

// One offset per column and one more, ascending within `pool_size` values.
bool offsets_cover(std::span<const std::int64_t> offsets, std::size_t columns,
                   std::size_t pool_size) {
    if (offsets.size() != columns + 1) return false;
    std::int64_t previous = 0;
    for (const std::int64_t offset : offsets) {
        if (offset < previous || static_cast<std::uint64_t>(offset) > pool_size) return false;
        previous = offset;
    }
    return true;
}

Status check_pools(const Pools& pools, const Layout& layout) {
    if (!offsets_cover(pools.offsets, layout.columns(), pools.values.size()))
        return std::unexpected(invalid("the donor pool offsets do not cover the pool column by column"));
    return ok();
}

// The predictors of one column's model, in column order, and where each
// one's encoded block starts in the design (behind the ones column).
struct Predictors {
    std::vector<std::size_t> columns;
    std::vector<std::size_t> starts;
    std::size_t width = 0;
};

// Every column but c, or those a predictor mask (columns × columns, row c)
// names.
Predictors predictors_of(const Layout& layout, std::size_t c, std::span<const std::uint8_t> mask) {
    Predictors out;
    for (std::size_t j = 0; j < layout.columns(); ++j) {
        if (j == c || (!mask.empty() && !mask[c * layout.columns() + j])) continue;
        out.columns.push_back(j);
        out.starts.push_back(out.width);
        out.width += layout.width(j);
    }
    return out;
}

DesignMatrix gather_design(const Table& table, const Layout& layout, const Predictors& predictors,
                           std::span<const std::size_t> rows) {
    const std::size_t n = rows.size();
    DesignMatrix design(n, predictors.width);
    if (n == 0) return design;
    // Each source column fills its own block of the design, so the columns
    // are gathered side by side.
    SendPtr<double> base(design.block(true).data);
    parallel_for_each(predictors.columns.size(), [&](std::size_t p) {
        const std::size_t j = predictors.columns[p];
        double* const block = &base[(predictors.starts[p] + 1) * n];
        const double* const column = table.column(j);
        const std::size_t step = table.row_step();
        if (layout.categorical(j)) {
            for (std::size_t k = 0; k < n; ++k) block[code_of(column[rows[k] * step]) * n + k] = 1.0;
        } else {
            for (std::size_t k = 0; k < n; ++k) block[k] = column[rows[k] * step];
        }
    });
    return design;
}

bool has_categorical(const Layout& layout, const Predictors& predictors) {
    return std::ranges::any_of(predictors.columns, [&](std::size_t j) { return layout.categorical(j); });
}

// The design of gather_design with its categorical predictors kept as codes:
// feature 0 the intercept's ones, the numeric predictors dense, each
// categorical predictor the feature of each row's label.
CodedDesign gather_coded(const Table& table, const Layout& layout, const Predictors& predictors,
                         std::span<const std::size_t> rows) {
    const std::size_t n = rows.size();
    CodedDesign x;
    x.rows = n;
    x.width = predictors.width + 1;
    x.dense.push_back(0);
    std::vector<std::size_t> numeric, categorical;
    for (std::size_t p = 0; p < predictors.columns.size(); ++p) {
        const std::size_t j = predictors.columns[p], first = predictors.starts[p] + 1;
        if (layout.categorical(j)) {
            categorical.push_back(j);
            x.group_first.push_back(first);
            x.group_width.push_back(layout.width(j));
        } else {
            numeric.push_back(j);
            x.dense.push_back(first);
        }
    }
    x.values.assign(n * x.dense.size(), 1.0);
    for (std::size_t d = 0; d < numeric.size(); ++d)
        for (std::size_t k = 0; k < n; ++k)
            x.values[(d + 1) * n + k] = table.at(rows[k], numeric[d]);
    const std::size_t m = categorical.size();
    x.active.resize(n * m);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t g = 0; g < m; ++g)
            x.active[k * m + g] = static_cast<std::uint32_t>(
                x.group_first[g] + code_of(table.at(rows[k], categorical[g])));
    return x;
}

// Spreads a design solution (intercept first) over a full coefficient row;
// the column's own block and every column outside its predictors stay zero.
void scatter(const Layout& layout, const Predictors& predictors, std::span<const double> solution,
             std::span<double> row) {
    std::fill(row.begin(), row.end(), 0.0);
    row[0] = solution[0];
    for (std::size_t p = 0; p < predictors.columns.size(); ++p) {
        const std::size_t j = predictors.columns[p];
        for (std::size_t t = 0; t < layout.width(j); ++t)
            row[1 + layout.offset(j) + t] = solution[1 + predictors.starts[p] + t];
    }
}

std::span<double> model_row(std::span<double> coefficients, const Layout& layout, std::size_t row) {
    return coefficients.subspan(row * layout.row_length(), layout.row_length());
}

// The class weights of a categorical column are kept at float precision,
// the precision they are stored in (24 bits lie far below the sampling
// error of a weight), so that fit writes what a replay of the stored model
// writes.
void round_class_row(std::span<double> row) {
    constexpr double largest = std::numeric_limits<float>::max();
    for (double& weight : row)
        if (std::isfinite(weight)) weight = static_cast<double>(static_cast<float>(std::clamp(weight, -largest, largest)));
}

// Spreads one class's solution over its model row, at float precision.
void scatter_class(const Layout& layout, const Predictors& predictors, std::span<const double> solution,
                   std::span<double> row) {
    scatter(layout, predictors, solution, row);
    round_class_row(row);
}

// Bayesian ridge on the design's rows: the products of [1, features, y],
// each column but the ones shifted by its mean.
Result<std::vector<double>> bayesian_ridge_on_rows(const DesignMatrix& design, std::span<const double> y) {
    const std::size_t n = design.rows(), r = design.features() + 2;
    std::vector<double> shifted(n * r, 1.0), shifts(r, 0.0);
    for (std::size_t a = 1; a < r; ++a) {
        const std::span<const double> column = a + 1 < r ? design.feature(a - 1) : y;
        for (const double value : column) shifts[a] += value;
        shifts[a] /= static_cast<double>(std::max<std::size_t>(n, 1));
        for (std::size_t i = 0; i < n; ++i) shifted[a * n + i] = column[i] - shifts[a];
    }
    std::vector<double> products(r * r, 0.0);
    if (n > 0)
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, static_cast<int>(r), static_cast<int>(n), 1.0,
                    shifted.data(), static_cast<int>(n), 0.0, products.data(), static_cast<int>(r));
    for (std::size_t a = 0; a < r; ++a)
        for (std::size_t b = a + 1; b < r; ++b) products[b * r + a] = products[a * r + b];
    return bayesian_ridge_with_intercept(products, shifts);
}

Result<std::vector<double>> fit_regression(DesignMatrix&& design, std::span<const double> y,
                                           const Settings& settings) {
    if (settings.regression == Regression::Ridge) {
        Solver model = Ridge{settings.alpha, std::nullopt, true};
        NV_RETURN_IF_ERROR(fit(model, std::move(design), y));
        return std::move(std::get<Ridge>(model).coefficients->values);
    }
    return least_squares(design.block(true), y, 1);
}

// The categories that occur among the observed labels y, in code order, and
// the indicator target of each (rows × present, column-major).
struct ClassTargets {
    std::vector<std::size_t> present;
    std::vector<double> targets;
};

ClassTargets class_targets(std::span<const double> y, std::size_t k) {
    const std::size_t n = y.size();
    std::vector<std::size_t> class_of_code(k, k);
    ClassTargets out;
    for (const double label : y) class_of_code[code_of(label)] = 0;
    for (std::size_t code = 0; code < k; ++code)
        if (class_of_code[code] == 0) {
            class_of_code[code] = out.present.size();
            out.present.push_back(code);
        }
    out.targets.assign(n * out.present.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) out.targets[class_of_code[code_of(y[i])] * n + i] = 1.0;
    return out;
}

// Stores one solution (design width long) per present category; the others
// keep rows of NaN and are never predicted.
void store_classes(const Layout& layout, std::size_t c, const Predictors& predictors,
                   std::span<const std::size_t> present, std::span<const double> solutions,
                   std::span<double> coefficients) {
    const std::size_t width = predictors.width + 1;
    for (std::size_t code = 0; code < layout.categories(c); ++code)
        std::ranges::fill(model_row(coefficients, layout, layout.first_row(c) + code), kNaN);
    for (std::size_t q = 0; q < present.size(); ++q)
        scatter_class(layout, predictors, solutions.subspan(q * width, width),
                      model_row(coefficients, layout, layout.first_row(c) + present[q]));
}

// One-vs-rest indicator least squares over the categories that occur among
// the observed rows.
Status fit_classifier(DesignMatrix&& design, std::span<const double> y, const Layout& layout,
                      std::size_t c, const Predictors& predictors, std::span<double> coefficients) {
    const ClassTargets classes = class_targets(y, layout.categories(c));
    NV_ASSIGN_OR_RETURN(const auto solutions,
                        least_squares(design.block(true), classes.targets, classes.present.size()));
    store_classes(layout, c, predictors, classes.present, solutions, coefficients);
    return ok();
}

// Column c's model from its design with categorical predictors as codes:
// the normal equations, at a cost that does not grow with the labels'
// squares. False when they are too ill-conditioned; the caller then
// solves on the rows.
bool fit_coded_column(const Table& table, const Layout& layout, const Settings& settings,
                      std::size_t c, const Predictors& predictors,
                      std::span<const std::size_t> observed, std::span<const double> y,
                      std::span<double> coefficients) {
    const CodedDesign design = gather_coded(table, layout, predictors, observed);
    if (layout.categorical(c)) {
        const ClassTargets classes = class_targets(y, layout.categories(c));
        const auto solutions = minimum_norm_least_squares(design, classes.targets, classes.present.size());
        if (!solutions) return false;
        store_classes(layout, c, predictors, classes.present, *solutions, coefficients);
        return true;
    }
    const auto solution = settings.regression == Regression::Ridge
                              ? centred_ridge(design, y, settings.alpha)
                              : minimum_norm_least_squares(design, y, 1);
    if (!solution) return false;
    scatter(layout, predictors, *solution, model_row(coefficients, layout, layout.first_row(c)));
    return true;
}

Status fit_column(const Table& table, const Layout& layout, const Settings& settings,
                  std::size_t c, const Predictors& predictors,
                  std::span<const std::size_t> observed, std::span<double> coefficients) {
    // Least squares on numeric predictors from the normal equations of the
    // rows, when well-conditioned enough to agree with the minimum-norm
    // solve to rounding; one-hot blocks beside the intercept make the
    // design rank-deficient, where only that solve gives the weights.
    if (!layout.categorical(c) && settings.regression == Regression::Linear &&
        std::ranges::none_of(predictors.columns, [&](std::size_t j) { return layout.categorical(j); })) {
        if (const auto solution = solve_on_rows(table, observed, predictors.columns, c, 0.0)) {
            scatter(layout, predictors, *solution, model_row(coefficients, layout, layout.first_row(c)));
            return ok();
        }
    }
    std::vector<double> y(observed.size());
    for (std::size_t k = 0; k < observed.size(); ++k)
        y[k] = table.at(observed[k], c);
    // A column never observed keeps a zero model: it predicts 0, as its
    // starting fill does.
    if (observed.empty() && !layout.categorical(c)) {
        std::ranges::fill(model_row(coefficients, layout, layout.first_row(c)), 0.0);
        return ok();
    }
    if (settings.regression == Regression::BayesianRidge) {
        NV_ASSIGN_OR_RETURN(const auto solution,
                            bayesian_ridge_on_rows(gather_design(table, layout, predictors, observed), y));
        scatter(layout, predictors, solution, model_row(coefficients, layout, layout.first_row(c)));
        return ok();
    }
    if (has_categorical(layout, predictors) &&
        fit_coded_column(table, layout, settings, c, predictors, observed, y, coefficients))
        return ok();
    DesignMatrix design = gather_design(table, layout, predictors, observed);
    if (layout.categorical(c))
        return fit_classifier(std::move(design), y, layout, c, predictors, coefficients);
    NV_ASSIGN_OR_RETURN(const auto solution, fit_regression(std::move(design), y, settings));
    scatter(layout, predictors, solution, model_row(coefficients, layout, layout.first_row(c)));
    return ok();
}

// The score of one model row for one table row.
double score(std::span<const double> weights, const Table& table, const Layout& layout,
             std::size_t c, std::size_t row) {
    double sum = weights[0];
    for (std::size_t j = 0; j < table.cols; ++j) {
        if (j == c) continue;
        const std::size_t feature = 1 + layout.offset(j);
        const double cell = table.at(row, j);
        sum += layout.categorical(j) ? weights[feature + code_of(cell)] : weights[feature] * cell;
    }
    return sum;
}

// The category with the largest score among the observed ones; the lowest
// code wins a tie.
double classify(std::span<const double> coefficients, const Table& table, const Layout& layout,
                std::size_t c, std::size_t row) {
    double best_score = -std::numeric_limits<double>::infinity();
    std::size_t best = layout.categories(c);
    for (std::size_t code = 0; code < layout.categories(c); ++code) {
        const auto weights = coefficients.subspan((layout.first_row(c) + code) * layout.row_length(),
                                                  layout.row_length());
        if (std::isnan(weights[0])) continue;
        const double value = score(weights, table, layout, c, row);
        if (best == layout.categories(c) || value > best_score) {
            best_score = value;
            best = code;
        }
    }
    // A column without any observed category keeps what it holds.
    if (best == layout.categories(c)) return table.at(row, c);
    return static_cast<double>(best);
}

// Predicts the missing rows of column c from the current table (with donor
// matching when settings ask for it) and writes them.
Status write_predictions(const Table& table, const Layout& layout, const Settings& settings,
                         const Pools& pools, std::uint64_t iteration, std::size_t c,
                         std::span<const std::size_t> missing,
                         std::span<const double> coefficients) {
    if (missing.empty()) return ok();
    std::vector<double> values(missing.size());
    if (layout.categorical(c)) {
        for (std::size_t k = 0; k < missing.size(); ++k)
            values[k] = classify(coefficients, table, layout, c, missing[k]);
    } else {
        const auto weights =
            coefficients.subspan(layout.first_row(c) * layout.row_length(), layout.row_length());
        for (std::size_t k = 0; k < missing.size(); ++k) {
            values[k] = score(weights, table, layout, c, missing[k]);
            if (!std::isfinite(values[k]))
                return std::unexpected(
                    invalid(std::format("column {} got a prediction that is not finite", c)));
        }
        const auto first = settings.n_neighbors ? static_cast<std::size_t>(pools.offsets[c]) : 0;
        const auto pool = settings.n_neighbors
                              ? pools.values.subspan(
                                    first, static_cast<std::size_t>(pools.offsets[c + 1]) - first)
                              : std::span<const double>{};
        // Without donors (a column never observed) the prediction stays.
        if (!pool.empty()) {
            for (double& value : values) {
                const Donors donors = nearest_donors(pool, value, settings.n_neighbors);
                Xoshiro256pp generator = donor_generator(settings.seed, iteration, c, value);
                value = pool[donors.first + generator.index_below(donors.count)];
            }
        }
    }
    for (std::size_t k = 0; k < missing.size(); ++k)
        table.at(missing[k], c) = values[k];
    return ok();
}

Status check_inputs(const Table& table, const Layout& layout, const Settings& settings,
                    const Pools& pools, std::size_t coefficient_cells) {
    NV_RETURN_IF_ERROR(check_shapes(table, layout, coefficient_cells));
    NV_RETURN_IF_ERROR(check_cells(table, layout));
    if (settings.n_neighbors > 0) NV_RETURN_IF_ERROR(check_pools(pools, layout));
    return ok();
}

}  // namespace

Result<Layout> Layout::make(std::span<const std::int64_t> categories) {
    Layout layout;
    for (const std::int64_t k : categories) {
        if (k < 0 || k > kMaxCategories)
            return std::unexpected(invalid(std::format("a column cannot have {} categories", k)));
        const auto width = static_cast<std::size_t>(std::max<std::int64_t>(k, 1));
        layout.categories_.push_back(static_cast<std::size_t>(k));
        layout.offsets_.push_back(layout.features_);
        layout.first_rows_.push_back(layout.model_rows_);
        layout.features_ += width;
        layout.model_rows_ += width;
    }
    if (!Matrix::cell_count(layout.model_rows_, layout.features_ + 1))
        return std::unexpected(invalid("the encoded table is too wide"));
    return layout;
}

Xoshiro256pp donor_generator(std::uint64_t seed, std::uint64_t iteration, std::size_t column,
                             double prediction) {
    std::uint64_t state = seed;
    state = splitmix64(state) ^ (iteration * 0xd1b54a32d192ed03ULL);
    state = splitmix64(state) ^ (static_cast<std::uint64_t>(column) * 0x8cb92ba72f3d8dd7ULL);
    state = splitmix64(state) ^ std::bit_cast<std::uint64_t>(prediction + 0.0);  // -0 as +0
    return Xoshiro256pp::from_splitmix64(state);
}

Donors nearest_donors(std::span<const double> sorted_pool, double prediction, std::size_t k) {
    const std::size_t n = sorted_pool.size();
    if (k >= n) return {0, n};
    auto left = static_cast<std::size_t>(
        std::lower_bound(sorted_pool.begin(), sorted_pool.end(), prediction) - sorted_pool.begin());
    std::size_t right = left;
    while (right - left < k) {
        if (left == 0)
            ++right;
        else if (right == n || prediction - sorted_pool[left - 1] <= sorted_pool[right] - prediction)
            --left;
        else
            ++right;
    }
    return {left, right - left};
}

Status fit_iteration(Table table, const Layout& layout, const Settings& settings, Pools pools,
                     std::uint64_t iteration, std::span<double> coefficients) {
    NV_RETURN_IF_ERROR(check_inputs(table, layout, settings, pools, coefficients.size()));
    // The same OpenBLAS thread setting as the core MICE loop (one thread by
    // default: spinning BLAS threads lose badly on a loaded machine).
    PoolBlasThreads blas_threads;
    for (std::size_t c = 0; c < table.cols; ++c) {
        const ColumnRows rows = rows_of(table, c);
        NV_RETURN_IF_ERROR(fit_column(table, layout, settings, c, predictors_of(layout, c, {}),
                                      rows.observed, coefficients));
        NV_RETURN_IF_ERROR(write_predictions(table, layout, settings, pools, iteration, c,
                                             rows.missing, coefficients));
    }
    return ok();
}

Status replay_iteration(Table table, const Layout& layout, const Settings& settings, Pools pools,
                        std::uint64_t iteration, std::span<const double> coefficients) {
    NV_RETURN_IF_ERROR(check_inputs(table, layout, settings, pools, coefficients.size()));
    for (std::size_t c = 0; c < table.cols; ++c) {
        const ColumnRows rows = rows_of(table, c);
        NV_RETURN_IF_ERROR(write_predictions(table, layout, settings, pools, iteration, c,
                                             rows.missing, coefficients));
    }
    return ok();
}

// ---- Iterations with a method per column ----------------------------------

namespace {

Method method_of(const MethodSettings& settings, std::size_t c) {
    return static_cast<Method>(settings.methods[c]);
}

bool drawn(Method method) {
    return method == Method::Norm || method == Method::Pmm || method == Method::Logreg ||
           method == Method::Polr;
}

Status check_methods(const Layout& layout, const MethodSettings& settings) {
    if (settings.methods.size() != layout.columns())
        return std::unexpected(invalid("one method per column is needed"));
    for (std::size_t c = 0; c < layout.columns(); ++c) {
        const std::uint8_t code = settings.methods[c];
        const bool categorical_method = code == static_cast<std::uint8_t>(Method::Classifier) ||
                                        code == static_cast<std::uint8_t>(Method::Logreg) ||
                                        code == static_cast<std::uint8_t>(Method::Polr);
        if (code >= kMethods || categorical_method != layout.categorical(c))
            return std::unexpected(
                invalid(std::format("method {} does not suit column {}", code, c)));
    }
    if (std::ranges::any_of(settings.methods,
                            [](std::uint8_t m) { return m == static_cast<std::uint8_t>(Method::Pmm); }) &&
        settings.donors == 0)
        return std::unexpected(invalid("predictive mean matching needs at least one donor"));
    return ok();
}

// The visit sequence, the bounds and the predictor mask fit the table.
Status check_plan(const Layout& layout, const MethodSettings& settings) {
    const std::size_t n = layout.columns();
    for (const std::int64_t c : settings.visit)
        if (c < 0 || static_cast<std::size_t>(c) >= n)
            return std::unexpected(invalid(std::format("the visit sequence names column {}", c)));
    if ((!settings.lower.empty() && settings.lower.size() != n) ||
        (!settings.upper.empty() && settings.upper.size() != n))
        return std::unexpected(invalid("bounds need one value per column"));
    for (std::size_t c = 0; c < settings.lower.size(); ++c)
        if (std::isnan(settings.lower[c]) || (!settings.upper.empty() && !(settings.lower[c] <= settings.upper[c])))
            return std::unexpected(invalid(std::format("column {} has invalid bounds", c)));
    for (const double bound : settings.upper)
        if (std::isnan(bound)) return std::unexpected(invalid("an upper bound is NaN"));
    if (!settings.predictors.empty() && settings.predictors.size() != n * n)
        return std::unexpected(invalid("the predictor mask needs columns × columns entries"));
    return ok();
}

// An error once the caller has asked the iteration to stop.
Status unless_stopped(const MethodSettings& settings, std::size_t column) {
    if (settings.stop != nullptr && settings.stop->load(std::memory_order_relaxed))
        return std::unexpected(invalid(std::format("stopped before column {}", column)));
    return ok();
}

// The columns one iteration visits, in order.
std::vector<std::size_t> visit_order(const MethodSettings& settings, std::size_t columns) {
    std::vector<std::size_t> order;
    if (settings.visit.empty()) {
        for (std::size_t c = 0; c < columns; ++c) order.push_back(c);
    } else {
        for (const std::int64_t c : settings.visit) order.push_back(static_cast<std::size_t>(c));
    }
    return order;
}

double bounded(const MethodSettings& settings, std::size_t c, double value) {
    if (!settings.lower.empty()) value = std::max(value, settings.lower[c]);
    if (!settings.upper.empty()) value = std::min(value, settings.upper[c]);
    return value;
}

Status check_match_pools(const MatchPools& pools, const Layout& layout) {
    if (pools.predictions.size() != pools.values.size() ||
        !offsets_cover(pools.offsets, layout.columns(), pools.values.size()))
        return std::unexpected(invalid("the matching pool offsets do not cover the pool column by column"));
    return ok();
}

struct Pool {
    std::span<double> predictions;
    std::span<double> values;
};

Pool pool_of(const MatchPools& pools, std::size_t c) {
    const auto first = static_cast<std::size_t>(pools.offsets[c]);
    const auto count = static_cast<std::size_t>(pools.offsets[c + 1]) - first;
    return {pools.predictions.subspan(first, count), pools.values.subspan(first, count)};
}

std::span<const double> column_rows(std::span<const double> coefficients, const Layout& layout,
                                    std::size_t c) {
    return coefficients.subspan(layout.first_row(c) * layout.row_length(),
                                layout.width(c) * layout.row_length());
}

// The label of one row drawn from the class weights of a Logreg or Polr
// column (rows of NaN mark classes never observed).
double draw_label(std::span<const double> rows, bool ordered, const Table& table,
                  const Layout& layout, std::size_t c, std::size_t row, Random& random) {
    std::vector<double> scores;
    std::vector<std::size_t> codes;
    for (std::size_t code = 0; code < layout.categories(c); ++code) {
        const auto weights = rows.subspan(code * layout.row_length(), layout.row_length());
        if (std::isnan(weights[0])) continue;
        scores.push_back(score(weights, table, layout, c, row));
        codes.push_back(code);
    }
    if (codes.empty()) return table.at(row, c);
    if (ordered) {
        // Scores of all classes but the last are cumulative logits.
        std::vector<double> probabilities(codes.size());
        scores.pop_back();
        ordered_probabilities(scores, 0.0, probabilities);
        return static_cast<double>(codes[draw_class(probabilities, random)]);
    }
    softmax(scores);
    return static_cast<double>(codes[draw_class(scores, random)]);
}

// Σ weights[j]·cells[j] in four running sums: a row's score without
// waiting on each addition in turn (fit and replay both score this way).
double dot_row(std::span<const double> weights, const double* cells) {
    const std::size_t n = weights.size();
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4)
        for (std::size_t lane = 0; lane < 4; ++lane) sums[lane] += weights[j + lane] * cells[j + lane];
    for (; j < n; ++j) sums[0] += weights[j] * cells[j];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// A row's score under weights over the table's columns: one contiguous dot
// product, or, when few weights are nonzero (a wide table's column predicted
// from a handful of predictors), a sum over those cells alone.
class RowDot {
public:
    // `gathered`: the cells of the rows to be scored, copied out of a
    // row-major table in their order (rows × table columns), or empty.
    explicit RowDot(std::vector<double> weights, std::span<const double> gathered = {})
        : weights_(std::move(weights)), gathered_(gathered) {
        for (std::size_t j = 0; j < weights_.size(); ++j)
            if (weights_[j] != 0.0) columns_.push_back(j);
        sparse_ = 4 * columns_.size() < weights_.size();
    }

    double operator()(const double* cells) const {
        if (!sparse_) return dot_row(weights_, cells);
        double sum = 0.0;
        for (const std::size_t j : columns_) sum += weights_[j] * cells[j];
        return sum;
    }

    // The score of each of `rows` (out[k] for rows[k]), bit for bit what
    // operator() gives on the row's cells. A column-major table is read a
    // predictor at a time over a chunk of rows, each sum of dot_row kept in
    // a lane of its own (a zero weight adds exactly nothing to a finite sum,
    // so only the nonzero ones are read).
    void scores(const Table& table, std::span<const std::size_t> rows, std::span<double> out) const {
        if (!table.column_major && !gathered_.empty()) {
            // The rows copied out of the table in order: the same cells.
            for (std::size_t k = 0; k < rows.size(); ++k) out[k] = (*this)(gathered_.data() + k * table.cols);
            return;
        }
        if (!table.column_major) {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                if (k + kPrefetchRows < rows.size())
                    prefetch_row(&table.at(rows[k + kPrefetchRows], 0), table.cols);
                out[k] = (*this)(&table.at(rows[k], 0));
            }
            return;
        }
        const std::size_t full = weights_.size() - weights_.size() % 4;
        std::vector<double> sums(4 * kScoreChunk);
        for (std::size_t first = 0; first < rows.size(); first += kScoreChunk) {
            const std::size_t m = std::min(kScoreChunk, rows.size() - first);
            const std::size_t* const chunk = rows.data() + first;
            std::fill(sums.begin(), sums.end(), 0.0);
            for (const std::size_t j : columns_) {
                const std::size_t lane = sparse_ || j >= full ? 0 : j % 4;
                double* __restrict const sum = sums.data() + lane * kScoreChunk;
                const double* __restrict const column = table.column(j);
                const double weight = weights_[j];
                for (std::size_t k = 0; k < m; ++k) sum[k] += weight * column[chunk[k]];
            }
            const double* const s = sums.data();
            for (std::size_t k = 0; k < m; ++k)
                out[first + k] = sparse_ ? s[k]
                                         : (s[k] + s[kScoreChunk + k]) +
                                               (s[2 * kScoreChunk + k] + s[3 * kScoreChunk + k]);
        }
    }

private:
    // Rows scored at a time in a column-major table: their four lanes of
    // sums stay in the first-level cache.
    static constexpr std::size_t kScoreChunk = 1024;

    std::vector<double> weights_;
    std::span<const double> gathered_;
    std::vector<std::size_t> columns_;
    bool sparse_ = false;
};

// A numeric column's model row spread over the table's columns, when no
// categorical column enters it (their weights are all zero): a row's score
// is then one contiguous dot product.
std::optional<std::vector<double>> dense_weights(std::span<const double> weights,
                                                 const Layout& layout, std::size_t c) {
    std::vector<double> out(layout.columns(), 0.0);
    for (std::size_t j = 0; j < layout.columns(); ++j) {
        if (j == c) continue;
        const auto block = weights.subspan(1 + layout.offset(j), layout.width(j));
        if (!layout.categorical(j))
            out[j] = block[0];
        else if (std::ranges::any_of(block, [](double w) { return w != 0.0; }))
            return std::nullopt;
    }
    return out;
}

// Draws (or predicts) the missing cells of column c from its stored model;
// `gathered` may hold the missing rows' cells copied out of a row-major
// table in order (CrossProducts::Visit::rows()).
Status write_from_model(const Table& table, const Layout& layout, const MethodSettings& settings,
                        std::uint64_t iteration, std::size_t c, std::span<const std::size_t> missing,
                        std::span<const double> coefficients, double sigma, Pool pool,
                        std::span<const double> gathered = {}) {
    if (missing.empty()) return ok();
    Random random = stream(settings.seed, iteration, c, Purpose::Values);
    const Method method = method_of(settings, c);
    const auto rows = column_rows(coefficients, layout, c);
    std::vector<double> values(missing.size());
    const auto dense_row = layout.categorical(c) ? std::nullopt : dense_weights(rows, layout, c);
    // The dot products of a numeric model first, all rows at once (they
    // draw nothing); the draws then follow row by row.
    std::vector<double> dots;
    if (dense_row) {
        dots.resize(missing.size());
        RowDot(*dense_row, gathered).scores(table, missing, dots);
    }
    for (std::size_t k = 0; k < missing.size(); ++k) {
        const std::size_t row = missing[k];
        if (!dense_row && !table.column_major && k + kPrefetchRows < missing.size())
            prefetch_row(&table.at(missing[k + kPrefetchRows], 0), table.cols);
        switch (method) {
            case Method::Classifier:
                values[k] = classify(coefficients, table, layout, c, row);
                break;
            case Method::Logreg:
            case Method::Polr:
                values[k] = draw_label(rows, method == Method::Polr, table, layout, c, row, random);
                break;
            default: {
                double value = rows[0];
                if (dense_row) {
                    value += dots[k];
                } else {
                    value = score(rows, table, layout, c, row);
                }
                if (method == Method::Norm) value += sigma * random.normal();
                if (method == Method::Pmm && !pool.values.empty())
                    value = pool.values[draw_donor(pool.predictions, value, settings.donors, random)];
                values[k] = bounded(settings, c, value);
            }
        }
        if (!std::isfinite(values[k]))
            return std::unexpected(
                invalid(std::format("column {} got a prediction that is not finite", c)));
    }
    double* const column = table.column(c);
    const std::size_t step = table.row_step();
    for (std::size_t k = 0; k < missing.size(); ++k) {
        if (k + 4 * kPrefetchRows < missing.size())
            __builtin_prefetch(column + missing[k + 4 * kPrefetchRows] * step, 1);
        column[missing[k] * step] = values[k];
    }
    return ok();
}

// draw_linear from the cross-products of a coded design.
Result<LinearDraw> draw_coded_linear(const CodedDesign& design, std::span<const double> y, Random& random) {
    std::vector<double> xty(design.width);
    transpose_times(design, y.data(), 1, xty.data());
    const auto residual_sum_of_squares = [&](std::span<const double> beta) {
        std::vector<double> fitted(y.size());
        times(design, beta.data(), 1, fitted.data());
        double rss = 0.0;
        for (std::size_t k = 0; k < y.size(); ++k) rss += (y[k] - fitted[k]) * (y[k] - fitted[k]);
        return rss;
    };
    return draw_linear(weighted_gram(design, std::vector<double>(y.size(), 1.0)), xty, y.size(),
                       residual_sum_of_squares, random);
}

// Bayesian linear regression of column c on its observed rows; a Pmm column
// also refreshes its pool: the observed values ordered by β̂'s predictions.
Status fit_drawn_regression(const Table& table, const Layout& layout, const MethodSettings& settings,
                            std::uint64_t iteration, std::size_t c, const Predictors& predictors,
                            std::span<const std::size_t> observed, std::span<double> coefficients,
                            double& sigma, Pool pool) {
    std::vector<double> y(observed.size());
    for (std::size_t k = 0; k < observed.size(); ++k) y[k] = table.at(observed[k], c);
    Random random = stream(settings.seed, iteration, c, Purpose::Parameters);
    LinearDraw draw;
    if (has_categorical(layout, predictors)) {
        // The cross-products of the coded design: their cost does not grow
        // with the labels' squares.
        const CodedDesign design = gather_coded(table, layout, predictors, observed);
        NV_ASSIGN_OR_RETURN(draw, draw_coded_linear(design, y, random));
        if (method_of(settings, c) == Method::Pmm && pool.values.size() == observed.size())
            times(design, draw.beta_hat.data(), 1, pool.predictions.data());
    } else {
        DesignMatrix design = gather_design(table, layout, predictors, observed);
        NV_ASSIGN_OR_RETURN(draw, draw_linear(design.block(true), y, random));
        if (method_of(settings, c) == Method::Pmm && pool.values.size() == observed.size())
            gemv(design.block(true), false, draw.beta_hat, pool.predictions);
    }
    scatter(layout, predictors, draw.beta_star, model_row(coefficients, layout, layout.first_row(c)));
    sigma = method_of(settings, c) == Method::Norm ? draw.sigma_star : 0.0;
    if (method_of(settings, c) != Method::Pmm) return ok();
    if (pool.values.size() != observed.size())
        return std::unexpected(invalid(std::format(
            "column {} has {} observed rows but room for {} donors", c, observed.size(), pool.values.size())));
    std::ranges::copy(y, pool.values.begin());
    sort_pool(pool.predictions, pool.values, random);
    return ok();
}

// A multinomial logistic (or, for Polr, proportional-odds) model of column c
// fitted to a bootstrap sample of its observed rows: one draw of the model.
Status fit_drawn_classifier(const Table& table, const Layout& layout, const MethodSettings& settings,
                            std::uint64_t iteration, std::size_t c, const Predictors& predictors,
                            std::span<const std::size_t> observed, std::span<double> coefficients) {
    const std::size_t k = layout.categories(c), n = observed.size();
    std::vector<std::size_t> class_of_code(k, k), present;
    std::vector<std::size_t> labels(n);
    for (const std::size_t row : observed) class_of_code[code_of(table.at(row, c))] = 0;
    for (std::size_t code = 0; code < k; ++code)
        if (class_of_code[code] == 0) {
            class_of_code[code] = present.size();
            present.push_back(code);
        }
    for (std::size_t code = 0; code < k; ++code)
        std::ranges::fill(model_row(coefficients, layout, layout.first_row(c) + code), kNaN);
    if (present.size() == 1) {
        // One label observed: every missing cell gets it.
        std::ranges::fill(model_row(coefficients, layout, layout.first_row(c) + present[0]), 0.0);
        return ok();
    }
    for (std::size_t i = 0; i < n; ++i)
        labels[i] = class_of_code[code_of(table.at(observed[i], c))];
    Random random = stream(settings.seed, iteration, c, Purpose::Parameters);
    std::vector<double> weights(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) weights[random.index_below(n)] += 1.0;
    if (method_of(settings, c) == Method::Polr) {
        DesignMatrix design = gather_design(table, layout, predictors, observed);
        const Block features = design.block(false);
        NV_ASSIGN_OR_RETURN(const auto theta,
                            fit_proportional_odds(features, labels, present.size(), weights));
        // Class q's row scores c_q − x·β, the logit of P(Y ≤ q).
        const std::size_t cuts = present.size() - 1;
        std::vector<double> solution(features.cols + 1);
        for (std::size_t j = 0; j < features.cols; ++j) solution[j + 1] = -theta[cuts + j];
        for (std::size_t q = 0; q < cuts; ++q) {
            solution[0] = theta[q];
            scatter_class(layout, predictors, solution,
                          model_row(coefficients, layout, layout.first_row(c) + present[q]));
        }
        std::ranges::fill(model_row(coefficients, layout, layout.first_row(c) + present[cuts]), 0.0);
        return ok();
    }
    // A row the bootstrap left out weighs nothing in the likelihood, its
    // gradient or its Hessian: the fit reads the drawn rows alone (about
    // 63 % of them) and gives the same weights bit for bit.
    std::vector<std::size_t> drawn_rows, drawn_labels;
    std::vector<double> drawn_weights;
    for (std::size_t i = 0; i < n; ++i)
        if (weights[i] > 0.0) {
            drawn_rows.push_back(observed[i]);
            drawn_labels.push_back(labels[i]);
            drawn_weights.push_back(weights[i]);
        }
    const CodedDesign design = gather_coded(table, layout, predictors, drawn_rows);
    NV_ASSIGN_OR_RETURN(const auto theta,
                        fit_multinomial(design, drawn_labels, present.size(), drawn_weights));
    for (std::size_t q = 0; q < present.size(); ++q)
        scatter_class(layout, predictors, {theta.data() + q * design.width, design.width},
                      model_row(coefficients, layout, layout.first_row(c) + present[q]));
    return ok();
}

Status fit_method_column(const Table& table, const Layout& layout, const MethodSettings& settings,
                         std::uint64_t iteration, std::size_t c,
                         std::span<const std::size_t> observed, std::span<double> coefficients,
                         double& sigma, Pool pool) {
    sigma = 0.0;
    const Method method = method_of(settings, c);
    const Predictors predictors = predictors_of(layout, c, settings.predictors);
    if (observed.empty() || !drawn(method)) {
        Settings plain;
        plain.regression = method == Method::Ridge           ? Regression::Ridge
                           : method == Method::BayesianRidge ? Regression::BayesianRidge
                                                             : Regression::Linear;
        plain.alpha = settings.alpha;
        return fit_column(table, layout, plain, c, predictors, observed, coefficients);
    }
    if (method == Method::Logreg || method == Method::Polr)
        return fit_drawn_classifier(table, layout, settings, iteration, c, predictors, observed,
                                    coefficients);
    return fit_drawn_regression(table, layout, settings, iteration, c, predictors, observed,
                                coefficients, sigma, pool);
}

// The missing rows of every column a visit sequence names (or of every
// column), found once: the mask does not change within an iteration, nor
// between the iterations of kept products. The observed rows, far more of
// them, are listed only for a visit that needs them.
class RowsByColumn {
public:
    RowsByColumn(const Table& table, std::span<const std::size_t> order)
        : rows_(table.rows), slot_(table.cols, 0) {
        std::vector<std::size_t> columns;
        std::vector<bool> seen(table.cols, false);
        for (const std::size_t c : order)
            if (!seen[c]) {
                seen[c] = true;
                slot_[c] = columns.size();
                columns.push_back(c);
            }
        missing_ = missing_rows_of(table, columns);
    }
    // Every column's.
    explicit RowsByColumn(const Table& table) : RowsByColumn(table, all_columns(table.cols)) {}

    std::span<const std::size_t> missing(std::size_t c) const { return missing_[slot_[c]]; }
    std::vector<std::size_t> observed(std::size_t c) const { return complement(missing(c), rows_); }

private:
    static std::vector<std::size_t> all_columns(std::size_t cols) {
        std::vector<std::size_t> out(cols);
        std::iota(out.begin(), out.end(), std::size_t{0});
        return out;
    }

    std::size_t rows_;
    std::vector<std::size_t> slot_;
    std::vector<std::vector<std::size_t>> missing_;
};

// Whether column c's model can come from the running cross-products: a
// regression whose predictors are all numeric (one-hot blocks beside the
// intercept make least squares rank-deficient, where only a solve on the
// rows gives the minimum-norm weights).
bool fits_from_products(const Layout& layout, const MethodSettings& settings, std::size_t c) {
    const Method method = method_of(settings, c);
    if (layout.categorical(c) || method == Method::Classifier) return false;
    const Predictors predictors = predictors_of(layout, c, settings.predictors);
    return std::ranges::none_of(predictors.columns, [&](std::size_t j) { return layout.categorical(j); });
}

std::vector<std::size_t> numeric_columns(const Layout& layout) {
    std::vector<std::size_t> out;
    for (std::size_t c = 0; c < layout.columns(); ++c)
        if (!layout.categorical(c)) out.push_back(c);
    return out;
}

// Whether the running products cost less than fitting each column from its
// own rows. They take one product of the whole table (n·q², q numeric
// columns) and, per visit, a correction over the column's missing rows
// (m·q²); a direct fit takes the product of its own predictors (n·(k+1)²).
// With a few predictors per column of a wide table (n_nearest_features) the
// direct fits are far cheaper.
bool products_pay(const Table& table, const Layout& layout, const MethodSettings& settings,
                  std::span<const std::size_t> order, const RowsByColumn& rows) {
    const double q = static_cast<double>(numeric_columns(layout).size());
    const double n = static_cast<double>(table.rows);
    double with_products = n * q * q, direct = 0;
    bool usable = false;
    for (const std::size_t c : order) {
        const double k = static_cast<double>(predictors_of(layout, c, settings.predictors).columns.size());
        direct += n * (k + 1) * (k + 1);
        with_products += static_cast<double>(rows.missing(c).size()) * q * q;
        usable = usable || fits_from_products(layout, settings, c);
    }
    return usable && with_products < direct;
}

// Column c's regression from the products over its observed rows: least
// squares and ridge solved on them (or on the rows, when they are too
// ill-conditioned for that), the drawn regression from their normal
// equations; a Pmm column's pool predicted from the table's rows.
Status fit_from_products(const Table& table, const Layout& layout, const MethodSettings& settings,
                         std::uint64_t iteration, std::size_t c, const CrossProducts& products,
                         const CrossProducts::Visit& visit, const RowsByColumn& rows,
                         std::span<double> coefficients, double& sigma, Pool pool) {
    sigma = 0.0;
    const Method method = method_of(settings, c);
    const Predictors predictors = predictors_of(layout, c, settings.predictors);
    std::vector<std::size_t> features;
    for (const std::size_t j : predictors.columns) features.push_back(products.feature_of(j));
    const auto row = model_row(coefficients, layout, layout.first_row(c));
    if (method == Method::BayesianRidge) {
        const NormalEquations equations = normal_equations(products.centres(), visit.observed, visit.feature, features);
        const auto solution = bayesian_ridge_with_intercept(equations.shifted, equations.centres);
        if (!solution)
            return fit_method_column(table, layout, settings, iteration, c, rows.observed(c),
                                     coefficients, sigma, pool);
        scatter(layout, predictors, *solution, row);
        return ok();
    }
    if (!drawn(method)) {
        const double alpha = method == Method::Ridge ? settings.alpha : 0.0;
        const auto solution = solve_regression(products, visit.observed, visit.feature, features, alpha);
        if (!solution)
            return fit_method_column(table, layout, settings, iteration, c, rows.observed(c),
                                     coefficients, sigma, pool);
        scatter(layout, predictors, *solution, row);
        return ok();
    }
    Random random = stream(settings.seed, iteration, c, Purpose::Parameters);
    NV_ASSIGN_OR_RETURN(const LinearDraw draw, draw_from_shifted_products(visit.observed, products.centres(),
                                                                          visit.feature, features, random));
    scatter(layout, predictors, draw.beta_star, row);
    sigma = method == Method::Norm ? draw.sigma_star : 0.0;
    if (method != Method::Pmm) return ok();
    const std::vector<std::size_t> observed = rows.observed(c);
    if (pool.values.size() != observed.size())
        return std::unexpected(invalid(std::format(
            "column {} has {} observed rows but room for {} donors", c, observed.size(), pool.values.size())));
    // β̂ over the table's columns, so that each row's prediction is one
    // contiguous dot product.
    std::vector<double> weights(table.cols, 0.0);
    for (std::size_t k = 0; k < predictors.columns.size(); ++k)
        weights[predictors.columns[k]] = draw.beta_hat[k + 1];
    RowDot(std::move(weights)).scores(table, observed, pool.predictions);
    const double* const column = table.column(c);
    const std::size_t step = table.row_step();
    for (std::size_t k = 0; k < observed.size(); ++k) {
        pool.predictions[k] = draw.beta_hat[0] + pool.predictions[k];
        pool.values[k] = column[observed[k] * step];
    }
    sort_pool(pool.predictions, pool.values, random);
    return ok();
}

// Whether column c's visit writes its predictions straight into the
// table's rows, a chunk at a time over the pool, each chunk taken into the
// kept products while its rows are in cache: a regression fitted from the
// products whose predictions draw nothing.
bool writes_in_place(const Table& table, const Layout& layout, const MethodSettings& settings,
                     std::size_t c, const CrossProducts& products) {
    const Method method = method_of(settings, c);
    return products.keeps_missing_products() && !table.column_major &&
           (method == Method::Linear || method == Method::Ridge || method == Method::BayesianRidge) &&
           fits_from_products(layout, settings, c);
}

// write_from_model for such a column: the predictions of each chunk of its
// missing rows, read from the rows where they lie, bit for bit those of
// write_from_model. A non-empty `written` (one cell per missing row) gets
// them too, in the order of the rows.
Status write_predictions_in_place(const Table& table, const Layout& layout, const MethodSettings& settings,
                                  std::size_t c, std::span<const double> coefficients,
                                  CrossProducts& products, CrossProducts::Visit& visit,
                                  std::span<double> written) {
    const auto rows = column_rows(coefficients, layout, c);
    const auto dense_row = dense_weights(rows, layout, c);
    std::optional<RowDot> dot;
    if (dense_row) dot.emplace(*dense_row);
    const auto write = [&](std::span<const std::size_t> chunk) {
        std::array<double, CrossProducts::kChangeRows> values;
        for (std::size_t k = 0; k < std::min(kPrefetchRows, chunk.size()); ++k)
            prefetch_row(&table.at(chunk[k], 0), table.cols);
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            if (k + kPrefetchRows < chunk.size()) prefetch_row(&table.at(chunk[k + kPrefetchRows], 0), table.cols);
            const std::size_t row = chunk[k];
            values[k] = bounded(settings, c, dot ? rows[0] + (*dot)(&table.at(row, 0)) : score(rows, table, layout, c, row));
            if (!std::isfinite(values[k])) return false;
        }
        for (std::size_t k = 0; k < chunk.size(); ++k) table.at(chunk[k], c) = values[k];
        if (!written.empty())
            std::ranges::copy(std::span(values).first(chunk.size()),
                              written.begin() + (chunk.data() - visit.missing_rows.data()));
        return true;
    };
    if (products.write_and_finish(table, visit, write)) return ok();
    return std::unexpected(invalid(std::format("column {} got a prediction that is not finite", c)));
}

Status check_method_inputs(const Table& table, const Layout& layout, const MethodSettings& settings,
                           std::size_t coefficient_cells, std::size_t sigma_cells,
                           const MatchPools& pools) {
    NV_RETURN_IF_ERROR(check_shapes(table, layout, coefficient_cells));
    NV_RETURN_IF_ERROR(check_cells(table, layout));
    NV_RETURN_IF_ERROR(check_methods(layout, settings));
    NV_RETURN_IF_ERROR(check_plan(layout, settings));
    if (sigma_cells != layout.columns())
        return std::unexpected(invalid("one σ per column is needed"));
    return check_match_pools(pools, layout);
}

// Whether the trace arrays cover the table's columns.
Status check_trace(const Table& table, const IterationTrace* trace) {
    if (!trace) return ok();
    const std::size_t cols = table.cols;
    const bool fits = trace->offsets.size() == cols + 1 && trace->shift.size() == cols &&
                      trace->rows.size() == 3 * cols && trace->taken.size() == cols &&
                      trace->offsets.front() == 0 &&
                      static_cast<std::size_t>(trace->offsets.back()) == trace->previous.size() &&
                      std::ranges::is_sorted(trace->offsets);
    if (fits) return ok();
    return std::unexpected(invalid("the trace arrays do not cover the table's columns"));
}

// Column c's cells of `previous` when the trace can take its row from its
// one visit of this iteration (they are its missing rows, in order), else
// nothing.
std::optional<std::span<double>> traced_cells(const IterationTrace* trace, std::span<const std::size_t> order,
                                              std::size_t c, std::size_t missing) {
    if (!trace || std::ranges::count(order, c) != 1) return std::nullopt;
    const auto first = static_cast<std::size_t>(trace->offsets[c]);
    const auto last = static_cast<std::size_t>(trace->offsets[c + 1]);
    if (last - first != missing) return std::nullopt;
    return trace->previous.subspan(first, last - first);
}

// Takes column c's trace row from the values its visit wrote.
void take_trace_row(const IterationTrace& trace, std::size_t c, std::span<double> cells,
                    std::span<const double> written) {
    const double shift = trace.shift[c];
    const engine::TraceSums sums =
        engine::trace_sums([&](std::size_t k) { return written[k]; }, cells, shift, false);
    engine::write_trace_row(sums, cells.size(), shift, false, trace.rows.subspan(3 * c).first<3>());
    trace.taken[c] = 1;
}

// Iterations after which kept products are summed afresh: their running
// updates add one rounding per visit.
constexpr std::uint64_t kFreshProductsAfter = 32;
// Kept products over the missing rows take at most this many bytes, or the
// table's own size if larger (a wide table would need columns³ of them).
constexpr double kKeptProductsBytes = 64.0 * (1 << 20);

}  // namespace

struct RunningProducts::State {
    const double* cells = nullptr;
    const std::uint8_t* missing = nullptr;
    std::size_t rows = 0, cols = 0;
    std::vector<std::size_t> columns;
    std::uint64_t iterations = 0;
    CrossProducts products;
    // The missing rows of every column, which the products' lists point into.
    std::shared_ptr<const RowsByColumn> missing_rows;

    bool serves(const Table& table, std::span<const std::size_t> numeric) const {
        return cells == table.cells && missing == table.missing && rows == table.rows &&
               cols == table.cols && !table.column_major && std::ranges::equal(columns, numeric) &&
               iterations < kFreshProductsAfter;
    }
};

RunningProducts::RunningProducts() = default;
RunningProducts::~RunningProducts() = default;
RunningProducts::RunningProducts(RunningProducts&&) noexcept = default;
RunningProducts& RunningProducts::operator=(RunningProducts&&) noexcept = default;
void RunningProducts::reset() { state_.reset(); }
bool RunningProducts::holds() const { return state_ != nullptr; }
void RunningProducts::set(std::unique_ptr<State> state) { state_ = std::move(state); }

namespace {

// Whether the products over every numeric column's missing rows fit in
// memory beside the table: (columns with gaps) × features² cells.
bool can_keep(const Table& table, std::span<const std::span<const std::size_t>> missing) {
    const double q = static_cast<double>(missing.size() + 1);
    const double with_gaps = static_cast<double>(
        std::ranges::count_if(missing, [](const auto& rows) { return !rows.empty(); }));
    const double table_bytes = 8.0 * static_cast<double>(table.rows) * static_cast<double>(table.cols);
    return !table.column_major && 8.0 * with_gaps * q * q <= std::max(kKeptProductsBytes, table_bytes);
}

// The kept state that serves this iteration (counted as one more of its
// iterations), or null.
RunningProducts::State* serving_state(const Table& table, const Layout& layout, RunningProducts* kept) {
    if (!kept || !kept->holds() || !kept->state()->serves(table, numeric_columns(layout))) return nullptr;
    ++kept->state()->iterations;
    return kept->state();
}

// The products of this iteration when no kept state serves it: fresh ones
// (kept for the next iteration where they can be, with `rows`, which then
// covers every column), or none when direct fits cost less.
CrossProducts* products_for(const Table& table, const Layout& layout, const MethodSettings& settings,
                            std::span<const std::size_t> order,
                            const std::shared_ptr<const RowsByColumn>& rows, RunningProducts* kept,
                            std::optional<CrossProducts>& local) {
    const std::vector<std::size_t> numeric = numeric_columns(layout);
    if (kept) kept->reset();
    if (!products_pay(table, layout, settings, order, *rows)) return nullptr;
    CrossProducts products = CrossProducts::of(table, numeric);
    if (kept) {
        std::vector<std::span<const std::size_t>> missing;
        for (const std::size_t c : numeric) missing.push_back(rows->missing(c));
        if (can_keep(table, missing)) {
            products.keep_missing_products(table, numeric, missing);
            auto state = std::make_unique<RunningProducts::State>();
            state->cells = table.cells;
            state->missing = table.missing;
            state->rows = table.rows;
            state->cols = table.cols;
            state->columns = numeric;
            state->iterations = 1;
            state->products = std::move(products);
            state->missing_rows = rows;
            kept->set(std::move(state));
            return &kept->state()->products;
        }
    }
    local = std::move(products);
    return &*local;
}

Status run_methods_iteration(Table table, const Layout& layout, const MethodSettings& settings,
                             std::uint64_t iteration, std::span<double> coefficients,
                             std::span<double> sigmas, MatchPools pools, RunningProducts* kept,
                             const IterationTrace* trace) {
    PoolBlasThreads blas_threads;
    const auto order = visit_order(settings, table.cols);
    // The cross-products of the numeric columns are kept when a visited
    // column can use them and they cost less than the direct fits; every
    // visit of a numeric column then renews them. Kept ones keep the
    // missing rows of every column with them.
    std::optional<CrossProducts> local;
    std::shared_ptr<const RowsByColumn> rows;
    CrossProducts* products = nullptr;
    if (RunningProducts::State* const state = serving_state(table, layout, kept)) {
        rows = state->missing_rows;
        products = &state->products;
    } else {
        rows = kept ? std::make_shared<const RowsByColumn>(table) : std::make_shared<const RowsByColumn>(table, order);
        products = products_for(table, layout, settings, order, rows, kept, local);
    }
    const RowsByColumn& rows_by_column = *rows;
    // The predictions of a traced visit, in the order of its missing rows.
    std::vector<double> written;
    for (const std::size_t c : order) {
        NV_RETURN_IF_ERROR(unless_stopped(settings, c));
        const auto missing = rows_by_column.missing(c);
        const Pool pool = pool_of(pools, c);
        if (!products || layout.categorical(c)) {
            NV_RETURN_IF_ERROR(fit_method_column(table, layout, settings, iteration, c,
                                                 rows_by_column.observed(c), coefficients, sigmas[c],
                                                 pool));
            NV_RETURN_IF_ERROR(write_from_model(table, layout, settings, iteration, c, missing,
                                                coefficients, sigmas[c], pool));
            continue;
        }
        const bool in_place = writes_in_place(table, layout, settings, c, *products);
        CrossProducts::Visit visit = products->visit(
            table, c, missing, in_place ? CrossProducts::Rows::InTable : CrossProducts::Rows::Copied);
        if (missing.size() < table.rows && fits_from_products(layout, settings, c))
            NV_RETURN_IF_ERROR(fit_from_products(table, layout, settings, iteration, c, *products,
                                                 visit, rows_by_column, coefficients, sigmas[c], pool));
        else
            NV_RETURN_IF_ERROR(fit_method_column(table, layout, settings, iteration, c,
                                                 rows_by_column.observed(c), coefficients, sigmas[c],
                                                 pool));
        if (in_place) {
            const auto traced = traced_cells(trace, order, c, missing.size());
            if (traced) written.resize(missing.size());
            NV_RETURN_IF_ERROR(write_predictions_in_place(table, layout, settings, c, coefficients, *products,
                                                          visit, traced ? std::span(written) : std::span<double>{}));
            if (traced) take_trace_row(*trace, c, *traced, written);
            continue;
        }
        NV_RETURN_IF_ERROR(write_from_model(table, layout, settings, iteration, c, missing,
                                            coefficients, sigmas[c], pool, visit.rows()));
        products->finish(table, visit);
    }
    return ok();
}

}  // namespace

Status fit_methods_iteration(Table table, const Layout& layout, const MethodSettings& settings,
                             std::uint64_t iteration, std::span<double> coefficients,
                             std::span<double> sigmas, MatchPools pools, RunningProducts* kept,
                             const IterationTrace* trace) {
    NV_RETURN_IF_ERROR(
        check_method_inputs(table, layout, settings, coefficients.size(), sigmas.size(), pools));
    NV_RETURN_IF_ERROR(check_trace(table, trace));
    Status status = run_methods_iteration(table, layout, settings, iteration, coefficients, sigmas,
                                          pools, kept, trace);
    // A failed iteration may stop between a column's write and its update.
    if (!status && kept) kept->reset();
    return status;
}

Status replay_methods_iteration(Table table, const Layout& layout, const MethodSettings& settings,
                                std::uint64_t iteration, std::span<const double> coefficients,
                                std::span<const double> sigmas, MatchPools pools) {
    NV_RETURN_IF_ERROR(
        check_method_inputs(table, layout, settings, coefficients.size(), sigmas.size(), pools));
    const auto order = visit_order(settings, table.cols);
    const RowsByColumn rows_by_column(table, order);
    for (const std::size_t c : order) {
        NV_RETURN_IF_ERROR(unless_stopped(settings, c));
        if (!std::isfinite(sigmas[c]) || sigmas[c] < 0.0)
            return std::unexpected(invalid(std::format("column {} has an invalid σ", c)));
        NV_RETURN_IF_ERROR(write_from_model(table, layout, settings, iteration, c, rows_by_column.missing(c),
                                            coefficients, sigmas[c], pool_of(pools, c)));
    }
    return ok();
}

}  // namespace norvale::mice::chained
