/*
 * Turns the KNN metric and weighting options to and from their lower-cased text forms, and
 * measures each column's range of present values for the Gower distance. Unknown text yields an
 * UnsupportedValue error that lists the accepted names.
 */
#include "imputer/knn/metrics.hpp"

#include <array>
#include <limits>
#include <string>

#include "utils/parallel.hpp"

namespace norvale::knn {
namespace {

// The order must follow the Metrics variant, because metric_name indexes this array by the variant
// index.
constexpr std::array<std::string_view, 3> kMetricNames{"nan_euclid", "expected_distance", "gower"};
constexpr std::array<std::string_view, 2> kWeightNames{"uniform", "distance"};

}  // namespace

Result<Metrics> metric_from_text(std::string_view lowered) {
    if (lowered == "nan_euclid") return NanEuclid{};
    if (lowered == "expected_distance") return ExpectedDistance{};
    if (lowered == "gower") return Gower{};
    return std::unexpected(
        Errors::unsupported_value(std::string(lowered), "Knn.Metric", kMetricNames));
}

Result<Weights> weights_from_text(std::string_view lowered) {
    if (lowered == "distance") return Weights::Distance;
    if (lowered == "uniform") return Weights::Uniform;
    return std::unexpected(
        Errors::unsupported_value(std::string(lowered), "Knn.Weights", kWeightNames));
}

std::string_view metric_name(const Metrics& metric) { return kMetricNames[metric.index()]; }

std::string_view weights_name(Weights weights) {
    // Any value other than Distance is named "uniform".
    return weights == Weights::Distance ? "distance" : "uniform";
}

double span(TableCells table, std::size_t column) {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    for (std::size_t row = 0; row < table.rows; ++row) {
        // NaN compares false both ways, so missing cells never count.
        const double value = table(row, column);
        if (value < min) min = value;
        if (value > max) max = value;
    }
    // For a column holding {1, NaN, 4} this gives 3. With no rows, or only missing cells, min
    // stays +inf and max -inf, so the result is -inf.
    return max - min;
}

std::vector<double> column_spans(TableCells table) {
    // Each column's span is computed on its own, and the results keep column order.
    return parallel_map<double>(table.cols,
                                [&](std::size_t column) { return span(table, column); });
}

}  // namespace norvale::knn
