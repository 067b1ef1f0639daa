/*
 * Gives a string column its label codes: TextColumn keeps each distinct text once and each row as
 * an index, encode_texts sorts the distinct texts and numbers the non-missing ones from zero while
 * filling both maps, and label_encode runs the two over a plain list of labels.
 */
#include "lib/label_encoding.hpp"

#include <algorithm>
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

TextColumn::Index TextColumn::add(std::string_view text) {
    auto found = index_.find(text);
    if (found == index_.end()) {
        // Checked before the insert, so at most max(Index) distinct texts get an index; rows that
        // repeat a known text still go through.
        if (distinct_.size() == std::numeric_limits<Index>::max())
            norvale::panic("more distinct texts in a column than it can index");
        // The map's key owns the bytes and `distinct_` views it; unordered_map nodes keep their
        // address across rehashes.
        found = index_.emplace(std::string(text), static_cast<Index>(distinct_.size())).first;
        distinct_.push_back(found->first);
    }
    rows_.push_back(found->second);
    return found->second;
}

TextCodes encode_texts(const TextColumn& column) {
    // Codes follow the ascending byte-wise order of the distinct texts (a
    // prefix sorts first; char_traits<char> compares as unsigned char).
    const auto distinct = column.distinct();
    std::vector<std::size_t> order(distinct.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return distinct[a] < distinct[b]; });

    TextCodes codes;
    codes.label_map.reserve(distinct.size());
    codes.of_text.resize(distinct.size());
    // Missing markers do not take a code, so codes stay dense: texts {"b", "nan", "a"} sort as
    // "a", "b", "nan", giving a 0, b 1 and nan NaN.
    std::uint64_t next_code = 0;
    for (const std::size_t text : order) {
        const std::string_view label = distinct[text];
        if (is_missing_marker(label)) {
            // A marker appears in the label map with no code but never in the decode map.
            codes.label_map.emplace(std::string(label), std::nullopt);
            codes.of_text[text] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        codes.label_map.emplace(std::string(label), next_code);
        codes.decode_map.emplace(next_code, std::string(label));
        codes.of_text[text] = static_cast<double>(next_code);
        ++next_code;
    }
    return codes;
}

EncodedColumn label_encode(std::span<const std::string> labels) {
    TextColumn texts;
    texts.reserve(labels.size());
    for (const std::string& label : labels) texts.add(label);
    TextCodes codes = encode_texts(texts);
    EncodedColumn column;
    column.codes.reserve(labels.size());
    // Each row gets its code through the index of its text.
    for (const TextColumn::Index text : texts.rows()) column.codes.push_back(codes.of_text[text]);
    column.label_map = std::move(codes.label_map);
    column.decode_map = std::move(codes.decode_map);
    return column;
}

}  // namespace tabseam
