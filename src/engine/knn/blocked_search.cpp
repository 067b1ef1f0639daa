#include "engine/knn/blocked_search.hpp"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include <oneapi/tbb/enumerable_thread_specific.h>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "imputer/knn/distances.hpp"
#include "imputer/mice/backend/linalg.hpp"
#include "utils/parallel.hpp"

namespace norvale::knn {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Values up to this size keep every square and sum in double finite.
constexpr double kLargestValue = 1e100;

// The product only filters, so it runs in single precision, at twice the
// rate of double: the filter's slack grows with float's epsilon, which lets
// a few more donors through to be measured exactly, and nothing else.
using Real = float;
constexpr double kRealEpsilon = std::numeric_limits<Real>::epsilon();
// Per product term, a bound on the absolute error of values scaled below 1
// whose squares fall under float's normal range.
constexpr double kRealUnderflow = 0x1p-120;

// Product entries the scan compares with the row's bound at once.
constexpr std::size_t kScanChunk = 16;

// The first t in [begin, end) with sums[t] <= limit, or end. The products
// are finite (blocked_search_applies), so no NaN is passed over. Most rows
// have no such t in a whole tile, so whole chunks are tested at once.
std::size_t next_within_portable(const Real* sums, std::size_t begin, std::size_t end,
                                 Real limit) {
    std::size_t t = begin;
    for (; t + kScanChunk <= end; t += kScanChunk) {
        bool hit = false;
        for (std::size_t u = 0; u < kScanChunk; ++u) hit |= sums[t + u] <= limit;
        if (hit) break;
    }
    for (; t < end; ++t)
        if (sums[t] <= limit) return t;
    return end;
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same with AVX2 compares, two vectors of eight: GCC leaves the loop
// above scalar, and lowers its vector extensions before a target clone's
// instruction set is known.
[[gnu::target("avx2")]] std::size_t next_within_avx2(const Real* sums, std::size_t begin,
                                                     std::size_t end, Real limit) {
    static_assert(kScanChunk == 16 && sizeof(Real) == sizeof(float));
    const __m256 bound = _mm256_set1_ps(limit);
    std::size_t t = begin;
    for (; t + kScanChunk <= end; t += kScanChunk) {
        const __m256 hits = _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(sums + t), bound, _CMP_LE_OQ),
                                         _mm256_cmp_ps(_mm256_loadu_ps(sums + t + 8), bound, _CMP_LE_OQ));
        if (_mm256_movemask_ps(hits) != 0) break;
    }
    for (; t < end; ++t)
        if (sums[t] <= limit) return t;
    return end;
}

std::size_t next_within(const Real* sums, std::size_t begin, std::size_t end, Real limit) {
    static const auto chosen =
        __builtin_cpu_supports("avx2") ? &next_within_avx2 : &next_within_portable;
    return chosen(sums, begin, end, limit);
}
#else
std::size_t next_within(const Real* sums, std::size_t begin, std::size_t end, Real limit) {
    return next_within_portable(sums, begin, end, limit);
}
#endif

// The smallest Real not below `value`: a product entry passes the Real
// comparison whenever it passes the exact one.
Real rounded_up(double value) {
    Real real = static_cast<Real>(value);
    if (static_cast<double>(real) < value) real = std::nextafter(real, static_cast<Real>(kInfinity));
    return real;
}

bool has_gap(TableCells table, std::size_t r) {
    for (std::size_t c = 0; c < table.cols; ++c)
        if (std::isnan(table(r, c))) return true;
    return false;
}

// The factors of one product. An operand row is laid out as
//
//   query  [ a0 (m) | a0^2 (m), or |a|^2 when no donor of the tile has a gap | ma (m), or 1 | 1 ]
//   donor  [ -2 b0  | mb,       or 1                                         | b0^2,   or |b|^2 | -e |b|^2 ]
//
// where values are centred and scaled, |a|^2 sums the squares of the present
// ones, and e is rounding(): the last column takes the donor's share of the
// product's error bound off the sum, so that one bound per query row serves
// every donor.
struct Form {
    std::size_t m;
    bool queries_full;  // no query row of the search has a gap
    bool donors_full;   // no donor row of the tile has a gap

    std::size_t first_width() const { return donors_full ? 1 : m; }
    std::size_t second_width() const { return queries_full ? 1 : m; }
    std::size_t width() const { return m + first_width() + second_width() + 1; }

    // Where the three parts of the operand row at `out` start.
    struct Parts {
        Real* values;
        Real* first;
        Real* second;
    };
    Parts parts(Real* out) const { return {out, out + m, out + m + first_width()}; }

    // A bound on the product's error per unit of |a|^2 + |b|^2: the sum of
    // the magnitudes of its terms is at most 2 (|a|^2 + |b|^2), each term
    // rounded a few times (to Real among them), the sum of `width` terms
    // accumulating one more rounding per term. Twice that, to be safe.
    double rounding() const { return 2.0 * static_cast<double>(width() + 8) * kRealEpsilon; }

    // The error bound of terms that underflow, for the whole sum.
    double underflow() const { return static_cast<double>(width() + 8) * kRealUnderflow; }
};

// The centred value of column c scaled by `unit`; 0 where it is missing.
struct Centring {
    std::span<const double> centre;
    double unit;
    double operator()(Row row, std::size_t c) const {
        return std::isnan(row[c]) ? 0.0 : (row[c] - centre[c]) * unit;
    }
    // |row|^2 over its first m columns, centred and scaled.
    double squared_norm(Row row, std::size_t m) const {
        double norm = 0.0;
        for (std::size_t c = 0; c < m; ++c) norm += (*this)(row, c) * (*this)(row, c);
        return norm;
    }
};

enum class Side { Query, Donor };

// Writes the operand row of `row` for its side of the product and returns
// |row|^2 (centred, scaled). The sides mirror each other: the query's squares
// meet the donor's presence mask in `first`, its mask the donor's squares in
// `second`, and a side whose partner has no gap sends |row|^2 (or 1) alone.
double write_operand(Row row, Side side, const Centring& centring, const Form& form, Real* out) {
    const bool query = side == Side::Query;
    const double norm = centring.squared_norm(row, form.m);
    const auto [values, first, second] = form.parts(out);
    Real* squares = query ? first : second;
    Real* mask = query ? second : first;
    const bool squares_per_column = !(query ? form.donors_full : form.queries_full);
    const bool mask_per_column = !(query ? form.queries_full : form.donors_full);
    for (std::size_t c = 0; c < form.m; ++c) {
        const double x = centring(row, c);
        values[c] = static_cast<Real>(query ? x : -2.0 * x);
        if (squares_per_column) squares[c] = static_cast<Real>(x * x);
        if (mask_per_column) mask[c] = std::isnan(row[c]) ? 0 : 1;
    }
    if (!squares_per_column) squares[0] = static_cast<Real>(norm);
    if (!mask_per_column) mask[0] = 1;
    second[form.second_width()] = query ? 1 : static_cast<Real>(-form.rounding() * norm);
    return norm;
}

// Donor means per measured column (0 where no donor has a value): the origin
// the product works around.
std::vector<double> donor_means(TableCells donors) {
    std::vector<double> sums(donors.cols, 0.0);
    std::vector<std::size_t> counts(donors.cols, 0);
    for (std::size_t i = 0; i < donors.rows; ++i) {
        for (std::size_t c = 0; c < donors.cols; ++c) {
            const double value = donors(i, c);
            if (std::isnan(value)) continue;
            sums[c] += value;
            ++counts[c];
        }
    }
    for (std::size_t c = 0; c < sums.size(); ++c)
        sums[c] = counts[c] == 0 ? 0.0 : sums[c] / static_cast<double>(counts[c]);
    return sums;
}

// A power of two that brings every centred value of `tables` (rows
// [first, last) of the first, all of the second) below 1 in magnitude, so
// that the Real product neither overflows nor loses much to underflow.
double scale_below_one(std::span<const double> centre, std::array<TableCells, 2> tables,
                       std::size_t first, std::size_t last) {
    double largest = 0.0;
    const auto widen = [&](TableCells table, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            for (std::size_t c = 0; c < table.cols; ++c)
                if (!std::isnan(table(i, c))) largest = std::max(largest, std::fabs(table(i, c) - centre[c]));
    };
    widen(tables[0], first, last);
    widen(tables[1], 0, tables[1].rows);
    if (largest == 0.0) return 1.0;
    return std::ldexp(1.0, std::clamp(-(std::ilogb(largest) + 1), -400, 400));
}

// The donor rows, those without a gap first, so that tiles can be of one
// kind; and how many have no gap.
struct DonorOrder {
    std::vector<std::size_t> rows;
    std::size_t full;
};

DonorOrder donor_order(TableCells donors) {
    std::vector<std::size_t> rows;
    std::vector<std::size_t> gappy;
    for (std::size_t i = 0; i < donors.rows; ++i)
        (has_gap(donors, i) ? gappy : rows).push_back(i);
    const std::size_t full = rows.size();
    rows.insert(rows.end(), gappy.begin(), gappy.end());
    return {std::move(rows), full};
}

// One tile of donor rows, all with gaps or all without, as the product reads it.
struct Tile {
    std::span<const std::size_t> rows;
    Form form;
    std::vector<Real> operand;         // rows.size() × form.width()
    std::vector<std::uint64_t> masks;  // per row: its present columns (see presence)
};

// A task's scratch: the product's query operand and result, and a query
// row and a donor row as one span each where the table is not row-major.
struct Workspace {
    std::vector<Real> operand;
    std::vector<Real> product;
    std::vector<double> query_row;
    std::vector<double> donor_row;
};

class Search {
public:
    Search(TableCells measure, TableCells values, TableCells donor_measure,
           TableCells donor_values, std::size_t first, std::size_t last, std::size_t k,
           BlockShape shape)
        : measure_(measure),
          values_(values),
          donor_measure_(donor_measure),
          donor_values_(donor_values),
          k_(std::max<std::size_t>(k, 1)),
          shape_{std::max<std::size_t>(shape.query_rows, 1),
                 std::max<std::size_t>(shape.donor_rows, 1)},
          centre_(donor_means(donor_measure)),
          unit_(scale_below_one(centre_, {measure, donor_measure}, first, last)),
          rho_(4.0 * static_cast<double>(measure.cols + 4) * kEpsilon),
          masks_(measure.cols <= 64) {
        collect_cells(first, last);
    }

    NearestDonors run() && {
        if (queries_.empty()) return std::move(result_);
        const auto [order, full] = donor_order(donor_measure_);
        const std::size_t blocks = (queries_.size() + shape_.query_rows - 1) / shape_.query_rows;
        Tile tile;
        for (std::size_t start = 0; start < order.size();) {
            // A tile never mixes donors with and without gaps.
            const std::size_t kind_end = start < full ? full : order.size();
            const std::size_t end = std::min(kind_end, start + shape_.donor_rows);
            build_tile(tile, std::span(order).subspan(start, end - start), start < full);
            parallel_for_each(blocks, [&](std::size_t b) { scan_block(tile, b); });
            start = end;
        }
        for (std::size_t cell = 0; cell < result_.found.size(); ++cell) {
            Candidate* heap = result_.donors.data() + cell * k_;
            std::sort_heap(heap, heap + result_.found[cell]);
        }
        return std::move(result_);
    }

private:
    // The missing cells of the query rows, each with k donor slots, and the
    // rows that have any.
    void collect_cells(std::size_t first, std::size_t last) {
        std::vector<std::size_t> observed(values_.cols, 0);
        for (std::size_t i = 0; i < donor_values_.rows; ++i)
            for (std::size_t c = 0; c < donor_values_.cols; ++c)
                observed[c] += !std::isnan(donor_values_(i, c));
        queries_full_ = true;
        result_.first_cell.push_back(0);
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t before = result_.columns.size();
            for (std::size_t c = 0; c < values_.cols; ++c) {
                if (!std::isnan(values_(r, c))) continue;
                result_.columns.push_back(c);
                capacity_.push_back(std::min(k_, observed[c]));
            }
            result_.first_cell.push_back(result_.columns.size());
            if (result_.columns.size() == before) continue;
            queries_.push_back(r - first);
            queries_full_ = queries_full_ && !has_gap(measure_, r);
        }
        first_ = first;
        result_.found.assign(result_.columns.size(), 0);
        result_.donors.resize(result_.columns.size() * k_);
    }

    void build_tile(Tile& tile, std::span<const std::size_t> rows, bool donors_full) const {
        tile.rows = rows;
        tile.form = {measure_.cols, queries_full_, donors_full};
        const std::size_t width = tile.form.width();
        tile.operand.resize(rows.size() * width);
        tile.masks.resize(rows.size());
        std::vector<double> scratch(measure_.cols);
        for (std::size_t t = 0; t < rows.size(); ++t) {
            const Row row = donor_measure_.row(rows[t], scratch);
            write_operand(row, Side::Donor, {centre_, unit_}, tile.form, tile.operand.data() + t * width);
            tile.masks[t] = presence(row);
        }
    }

    // The product of query block b with the tile, then the scan of each of
    // its rows while the product is in cache.
    void scan_block(const Tile& tile, std::size_t b) const {
        const std::size_t begin = b * shape_.query_rows;
        const std::size_t count = std::min(queries_.size(), begin + shape_.query_rows) - begin;
        const std::size_t width = tile.form.width();
        const std::size_t n = tile.rows.size();
        Workspace& space = workspaces_.local();
        space.operand.resize(count * width);
        space.product.resize(count * n);
        space.query_row.resize(measure_.cols);
        space.donor_row.resize(measure_.cols);
        std::vector<double> norms(count);
        for (std::size_t i = 0; i < count; ++i)
            norms[i] = write_operand(measure_.row(first_ + queries_[begin + i], space.query_row),
                                     Side::Query, {centre_, unit_}, tile.form,
                                     space.operand.data() + i * width);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(count),
                    static_cast<blasint>(n), static_cast<blasint>(width), 1.0f,
                    space.operand.data(), static_cast<blasint>(width), tile.operand.data(),
                    static_cast<blasint>(width), 0.0f, space.product.data(),
                    static_cast<blasint>(n));
        for (std::size_t i = 0; i < count; ++i)
            scan_row(queries_[begin + i], space.product.data() + i * n, tile,
                     tile.form.rounding() * norms[i] + tile.form.underflow(), space);
    }

    // Offers every donor of the tile whose product sum could lie within the
    // row's bound. `slack` is the query's share of the product's error bound
    // (the donor's is in the product).
    //
    // The direct distance is n / count * sum, its own rounding within rho,
    // so a donor can be nearer than `bound` only if its sum is at most
    // bound * (1 + rho) * count / n + slack in product units. The scan tests
    // that with the count at its largest (the row's own present columns),
    // vectorised; the few donors passing are tested again with their shared
    // count.
    void scan_row(std::size_t q, const Real* sums, const Tile& tile, double slack,
                  Workspace& space) const {
        const Row query = measure_.row(first_ + q, space.query_row);
        const std::uint64_t mask = presence(query);
        const double n = static_cast<double>(query.size());
        const auto present = std::ranges::count_if(query, [](double v) { return !std::isnan(v); });
        if (present == 0) return;  // at an infinite distance from every donor
        const double row_share = static_cast<double>(present) / n;
        const double to_product = (1.0 + rho_) * unit_ * unit_;
        double scale = distance_bound(q) * to_product;
        const std::size_t count = tile.rows.size();
        for (std::size_t t = next_within(sums, 0, count, rounded_up(scale * row_share + slack));
             t < count;
             t = next_within(sums, t + 1, count, rounded_up(scale * row_share + slack))) {
            if (masks_) {
                const int shared = std::popcount(mask & tile.masks[t]);
                if (shared == 0 || sums[t] > scale * (shared / n) + slack) continue;
            }
            if (offer(q, query, tile.rows[t], space)) scale = distance_bound(q) * to_product;
        }
    }

    // The distance a donor must beat to enter some cell of row q: +inf while
    // a cell has free slots, -inf when no cell can take any donor.
    double distance_bound(std::size_t q) const {
        double bound = -kInfinity;
        for (std::size_t cell = result_.first_cell[q]; cell < result_.first_cell[q + 1]; ++cell) {
            if (capacity_[cell] == 0) continue;
            if (result_.found[cell] < capacity_[cell]) return kInfinity;
            bound = std::max(bound, std::bit_cast<double>(result_.donors[cell * k_].key));
        }
        return bound;
    }

    // Bit c set where the row has a value in column c; all bits when the
    // table is too wide for one word (the count test is then skipped).
    std::uint64_t presence(Row row) const {
        if (!masks_) return ~std::uint64_t{0};
        std::uint64_t mask = 0;
        for (std::size_t c = 0; c < row.size(); ++c)
            mask |= std::uint64_t{!std::isnan(row[c])} << c;
        return mask;
    }

    // Measures donor g directly from `query` (row q) and keeps it in every
    // cell of row q that it is eligible for and nearer in; whether any cell
    // took it.
    bool offer(std::size_t q, Row query, std::size_t g, Workspace& space) const {
        const double distance = nan_euclid(query, donor_measure_.row(g, space.donor_row));
        if (!std::isfinite(distance)) return false;
        const Candidate candidate{total_order_key(distance), g};
        bool taken = false;
        for (std::size_t cell = result_.first_cell[q]; cell < result_.first_cell[q + 1]; ++cell) {
            const std::size_t capacity = capacity_[cell];
            if (capacity == 0 || std::isnan(donor_values_(g, result_.columns[cell]))) continue;
            Candidate* heap = result_.donors.data() + cell * k_;
            std::size_t& found = result_.found[cell];
            if (found < capacity) {
                heap[found++] = candidate;
                std::push_heap(heap, heap + found);
            } else if (candidate < heap[0]) {
                std::pop_heap(heap, heap + found);
                heap[found - 1] = candidate;
                std::push_heap(heap, heap + found);
            } else {
                continue;
            }
            taken = true;
        }
        return taken;
    }

    TableCells measure_;
    TableCells values_;
    TableCells donor_measure_;
    TableCells donor_values_;
    std::size_t k_;
    BlockShape shape_;
    std::vector<double> centre_;
    double unit_;  // a power of two; unit_^2 turns distances into product units
    double rho_;
    bool masks_;  // whether presence() fits a row in one word
    std::size_t first_ = 0;
    bool queries_full_ = true;
    std::vector<std::size_t> queries_;   // query rows with a missing cell, from first_
    std::vector<std::size_t> capacity_;  // per cell: min(k, donors with a value there)
    // Each query row's cells are written by the one task that owns its block.
    mutable NearestDonors result_;
    mutable tbb::enumerable_thread_specific<Workspace> workspaces_;
};

}  // namespace

bool blocked_search_applies(TableCells measure, TableCells donor_measure) {
    if (measure.cols == 0 || donor_measure.rows == 0) return false;
    const auto tame = [](double v) { return std::isnan(v) || std::fabs(v) <= kLargestValue; };
    return measure.all_cells(tame) && donor_measure.all_cells(tame);
}

NearestDonors nearest_donors_blocked(TableCells measure, TableCells values,
                                     TableCells donor_measure, TableCells donor_values,
                                     std::size_t first, std::size_t last, std::size_t k,
                                     BlockShape shape) {
    // The products run one per pool task, each on one OpenBLAS thread.
    const mice::PoolBlasThreads blas_threads;
    return Search(measure, values, donor_measure, donor_values, first, last, k, shape).run();
}

}  // namespace norvale::knn
