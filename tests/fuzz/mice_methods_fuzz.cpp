// The chained iterations with a method per column, on tables, plans and
// stored models made from the bytes: fit then replay what it stored, and
// replay models taken straight from the bytes (as a restored state would
// hand them over). Every call either fails cleanly or leaves every cell of
// the table finite.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "engine/chained/chained.hpp"

using namespace norvale;
using namespace norvale::mice::chained;

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    // Mostly small numbers, now and then the values that break arithmetic.
    double number() {
        const std::uint8_t kind = next();
        switch (kind % 16) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return std::numeric_limits<double>::infinity();
            case 2: return 1e300;
            case 3: return -1e-300;
            default: return static_cast<double>(static_cast<std::int8_t>(next())) / 8.0;
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

void check_finite(const std::vector<double>& cells) {
    for (const double cell : cells)
        if (!std::isfinite(cell)) {
            std::fprintf(stderr, "a successful iteration left a cell that is not finite\n");
            std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    const std::size_t rows = 1 + bytes.next() % 7, cols = 1 + bytes.next() % 4;
    std::vector<std::int64_t> categories(cols);
    std::vector<std::uint8_t> methods(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        categories[c] = bytes.next() % 4;
        const std::uint8_t pick = bytes.next();
        methods[c] = categories[c] > 0 ? static_cast<std::uint8_t>(4 + pick % 3)
                                       : static_cast<std::uint8_t>(pick % 4);
    }
    const auto layout = Layout::make(categories);
    if (!layout) return 0;
    // Cells: 0 marks a gap (started at 0); codes stay below their column's count.
    std::vector<double> cells(rows * cols);
    std::vector<std::uint8_t> missing(rows * cols);
    for (std::size_t i = 0; i < rows * cols; ++i) {
        const std::uint8_t b = bytes.next();
        const std::size_t c = i % cols;
        missing[i] = b % 5 == 0;
        cells[i] = missing[i] ? 0.0
                   : categories[c] > 0
                       ? static_cast<double>(b % categories[c])
                       : static_cast<double>(static_cast<std::int8_t>(b)) / 4.0;
    }
    std::vector<std::int64_t> offsets(cols + 1, 0);
    for (std::size_t c = 0; c < cols; ++c) {
        std::int64_t observed = 0;
        for (std::size_t r = 0; r < rows; ++r) observed += !missing[r * cols + c];
        offsets[c + 1] = offsets[c] + (methods[c] == 3 ? observed : 0);
    }
    std::vector<double> predictions(static_cast<std::size_t>(offsets[cols])), values(predictions.size());
    std::vector<std::int64_t> visit;
    if (bytes.next() % 2)
        for (std::size_t k = 0; k < cols; ++k)
            if (bytes.next() % 3) visit.push_back(bytes.next() % (cols + 1));  // at times out of range
    std::vector<double> lower, upper;
    if (bytes.next() % 2)
        for (std::size_t c = 0; c < cols; ++c) {
            lower.push_back(bytes.number());
            upper.push_back(bytes.number());
        }
    std::vector<std::uint8_t> predictors;
    if (bytes.next() % 2)
        for (std::size_t k = 0; k < cols * cols; ++k) predictors.push_back(bytes.next() % 2);
    const MethodSettings settings{methods, 1.0, 1 + bytes.next() % 4u, bytes.next(), visit,
                                  lower, upper, predictors};

    std::vector<double> coefficients(layout->model_rows() * layout->row_length()), sigmas(cols);
    const MatchPools pools{predictions, values, offsets};
    Table table{cells.data(), rows, cols, missing.data()};
    if (fit_methods_iteration(table, *layout, settings, 0, coefficients, sigmas, pools)) {
        check_finite(cells);
        if (replay_methods_iteration(table, *layout, settings, 1, coefficients, sigmas, pools))
            check_finite(cells);
    }
    // Models straight from the bytes.
    for (double& weight : coefficients) weight = bytes.number();
    for (double& sigma : sigmas) sigma = bytes.number();
    for (std::size_t k = 0; k < values.size(); ++k) {
        predictions[k] = bytes.number();
        values[k] = bytes.number();
    }
    if (replay_methods_iteration(table, *layout, settings, 2, coefficients, sigmas, pools))
        check_finite(cells);
    return 0;
}
