#include "engine/forest/binned_table.hpp"

#include <algorithm>

#include <oneapi/tbb/parallel_sort.h>

#include "utils/parallel.hpp"

namespace norvale::forest {
namespace {

// The position of the first of `edges` (ascending, the last at least `value`)
// not below `value`, by a search without branches: rows come in table order,
// so a branch per step would be mispredicted half the time.
std::size_t first_edge_not_below(const std::vector<double>& edges, double value) {
    const double* base = edges.data();
    for (std::size_t n = edges.size(); n > 1;) {
        const std::size_t half = n / 2;
        base += base[half] < value ? half : 0;
        n -= half;
    }
    return static_cast<std::size_t>(base - edges.data()) + (*base < value);
}

}  // namespace

BinnedColumn bin_column(const Matrix& table, std::size_t column, std::size_t max_bins) {
    const std::size_t n = table.rows();
    // Adding +0.0 turns -0.0 into +0.0: equal values are then equal bits, so
    // the sorted values do not depend on how the threads shared the sort.
    std::vector<double> sorted(n);
    for (std::size_t r = 0; r < n; ++r) sorted[r] = table(r, column) + 0.0;
    tbb::parallel_sort(sorted.begin(), sorted.end());

    // Upper edges: a value belongs to the first bin whose edge is not below it.
    std::vector<double> edges;
    std::vector<double> unique_values(sorted);
    unique_values.erase(std::unique(unique_values.begin(), unique_values.end()),
                        unique_values.end());
    if (unique_values.size() <= max_bins) {
        edges = std::move(unique_values);
    } else {
        edges.reserve(max_bins);
        for (std::size_t b = 0; b < max_bins; ++b) {
            const double edge = sorted[(b + 1) * n / max_bins - 1];
            if (edges.empty() || edge > edges.back()) edges.push_back(edge);
        }
        if (edges.back() < sorted.back()) edges.push_back(sorted.back());
    }

    BinnedColumn out;
    out.codes.resize(n);
    out.highest = edges;
    // Each bin holds a value: its lowest is the first one past the edge before.
    out.lowest.reserve(edges.size());
    for (std::size_t b = 0; b < edges.size(); ++b)
        out.lowest.push_back(b == 0 ? sorted.front()
                                    : *std::upper_bound(sorted.begin(), sorted.end(), edges[b - 1]));
    constexpr std::size_t kBlock = 8192;
    parallel_for_each((n + kBlock - 1) / kBlock, [&](std::size_t block) {
        for (std::size_t r = block * kBlock; r < std::min(n, (block + 1) * kBlock); ++r)
            out.codes[r] = static_cast<std::uint16_t>(first_edge_not_below(edges, table(r, column)));
    });
    return out;
}

BinnedTable::BinnedTable(const Matrix& table, std::size_t max_bins)
    : max_bins_(std::clamp<std::size_t>(max_bins, 2, kMaxBins)),
      columns_(parallel_map<BinnedColumn>(table.cols(), [&](std::size_t c) {
          return bin_column(table, c, max_bins_);
      })),
      row_codes_(table.rows() * table.cols()) {
    for (std::size_t c = 0; c < cols(); ++c) copy_codes(c);
}

void BinnedTable::rebin(const Matrix& table, std::size_t column) {
    columns_[column] = bin_column(table, column, max_bins_);
    copy_codes(column);
}

void BinnedTable::copy_codes(std::size_t column) {
    const auto& codes = columns_[column].codes;
    for (std::size_t r = 0; r < codes.size(); ++r) row_codes_[r * cols() + column] = codes[r];
}

BinnedTable::Cut BinnedTable::cut(std::size_t c, std::uint32_t below, std::uint32_t above) const {
    const BinnedColumn& column = columns_[c];
    const double middle = 0.5 * column.highest[below] + 0.5 * column.lowest[above];
    // The last bin in [below, above) whose values all lie at or below the middle.
    // Neighbouring bins (most splits of a dense node) need no search.
    std::uint32_t left = below - (column.highest[below] > middle);
    if (above > below + 1) {
        const auto first = column.highest.begin() + below, last = column.highest.begin() + above;
        const auto after = std::upper_bound(first, last, middle);
        left = static_cast<std::uint32_t>(after - column.highest.begin()) - 1;
    }
    const double low = column.highest[left], high = column.lowest[left + 1];
    const double halfway = 0.5 * low + 0.5 * high;
    return {left, halfway < high ? halfway : low};
}

}  // namespace norvale::forest
