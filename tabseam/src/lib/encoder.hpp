#pragma once
// The label encoder's state: the maps of the last table it encoded. The
// struct is also the state record.
#include <format>
#include <optional>
#include <tuple>

#include "codec/state_codec.hpp"
#include "lib/label_encoding.hpp"
#include "utils/encoding.hpp"

namespace tabseam {

struct Encoder {
    // Absent before the first encode and after encoding a float64 array.
    std::optional<EncodingInfo> encoding_info;
    norvale::StringEncoding encoding_strat = norvale::StringEncoding::Label;

    static auto fields(auto& self) { return std::tie(self.encoding_info, self.encoding_strat); }

    // Decoding looks up the labels of every string column, so a restored
    // state must carry a decode map for each column it lists.
    static norvale::codec::Status check(const Encoder& encoder) {
        if (!encoder.encoding_info) return {};
        const EncodingInfo& info = *encoder.encoding_info;
        for (const std::uint64_t col : info.cat_cols)
            if (!info.decode_maps.contains(col))
                return std::unexpected(std::format("string column {} has no decode map", col));
        return {};
    }
};

}  // namespace tabseam
