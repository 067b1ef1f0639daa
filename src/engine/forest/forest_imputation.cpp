/*
 * Fits random-forest imputation and replays it on new tables. ForestImputation::start validates
 * the table, fills each missing cell with its column's start value, bins the now complete table
 * and lists each column's observed and missing rows. A caller then calls fit_column for each
 * column of visiting_order in a sweep, and calls keep_sweep with the table as that sweep found it,
 * stopping when it returns false. Each fit_column writes its predictions into the working table
 * and rebins that column, so later columns train on the newest fills. ForestModel::impute repeats
 * the same sweeps and stopping rule, and ForestModel::check rejects stored models whose walks
 * could leave the row or the tree.
 */
#include "engine/forest/forest_imputation.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <numeric>

#include "engine/start_fill.hpp"
#include "utils/category_code.hpp"
#include "utils/parallel.hpp"

namespace norvale::forest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The starting last change of fit and impute: any finite first change lies below it, so the first
// sweep is kept unless both of its parts are NaN or infinite.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Cells and leaves stay below this magnitude, so that averaging many trees or
// summing squares for the change cannot overflow into infinity.
constexpr double kLargestValue = 1e150;

// Every input problem in this file is reported as a shape mismatch of the field "input", whatever
// its kind.
Errors bad_input(std::string description) {
    return Errors::shape_mismatch("input", std::move(description));
}

// Rows are the outer loop, so each column's list comes out ascending; start relies on that order
// when it derives the observed rows by merging.
std::vector<std::vector<std::uint32_t>> missing_by_column(const Matrix& table) {
    std::vector<std::vector<std::uint32_t>> missing(table.cols());
    for (std::size_t r = 0; r < table.rows(); ++r)
        for (std::size_t c = 0; c < table.cols(); ++c)
            if (std::isnan(table(r, c))) missing[c].push_back(static_cast<std::uint32_t>(r));
    return missing;
}

// Rejects, in this order: a category-count list of another length, an empty table, and dimensions
// reaching the uint32 maximum. Then, per column, it rejects too many categories, an observed value
// beyond kLargestValue or not a valid code, and a column with no observed value, since the start
// fill and the training both need one.
Status check_input(const Matrix& table, const std::vector<std::uint64_t>& n_categories) {
    if (table.cols() != n_categories.size())
        return std::unexpected(bad_input(std::format(
            "{} category counts for {} columns", n_categories.size(), table.cols())));
    if (table.cols() == 0 || table.rows() == 0)
        return std::unexpected(bad_input("the table has no cells"));
    if (table.rows() >= std::numeric_limits<std::uint32_t>::max() ||
        table.cols() >= std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(bad_input("the table is too large"));
    for (std::size_t c = 0; c < table.cols(); ++c) {
        const std::uint64_t k = n_categories[c];
        if (k > kMaxCategories)
            return std::unexpected(bad_input(std::format("column {} has too many categories", c)));
        bool observed = false;
        for (std::size_t r = 0; r < table.rows(); ++r) {
            const double value = table(r, c);
            if (std::isnan(value)) continue;
            observed = true;
            // The negated <= makes an infinite value fail as well; NaN cells were skipped just
            // above.
            if (!(std::abs(value) <= kLargestValue))
                return std::unexpected(bad_input(
                    std::format("column {} holds {}, beyond the supported magnitude", c, value)));
            if (k > 0 && !is_category_code(value, k))
                return std::unexpected(bad_input(
                    std::format("column {} holds {}, not a code below {}", c, value, k)));
        }
        if (!observed)
            return std::unexpected(bad_input(std::format("column {} has no observed value", c)));
    }
    return ok();
}

// Columns without missing cells are left out. The stable sort keeps index order among ties:
// missing counts {3, 1, 3} give the order 1, 0, 2.
std::vector<std::size_t> fewest_missing_first(const std::vector<std::vector<std::uint32_t>>& missing) {
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < missing.size(); ++c)
        if (!missing[c].empty()) order.push_back(c);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return missing[a].size() < missing[b].size();
    });
    return order;
}

codec::Reason node_error(std::size_t column, std::size_t tree, std::size_t node,
                         const char* what) {
    return std::format("forest of column {}, tree {}, node {}: {}", column, tree, node, what);
}

// A forest passes when its class count equals the column's, when every tree has nodes and every
// node value is finite, and when leaves stay within kLargestValue and are class codes for
// categorical columns. Inner nodes must split on another existing column, never the column the
// forest predicts.
codec::Status check_forest(const ForestModel& model, std::size_t column) {
    const GrownForest& forest = model.forests[column];
    const std::uint64_t k = model.n_categories[column];
    if (forest.n_classes != k)
        return std::unexpected(std::format("forest of column {} has the wrong class count", column));
    for (std::size_t t = 0; t < forest.trees.size(); ++t) {
        const auto& nodes = forest.trees[t].nodes;
        if (nodes.empty())
            return std::unexpected(std::format("forest of column {}, tree {} is empty", column, t));
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const FlatNode& node = nodes[i];
            if (!std::isfinite(node.value))
                return std::unexpected(node_error(column, t, i, "value is not finite"));
            if (node.is_leaf()) {
                if (std::abs(node.value) > kLargestValue)
                    return std::unexpected(node_error(column, t, i, "leaf value too large"));
                if (k > 0 && !is_category_code(node.value, k))
                    return std::unexpected(node_error(column, t, i, "class label out of range"));
                continue;
            }
            if (node.feature >= model.cols() || node.feature == column)
                return std::unexpected(node_error(column, t, i, "feature out of range"));
            // Children strictly after their parent keep every walk finite.
            if (node.left <= i || node.left >= nodes.size() - 1)
                return std::unexpected(node_error(column, t, i, "child link out of range"));
        }
    }
    return {};
}

}  // namespace

// NaN compares false, so a part with nothing to compare never counts as a fall. For example,
// {0.02, NaN} after {0.03, NaN} is improved, while {0.03, 0.1} after {0.03, 0.1} is not.
bool improved(const Change& now, const Change& before) {
    return now.numeric < before.numeric || now.categorical < before.categorical;
}

// The numeric part is pooled over all numeric columns with missing cells: moves are summed over
// missing cells only, sizes over every row of `after`. For example, one missing cell going from 1
// to 3 in a column that ends as {3, 4} gives 4 / 25 = 0.16. Categorical changes are pooled as one
// share of all categorical missing cells.
Change change_between(const Matrix& before, const Matrix& after,
                      const std::vector<std::vector<std::uint32_t>>& missing,
                      const std::vector<std::uint64_t>& n_categories) {
    double moved = 0, size = 0;
    std::size_t changed = 0, categorical_cells = 0;
    bool numeric_cells = false;
    for (std::size_t c = 0; c < missing.size(); ++c) {
        if (missing[c].empty()) continue;
        if (n_categories[c] > 0) {
            categorical_cells += missing[c].size();
            for (std::uint32_t r : missing[c]) changed += before(r, c) != after(r, c);
            continue;
        }
        numeric_cells = true;
        for (std::uint32_t r : missing[c]) moved += (after(r, c) - before(r, c)) * (after(r, c) - before(r, c));
        for (std::size_t r = 0; r < after.rows(); ++r) size += after(r, c) * after(r, c);
    }
    Change change{kNaN, kNaN};
    // A size of zero means every compared column ended as all zeros; any move then counts as an
    // infinite change, and no move as zero.
    if (numeric_cells) change.numeric = size > 0 ? moved / size : (moved > 0 ? kInfinity : 0.0);
    if (categorical_cells > 0)
        change.categorical = static_cast<double>(changed) / static_cast<double>(categorical_cells);
    return change;
}

// n_categories sets the column count, and start, order and forests must match its length. order
// must name each column exactly once; then each column's category count, start value and forest
// are checked in turn.
codec::Status ForestModel::check(const ForestModel& model) {
    const std::size_t m = model.cols();
    if (m == 0 || m >= std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("a forest model needs at least one column"));
    if (model.start.size() != m || model.order.size() != m || model.forests.size() != m)
        return std::unexpected(std::string("per-column fields differ in length"));
    std::vector<bool> seen(m, false);
    for (std::uint64_t column : model.order) {
        if (column >= m || seen[column])
            return std::unexpected(std::string("the visiting order is not a permutation"));
        seen[column] = true;
    }
    for (std::size_t c = 0; c < m; ++c) {
        const std::uint64_t k = model.n_categories[c];
        if (k > kMaxCategories)
            return std::unexpected(std::format("column {} has too many categories", c));
        const double value = model.start[c];
        if (!std::isfinite(value) ||
            (k > 0 && !is_category_code(value, k)))
            return std::unexpected(std::format("start value of column {} is invalid", c));
        if (auto s = check_forest(model, c); !s) return s;
    }
    return {};
}

// Missing cells are found once from the NaNs of the input. `before` first holds the start-filled
// table, so max_passes 0, or a first sweep that does not improve, returns the start fills. Columns
// whose forest has no trees keep their start values.
Result<Matrix> ForestModel::impute(Matrix table, std::size_t max_passes) const {
    if (table.cols() != cols())
        return std::unexpected(bad_input(
            std::format("X has {} features, but the forests were fitted on {}", table.cols(), cols())));
    const auto missing = missing_by_column(table);
    for (std::size_t c = 0; c < cols(); ++c)
        for (std::uint32_t r : missing[c]) table(r, c) = start[c];
    Matrix before = table;
    Change last{kInfinity, kInfinity};
    for (std::size_t pass = 0; pass < max_passes; ++pass) {
        for (std::uint64_t column : order) {
            const auto& rows = missing[column];
            if (rows.empty() || forests[column].trees.empty()) continue;
            // Each row's prediction reads the table as it stands before this
            // column is written, as in fit.
            const std::vector<double> values = forests[column].predict_rows(table, rows);
            for (std::size_t i = 0; i < rows.size(); ++i) table(rows[i], column) = values[i];
        }
        const Change change = change_between(before, table, missing, n_categories);
        // The sweep just made is dropped: `before` is the table as that sweep found it.
        if (!improved(change, last)) return before;
        last = change;
        before = table;
    }
    return table;
}

Result<ForestImputation> ForestImputation::start(Matrix table,
                                                  std::vector<std::uint64_t> n_categories,
                                                  const ForestOptions& options) {
    NV_RETURN_IF_ERROR(check_input(table, n_categories));
    // Negated so that a NaN share fails too.
    if (!(options.max_samples > 0.0 && options.max_samples <= 1.0))
        return std::unexpected(bad_input("max_samples must be in (0, 1]"));
    auto missing = missing_by_column(table);
    // The estimators' start: column means and most frequent codes.
    const std::vector<std::int64_t> counts(n_categories.begin(), n_categories.end());
    const engine::TableCells cells{table.cells().data(), table.rows(), table.cols(),
                                   static_cast<std::ptrdiff_t>(table.cols()), 1};
    NV_ASSIGN_OR_RETURN(std::vector<double> start, engine::start_fills(cells, counts));
    for (std::size_t c = 0; c < table.cols(); ++c)
        for (std::uint32_t r : missing[c]) table(r, c) = start[c];
    // BinnedTable requires a table without NaN, which is why the start fills must be written
    // first.
    BinnedTable bins(table, options.max_bins);
    ForestImputation imputation(std::move(table), options, std::move(bins));
    imputation.observed_.resize(imputation.table_.cols());
    // Observed rows are the complement of the ascending missing list, found in one merge walk over
    // the rows.
    for (std::size_t c = 0; c < missing.size(); ++c) {
        auto& observed = imputation.observed_[c];
        std::size_t next_missing = 0;
        for (std::uint32_t r = 0; r < imputation.table_.rows(); ++r) {
            if (next_missing < missing[c].size() && missing[c][next_missing] == r) {
                ++next_missing;
                continue;
            }
            observed.push_back(r);
        }
    }
    imputation.missing_ = std::move(missing);
    ForestModel& model = imputation.model_;
    model.start = std::move(start);
    model.n_categories = std::move(n_categories);
    // visiting_order reads missing_, so this must follow the move above. Complete columns are
    // appended last so that order names every column once, as check requires.
    for (std::size_t c : imputation.visiting_order()) model.order.push_back(c);
    for (std::size_t c = 0; c < model.cols(); ++c)
        if (imputation.missing_[c].empty()) model.order.push_back(c);
    // One empty forest per column, carrying its class count, so a model released before any fit
    // still has per-column fields of equal length.
    for (std::uint64_t k : model.n_categories) model.forests.push_back(GrownForest{k, {}});
    return imputation;
}

std::vector<std::size_t> ForestImputation::visiting_order() const {
    return fewest_missing_first(missing_);
}

// Training rows are the observed rows, whose cells are never overwritten, so the target always
// holds the input's own values; the features are every other column.
Result<ColumnStep> ForestImputation::fit_column(std::size_t column, std::uint64_t iteration) {
    const std::size_t m = table_.cols();
    if (column >= m)
        return std::unexpected(bad_input(std::format("column {} outside {} columns", column, m)));
    const auto& rows = observed_[column];
    std::vector<double> target(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) target[i] = table_(rows[i], column);
    std::vector<std::uint32_t> features;
    for (std::uint32_t c = 0; c < m; ++c)
        if (c != column) features.push_back(c);

    const std::uint64_t k = model_.n_categories[column];
    ForestSettings settings;
    settings.n_trees = options_.n_estimators;
    // Nested mixing ties the trees' streams to random_state, iteration and column alone.
    settings.seed = mix_seed(mix_seed(options_.random_state, iteration), column);
    settings.sample_share = options_.max_samples;
    settings.tree.n_classes = k;
    settings.tree.max_depth = options_.max_depth;
    // A leaf needs at least one row even when the option is 0.
    settings.tree.min_samples_leaf = static_cast<double>(std::max<std::size_t>(
        1, k == 0 ? options_.min_samples_leaf_regression
                  : options_.min_samples_leaf_classification));
    settings.tree.min_samples_split = static_cast<double>(
        k == 0 ? options_.min_samples_split_regression : options_.min_samples_split_classification);
    // An option of 0 asks for ⌊√m⌋ over all m columns, for example 3 when m = 10. The result is
    // clamped to the available features, and to at least 1 when a one-column table leaves none.
    const std::size_t automatic = static_cast<std::size_t>(std::sqrt(static_cast<double>(m)));
    settings.tree.max_features = std::clamp<std::size_t>(
        options_.max_features == 0 ? automatic : options_.max_features, 1,
        std::max<std::size_t>(features.size(), 1));

    TrainingSet set{&table_, &bins_, rows, target, features};
    const auto& missing = missing_[column];
    ForestGrowth growth = grow_forest(set, settings, missing);

    const GrownForest& forest = growth.forest;
    ColumnStep step{std::move(growth.predictions), growth.oob_error};
    // Rebinning after the write keeps the binned codes in step with the new fills, on which later
    // columns' trees split. Without trees the predictions are NaN, so the step reports the cells
    // as they stand and the table is left untouched.
    if (!forest.trees.empty()) {
        for (std::size_t i = 0; i < missing.size(); ++i) table_(missing[i], column) = step.imputed[i];
        if (!missing.empty()) bins_.rebin(table_, column);
    } else {
        for (std::size_t i = 0; i < missing.size(); ++i) step.imputed[i] = table_(missing[i], column);
    }
    model_.forests[column] = std::move(growth.forest);
    return step;
}

// Categories, start values and order are copied and only the forests are moved; fresh empty
// forests keep model_ at one forest per column.
ForestModel ForestImputation::release_model() {
    ForestModel out{model_.n_categories, model_.start, model_.order, std::move(model_.forests)};
    model_.forests.clear();
    for (std::uint64_t k : model_.n_categories) model_.forests.push_back(GrownForest{k, {}});
    return out;
}

Result<Change> ForestImputation::change_since(const Matrix& before) const {
    if (before.rows() != table_.rows() || before.cols() != table_.cols())
        return std::unexpected(bad_input("the earlier table has another shape"));
    return change_between(before, table_, missing_, model_.n_categories);
}

// A sweep that does not improve is undone, and last_change_ keeps the last kept sweep's change, so
// a later call compares against the same mark.
Result<bool> ForestImputation::keep_sweep(const Matrix& before) {
    NV_ASSIGN_OR_RETURN(const Change change, change_since(before));
    if (!improved(change, last_change_)) {
        NV_RETURN_IF_ERROR(restore(before));
        return false;
    }
    last_change_ = change;
    return true;
}

// Every missing cell of `before` is checked before any is written, so a rejected table leaves the
// working table as it was; observed cells are never copied.
Status ForestImputation::restore(const Matrix& before) {
    if (before.rows() != table_.rows() || before.cols() != table_.cols())
        return std::unexpected(bad_input("the earlier table has another shape"));
    for (std::size_t c = 0; c < table_.cols(); ++c) {
        const std::uint64_t k = model_.n_categories[c];
        for (std::uint32_t r : missing_[c]) {
            const double value = before(r, c);
            if (!std::isfinite(value) ||
                (k > 0 && !is_category_code(value, k)))
                return std::unexpected(bad_input(std::format("the earlier table holds {} in column {}", value, c)));
        }
    }
    for (std::size_t c = 0; c < table_.cols(); ++c) {
        for (std::uint32_t r : missing_[c]) table_(r, c) = before(r, c);
        // Only columns that had cells written need new bins.
        if (!missing_[c].empty()) bins_.rebin(table_, c);
    }
    return ok();
}

}  // namespace norvale::forest
