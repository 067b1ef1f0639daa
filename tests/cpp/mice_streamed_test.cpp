// The draws of a Norm column fitted over partitions: from shifted products
// added up elsewhere they equal the draws of the in-memory regression on the
// rows, taken from the same streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/chained/streamed.hpp"

namespace norvale::mice::chained {
namespace {

// A table of `rows` × 3 columns far from zero: column 2 depends on 0 and 1.
std::vector<double> table_of(std::size_t rows) {
    Random random = stream(5, 0, 0, Purpose::Values);
    std::vector<double> cells(rows * 3);
    for (std::size_t i = 0; i < rows; ++i) {
        cells[i * 3] = 1000.0 + random.normal();
        cells[i * 3 + 1] = -50.0 + 2.0 * random.normal();
        cells[i * 3 + 2] = 3.0 + 0.5 * cells[i * 3] - cells[i * 3 + 1] + random.normal();
    }
    return cells;
}

TEST(StreamedDraw, EqualsTheDrawOnTheRows) {
    constexpr std::size_t kRows = 40;
    const std::vector<double> cells = table_of(kRows);
    // Products of [1, x0 − s0, x1 − s1, x2 − s2], added up in two halves as
    // partitions would be.
    const std::vector<double> centres{0.0, 1000.0, -50.0, 3.0};
    std::vector<double> shifted(16, 0.0);
    for (std::size_t i = 0; i < kRows; ++i) {
        const double features[4] = {1.0, cells[i * 3] - centres[1], cells[i * 3 + 1] - centres[2],
                                    cells[i * 3 + 2] - centres[3]};
        for (std::size_t a = 0; a < 4; ++a)
            for (std::size_t b = 0; b < 4; ++b) shifted[b * 4 + a] += features[a] * features[b];
    }
    // The design [1, x0, x1] and the target x2, column-major.
    std::vector<double> design(kRows * 3), y(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        design[i] = 1.0;
        design[kRows + i] = cells[i * 3];
        design[2 * kRows + i] = cells[i * 3 + 1];
        y[i] = cells[i * 3 + 2];
    }
    const std::vector<std::size_t> predictors{1, 2};

    const auto streamed = draw_from_shifted_products(shifted, centres, 3, predictors, 9, 2, 4);
    Random random = stream(9, 2, 4, Purpose::Parameters);
    const auto on_rows = draw_linear(ConstBlock{design.data(), kRows, 3}, y, random);

    ASSERT_TRUE(streamed.has_value());
    ASSERT_TRUE(on_rows.has_value());
    EXPECT_NEAR(streamed->sigma_star, on_rows->sigma_star, 1e-9 * on_rows->sigma_star);
    ASSERT_EQ(streamed->beta_star.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(streamed->beta_star[k], on_rows->beta_star[k], 1e-8 * (1.0 + std::abs(on_rows->beta_star[k])));
}

TEST(StreamedDraw, RefusesFeaturesOutsideTheProducts) {
    const std::vector<double> shifted(9, 1.0), centres{0.0, 1.0, 2.0};
    const std::vector<std::size_t> outside{3}, the_ones{0}, the_target{2};
    EXPECT_FALSE(draw_from_shifted_products(shifted, centres, 2, outside, 0, 0, 0).has_value());
    EXPECT_FALSE(draw_from_shifted_products(shifted, centres, 2, the_ones, 0, 0, 0).has_value());
    EXPECT_FALSE(draw_from_shifted_products(shifted, centres, 2, the_target, 0, 0, 0).has_value());
    EXPECT_FALSE(draw_from_shifted_products(shifted, centres, 0, {}, 0, 0, 0).has_value());
}

TEST(ValueNormals, AreTheValueStreamsNormalsInOrder) {
    std::vector<double> out(7);
    value_normals(3, 1, 2, out);
    Random random = stream(3, 1, 2, Purpose::Values);
    for (const double value : out) EXPECT_EQ(value, random.normal());
}

}  // namespace
}  // namespace norvale::mice::chained
