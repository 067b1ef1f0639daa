/*
 * Checks the label helpers against fixed literal expectations. These are number_label's shortest
 * positional text for doubles, label_encode's byte-ordered codes with missing markers turned into
 * NaN, the exact marker set, saturating_code's conversion of cells to uint64 codes, and
 * all_empty_column's list of columns that hold no number. Each test calls one function, and no
 * state is shared between tests.
 */
#include "lib/label_encoding.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lib/columns.hpp"
#include "utils/category_code.hpp"
#include "utils/number_text.hpp"

namespace tabseam {
namespace {

using norvale::number_label;
using norvale::saturating_code;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NumberCase {
    double value;
    const char* text;
};

class NumberLabel : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberLabel, ShortestDigitsInPositionalNotation) {
    EXPECT_EQ(number_label(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NumberLabel,
    testing::Values(NumberCase{1.0, "1"}, NumberCase{2.5, "2.5"}, NumberCase{-2.5, "-2.5"},
                    NumberCase{1e20, "100000000000000000000"}, NumberCase{1e-7, "0.0000001"},
                    NumberCase{0.1, "0.1"}, NumberCase{123.456, "123.456"},
                    NumberCase{-0.0, "-0"}, NumberCase{0.0, "0"}, NumberCase{kNaN, "NaN"},
                    NumberCase{kInf, "inf"}, NumberCase{-kInf, "-inf"},
                    NumberCase{12345678.9, "12345678.9"}, NumberCase{0.000123, "0.000123"}),
    [](const auto& info) { return "value_" + std::to_string(info.index); });

TEST(NumberLabel, ExtremeMagnitudesStayPositional) {
    // The text never switches to exponent form. 1.5e300 becomes "15" followed by 299 zeros (301
    // digits), and the smallest subnormal 5e-324 becomes "0.", then 323 zeros, then "5".
    EXPECT_EQ(number_label(1.5e300), "15" + std::string(299, '0'));
    EXPECT_EQ(number_label(5e-324), "0." + std::string(323, '0') + "5");
}

// The distinct labels sort as a < b, so a → 0 and b → 1. "nan" is a marker: its code is NaN, its
// label_map entry is nullopt, and decode_map leaves it out.
TEST(LabelEncode, CodesFollowByteOrderAndSkipMissingMarkers) {
    const std::vector<std::string> labels{"b", "a", "b", "nan"};
    const EncodedColumn column = label_encode(labels);
    ASSERT_EQ(column.codes.size(), 4u);
    EXPECT_EQ(column.codes[0], 1.0);
    EXPECT_EQ(column.codes[1], 0.0);
    EXPECT_EQ(column.codes[2], 1.0);
    EXPECT_TRUE(std::isnan(column.codes[3]));
    EXPECT_EQ(column.decode_map, (DecodeMap{{0, "a"}, {1, "b"}}));
    EXPECT_EQ(column.label_map, (LabelMap{{"a", 0}, {"b", 1}, {"nan", std::nullopt}}));
}

TEST(LabelEncode, SortsByteWise) {
    // Upper case before lower case, "10" before "9", a prefix before its extensions,
    // and bytes above 0x7F after ASCII.
    const std::vector<std::string> labels{"a", "B", "9", "10", "ab", "\xC3\xA9"};
    const EncodedColumn column = label_encode(labels);
    // Traced by bytes: "10" (0x31 0x30) < "9" (0x39) < "B" (0x42) < "a" (0x61) < "ab" < 0xC3 0xA9.
    // That gives 10 → 0, 9 → 1, B → 2, a → 3, ab → 4 and é → 5, listed in input order.
    EXPECT_EQ(column.codes, (std::vector<double>{3, 2, 1, 0, 4, 5}));
}

TEST(LabelEncode, AllMarkersGiveAllMissing) {
    const std::vector<std::string> labels{"NaN", "<NA>", "nan"};
    const EncodedColumn column = label_encode(labels);
    for (const double code : column.codes) EXPECT_TRUE(std::isnan(code));
    // With no real label, decode_map is empty, yet label_map still keeps one entry per distinct
    // marker.
    EXPECT_TRUE(column.decode_map.empty());
    EXPECT_EQ(column.label_map.size(), 3u);
}

TEST(MissingMarker, IsExactAndCaseSensitive) {
    for (const char* marker : {"nan", "NaN", "<NA>"}) EXPECT_TRUE(is_missing_marker(marker));
    // The match is exact, so other casings and near spellings such as "NAN", "na" and "<na>" are
    // not markers.
    for (const char* other : {"NAN", "None", "", "na", "<na>"}) EXPECT_FALSE(is_missing_marker(other));
}

struct CodeCase {
    double cell;
    std::uint64_t code;
};

class SaturatingCode : public testing::TestWithParam<CodeCase> {};

TEST_P(SaturatingCode, TruncatesTowardZeroAndSaturates) {
    // Cases: 1.7 truncates to 1, while negatives and NaN give 0. 1e30, 2^64 (the first double
    // above the uint64 range) and infinity all give the uint64 maximum.
    EXPECT_EQ(saturating_code(GetParam().cell), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, SaturatingCode,
    testing::Values(CodeCase{1.7, 1}, CodeCase{-3.0, 0}, CodeCase{-0.5, 0}, CodeCase{kNaN, 0},
                    CodeCase{2.0, 2}, CodeCase{1e30, std::numeric_limits<std::uint64_t>::max()},
                    CodeCase{18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
                    CodeCase{kInf, std::numeric_limits<std::uint64_t>::max()}),
    [](const auto& info) { return "cell_" + std::to_string(info.index); });

TEST(AllEmptyColumn, ListsColumnsWithoutAnyNumber) {
    // The data is read row by row: row 0 is NaN, 1, NaN and row 1 is all NaN. Only column 1 holds
    // a number, so columns 0 and 2 are listed.
    const norvale::Matrix matrix(2, 3, std::vector<double>{kNaN, 1, kNaN, kNaN, kNaN, kNaN});
    EXPECT_EQ(all_empty_column(matrix), (std::vector<std::uint64_t>{0, 2}));
    // With zero rows, no column has any number, so every column index is listed.
    EXPECT_EQ(all_empty_column(norvale::Matrix(0, 3)), (std::vector<std::uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace tabseam
