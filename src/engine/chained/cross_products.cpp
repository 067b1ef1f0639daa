#include "engine/chained/cross_products.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <numeric>

#include "engine/chained/draws.hpp"
#include "utils/parallel.hpp"

namespace norvale::mice::chained {
namespace {

// Rows gathered at a time while the full products are summed: the block
// stays in cache for its syrk.
constexpr std::size_t kChunkRows = 2048;
// Rows whose products are summed by one task. The blocks are fixed by the
// row count alone and added in order, so the sums do not depend on the
// thread count.
constexpr std::size_t kBlockRows = 64 * kChunkRows;
// Rows gathered at a time from a column-major table: their part of the
// block (a few hundred KB) stays in cache while the columns are read.
constexpr std::size_t kGatherChunk = 512;
// Beyond this 1-norm condition number of the scaled centred products the
// normal equations can lose more than about 8 digits against a solve on the
// rows, whose error grows with its square root only.
constexpr double kMaxCondition = 1e8;

blasint blas(std::size_t n) { return static_cast<blasint>(n); }

// a (q × q, column-major, lower triangle) += sign · xᵀx for x rows × q,
// row-major.
void add_products(std::span<const double> x, std::size_t rows, std::size_t q, double sign,
                  std::vector<double>& a) {
    if (rows == 0 || q == 0) return;
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, blas(q), blas(rows), sign, x.data(),
                blas(q), 1.0, a.data(), blas(q));
}

// Copies the lower triangle of a q × q column-major matrix into its upper one.
void mirror_lower(std::vector<double>& a, std::size_t q) {
    for (std::size_t column = 0; column < q; ++column)
        for (std::size_t row = column + 1; row < q; ++row) a[row * q + column] = a[column * q + row];
}

}  // namespace

std::vector<std::size_t> complement(std::span<const std::size_t> listed, std::size_t rows) {
    std::vector<std::size_t> out;
    out.reserve(rows - listed.size());
    std::size_t next = 0;
    for (const std::size_t row : listed) {
        for (; next < row; ++next) out.push_back(next);
        next = row + 1;
    }
    for (; next < rows; ++next) out.push_back(next);
    return out;
}

CrossProducts CrossProducts::of(const Table& table, std::vector<std::size_t> columns) {
    CrossProducts out;
    out.columns_ = std::move(columns);
    out.feature_of_column_.assign(table.cols, kNone);
    for (std::size_t k = 0; k < out.columns_.size(); ++k) out.feature_of_column_[out.columns_[k]] = k + 1;
    const std::size_t q = out.columns_.size() + 1;
    out.centres_.assign(q, 0.0);
    // Each column's sum runs down its rows in order, whichever the layout.
    if (table.column_major) {
        for (std::size_t k = 0; k < out.columns_.size(); ++k) {
            const double* const column = table.column(out.columns_[k]);
            for (std::size_t i = 0; i < table.rows; ++i) out.centres_[k + 1] += column[i];
        }
    } else {
        for (std::size_t i = 0; i < table.rows; ++i) {
            const double* const row = table.cells + i * table.cols;
            for (std::size_t k = 0; k < out.columns_.size(); ++k) out.centres_[k + 1] += row[out.columns_[k]];
        }
    }
    if (table.rows > 0)
        for (double& centre : out.centres_) centre /= static_cast<double>(table.rows);

    const std::size_t blocks = (table.rows + kBlockRows - 1) / kBlockRows;
    const auto sums = parallel_map<std::vector<double>>(blocks, [&](std::size_t block) {
        std::vector<double> sum(q * q, 0.0);
        const std::size_t last = std::min(table.rows, (block + 1) * kBlockRows);
        std::vector<std::size_t> rows;
        std::vector<double> chunk;
        for (std::size_t first = block * kBlockRows; first < last; first += kChunkRows) {
            rows.resize(std::min(kChunkRows, last - first));
            std::iota(rows.begin(), rows.end(), first);
            out.gather(table, rows, chunk);
            add_products(chunk, rows.size(), q, 1.0, sum);
        }
        return sum;
    });
    out.matrix_.assign(q * q, 0.0);
    for (const auto& sum : sums)
        for (std::size_t i = 0; i < q * q; ++i) out.matrix_[i] += sum[i];
    mirror_lower(out.matrix_, q);
    return out;
}

void CrossProducts::add_rows(const Table& table, std::span<const std::size_t> rows,
                             std::vector<double>& sum) const {
    std::vector<double> chunk;
    for (std::size_t first = 0; first < rows.size(); first += kChunkRows) {
        const auto part = rows.subspan(first, std::min(kChunkRows, rows.size() - first));
        gather(table, part, chunk);
        add_products(chunk, part.size(), size(), 1.0, sum);
    }
}

void CrossProducts::keep_missing_products(const Table& table, std::span<const std::size_t> columns,
                                          std::span<const std::span<const std::size_t>> missing) {
    const std::size_t q = size();
    kept_.assign(q, {});
    kept_columns_.clear();
    for (std::size_t k = 0; k < columns.size(); ++k)
        if (!missing[k].empty()) kept_columns_.push_back({columns[k], feature_of(columns[k])});
    // One column's sum per task, its rows in order: the same sums whatever
    // the thread count.
    auto sums = parallel_map<std::vector<double>>(kept_columns_.size(), [&](std::size_t k) {
        std::vector<double> sum(q * q, 0.0);
        const std::size_t slot = static_cast<std::size_t>(
            std::ranges::find(columns, kept_columns_[k].column) - columns.begin());
        add_rows(table, missing[slot], sum);
        mirror_lower(sum, q);
        return sum;
    });
    for (std::size_t k = 0; k < kept_columns_.size(); ++k)
        kept_[kept_columns_[k].feature] = std::move(sums[k]);
    // Which kept columns each row misses, one bit per column: a visit's
    // update reads a word or two per row, not the row's mask bytes.
    bit_words_ = (kept_columns_.size() + 63) / 64;
    kept_bits_.assign(table.rows * bit_words_, 0);
    for (std::size_t k = 0; k < kept_columns_.size(); ++k) {
        const std::size_t slot = static_cast<std::size_t>(
            std::ranges::find(columns, kept_columns_[k].column) - columns.begin());
        for (const std::size_t row : missing[slot]) kept_bits_[row * bit_words_ + k / 64] |= std::uint64_t{1} << (k % 64);
    }
    keeping_ = true;
}

std::span<const double> CrossProducts::missing_products(std::size_t column) const {
    const std::size_t feature = feature_of(column);
    if (!keeping_ || feature == kNone) return {};
    return kept_[feature];
}

std::size_t CrossProducts::feature_of(std::size_t column) const {
    return column < feature_of_column_.size() ? feature_of_column_[column] : kNone;
}

void CrossProducts::gather(const Table& table, std::span<const std::size_t> rows,
                           std::vector<double>& block) const {
    const std::size_t q = size(), width = columns_.size();
    block.resize(rows.size() * q);
    const std::size_t* const columns = columns_.data();
    const double* const centres = centres_.data() + 1;
    if (table.column_major) {
        // A column at a time over a chunk of rows: each read runs down one
        // column, and the chunk's part of the block stays in cache.
        for (std::size_t first = 0; first < rows.size(); first += kGatherChunk) {
            const std::size_t m = std::min(kGatherChunk, rows.size() - first);
            const std::size_t* const chunk = rows.data() + first;
            double* const out = block.data() + first * q;
            for (std::size_t r = 0; r < m; ++r) out[r * q] = 1.0;
            for (std::size_t k = 0; k < width; ++k) {
                const double* __restrict const column = table.column(columns[k]);
                const double centre = centres[k];
                double* __restrict const cells = out + k + 1;
                for (std::size_t r = 0; r < m; ++r) cells[r * q] = column[chunk[r]] - centre;
            }
        }
        return;
    }
    // Row by row: one read of each table row, writes in order.
    // Numeric columns side by side (a table without categorical columns)
    // are copied as one run.
    const bool run = width > 0 && columns_.back() - columns_.front() + 1 == width;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r + kPrefetchRows < rows.size())
            prefetch_row(table.cells + rows[r + kPrefetchRows] * table.cols, table.cols);
        const double* __restrict const row = table.cells + rows[r] * table.cols;
        double* __restrict const out = block.data() + r * q;
        out[0] = 1.0;
        if (run) {
            const double* __restrict const first = row + columns[0];
            for (std::size_t k = 0; k < width; ++k) out[k + 1] = first[k] - centres[k];
        } else {
            for (std::size_t k = 0; k < width; ++k) out[k + 1] = row[columns[k]] - centres[k];
        }
    }
}

CrossProducts::Visit CrossProducts::visit(const Table& table, std::size_t column,
                                          std::span<const std::size_t> missing, Rows rows) {
    const std::size_t q = size();
    Visit out;
    out.column = column;
    out.feature = feature_of(column);
    out.missing_rows = missing;
    if (keeping_) {
        out.old_cells = std::move(old_cells_);
        out.old_cells.resize(missing.size());
    }
    if (keeping_ && rows == Rows::Copied) {
        // The missing rows and their mask bytes, read once from the table.
        // (write_and_finish() reads them where they lie, and takes each old
        // cell before it writes the new one.)
        out.copied = true;
        const std::size_t cols = table.cols, m = missing.size();
        out.missing_block = std::move(workspace_);
        out.missing_block.resize(m * cols);
        for (std::size_t r = 0; r < m; ++r) {
            if (r + kPrefetchRows < m) prefetch_row(table.cells + missing[r + kPrefetchRows] * cols, cols);
            std::memcpy(out.missing_block.data() + r * cols, table.cells + missing[r] * cols, cols * sizeof(double));
            out.old_cells[r] = out.missing_block[r * cols + column];
        }
    }
    if (keeping_) {
        const std::vector<double>& kept = kept_[out.feature];
        if (missing.empty()) {
            out.observed = matrix_;
        } else if (missing.size() <= table.rows - missing.size()) {
            out.observed.resize(q * q);
            for (std::size_t k = 0; k < q * q; ++k) out.observed[k] = matrix_[k] - kept[k];
        } else {
            out.observed.assign(q * q, 0.0);
            add_rows(table, complement(missing, table.rows), out.observed);
            mirror_lower(out.observed, q);
        }
        return out;
    }
    // The block of the last visit is reused: a fresh one of this size
    // would be mapped and faulted in anew on every visit.
    out.missing_block = std::move(workspace_);
    gather(table, missing, out.missing_block);
    if (missing.size() <= table.rows - missing.size()) {
        out.observed = matrix_;
        add_products(out.missing_block, missing.size(), q, -1.0, out.observed);
    } else {
        // Few observed rows: their own products, not a small difference of
        // two large sums.
        const std::vector<std::size_t> observed = complement(missing, table.rows);
        out.observed.assign(q * q, 0.0);
        std::vector<double> block;
        gather(table, observed, block);
        add_products(block, observed.size(), q, 1.0, out.observed);
    }
    mirror_lower(out.observed, q);
    return out;
}

namespace {

// out[0, q) += Σ of the rows `members` of `block` (rows of q cells), the
// sums of a run of cells held in registers over all the members: loads only,
// one store per cell. Each cell's sum runs over the members in order,
// whatever the run's width.
template <std::size_t kLanes>
std::size_t add_block_lanes(const double* block, std::size_t q, std::span<const std::uint16_t> members,
                            std::size_t l, double* out) {
    for (; l + kLanes <= q; l += kLanes) {
        double sum[kLanes] = {};
        for (const std::uint16_t r : members) {
            const double* const cells = block + r * q + l;
            for (std::size_t lane = 0; lane < kLanes; ++lane) sum[lane] += cells[lane];
        }
        for (std::size_t lane = 0; lane < kLanes; ++lane) out[l + lane] += sum[lane];
    }
    return l;
}

void add_block_rows(const double* block, std::size_t q, std::span<const std::uint16_t> members,
                    double* out) {
    // 24 cells fill twelve vector registers: independent additions enough to
    // hide each one's latency.
    std::size_t l = add_block_lanes<24>(block, q, members, 0, out);
    l = add_block_lanes<8>(block, q, members, l, out);
    l = add_block_lanes<4>(block, q, members, l, out);
    l = add_block_lanes<2>(block, q, members, l, out);
    for (; l < q; ++l) {
        double sum = 0.0;
        for (const std::uint16_t r : members) sum += block[r * q + l];
        out[l] += sum;
    }
}

}  // namespace

struct CrossProducts::ChunkSums {
    // Per kept column, then for XᵀX, q sums (slots × q).
    double* sums;
    // Per kept column, the chunk's changed rows missing there too.
    std::uint32_t* counts;
};

void CrossProducts::sum_chunk(const Table& table, const Visit& visit, const double* cells, std::size_t first,
                              std::size_t last, ChunkSums& out) const {
    const std::size_t q = size(), f = visit.feature, cols = table.cols;
    const std::size_t width = columns_.size(), kept_count = kept_columns_.size();
    const std::size_t* const columns = columns_.data();
    const double* const centres = centres_.data() + 1;
    // Per changed row its δ·x̃, where x̃ holds the row's shifted cells and,
    // in place of its own cell, new + old − 2·centre (x̃_new² − x̃_old² =
    // δ·(x̃_new + x̃_old)); its sum over the rows is row f of XᵀX's change,
    // and over the rows missing in column k too, that of k's kept products.
    thread_local std::vector<double> block;
    thread_local std::vector<std::uint16_t> members, all;
    block.resize(kChangeRows * q);
    members.resize(kept_count * kChangeRows);
    all.resize(kChangeRows);
    std::fill(out.counts, out.counts + kept_count + 1, 0);
    // Numeric columns side by side (a table without categorical columns)
    // are read as one run.
    const bool run = width > 0 && columns_.back() - columns_.front() + 1 == width;
    // The new cells, written by the visit into the table.
    const double* const column = table.column(visit.column);
    const std::size_t step = table.row_step();
    const std::span<const std::size_t> missing = visit.missing_rows;
    std::size_t changed = 0;
    for (std::size_t r = first; r < last; ++r) {
        // Copied rows lie in order; the new cells are far apart.
        if (cells && r + 4 * kPrefetchRows < missing.size())
            __builtin_prefetch(column + missing[r + 4 * kPrefetchRows] * step);
        const double* __restrict const row = cells ? cells + r * cols : table.cells + missing[r] * cols;
        const double fresh = column[missing[r] * step], old = visit.old_cells[r];
        const double delta = fresh - old;
        if (delta == 0.0) continue;
        double* __restrict const x = block.data() + changed * q;
        x[0] = delta;
        if (run) {
            const double* __restrict const first_cell = row + columns[0];
            for (std::size_t k = 0; k < width; ++k) x[k + 1] = delta * (first_cell[k] - centres[k]);
        } else {
            for (std::size_t k = 0; k < width; ++k) x[k + 1] = delta * (row[columns[k]] - centres[k]);
        }
        x[f] = delta * (fresh + old - 2.0 * centres_[f]);
        const auto member = static_cast<std::uint16_t>(changed);
        all[changed] = member;
        // The kept columns this row misses too, a word of their bits at a
        // time (one branch per column found, not per mask byte).
        const std::uint64_t* const bits = kept_bits_.data() + missing[r] * bit_words_;
        for (std::size_t w = 0; w < bit_words_; ++w)
            for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
                const std::size_t slot = 64 * w + static_cast<std::size_t>(std::countr_zero(word));
                members[slot * kChangeRows + out.counts[slot]++] = member;
            }
        ++changed;
    }
    // Each sum starts from −0, which adds nothing to any value: the chunk's
    // sum is what the update would have added in one pass over the rows.
    std::fill(out.sums + kept_count * q, out.sums + (kept_count + 1) * q, -0.0);
    add_block_rows(block.data(), q, {all.data(), changed}, out.sums + kept_count * q);
    for (std::size_t k = 0; k < kept_count; ++k)
        if (out.counts[k] > 0) {
            std::fill(out.sums + k * q, out.sums + (k + 1) * q, -0.0);
            add_block_rows(block.data(), q, {members.data() + k * kChangeRows, out.counts[k]}, out.sums + k * q);
        }
}

bool CrossProducts::update_kept(const Table& table, Visit& visit, const double* cells,
                                const ChunkWriter* write) {
    const std::size_t q = size(), m = visit.missing_rows.size(), f = visit.feature;
    const std::size_t kept_count = kept_columns_.size(), slots = kept_count + 1;
    double* const column = table.column(visit.column);
    const std::size_t step = table.row_step();
    const std::size_t chunks = (m + kChangeRows - 1) / kChangeRows;
    // Chunks summed between two reductions: their sums take at most about a
    // MB, and a wave of a few thousand rows keeps both cores busy.
    const std::size_t wave = std::min(chunks, std::clamp<std::size_t>((std::size_t{1} << 17) / (slots * q), 4, 64));
    std::vector<double>& sums = chunk_sums_;
    std::vector<std::uint32_t>& counts = chunk_counts_;
    std::vector<std::uint8_t>& written = written_;
    sums.resize(wave * slots * q);
    counts.resize(wave * slots);
    written.assign(write ? chunks : 0, 0);
    std::vector<double> total(q, 0.0);
    std::atomic<bool> failed{false};
    for (std::size_t start = 0; start < chunks && !failed.load(); start += wave) {
        const std::size_t n = std::min(wave, chunks - start);
        parallel_for_each(n, [&](std::size_t i) {
            const std::size_t first = (start + i) * kChangeRows, last = std::min(m, first + kChangeRows);
            if (write) {
                if (failed.load(std::memory_order_relaxed)) return;
                // The rows and their bits are asked for ahead: they lie far
                // apart, and write() and the sums read them next.
                const auto prefetch = [&](std::size_t r) {
                    prefetch_row(table.cells + visit.missing_rows[r] * table.cols, table.cols);
                    __builtin_prefetch(kept_bits_.data() + visit.missing_rows[r] * bit_words_);
                };
                for (std::size_t r = first; r < std::min(last, first + kPrefetchRows); ++r) prefetch(r);
                for (std::size_t r = first; r < last; ++r) {
                    if (r + kPrefetchRows < last) prefetch(r + kPrefetchRows);
                    visit.old_cells[r] = column[visit.missing_rows[r] * step];
                }
                if (!(*write)(visit.missing_rows.subspan(first, last - first))) {
                    failed.store(true);
                    return;
                }
                written[start + i] = 1;
            }
            ChunkSums chunk{sums.data() + i * slots * q, counts.data() + i * slots};
            sum_chunk(table, visit, cells, first, last, chunk);
        });
        if (failed.load()) break;
        // Each slot adds its chunks' sums in chunk order: the sums of one
        // pass over the rows, whatever the thread count.
        parallel_for_each(slots, [&](std::size_t k) {
            double* const out = k == kept_count ? total.data() : kept_[kept_columns_[k].feature].data() + f * q;
            for (std::size_t i = 0; i < n; ++i) {
                if (k < kept_count && counts[i * slots + k] == 0) continue;
                const double* const sum = sums.data() + (i * slots + k) * q;
                for (std::size_t l = 0; l < q; ++l) out[l] += sum[l];
            }
        });
    }
    workspace_ = std::move(visit.missing_block);
    if (failed.load()) {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk)
            if (written[chunk])
                for (std::size_t r = chunk * kChangeRows; r < std::min(m, (chunk + 1) * kChangeRows); ++r)
                    column[visit.missing_rows[r] * step] = visit.old_cells[r];
        old_cells_ = std::move(visit.old_cells);
        return false;
    }
    old_cells_ = std::move(visit.old_cells);
    for (std::size_t l = 0; l < q; ++l) matrix_[f * q + l] += total[l];
    for (std::size_t l = 0; l < q; ++l) matrix_[l * q + f] = matrix_[f * q + l];
    for (const KeptColumn& kept : kept_columns_) {
        double* const products = kept_[kept.feature].data();
        for (std::size_t l = 0; l < q; ++l) products[l * q + f] = products[f * q + l];
    }
    return true;
}

bool CrossProducts::write_and_finish(const Table& table, Visit& visit, const ChunkWriter& write) {
    return update_kept(table, visit, nullptr, &write);
}

void CrossProducts::finish(const Table& table, Visit& visit) {
    if (keeping_) {
        update_kept(table, visit, visit.missing_block.data(), nullptr);
        return;
    }
    const std::size_t q = size(), m = visit.missing_rows.size(), f = visit.feature;
    const auto keep_block = [&] { workspace_ = std::move(visit.missing_block); };
    if (m == 0) return keep_block();  // nothing was written
    double* const cells = visit.missing_block.data() + f;
    const double* const column = table.column(visit.column);
    const std::size_t step = table.row_step(), ahead = 4 * kPrefetchRows;
    for (std::size_t r = 0; r < m; ++r) {
        if (r + ahead < m) __builtin_prefetch(column + visit.missing_rows[r + ahead] * step);
        cells[r * q] = column[visit.missing_rows[r] * step] - centres_[f];
    }
    std::vector<double> fresh(q);
    cblas_dgemv(CblasColMajor, CblasNoTrans, blas(q), blas(m), 1.0, visit.missing_block.data(),
                blas(q), cells, blas(q), 0.0, fresh.data(), 1);
    for (std::size_t j = 0; j < q; ++j)
        matrix_[f * q + j] = matrix_[j * q + f] = visit.observed[f * q + j] + fresh[j];
    keep_block();
}

namespace {

// The slopes of the centred normal equations a·w = b (p × p, column-major,
// the ridge penalty on its diagonal), by Cholesky on the unit-diagonal
// scaling; nothing when a predictor is constant or the scaled products are
// too ill-conditioned.
std::optional<std::vector<double>> solve_centred(std::vector<double> a, std::vector<double> b,
                                                 std::size_t p) {
    const auto scaled = equilibrate(a, p);
    if (!scaled) return std::nullopt;
    const std::vector<double>& scale = scaled->scale;
    const double norm = scaled->norm;
    for (std::size_t l = 0; l < p; ++l) b[l] *= scale[l];
    std::vector<double> factor = a;
    if (!cholesky(factor, p)) return std::nullopt;
    double inverse_norm = 0.0;
    std::vector<double> unit(p);
    for (std::size_t k = 0; k < p; ++k) {
        std::ranges::fill(unit, 0.0);
        unit[k] = 1.0;
        solve_lower(factor, p, unit);
        solve_upper(factor, p, unit);
        double column = 0.0;
        for (const double value : unit) column += std::abs(value);
        inverse_norm = std::max(inverse_norm, column);
    }
    if (!(norm * inverse_norm <= kMaxCondition)) return std::nullopt;
    solve_lower(factor, p, b);
    solve_upper(factor, p, b);
    for (std::size_t k = 0; k < p; ++k) b[k] *= scale[k];
    return b;
}

}  // namespace

std::optional<std::vector<double>> solve_regression(const CrossProducts& products,
                                                    std::span<const double> observed,
                                                    std::size_t target,
                                                    std::span<const std::size_t> predictors,
                                                    double alpha) {
    const std::size_t q = products.size(), p = predictors.size();
    const auto at = [&](std::size_t a, std::size_t b) { return observed[b * q + a]; };
    const double n = at(0, 0);
    if (!(n > 0.0)) return std::nullopt;
    // Means of the shifted features over the observed rows, and the centred
    // products: those of the centred design, whose intercept stands apart.
    const double target_mean = at(0, target) / n;
    std::vector<double> means(p), a(p * p), b(p);
    for (std::size_t k = 0; k < p; ++k) means[k] = at(0, predictors[k]) / n;
    for (std::size_t k = 0; k < p; ++k) {
        b[k] = at(predictors[k], target) - n * means[k] * target_mean;
        for (std::size_t l = 0; l < p; ++l)
            a[l * p + k] = at(predictors[k], predictors[l]) - n * means[k] * means[l];
        a[k * p + k] += alpha;
    }
    const auto slopes = solve_centred(std::move(a), std::move(b), p);
    if (!slopes) return std::nullopt;
    std::vector<double> solution(p + 1);
    double intercept = target_mean + products.centre(target);
    for (std::size_t k = 0; k < p; ++k) {
        solution[k + 1] = (*slopes)[k];
        intercept -= solution[k + 1] * (means[k] + products.centre(predictors[k]));
    }
    solution[0] = intercept;
    return solution;
}

std::optional<std::vector<double>> solve_on_rows(const Table& table, std::span<const std::size_t> rows,
                                                 std::span<const std::size_t> predictors,
                                                 std::size_t target, double alpha) {
    const std::size_t n = rows.size(), p = predictors.size(), r = p + 1;
    if (n == 0 || p == 0) return std::nullopt;
    // [x − mean(x), y − mean(y)] over the rows (n × r, column-major) in a
    // buffer kept from call to call: a fresh one would be mapped and
    // faulted in anew for every column.
    thread_local std::vector<double> centred;
    centred.resize(n * r);
    std::vector<double> means(r);
    const std::size_t step = table.row_step();
    for (std::size_t k = 0; k < r; ++k) {
        const double* __restrict const column = table.column(k < p ? predictors[k] : target);
        double* __restrict const out = centred.data() + k * n;
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += out[i] = column[rows[i] * step];
        means[k] = sum / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) out[i] -= means[k];
    }
    std::vector<double> products(r * r, 0.0);
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, blas(r), blas(n), 1.0, centred.data(), blas(n),
                0.0, products.data(), blas(r));
    std::vector<double> a(p * p), b(p);
    for (std::size_t k = 0; k < p; ++k) {
        b[k] = products[k * r + p];  // lower triangle: row p, column k
        for (std::size_t l = 0; l < p; ++l) a[l * p + k] = products[std::min(k, l) * r + std::max(k, l)];
        a[k * p + k] += alpha;
    }
    const auto slopes = solve_centred(std::move(a), std::move(b), p);
    if (!slopes) return std::nullopt;
    std::vector<double> solution(r);
    solution[0] = means[p];
    for (std::size_t k = 0; k < p; ++k) {
        solution[k + 1] = (*slopes)[k];
        solution[0] -= solution[k + 1] * means[k];
    }
    return solution;
}

NormalEquations normal_equations(std::span<const double> centres, std::span<const double> observed,
                                 std::size_t target, std::span<const std::size_t> predictors) {
    const std::size_t q = centres.size(), p = predictors.size() + 1, r = p + 1;
    // The features [1, predictors, target] and their shifted products.
    std::vector<std::size_t> features{0};
    features.insert(features.end(), predictors.begin(), predictors.end());
    features.push_back(target);
    NormalEquations out;
    out.shifted.resize(r * r);
    out.centres.resize(r);
    for (std::size_t a = 0; a < r; ++a) {
        out.centres[a] = centres[features[a]];
        for (std::size_t b = 0; b < r; ++b) out.shifted[b * r + a] = observed[features[b] * q + features[a]];
    }
    const double n = out.shifted[0];
    out.rows = static_cast<std::size_t>(std::llround(n));
    // Σ (x_a + s_a)(x_b + s_b) from the shifted sums (the ones column has
    // shift 0 and Σ x_0 x_b = Σ x_b).
    const auto unshifted = [&](std::size_t a, std::size_t b) {
        const double sa = out.centres[a], sb = out.centres[b];
        return out.shifted[b * r + a] + sb * out.shifted[a] + sa * out.shifted[b * r] + sa * sb * n;
    };
    out.xtx.resize(p * p);
    out.xty.resize(p);
    for (std::size_t a = 0; a < p; ++a) {
        for (std::size_t b = 0; b < p; ++b) out.xtx[b * p + a] = unshifted(a, b);
        out.xty[a] = unshifted(a, p);
    }
    return out;
}

double NormalEquations::residual_sum_of_squares(std::span<const double> beta) const {
    // y − Xβ = Σ_a γ_a x̃_a on the shifted features x̃ = x − s:
    // γ = (s_y − β₀ − Σ β_k s_k, −β₁, …, −β_p, 1).
    const std::size_t r = centres.size(), p = r - 1;
    std::vector<double> gamma(r);
    gamma[0] = centres[p] - beta[0];
    for (std::size_t k = 1; k < p; ++k) {
        gamma[0] -= beta[k] * centres[k];
        gamma[k] = -beta[k];
    }
    gamma[p] = 1.0;
    double rss = 0.0;
    for (std::size_t a = 0; a < r; ++a)
        for (std::size_t b = 0; b < r; ++b) rss += gamma[a] * shifted[b * r + a] * gamma[b];
    return std::max(rss, 0.0);
}

}  // namespace norvale::mice::chained
