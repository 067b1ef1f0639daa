#pragma once
// The running cross-products of a chained iteration. One iteration visits
// the columns in turn, and each visit changes one column's missing cells
// only; so instead of gathering a fresh design for every column, the
// iteration keeps XᵀX of the whole working table (a column of ones, then
// its numeric columns) and, for the column visited,
//
//   - takes the products over its observed rows as XᵀX less the products of
//     its missing rows (one syrk over those rows; over the observed rows
//     themselves when they are the fewer, so that no difference of two
//     large sums is taken),
//   - and, once its missing cells are written, renews its row and column of
//     XᵀX from the observed part and the new cells (one gemv over the
//     missing rows).
//
// A fit of many iterations keeps, besides XᵀX, the products G_c over each
// column's missing rows from one visit (and one iteration) to the next:
// the observed products are then XᵀX − G_c without any sum over the
// missing rows, and once column k's missing cells change by δ, row k of
// every G_c takes Σ δ·x over the rows missing in both c and k (each such
// row's other missing columns are read from its bits), and row k of
// XᵀX the same sum over all of k's missing rows: about rows × (missing
// columns of a row) × features per visit, where a sum over the missing
// rows costs rows × features². At a million rows a visit's rows leave the
// cache long before a second pass over them, so a visit whose predictions
// draw nothing takes them a chunk at a time over the pool: it predicts and
// writes a chunk's cells and sums its change while the rows are in cache
// (write_and_finish()); the other visits copy their missing rows out of the
// table once, and both their draws and the update read that copy. Each
// chunk's sums are added in chunk order, so the products do not depend on
// the pool's size.
//
// Each column is shifted by its mean in the table the products were first
// taken from, so that a column far from zero keeps its digits in the sums
// of squares; the regressions are solved on centred products and given
// back in the table's own units.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/chained/chained.hpp"

namespace norvale::mice::chained {

// Asks for the cache lines of one table row ahead of its use: the missing
// rows of a column lie far apart, and each would otherwise wait on memory.
inline void prefetch_row(const double* row, std::size_t cols) {
    const char* const bytes = reinterpret_cast<const char*>(row);
    for (std::size_t offset = 0; offset < cols * sizeof(double); offset += 64)
        __builtin_prefetch(bytes + offset);
}
// How many rows ahead to ask for.
inline constexpr std::size_t kPrefetchRows = 8;

// The rows below `rows` that an ascending list of distinct rows leaves out
// (the observed rows of a column, from its missing ones).
std::vector<std::size_t> complement(std::span<const std::size_t> listed, std::size_t rows);

class CrossProducts {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // The products over every row of `table` of the ones column and the
    // given columns, in that order.
    static CrossProducts of(const Table& table, std::vector<std::size_t> columns);

    // Features: the ones column, then one per column given.
    std::size_t size() const { return centres_.size(); }
    // The feature of a table column, kNone for a column not given.
    std::size_t feature_of(std::size_t column) const;
    // What each feature was shifted by (0 for the ones column).
    double centre(std::size_t feature) const { return centres_[feature]; }
    std::span<const double> centres() const { return centres_; }
    // The products, size × size, column-major, both triangles filled.
    std::span<const double> matrix() const { return matrix_; }

    // From now on keeps the products over the missing rows of each given
    // column (`missing[k]` ascending, the rows of `columns[k]`, one of the
    // columns given to of()) and updates them on every finish(): a visit
    // then no longer sums over its column's missing rows. Row-major tables
    // only; every column whose cells a visit may change must be given.
    void keep_missing_products(const Table& table, std::span<const std::size_t> columns,
                               std::span<const std::span<const std::size_t>> missing);
    bool keeps_missing_products() const { return keeping_; }
    // The kept products over the missing rows of a column (size × size,
    // column-major, both triangles; empty for a column without any).
    std::span<const double> missing_products(std::size_t column) const;

    // One visit of a column, given its missing rows (ascending; they must
    // outlive the visit): those rows as they were before the visit, shifted
    // (rows × size, row-major), and the products over its observed rows,
    // all the others (size × size, column-major, both triangles).
    struct Visit {
        std::size_t column = 0;
        std::size_t feature = 0;
        std::span<const std::size_t> missing_rows;
        std::vector<double> missing_block;
        std::vector<double> observed;
        // With kept missing-row products, missing_block holds instead the
        // missing rows' cells as they were before the visit, as they lie
        // in the table (rows × table columns), so that the predictions and
        // finish() read them in order, not from rows far apart in the
        // table; beside them the column's cells. A visit for
        // write_and_finish() copies no rows.
        std::vector<double> old_cells;
        bool copied = false;
        // Those rows (empty without kept products).
        std::span<const double> rows() const {
            return copied ? std::span<const double>{missing_block} : std::span<const double>{};
        }
    };
    // Whether a visit with kept products copies its missing rows out of
    // the table (for a caller that reads them in order, then finish()), or
    // leaves them there (for write_and_finish()).
    enum class Rows { Copied, InTable };
    Visit visit(const Table& table, std::size_t column, std::span<const std::size_t> missing,
                Rows rows = Rows::Copied);
    // Takes the column's new missing cells from the table into the products.
    void finish(const Table& table, Visit& visit);

    // Missing rows of a visit whose changes are summed at a time (by
    // write_and_finish() and finish()): their block of δ·x̃ stays in the
    // first-level caches while its rows are added up per kept column.
    static constexpr std::size_t kChangeRows = 128;
    // Writes a column's new cells, given by write(rows) for each chunk of
    // at most kChangeRows of its missing rows, and takes them into the kept
    // products, the chunks spread over the pool: each chunk's rows are
    // summed while they are in cache, not copied out of the table first.
    // write() writes all the cells of its rows and returns true, or writes
    // none and returns false; then no further chunk is written, the table
    // gets back every cell the visit wrote, and the result is false (the
    // products no longer describe the table). For a visit taken with
    // Rows::InTable; the products are the same, bit for bit, as those of
    // finish() after the same cells were written.
    using ChunkWriter = std::function<bool(std::span<const std::size_t> rows)>;
    bool write_and_finish(const Table& table, Visit& visit, const ChunkWriter& write);

private:
    // The shifted features of the given rows into `block`, rows × size,
    // row-major.
    void gather(const Table& table, std::span<const std::size_t> rows, std::vector<double>& block) const;
    // The products over `rows` into `sum` (size × size, lower triangle),
    // a chunk of rows gathered at a time.
    void add_rows(const Table& table, std::span<const std::size_t> rows, std::vector<double>& sum) const;
    // The change of a visit's cells (read from the table, their old values
    // in visit.old_cells) summed into the kept products and XᵀX, chunk by
    // chunk over the pool; `cells` holds the missing rows' cells in order
    // (rows × table columns), or is null for rows read in place from the
    // table. With `write`, each chunk is first written by it (see
    // write_and_finish()).
    bool update_kept(const Table& table, Visit& visit, const double* cells, const ChunkWriter* write);
    struct ChunkSums;
    // One chunk's rows [first, last) of a visit: their δ·x̃ summed per kept
    // column into `sums`.
    void sum_chunk(const Table& table, const Visit& visit, const double* cells, std::size_t first,
                   std::size_t last, ChunkSums& sums) const;

    struct KeptColumn {
        std::size_t column;
        std::size_t feature;
    };
    bool keeping_ = false;
    std::vector<KeptColumn> kept_columns_;
    // Per feature, the products over its column's missing rows (empty: none).
    std::vector<std::vector<double>> kept_;
    // Per table row, bit k of its word k / 64 set when the row is missing
    // in kept_columns_[k].
    std::vector<std::uint64_t> kept_bits_;
    std::size_t bit_words_ = 0;

    std::vector<std::size_t> columns_;
    std::vector<std::size_t> feature_of_column_;
    std::vector<double> centres_;
    std::vector<double> matrix_;
    // Buffers of one visit, kept for the next: fresh ones of these sizes
    // would be mapped and faulted in anew on every visit.
    std::vector<double> workspace_;
    std::vector<double> old_cells_;
    std::vector<double> chunk_sums_;
    std::vector<std::uint32_t> chunk_counts_;
    std::vector<std::uint8_t> written_;
};

// Least squares (alpha = 0) or ridge (the intercept not penalised) of
// feature `target` on the features `predictors` over the rows whose
// products `observed` (from CrossProducts::visit) holds, solved on the
// centred products by Cholesky: the intercept, then one weight per
// predictor, in the table's units. Nothing when the centred products are too
// ill-conditioned for these normal equations to agree with a solve on the
// rows themselves to rounding (or a predictor is constant there): the caller
// then solves on the rows.
std::optional<std::vector<double>> solve_regression(const CrossProducts& products,
                                                    std::span<const double> observed,
                                                    std::size_t target,
                                                    std::span<const std::size_t> predictors,
                                                    double alpha);

// The same regression taken on the table's rows themselves: of column
// `target` on the numeric columns `predictors` over `rows`, from the
// products of the centred columns (one syrk, where an SVD of thousands of
// rows costs tens of times more). Nothing when they are too ill-conditioned
// for the normal equations (or a predictor is constant there): the caller
// then solves on the rows by SVD.
std::optional<std::vector<double>> solve_on_rows(const Table& table, std::span<const std::size_t> rows,
                                                 std::span<const std::size_t> predictors,
                                                 std::size_t target, double alpha);

// The uncentred normal equations of the design [1, predictors] and the
// target over the observed rows: XᵀX ((p + 1)², column-major, both
// triangles), Xᵀy, and the residual sum of squares of any weights β
// (intercept first), taken on the shifted products so that it does not
// lose its digits to the table's means.
struct NormalEquations {
    std::size_t rows = 0;
    std::vector<double> xtx;
    std::vector<double> xty;
    // The shifted products of [1, predictors, target], for the residuals.
    std::vector<double> shifted;
    std::vector<double> centres;  // of [1, predictors, target]

    double residual_sum_of_squares(std::span<const double> beta) const;
};
// `observed` holds the shifted products of every feature (q × q, both
// triangles) and `centres` their shifts (the ones feature's is 0).
NormalEquations normal_equations(std::span<const double> centres, std::span<const double> observed,
                                 std::size_t target, std::span<const std::size_t> predictors);

}  // namespace norvale::mice::chained
