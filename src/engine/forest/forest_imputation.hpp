#pragma once
// Random-forest imputation in the manner of missForest. ForestImputation
// holds the working table during fit: it starts from the column means (modes
// for categorical columns) and, one call per column, grows that column's
// forest on its observed rows and writes the forest's predictions into its
// missing cells. The caller drives the iterations, so it can report progress,
// be interrupted between columns and keep its own traces. ForestModel is what
// a fit leaves behind: start values, visiting order and one forest per
// column, enough to fill new tables; it is also the stored state, checked
// node by node when read back.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "codec/state_codec.hpp"
#include "engine/forest/binned_table.hpp"
#include "engine/forest/grown_forest.hpp"
#include "utils/errors.hpp"
#include "utils/matrix.hpp"

namespace norvale::forest {

struct ForestOptions {
    std::size_t n_estimators = 100;
    std::size_t max_features = 0;  // 0: ⌊√columns⌋
    std::size_t max_depth = 0;     // 0: no limit
    std::size_t min_samples_leaf_regression = 5;
    std::size_t min_samples_leaf_classification = 1;
    std::size_t max_bins = 1024;
    std::uint64_t random_state = 0;
    // Bootstrap draws per tree as a share of the training rows, in (0, 1]
    // (missForest's sampsize): smaller samples grow smaller trees faster.
    double max_samples = 1.0;
    // Fewest bootstrap draws a node needs to be split (missForest's trees
    // do not split nodes of at most `nodesize` rows: nodesize + 1).
    std::size_t min_samples_split_regression = 2;
    std::size_t min_samples_split_classification = 2;
};

// Categorical columns may hold at most this many categories.
inline constexpr std::uint64_t kMaxCategories = std::uint64_t{1} << 24;

struct ForestModel {
    std::vector<std::uint64_t> n_categories;  // per column; 0 for numeric
    std::vector<double> start;                // mean or mode per column
    std::vector<std::uint64_t> order;         // columns in visiting order
    std::vector<GrownForest> forests;         // per column

    std::size_t cols() const { return n_categories.size(); }

    // Fills the missing cells of `table` (same column count): start values,
    // then sweeps of forest predictions over the columns in visiting order,
    // at most `max_passes` of them, stopping as fit does once the change
    // between two sweeps grows (the earlier sweep is kept).
    Result<Matrix> impute(Matrix table, std::size_t max_passes) const;

    static auto fields(auto& self) {
        return std::tie(self.n_categories, self.start, self.order, self.forests);
    }
    // Every node is checked so that prediction stays inside the row, ends at a
    // leaf and gives a finite value (a valid class code for categorical
    // columns); the order must visit each column once.
    static codec::Status check(const ForestModel& model);
};

// The change between two imputations of the same cells: for numeric columns
// Σ(new − old)² / Σ new² over whole columns, for categorical ones the share
// of missing cells whose code changed. NaN parts have nothing to compare.
struct Change {
    double numeric = 0.0;
    double categorical = 0.0;
};
// True while an iteration still helps: one of the two parts fell.
bool improved(const Change& now, const Change& before);

// The change over the cells listed per column in `missing`.
Change change_between(const Matrix& before, const Matrix& after,
                      const std::vector<std::vector<std::uint32_t>>& missing,
                      const std::vector<std::uint64_t>& n_categories);

struct ColumnStep {
    std::vector<double> imputed;  // the new values of the column's missing rows, in row order
    double oob_error;
};

class ForestImputation {
public:
    // `table` holds NaN in missing cells; categorical columns (n_categories
    // k > 0) hold codes 0..k−1. Every column needs an observed cell.
    static Result<ForestImputation> start(Matrix table, std::vector<std::uint64_t> n_categories,
                                          const ForestOptions& options);

    // Columns with missing cells, fewest missing first (ties by index).
    std::vector<std::size_t> visiting_order() const;
    std::size_t missing_count(std::size_t column) const { return missing_[column].size(); }
    const std::vector<std::uint32_t>& missing_rows(std::size_t column) const {
        return missing_[column];
    }

    // Grows `column`'s forest on its observed rows from the working table,
    // predicts its missing rows and writes them in. The trees' streams follow
    // from random_state, `iteration` and `column` alone.
    Result<ColumnStep> fit_column(std::size_t column, std::uint64_t iteration);

    // How the working table's missing cells moved since `before` (same shape).
    Result<Change> change_since(const Matrix& before) const;
    // Puts the missing cells of `before` (same shape) back into the working
    // table, for returning an earlier imputation.
    Status restore(const Matrix& before);
    // After a sweep from `before` (the table as the sweep found it): true
    // while sweeps still help (`improved` over the last kept sweep's change,
    // the rule transform replays); otherwise the sweep is undone.
    Result<bool> keep_sweep(const Matrix& before);

    const Matrix& table() const { return table_; }
    const ForestModel& model() const { return model_; }
    // The model with the forests grown so far, moved out rather than copied
    // (a fit's forests can take gigabytes); this imputation keeps its table
    // and is left with empty forests, as after start.
    ForestModel release_model();

private:
    ForestImputation(Matrix table, ForestOptions options, BinnedTable bins)
        : table_(std::move(table)), options_(options), bins_(std::move(bins)) {}

    Matrix table_;
    ForestOptions options_;
    BinnedTable bins_;
    std::vector<std::vector<std::uint32_t>> missing_, observed_;
    ForestModel model_;
    Change last_change_{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
};

}  // namespace norvale::forest
