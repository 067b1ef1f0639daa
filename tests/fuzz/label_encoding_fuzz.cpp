// The label encoder and number formatting on arbitrary input.
//
// Bytes become texts (split at 0x00) for label_encode, whose codes must be
// consistent with its two maps, and runs of 8 bytes become f64 values for
// number_label, whose text must read back to the same number, and for
// saturating_code.
#include <charconv>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lib/label_encoding.hpp"
#include "utils/category_code.hpp"
#include "utils/number_text.hpp"

using namespace norvale;

namespace {

// Splits the bytes at each 0x00 into labels, starting from one empty label, so n zero bytes give
// n+1 labels: "a\0b" gives {"a", "b"} and a lone "\0" gives {"", ""}; splitting stops once 64
// labels exist.
void check_label_encode(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> labels(1);
    for (std::size_t i = 0; i < size && labels.size() < 64; ++i) {
        if (data[i] == 0)
            labels.emplace_back();
        else
            labels.back().push_back(static_cast<char>(data[i]));
    }
    const tabseam::EncodedColumn column = tabseam::label_encode(labels);
    if (column.codes.size() != labels.size()) fuzz::fail("one code per label expected");
    for (std::size_t row = 0; row < labels.size(); ++row) {
        const double code = column.codes[row];
        // Missing markers must come out as NaN and have no entry to decode, so the map check below
        // skips them.
        if (tabseam::is_missing_marker(labels[row])) {
            if (!std::isnan(code)) fuzz::fail("a missing marker got a code");
            continue;
        }
        // Every other code is looked up as a whole number, so it must be an exact key of
        // decode_map that maps back to the same text.
        const auto label = column.decode_map.find(static_cast<std::uint64_t>(code));
        if (label == column.decode_map.end() || label->second != labels[row])
            fuzz::fail("a code does not decode to its label");
    }
    // Codes follow the byte-wise order of the labels.
    for (const auto& [code, label] : column.decode_map)
        for (const auto& [other_code, other] : column.decode_map)
            if ((code < other_code) != (label < other)) fuzz::fail("codes out of label order");
}

void check_number_label(double value) {
    const std::string text = norvale::number_label(value);
    // NaN and infinities have fixed spellings; every other value must parse completely with
    // from_chars and match bit for bit, so -0.0 has to keep its sign.
    if (std::isnan(value)) {
        if (text != "NaN") fuzz::fail("NaN is not written as NaN");
        return;
    }
    if (std::isinf(value)) {
        if (text != (value < 0 ? "-inf" : "inf")) fuzz::fail("an infinity is misspelt");
        return;
    }
    if (text.find_first_of("eE") != std::string::npos) fuzz::fail("exponent notation");
    double back = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
    if (error != std::errc() || end != text.data() + text.size())
        fuzz::fail("a number label does not parse: " + text);
    if (!fuzz::same(back, value)) fuzz::fail("a number label does not read back: " + text);
    // A whole value such as 3.0 must be written as "3", with no fraction part.
    if (value == std::trunc(value) && text.find('.') != std::string::npos)
        fuzz::fail("a whole number with a fraction: " + text);

    // Values at or below zero, -0.0 included, must give 0; from 1 up to 2^53 the code is the
    // truncated value, e.g. 3.7 gives 3, and larger values are not checked.
    const std::uint64_t code = norvale::saturating_code(value);
    if (value <= 0.0 && code != 0) fuzz::fail("a negative value gave a code");
    if (value >= 1.0 && value < 9007199254740992.0 && code != static_cast<std::uint64_t>(value))
        fuzz::fail("a code is not the truncated value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_label_encode(data, size);
    // At most 64 values, one per whole 8-byte run in native byte order; a tail shorter than 8
    // bytes is ignored.
    for (std::size_t at = 0; at + 8 <= size && at < 8 * 64; at += 8) {
        double value = 0.0;
        std::memcpy(&value, data + at, sizeof value);
        check_number_label(value);
    }
    (void)norvale::saturating_code(std::nan(""));
    return 0;
}
