#pragma once
// Label encoding of string columns: each distinct text of a column gets a
// code, assigned in byte-wise order of the texts so that codes are stable for
// a given set of labels; the three missing markers get no code.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tabseam {

// Label text → code, or nothing for a missing marker.
using LabelMap = std::unordered_map<std::string, std::optional<std::uint64_t>>;
// Code → label text.
using DecodeMap = std::unordered_map<std::uint64_t, std::string>;

// The label maps of one converted table.
struct EncodingInfo {
    std::vector<std::uint64_t> cat_cols;  // string columns, ascending
    std::unordered_map<std::uint64_t, LabelMap> encode_maps;
    std::unordered_map<std::uint64_t, DecodeMap> decode_maps;

    static auto fields(auto& self) {
        return std::tie(self.cat_cols, self.encode_maps, self.decode_maps);
    }
    friend bool operator==(const EncodingInfo&, const EncodingInfo&) = default;
};

struct EncodedColumn {
    std::vector<double> codes;  // one per row; NaN for a missing marker
    LabelMap label_map;
    DecodeMap decode_map;
};

// "nan", "NaN" and "<NA>" denote a missing cell.
bool is_missing_marker(std::string_view label);

// A string column as it is read: each distinct text once, in order of first
// appearance, and every row as the index of its text. A column's cells are
// mostly a handful of texts, so a row costs an index rather than a copy.
class TextColumn {
public:
    using Index = std::uint32_t;

    void reserve(std::size_t rows) { rows_.reserve(rows); }
    // Appends a row holding `text` and returns the index of that text.
    Index add(std::string_view text);
    // Appends a row holding the text `index` stands for, as `add` returned it.
    void repeat(Index index) { rows_.push_back(index); }

    std::size_t size() const { return rows_.size(); }
    std::span<const std::string_view> distinct() const { return distinct_; }
    std::span<const Index> rows() const { return rows_; }

private:
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    // The texts own their bytes; `distinct_` views them (map nodes do not move).
    std::unordered_map<std::string, Index, Hash, std::equal_to<>> index_;
    std::vector<std::string_view> distinct_;
    std::vector<Index> rows_;
};

// The codes of a column's distinct texts, with the column's two maps.
struct TextCodes {
    std::vector<double> of_text;  // by index of the distinct text; NaN for a missing marker
    LabelMap label_map;
    DecodeMap decode_map;
};

TextCodes encode_texts(const TextColumn& column);

// Codes for one column's texts, in row order, with the column's two maps.
EncodedColumn label_encode(std::span<const std::string> labels);



}  // namespace tabseam
