#include "lib/label_encoding.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "utils/panic.hpp"
#include "utils/parallel.hpp"

namespace tabseam {

bool is_missing_marker(std::string_view label) {
    return label == "nan" || label == "NaN" || label == "<NA>";
}

EncodedColumn label_encode(std::span<const std::string> labels) {
    // Each row's text by its place among the distinct texts, in order of
    // first appearance: one hash probe per row. The views point into
    // `labels`; each distinct text is copied only into the two maps.
    std::unordered_map<std::string_view, std::size_t> seen;
    std::vector<std::string_view> distinct;
    std::vector<std::size_t> text_of_row(labels.size());
    for (std::size_t row = 0; row < labels.size(); ++row) {
        const auto [entry, fresh] = seen.try_emplace(labels[row], distinct.size());
        if (fresh) distinct.push_back(labels[row]);
        text_of_row[row] = entry->second;
    }

    // Codes follow the ascending byte-wise order of the distinct texts (a
    // prefix sorts first; char_traits<char> compares as unsigned char).
    std::vector<std::size_t> order(distinct.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return distinct[a] < distinct[b]; });

    EncodedColumn column;
    column.label_map.reserve(distinct.size());
    std::vector<double> code_of_text(distinct.size());
    std::uint64_t next_code = 0;
    for (const std::size_t text : order) {
        const std::string_view label = distinct[text];
        if (is_missing_marker(label)) {
            column.label_map.emplace(std::string(label), std::nullopt);
            code_of_text[text] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        column.label_map.emplace(std::string(label), next_code);
        column.decode_map.emplace(next_code, std::string(label));
        code_of_text[text] = static_cast<double>(next_code);
        ++next_code;
    }

    column.codes.resize(labels.size());
    for (std::size_t row = 0; row < labels.size(); ++row)
        column.codes[row] = code_of_text[text_of_row[row]];
    return column;
}

std::string number_label(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits, then moved into positional notation.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, result.ptr);
    const auto e = text.find('e');
    const std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    exponent);

    std::string out;
    std::string digits;
    for (const char ch : mantissa) {
        if (ch == '-')
            out += '-';
        else if (ch != '.')
            digits += ch;
    }
    const int count = static_cast<int>(digits.size());
    if (exponent >= count - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
}

std::uint64_t saturating_code(double value) {
    constexpr double two_to_64 = 18446744073709551616.0;
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace tabseam
