#pragma once
// Chained equations over a working table whose categorical columns hold
// category codes: one iteration visits the columns in ascending order, fits
// the column's model on its observed rows and writes the predictions into its
// missing rows before the next column is visited (Gauss–Seidel). Every
// model is a row (a numeric column) or a block of rows (one per category of
// a categorical column) of one coefficient matrix per iteration, so that an
// iteration can be replayed on any table with the same columns.
//
// Least squares keep the rank cutoff of numpy.linalg.lstsq (see
// backend/linalg.hpp), so one-hot blocks beside the intercept and twin
// columns get minimum-norm weights instead of slopes of ±10^13.
//
// A model with categorical predictors keeps them as codes (coded_design.hpp):
// its normal equations cost rows × (nonzeros per row)² to form, whatever the
// labels, and are solved with the one-hot blocks' null directions penalised,
// which gives the minimum-norm least-squares weights; a design too
// ill-conditioned for them is solved on the rows as above. The class
// weights of a categorical column are kept at float precision, the
// precision the estimator stores them in.
//
// Coefficient layout: the design of every column is the one-hot encoded
// table (numeric columns one feature each, a column with k categories k
// indicator features) with an intercept in front; column c's own block is
// left at zero in its rows. A row of NaN marks a category that was never
// observed and is never predicted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "utils/errors.hpp"
#include "utils/xoshiro.hpp"

namespace norvale::mice::chained {

// Where each column's features and model rows lie.
class Layout {
public:
    // `categories[c]` is 0 for a numeric column, k ≥ 1 for a categorical one.
    static Result<Layout> make(std::span<const std::int64_t> categories);

    std::size_t columns() const { return categories_.size(); }
    std::size_t categories(std::size_t c) const { return categories_[c]; }
    bool categorical(std::size_t c) const { return categories_[c] > 0; }
    // Features of column c in the encoded table (1 or k).
    std::size_t width(std::size_t c) const { return categorical(c) ? categories_[c] : 1; }
    // First encoded feature of column c.
    std::size_t offset(std::size_t c) const { return offsets_[c]; }
    // Encoded features of the whole table.
    std::size_t features() const { return features_; }
    // Coefficients per model row: the intercept and every encoded feature.
    std::size_t row_length() const { return features_ + 1; }
    // First model row of column c, and the rows of all columns together.
    std::size_t first_row(std::size_t c) const { return first_rows_[c]; }
    std::size_t model_rows() const { return model_rows_; }

private:
    std::vector<std::size_t> categories_;
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> first_rows_;
    std::size_t features_ = 0;
    std::size_t model_rows_ = 0;
};

enum class Regression { Linear, Ridge, BayesianRidge };

struct Settings {
    Regression regression = Regression::Linear;
    double alpha = 1.0;             // ridge penalty; the intercept is not penalised
    std::size_t n_neighbors = 0;    // donors of predictive mean matching; 0 keeps predictions
    std::uint64_t seed = 0;         // keys the donor draws of every iteration and column
};

// The working table (every cell filled) and which cells were missing in the
// raw table (1 = missing), both in one cell order: row-major, or
// column-major, where a column's cells and a predictor's values at any rows
// lie in one run of memory (a wide table's fits read a few columns at
// thousands of rows; a long one's visits write one column).
struct Table {
    double* cells;
    std::size_t rows;
    std::size_t cols;
    const std::uint8_t* missing;
    bool column_major = false;

    // Cells between rows i and i + 1 of one column, and between columns.
    std::size_t row_step() const { return column_major ? 1 : cols; }
    std::size_t column_step() const { return column_major ? rows : 1; }
    std::size_t index(std::size_t i, std::size_t j) const { return i * row_step() + j * column_step(); }
    double& at(std::size_t i, std::size_t j) const { return cells[index(i, j)]; }
    bool is_missing(std::size_t i, std::size_t j) const { return missing[index(i, j)] != 0; }
    // Column j's first cell; its cell of row i is row_step() · i further.
    double* column(std::size_t j) const { return cells + j * column_step(); }
};

// The observed values of every numeric column, sorted ascending, one after
// the other: column c's are values[offsets[c] .. offsets[c + 1]).
struct Pools {
    std::span<const double> values;
    std::span<const std::int64_t> offsets;
};

// One iteration of fit: fits each column in turn, writes its predictions and
// stores its model rows in `coefficients` (model_rows × row_length,
// row-major). On an error the table holds the columns written so far.
Status fit_iteration(Table table, const Layout& layout, const Settings& settings, Pools pools,
                     std::uint64_t iteration, std::span<double> coefficients);

// The same iteration with stored models: for a table that fit saw, it writes
// exactly what fit wrote.
Status replay_iteration(Table table, const Layout& layout, const Settings& settings, Pools pools,
                        std::uint64_t iteration, std::span<const double> coefficients);

// The generator of one donor draw, keyed by the seed, the iteration, the
// column and the prediction itself: a row gets the same donor whichever
// table (or part of one) it is imputed in, and draws never depend on row
// order.
Xoshiro256pp donor_generator(std::uint64_t seed, std::uint64_t iteration, std::size_t column,
                             double prediction);

// The run of the `k` values of a sorted pool closest to `prediction` (ties go
// to the smaller value): the donors are pool[first, first + count).
struct Donors {
    std::size_t first;
    std::size_t count;
};
Donors nearest_donors(std::span<const double> sorted_pool, double prediction, std::size_t k);

// ---- Iterations with a method per column, deterministic or drawn -------------
//
// The drawing methods give proper multiple imputations: each visit draws the
// column's model (a posterior draw for numeric columns, a bootstrap fit for
// categorical ones) from its own random stream, keyed by the seed, the
// iteration and the column, and then draws the missing cells from it.
enum class Method : std::uint8_t {
    Linear = 0,      // least squares, predictions written as they are
    Ridge = 1,       // ridge, predictions written as they are
    Norm = 2,        // Bayesian linear regression: Xβ* + σ*ε
    Pmm = 3,         // predictive mean matching on β̂ (observed) and β* (missing)
    Classifier = 4,  // one-vs-rest least squares, the most likely label
    Logreg = 5,      // multinomial logistic fit on a bootstrap sample, label drawn
    Polr = 6,        // proportional odds on a bootstrap sample (ordered codes), label drawn
    BayesianRidge = 7,  // ridge whose penalty each column's data sets, predictions as they are
};
inline constexpr std::uint8_t kMethods = 8;

struct MethodSettings {
    std::span<const std::uint8_t> methods;  // one per column
    double alpha = 1.0;                     // ridge penalty of Method::Ridge
    std::size_t donors = 5;                 // candidates of Method::Pmm
    std::uint64_t seed = 0;
    // The columns visited, in order; empty: every column, ascending. A
    // column left out keeps what it holds.
    std::span<const std::int64_t> visit;
    // Bounds of the numeric cells written, per column (±inf: none); empty:
    // none. A prediction or draw beyond one is set to it.
    std::span<const double> lower;
    std::span<const double> upper;
    // Which columns predict which (columns × columns, row-major: row c marks
    // the predictors of column c; its own entry is ignored); empty: every
    // other column. An excluded predictor is left out of the design and gets
    // weight 0.
    std::span<const std::uint8_t> predictors;
    // Set by another thread (a Ctrl-C seen by the caller): the iteration
    // ends before its next column, with an error. Null: never.
    const std::atomic<bool>* stop = nullptr;
};

// Per column, its observed values in the order of their predictions (the
// donors of predictive mean matching): column c's are
// [offsets[c], offsets[c + 1]). fit writes them on every visit of a Pmm
// column, and needs room for each such column's observed rows; replay reads
// them (any non-empty subset of a column's pool serves).
struct MatchPools {
    std::span<double> predictions;
    std::span<double> values;
    std::span<const std::int64_t> offsets;
};

// The running cross-products of a fit (cross_products.hpp) kept from one
// iteration to the next, with the products over each column's missing rows,
// for the one table (and mask) they were taken from. The caller resets them
// whenever it changes cells of that table between iterations; an iteration
// on another table, or one that fails, drops them itself.
class RunningProducts {
public:
    RunningProducts();
    ~RunningProducts();
    RunningProducts(RunningProducts&&) noexcept;
    RunningProducts& operator=(RunningProducts&&) noexcept;

    void reset();
    bool holds() const;

    struct State;
    State* state() const { return state_.get(); }
    void set(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// The trace rows of an iteration (engine/trace.hpp), taken as it goes: a
// column whose visit writes its predictions straight into the table's rows
// gets its row from the values it wrote, in the order of its missing rows,
// and is marked in `taken`; the others are left to record_trace, which would
// otherwise read every imputed cell again from rows far apart in the table.
// `previous` and `offsets` are record_trace's (column c's cells are
// previous[offsets[c] .. offsets[c + 1]), its missing rows in ascending
// order), `shift` one value per column, `rows` cols × 3.
struct IterationTrace {
    std::span<double> previous;
    std::span<const std::int64_t> offsets;
    std::span<const double> shift;
    std::span<double> rows;
    std::span<std::uint8_t> taken;
};

// One iteration of fit: each column in turn is modelled by its method, its
// missing cells written, and the model used for them stored in
// `coefficients` (the layout of fit_iteration; for Norm and Pmm the drawn β*,
// for Logreg the drawn class weights with the first observed class at zero,
// for Polr per observed class but the last its cut and −β: the cumulative
// logit of the classes up to it; the last observed class holds zeros)
// and `sigmas` (σ* of Norm columns, else 0).
// A numeric column whose predictors are all numeric takes its regression
// (least squares, ridge, or the normal equations of Norm and Pmm) from the
// cross-products of the working table kept current from visit to visit
// (cross_products.hpp); the other columns gather their design from the rows.
// With `kept`, the products (when they pay) are taken from it or kept in it
// for the next iteration on the same table. With `trace`, the columns it
// can take their trace rows from the visit (a column visited once).
Status fit_methods_iteration(Table table, const Layout& layout, const MethodSettings& settings,
                             std::uint64_t iteration, std::span<double> coefficients,
                             std::span<double> sigmas, MatchPools pools,
                             RunningProducts* kept = nullptr, const IterationTrace* trace = nullptr);

// The same iteration with stored models; draws come from the same value
// streams as in fit.
Status replay_methods_iteration(Table table, const Layout& layout, const MethodSettings& settings,
                                std::uint64_t iteration, std::span<const double> coefficients,
                                std::span<const double> sigmas, MatchPools pools);

}  // namespace norvale::mice::chained
