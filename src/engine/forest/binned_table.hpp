#pragma once
// Every column of a complete table cut into at most `max_bins` ordered bins,
// so that split finding accumulates per-bin sums instead of sorting the rows
// of every node. A column with no more distinct values than bins gets one bin
// per value, which makes its splits exact; otherwise bins hold about equal
// numbers of rows. Each bin keeps the smallest and largest value it holds:
// a split between bins b and c sits halfway between b's largest and c's
// smallest value. The codes are also kept row by row, so that one cache line
// gives a row's bins in every column when a node scans several candidates.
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
    // The bins of row `r` in every column.
    const std::uint16_t* row_codes(std::size_t r) const { return row_codes_.data() + r * cols(); }

    // Where a split of column `c` that sends bins up to `below` left and
    // bins from `above` right (below < above) cuts: after bin `last_left`, in
    // [below, above), at `threshold`, a value halfway between that bin and the
    // next (or the bin's upper edge when rounding would reach the next). The
    // cut is the bin gap nearest the middle of the whole gap, so that for
    // every row of the table value <= threshold exactly when its bin is at
    // most `last_left`: rows of the table can be routed by their codes.
    struct Cut {
        std::uint32_t last_left;
        double threshold;
    };
    Cut cut(std::size_t c, std::uint32_t below, std::uint32_t above) const;

private:
    void copy_codes(std::size_t column);

    std::size_t max_bins_;
    std::vector<BinnedColumn> columns_;
    std::vector<std::uint16_t> row_codes_;  // rows × columns
};

BinnedColumn bin_column(const Matrix& table, std::size_t column, std::size_t max_bins);

}  // namespace norvale::forest
