#pragma once
// Fills each missing cell with a per-column statistic learned at fit: the
// mean of the column's observed values, or for a label-encoded column its
// most frequent code. Also the starting fill of the larger imputers, which
// use fit_impl and impute directly. The struct is also the state record.
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "utils/encoding.hpp"
#include "utils/errors.hpp"
#include "utils/matrix.hpp"
#include "utils/strided_columns.hpp"

namespace norvale {

struct SimpleImputer {
    std::optional<std::vector<double>> sample_means;  // one fill value per column
    std::optional<StringEncoding> string_encoding;
    bool is_fitted = false;  // set by the Python fit only

    static auto fields(auto& self) {
        return std::tie(self.sample_means, self.string_encoding, self.is_fitted);
    }

    // Learns the fill values: means for every column, then modes for the
    // `categorical` columns. On failure `sample_means` is unchanged. Every
    // layout is read as its columns, so all give the same values bit for bit.
    Status fit_impl(StridedColumnsView table,
                    std::optional<std::span<const std::uint64_t>> categorical);
    Status fit_impl(MatrixView table, std::optional<std::span<const std::uint64_t>> categorical);
    Status fit_impl(const Matrix& matrix,
                    std::optional<std::span<const std::uint64_t>> categorical) {
        return fit_impl(matrix.view(), categorical);
    }

    // A copy of `matrix` with each NaN of column j replaced by sample_means[j];
    // NotFitted when there are no fill values and some cell is missing.
    Result<Matrix> impute(const Matrix& matrix) const;

    // The same fill written into `out` (table.size() cells, row-major), which
    // may be uninitialised: one pass that reads each cell once.
    Status impute_into(MatrixView table, std::span<double> out) const;
    // The same fill from columns each in its own place, into row-major `out`.
    Status impute_into(StridedColumnsView table, std::span<double> out) const;

    // Mean of every column's observed cells (NaN when there are none). Each
    // column's cells are added in row order, so every mean equals get_means
    // of that column bit for bit.
    static std::vector<double> column_means(StridedColumnsView table);

    // Mean of the observed cells; NaN when there are none.
    static double get_means(const Matrix& matrix, std::size_t column);

    // Most frequent code among the observed cells, the smallest code on a
    // tie; InvalidOperation when the column has no observed cell.
    static Result<double> get_modes(StridedColumnsView table, std::size_t column);
};

}  // namespace norvale
