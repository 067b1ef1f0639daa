#include "imputer/mice/model/mice.hpp"

#include <algorithm>
#include <cmath>
#include <format>

#include "utils/parallel.hpp"

namespace norvale::mice {

codec::Status Mice::check(const Mice& mice) {
    if (mice.max_iter > kMaxRestoredIterations)
        return std::unexpected(std::format("invalid value: max_iter {} is more than the {} allowed",
                                           mice.max_iter, kMaxRestoredIterations));
    if (!mice.is_fitted || !mice.init.sample_means) return {};
    const std::size_t fills = mice.init.sample_means->size();
    if (fills == mice.models.size()) return {};
    return std::unexpected(std::format(
        "invalid value: a fitted imputer with {} models has {} starting fill values",
        mice.models.size(), fills));
}

ColumnRows partition_rows(const Matrix& raw, std::size_t column) {
    ColumnRows rows;
    for (std::size_t row = 0; row < raw.rows(); ++row)
        (std::isnan(raw(row, column)) ? rows.missing : rows.observed).push_back(row);
    return rows;
}

namespace {

// Rows gathered per task: a large block is gathered by both cores, since
// the columns of one iteration no longer run side by side.
constexpr std::size_t kGatherRowsPerTask = 2048;

}  // namespace

// Reads each source row once and spreads it over the block's columns: the
// block is column-major, the table row-major.
DesignMatrix gather_features(const Matrix& imputed, std::span<const std::size_t> rows,
                             std::size_t skip) {
    const std::size_t cols = imputed.cols();
    if (skip >= cols) panic("skipped column beyond the table");
    const std::size_t n = rows.size();
    DesignMatrix block(n, cols - 1);
    // Column 0 of the whole block is the ones column; source column j lands
    // in block column j + 1 before `skip` and in column j after it.
    double* const base = block.block(true).data;
    auto gather = [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::span<const double> source = imputed.row(rows[k]);
            for (std::size_t j = 0; j < skip; ++j) base[(j + 1) * n + k] = source[j];
            for (std::size_t j = skip + 1; j < cols; ++j) base[j * n + k] = source[j];
        }
    };
    const std::size_t tasks = (n + kGatherRowsPerTask - 1) / kGatherRowsPerTask;
    if (tasks <= 1) {
        gather(0, n);
        return block;
    }
    parallel_for_each(tasks, [&](std::size_t t) {
        gather(t * kGatherRowsPerTask, std::min(n, (t + 1) * kGatherRowsPerTask));
    });
    return block;
}

Split split(const Matrix& imputed, const Matrix& raw, std::size_t column, const ColumnRows& rows) {
    Split out{gather_features(imputed, rows.observed, column), {},
              gather_features(imputed, rows.missing, column)};
    out.y_obs.reserve(rows.observed.size());
    for (const std::size_t row : rows.observed) out.y_obs.push_back(raw(row, column));
    return out;
}

void update_column(Matrix& imputed, std::size_t column, std::span<const std::size_t> missing,
                   std::span<const double> values) {
    if (values.size() != missing.size()) panic("one prediction per missing cell expected");
    for (std::size_t k = 0; k < missing.size(); ++k) imputed(missing[k], column) = values[k];
}

namespace {

std::vector<ColumnRows> partition_all(const Matrix& raw) {
    return parallel_map<ColumnRows>(raw.cols(),
                                    [&](std::size_t c) { return partition_rows(raw, c); });
}

Errors interruption() { return Errors::invalid_operation("interrupted"); }

}  // namespace

// Chained equations: columns are visited in ascending order and each
// column's predictions are written into `imputed` before the next column is
// split, so column c is predicted from what columns 0 … c−1 wrote in the same
// iteration. Updating all columns from one snapshot instead (a Jacobi sweep)
// diverges on correlated columns.
Result<Matrix> Mice::fit_impl(const Matrix& raw,
                              std::optional<std::vector<std::uint64_t>> categorical,
                              const Interrupted& interrupted) {
    std::optional<std::span<const std::uint64_t>> encoded;
    if (categorical) encoded = *categorical;
    SimpleImputer start = init;
    NV_RETURN_IF_ERROR(start.fit_impl(raw, encoded));
    NV_ASSIGN_OR_RETURN(Matrix imputed, start.impute(raw));

    const std::size_t cols = raw.cols();
    std::vector<bool> is_encoded(cols, false);
    if (encoded)
        for (const std::uint64_t c : *encoded) {
            if (c >= cols) panic("categorical column beyond the table");
            is_encoded[c] = true;
        }
    std::vector<Solver> fitted;
    fitted.reserve(cols);
    for (std::size_t c = 0; c < cols; ++c) fitted.push_back(is_encoded[c] ? cat_backend : backend);

    const auto rows = partition_all(raw);
    PoolBlasThreads blas_threads;
    for (std::uint64_t iteration = 0; iteration < max_iter; ++iteration) {
        const bool last = iteration + 1 == max_iter;
        for (std::size_t c = 0; c < cols; ++c) {
            if (interrupted && interrupted()) return std::unexpected(interruption());
            // A complete column's model only predicts after fit, so the fit
            // of the last iteration is the only one that shows.
            if (rows[c].missing.empty() && !last) continue;
            Split parts = split(imputed, raw, c, rows[c]);
            NV_RETURN_IF_ERROR(fit(fitted[c], std::move(parts.x_obs), parts.y_obs));
            NV_ASSIGN_OR_RETURN(const auto values, predict(fitted[c], parts.x_miss));
            update_column(imputed, c, rows[c].missing, values);
        }
    }
    init = std::move(start);
    cat_columns = std::move(categorical);
    models = std::move(fitted);
    n_iter = max_iter;
    is_fitted = true;
    return imputed;
}

Result<Matrix> Mice::impute(const Matrix& raw, const Interrupted& interrupted) const {
    if (!is_fitted) return std::unexpected(Errors::not_fitted());
    const std::size_t cols = raw.cols();
    if (cols != models.size())
        return std::unexpected(Errors::shape_mismatch(
            "IncompatibleShape",
            std::format("{} columns given to {} column models", cols, models.size())));
    NV_ASSIGN_OR_RETURN(Matrix imputed, init.impute(raw));
    const auto rows = partition_all(raw);
    PoolBlasThreads blas_threads;
    for (std::uint64_t iteration = 0; iteration < max_iter; ++iteration) {
        for (std::size_t c = 0; c < cols; ++c) {
            if (interrupted && interrupted()) return std::unexpected(interruption());
            if (rows[c].missing.empty()) continue;
            const DesignMatrix x_miss = gather_features(imputed, rows[c].missing, c);
            NV_ASSIGN_OR_RETURN(const auto values, predict(models[c], x_miss));
            update_column(imputed, c, rows[c].missing, values);
        }
    }
    return imputed;
}

}  // namespace norvale::mice
