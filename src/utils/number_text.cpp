/*
 * Turns a double into label text. NaN and infinities get fixed words; any other value is printed
 * in scientific form with the shortest digits that read back exactly, and its exponent then places
 * the decimal point.
 */
#include "utils/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace norvale {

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
    // from_chars rejects a leading '+', so it is skipped; a '-' stays part of the exponent.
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
    // An exponent reaching the last digit gives an integer: 1.2e+03 has digits 12, then two zeros,
    // so 1200.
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

}  // namespace norvale
