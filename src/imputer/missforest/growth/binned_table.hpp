#pragma once
// Every column of a complete table cut into at most `max_bins` ordered bins,
// so that split finding accumulates per-bin sums instead of sorting the rows
// of every node. A column with no more distinct values than bins gets one bin
// per value, which makes its splits exact; otherwise bins hold about equal
// numbers of rows. Each bin keeps the smallest and largest value it holds:
// a split between bins b and c sits halfway between b's largest and c's
// smallest value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/matrix.hpp"

namespace norvale::forest {

inline constexpr std::size_t kMaxBins = 65535;

struct BinnedColumn {
    std::vector<std::uint16_t> codes;  // the bin of each row
    std::vector<double> lowest;        // per bin
    std::vector<double> highest;       // per bin
    std::size_t bins() const { return lowest.size(); }
};

class BinnedTable {
public:
    // `table` must be complete (no NaN); max_bins from 2 to kMaxBins.
    BinnedTable(const Matrix& table, std::size_t max_bins);

    // Bins column `column` again after its values changed.
    void rebin(const Matrix& table, std::size_t column);

    const BinnedColumn& column(std::size_t c) const { return columns_[c]; }
    std::size_t cols() const { return columns_.size(); }

    // A value strictly between bins `below` and `above` of column `c`
    // (below < above, both holding rows): halfway, or the lower edge when
    // rounding would reach the upper one.
    double threshold(std::size_t c, std::size_t below, std::size_t above) const;

private:
    std::size_t max_bins_;
    std::vector<BinnedColumn> columns_;
};

BinnedColumn bin_column(const Matrix& table, std::size_t column, std::size_t max_bins);

}  // namespace norvale::forest
